// Filling in the request's images before each model call: newest first, at
// most 20, within a budget of Base64 characters.
#include "core/images.h"

#include <openssl/evp.h>

#include <utility>

namespace qm::core {
namespace {

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Where each reference of the walk sits in the request.
struct PartAt {
  size_t message, part;
};

}  // namespace

std::string CausedError::text() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

LoadedImages load_message_images(const ProjectScope& scope,
                                 const std::vector<ImageReference>& references,
                                 const std::shared_ptr<ImageSource>& loader, uint64_t budget) {
  LoadedImages out;
  out.outcomes.reserve(references.size());
  bool over = false;
  size_t loaded = 0;
  for (const auto& reference : references) {
    if (over || loaded >= kMostImagesPerRequest) {
      out.outcomes.emplace_back(ImageSkipped{});
      continue;
    }
    if (!loader) {
      out.outcomes.emplace_back(ImageFailed{kNoImageLoader});
      continue;
    }
    auto image = loader->load(scope, reference.path, reference.sha256);
    if (!image.ok()) {
      out.outcomes.emplace_back(ImageFailed{image.error().text()});
      continue;
    }
    std::string encoded = base64(image->bytes);
    // Compared as a subtraction so a budget near the top of the range
    // cannot wrap around.
    if (encoded.size() > budget - out.bytes_used) {
      over = true;
      out.outcomes.emplace_back(ImageSkipped{});
      continue;
    }
    out.bytes_used += encoded.size();
    ++loaded;
    out.outcomes.emplace_back(ImageData{image->media_type, std::move(encoded)});
  }
  return out;
}

Result<uint64_t, CausedError> load_request_images(ModelRequest& request, const ProjectScope& scope,
                                                  const std::shared_ptr<ImageSource>& loader,
                                                  uint64_t budget, Runtime* runtime) {
  std::vector<ImageReference> references;
  std::vector<PartAt> places;
  for (size_t m = request.messages.size(); m-- > 0;) {
    const auto& parts = request.messages[m].parts;
    for (size_t p = parts.size(); p-- > 0;) {
      const auto* image = std::get_if<ImagePart>(&parts[p]);
      if (image && !image->data) {
        references.push_back({image->path, image->sha256});
        places.push_back({m, p});
      }
    }
  }
  if (references.empty()) return uint64_t{0};

  // The loading runs on a blocking worker while the turn waits (Stop is not
  // raced here); a worker that throws, or a runtime that stopped before it
  // ran, fails the loading as a whole.
  auto load = [&] { return load_message_images(scope, references, loader, budget); };
  auto step =
      runtime ? runtime->run_blocking(load) : runtime_detail::call_step(load, CancellationToken{});
  if (step.is_cancelled()) return Err(CausedError{"the image loading was cancelled", {}});
  if (step.is_panicked()) {
    return Err(CausedError{"the image loading stopped unexpectedly", {step.panic_text()}});
  }
  LoadedImages loaded = std::move(step).value();

  for (size_t i = 0; i < references.size(); ++i) {
    const std::string& path = references[i].path;
    auto& part = request.messages[places[i].message].parts[places[i].part];
    if (auto* data = std::get_if<ImageData>(&loaded.outcomes[i])) {
      std::get<ImagePart>(part).data = std::move(*data);
    } else if (std::holds_alternative<ImageSkipped>(loaded.outcomes[i])) {
      part = TextPart{"[Image " + path +
                      " is not sent again, to keep the request within its size limit; call "
                      "view_image with this "
                      "path to look at it again.]"};
    } else {
      part = TextPart{"[Image " + path + " could not be shown: " +
                      std::get<ImageFailed>(loaded.outcomes[i]).message + "]"};
    }
  }
  return loaded.bytes_used;
}

}  // namespace qm::core
