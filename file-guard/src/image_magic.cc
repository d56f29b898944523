// Recognising pictures by their first bytes, and the strict Base64 of the
// answers; shared by the checker module and the host.
#include "file-guard/answers.h"

namespace qm::fileguard {

// The length is tested before each comparison that needs more bytes; substr(8, 4) would throw on
// input shorter than eight bytes. Bytes 4 to 7 of a RIFF header are its size and are not compared.
std::optional<ImageKind> image_magic_kind(std::string_view b) {
  size_t n = b.size();
  if (n < 3) return std::nullopt;
  if (n >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return ImageKind::png;
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return ImageKind::jpeg;
  if (n < 4) return std::nullopt;
  if (n >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ImageKind::webp;
  if (n < 6) return std::nullopt;
  if (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a") return ImageKind::gif;
  return std::nullopt;
}

std::string_view image_kind_word(ImageKind kind) {
  switch (kind) {
    case ImageKind::png:
      return "png";
    case ImageKind::jpeg:
      return "jpeg";
    case ImageKind::webp:
      return "webp";
    case ImageKind::gif:
      return "gif";
  }
  // Reached only by a value outside the four enumerators.
  return "png";
}

// Looks at the major brand alone; the compatible brands that follow it are not read.
bool is_heif_image(std::string_view b) {
  if (b.size() < 12 || b.substr(4, 4) != "ftyp") return false;
  std::string_view brand = b.substr(8, 4);
  for (std::string_view heif : {"mif1", "msf1", "heic", "hevc", "heim", "heis", "heix", "hevx"}) {
    if (brand == heif) return true;
  }
  return false;
}

// Accepts just one spelling for each byte string: length a multiple of four, no white space,
// padding only at the end and unused bits zero. Empty text decodes to an empty string.
std::optional<std::string> decode_canonical_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // "QQ==" gives 2 and "QUI=" gives 1. In "QQ=A" the sign is not counted as padding, so value()
    // rejects it below.
    if (last) pad = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
    int v[4];
    // Padded places of v stay unset, so the branches below must not read them.
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = value(text[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 0) {
      out.push_back(static_cast<char>(v[0] << 2 | v[1] >> 4));
      out.push_back(static_cast<char>((v[1] & 0xF) << 4 | v[2] >> 2));
      out.push_back(static_cast<char>((v[2] & 0x3) << 6 | v[3]));
    } else if (pad == 1) {
      // The third digit carries only four bits of data here. "QUI=" ends in I, 8, whose low two
      // bits are zero; "QUJ=" has 9 there and is refused.
      if (v[2] & 0x3) return std::nullopt;
      out.push_back(static_cast<char>(v[0] << 2 | v[1] >> 4));
      out.push_back(static_cast<char>((v[1] & 0xF) << 4 | v[2] >> 2));
    } else {
      // "QQ==" gives 16 and 16, which make 16 << 2 | 1 = 65, the letter A. "QR==" leaves a bit
      // over and is refused.
      if (v[1] & 0xF) return std::nullopt;
      out.push_back(static_cast<char>(v[0] << 2 | v[1] >> 4));
    }
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char stops bytes of 0x80 and above from being sign-extended, which
  // would push v >> 18 past the alphabet.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Written as i + 2 < size because size - 2 would wrap round on empty input.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  // The missing low bytes count as zero, so the spare bits are zero as the decoder demands.
  if (bytes.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace qm::fileguard
