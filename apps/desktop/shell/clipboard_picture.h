// A picture on the desktop's clipboard, for a paste whose clipboard the page
// sees empty: WebKitGTK gives the page no data at all when the clipboard
// holds only an image (a screenshot), so the page asks the shell, which
// reads the GTK clipboard itself and answers the picture as PNG bytes.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::desktop {

struct PictureLimits {
  // The largest selection read, and the largest PNG answered; checked
  // before anything is decoded or encoded.
  uint64_t bytes = 0;
  // The refusal sentence for a picture of this size, or none when it may
  // be decoded (asked before its pixels are).
  std::function<std::optional<std::string>(uint64_t width, uint64_t height)> size_refusal;
  std::string too_large;   // the sentence for a selection over `bytes`
  std::string unreadable;  // the sentence for bytes that are no picture
};

// The image type to ask for among the clipboard's targets: "image/png" when
// offered, else the first other "image/..." type, else none.
std::optional<std::string> picture_target(std::span<const std::string> targets);

// The PNG file for a selection of `type` holding `bytes`: a PNG is answered
// as it is (the core checks it completely when it is attached), any other
// type is decoded and encoded as PNG. Refusals are the limits' sentences.
Result<std::string, std::string> picture_as_png(std::string_view type, std::string_view bytes,
                                                const PictureLimits& limits);

// Reads the clipboard's picture on the main loop and calls `done` there
// once: with the PNG bytes, with none when the clipboard holds no picture,
// or with a refusal sentence.
using PictureDone = std::function<void(Result<std::optional<std::string>, std::string>)>;
void read_clipboard_picture(GtkClipboard* clipboard, PictureLimits limits, PictureDone done);

}  // namespace qm::desktop
