// The documents the Word benchmarks measure: paragraphs of formatted runs
// with a tracked insertion every seventh paragraph, and pictures that
// deflate about as well as bitmaps do.
#pragma once

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qm::docx::bench {

inline std::string prose(std::mt19937& rng, size_t words) {
  static const char* kWords[] = {"the",    "quarterly", "report",  "shows", "revenue", "growth",
                                 "in",     "all",       "regions", "and",   "a",       "steady",
                                 "margin", "over",      "last",    "year"};
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % 16];
  }
  return s;
}

// Paragraphs of formatted runs with some tracked changes, about `bytes` long.
inline std::string body(size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    ++n;
    out +=
        "<w:p w14:paraId=\"" + std::to_string(n) + "\"><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>";
    out += "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Clause " + std::to_string(n) +
           ": </w:t></w:r>";
    out += "<w:r><w:t xml:space=\"preserve\">" + prose(rng, 30) + " </w:t></w:r>";
    if (n % 7 == 0) {
      out += "<w:ins w:id=\"" + std::to_string(n) +
             "\" w:author=\"Ann\" w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t>" + prose(rng, 4) +
             "</w:t></w:r></w:ins>";
    }
    out += "<w:r><w:t xml:space=\"preserve\">marker" + std::to_string(n) +
           " ends here.</w:t></w:r></w:p>";
  }
  return out;
}

// `count` pictures of `bytes` each, noisy pixels.
inline std::vector<std::pair<std::string, std::string>> pictures(int count, size_t bytes,
                                                                 unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<std::string, std::string>> parts;
  for (int i = 0; i < count; ++i) {
    std::string picture(bytes, '\0');
    for (size_t k = 0; k < picture.size(); ++k)
      picture[k] = static_cast<char>((k / 3) % 64 + (rng() % 24));
    parts.emplace_back("word/media/image" + std::to_string(i) + ".bmp", std::move(picture));
  }
  return parts;
}

}  // namespace qm::docx::bench
