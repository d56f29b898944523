#include "desktop/window_state.h"

#include <fstream>
#include <iterator>

#include "base/json.h"

namespace qm::desktop {

std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto main = j.find("main");
  if (main == j.end() || !main->is_object()) return std::nullopt;
  WindowState s;
  try {
    s.width = main->at("width").get<int>();
    s.height = main->at("height").get<int>();
    s.x = main->at("x").get<int>();
    s.y = main->at("y").get<int>();
    s.maximized = main->value("maximized", false);
    s.fullscreen = main->value("fullscreen", false);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (s.width <= 0 || s.height <= 0) return std::nullopt;
  return s;
}

Result<void, std::string> save_window_state(const std::filesystem::path& file,
                                            const WindowState& s) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Err("could not create " + file.parent_path().string() + ": " + ec.message());
  Json j = {{"main",
             {{"width", s.width},
              {"height", s.height},
              {"x", s.x},
              {"y", s.y},
              {"maximized", s.maximized},
              {"fullscreen", s.fullscreen}}}};
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2) << "\n";
    if (!out) return Err("could not write " + tmp.string());
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) return Err("could not save " + file.string() + ": " + ec.message());
  return {};
}

}  // namespace qm::desktop
