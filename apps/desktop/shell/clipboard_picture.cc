#include "clipboard_picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <vector>

namespace qm::desktop {
namespace {

constexpr std::string_view kPng = "image/png";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// A clipboard offers a few dozen targets; more are not looked at.
constexpr gint kMostTargets = 256;
// The decoder is fed in slices, so that a picture refused by its size stops
// before the rest of its bytes are decoded.
constexpr size_t kSlice = 64 * 1024;

struct Decode {
  const PictureLimits* limits;
  std::optional<std::string> refusal;
};

void size_prepared(GdkPixbufLoader*, gint width, gint height, gpointer data) {
  auto* d = static_cast<Decode*>(data);
  if (d->refusal) return;
  if (width <= 0 || height <= 0) {
    d->refusal = d->limits->unreadable;
  } else if (d->limits->size_refusal) {
    d->refusal =
        d->limits->size_refusal(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  }
}

Result<std::string, std::string> decode_as_png(std::string_view type, std::string_view bytes,
                                               const PictureLimits& limits) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(std::string(type).c_str(), &error);
  if (loader == nullptr) {
    g_clear_error(&error);
    return Err(limits.unreadable);
  }
  Decode d{&limits, std::nullopt};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(size_prepared), &d);
  bool fed = true;
  for (size_t at = 0; at < bytes.size() && fed && !d.refusal; at += kSlice) {
    const size_t n = std::min(kSlice, bytes.size() - at);
    fed = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n,
                                  &error) != FALSE;
    g_clear_error(&error);
  }
  // A loader is always closed, whether or not its picture is wanted.
  const bool closed = gdk_pixbuf_loader_close(loader, &error) != FALSE;
  g_clear_error(&error);
  GdkPixbuf* picture = fed && closed && !d.refusal ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  Result<std::string, std::string> out = Err(d.refusal.value_or(limits.unreadable));
  if (picture != nullptr) {
    gchar* png = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(picture, &png, &size, "png", &error, nullptr)) {
      if (size > limits.bytes) {
        out = Err(limits.too_large);
      } else {
        out = std::string(png, size);
      }
      g_free(png);
    }
    g_clear_error(&error);
  }
  g_object_unref(loader);
  return out;
}

// One read of the clipboard, from its targets to its answer.
struct Read {
  PictureLimits limits;
  PictureDone done;
  std::string type;
};

void contents_received(GtkClipboard*, GtkSelectionData* data, gpointer p) {
  std::unique_ptr<Read> read(static_cast<Read*>(p));
  const gint length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
  const guchar* bytes = data != nullptr ? gtk_selection_data_get_data(data) : nullptr;
  // The owner went away or refused the type it offered: as if it held none.
  if (length < 0 || bytes == nullptr) return read->done(std::optional<std::string>());
  auto png = picture_as_png(
      read->type,
      std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)),
      read->limits);
  if (!png.ok()) return read->done(Err(png.error()));
  read->done(std::optional<std::string>(std::move(png).value()));
}

void targets_received(GtkClipboard* clipboard, GdkAtom* atoms, gint n, gpointer p) {
  std::unique_ptr<Read> read(static_cast<Read*>(p));
  std::vector<std::string> names;
  for (gint i = 0; atoms != nullptr && i < n && i < kMostTargets; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    if (name != nullptr) names.emplace_back(name);
    g_free(name);
  }
  auto type = picture_target(names);
  if (!type) return read->done(std::optional<std::string>());
  read->type = *type;
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern(type->c_str(), FALSE),
                                 contents_received, read.release());
}

}  // namespace

std::optional<std::string> picture_target(std::span<const std::string> targets) {
  std::optional<std::string> other;
  for (const std::string& t : targets) {
    if (t == kPng) return t;
    if (!other && t.starts_with("image/") && t.size() > 6) other = t;
  }
  return other;
}

Result<std::string, std::string> picture_as_png(std::string_view type, std::string_view bytes,
                                                const PictureLimits& limits) {
  if (bytes.size() > limits.bytes) return Err(limits.too_large);
  if (type == kPng) {
    if (!bytes.starts_with(kPngSignature)) return Err(limits.unreadable);
    return std::string(bytes);
  }
  return decode_as_png(type, bytes, limits);
}

void read_clipboard_picture(GtkClipboard* clipboard, PictureLimits limits, PictureDone done) {
  auto* read = new Read{std::move(limits), std::move(done), {}};
  // GTK calls back once in every case (with no targets when the owner does
  // not answer), so the read is freed there.
  gtk_clipboard_request_targets(clipboard, targets_received, read);
}

}  // namespace qm::desktop
