// Filling in the request's images before each model call: newest first, at
// most 20, within a budget of Base64 characters.
#include <openssl/evp.h>

#include <utility>

#include "core/turn.h"

namespace qm::core {
namespace {

constexpr size_t kMostImages = 20;

struct ImageRequest {
  size_t message, part;
  std::string path;
  std::optional<std::string> sha256;
};

struct Loaded {
  ImageData data;
};
struct LeftOut {};
struct Failed {
  std::string text;
};
using ImageResult = std::variant<Loaded, LeftOut, Failed>;

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<ImageResult> load_all(const ProjectScope& scope, const std::vector<ImageRequest>& requests,
                                  const std::shared_ptr<ImageSource>& source, uint64_t budget, uint64_t& used) {
  std::vector<ImageResult> results;
  bool over = false;
  size_t loaded = 0;
  for (const auto& request : requests) {
    if (over || loaded >= kMostImages) {
      results.push_back(LeftOut{});
      continue;
    }
    if (!source) {
      results.push_back(Failed{"images can't be shown in this app"});
      continue;
    }
    auto image = source->load(scope, request.path, request.sha256);
    if (!image.ok()) {
      results.push_back(Failed{image.error().text()});
      continue;
    }
    std::string encoded = base64(image->bytes);
    if (used + encoded.size() > budget) {
      over = true;
      results.push_back(LeftOut{});
      continue;
    }
    used += encoded.size();
    ++loaded;
    results.push_back(Loaded{ImageData{image->media_type, std::move(encoded)}});
  }
  return results;
}

}  // namespace

std::string CausedError::text() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

Result<uint64_t, CausedError> load_request_images(ModelRequest& request, const ProjectScope& scope,
                                                   const std::shared_ptr<ImageSource>& source, uint64_t budget,
                                                   Runtime* runtime) {
  std::vector<ImageRequest> requests;
  for (size_t m = request.messages.size(); m-- > 0;) {
    const auto& parts = request.messages[m].parts;
    for (size_t p = parts.size(); p-- > 0;) {
      const auto* image = std::get_if<ImagePart>(&parts[p]);
      if (image && !image->data) requests.push_back({m, p, image->path, image->sha256});
    }
  }
  if (requests.empty()) return uint64_t{0};

  // The loading runs on a blocking worker while the turn waits (Stop is not
  // raced here); a worker that throws, or a runtime that stopped before it
  // ran, fails the loading as a whole.
  auto load = [&] {
    uint64_t used = 0;
    auto results = load_all(scope, requests, source, budget, used);
    return std::make_pair(std::move(results), used);
  };
  auto step = runtime ? runtime->run_blocking(load) : runtime_detail::call_step(load, CancellationToken{});
  if (step.is_cancelled()) return Err(CausedError{"the image loading was cancelled", {}});
  if (step.is_panicked()) {
    return Err(CausedError{"the image loading stopped unexpectedly", {step.panic_text()}});
  }
  auto [results, used] = std::move(step).value();

  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    auto& part = request.messages[r.message].parts[r.part];
    if (auto* loaded = std::get_if<Loaded>(&results[i])) {
      std::get<ImagePart>(part).data = std::move(loaded->data);
    } else if (std::holds_alternative<LeftOut>(results[i])) {
      part = TextPart{"[Image " + r.path +
                      " is not sent again, to keep the request within its size limit; call view_image with this "
                      "path to look at it again.]"};
    } else {
      part = TextPart{"[Image " + r.path + " could not be shown: " + std::get<Failed>(results[i]).text + "]"};
    }
  }
  return used;
}

}  // namespace qm::core
