// The browser pane's frame path through the real webview: a 30 fps stream of
// 1280 x 800 JPEG pictures sent on a channel, counted as they reach an idle
// page, and then decoded and drawn by a browser pane of the page's own.
// Prints both rates and their ratio. Needs an X display; without one it
// starts a private Xvfb for the run.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench/page.h"

namespace {

std::unique_ptr<qm::desktop::Shell> g_shell;

std::optional<std::string> run_in_page(const std::string& body) {
  auto answer = qm::bench::run_in_page(*g_shell, body);
  if (!answer.ok) return std::nullopt;
  return answer.text;
}

}  // namespace

int main(int argc, char** argv) {
  qm::bench::PrivateDisplay display;
  g_shell = qm::bench::make_bench_shell(argc, argv);
  qm::bench::open_page(*g_shell);
  gtk_window_resize(g_shell->window(), 1400, 900);
  // A count of frames may be given; flags meant for other benchmarks
  // (scripts/bench passes its own to every one) are not counts.
  const int given = argc > 1 && argv[1][0] != '-' ? std::atoi(argv[1]) : 0;
  const int frames = given > 0 ? given : 150;
  const std::string count = std::to_string(frames);
  // The plain page first: its ratio is the benchmark's figure.
  for (const char* busy : {"false", "true"}) {
    const auto size = run_in_page(
        std::string("window.__qmFrame = await window.__QM_BENCH__.paneFrame(1280, 800, ") + busy +
        "); return window.__qmFrame.length;");
    if (!size) {
      std::fprintf(stderr, "the page made no picture\n");
      return 1;
    }
    const auto raw = run_in_page(
        "return await window.__QM_BENCH__.rawFrameRate(window.__qmFrame, " + count + ", 30);");
    const auto pane = run_in_page(
        "return await window.__QM_BENCH__.paneFrameRate(window.__qmFrame, " + count + ", 30);");
    if (!raw || !pane) {
      std::fprintf(stderr, "a stream failed\n");
      return 1;
    }
    const double raw_rate = std::atof(raw->c_str());
    const double pane_rate = std::atof(pane->c_str());
    const bool plain = std::string(busy) == "false";
    std::printf("%s page: %zu bytes of base64 JPEG, %d frames at 30 fps\n",
                plain ? "plain" : "busy", static_cast<size_t>(std::atol(size->c_str())), frames);
    std::printf("  raw channel messages reaching an idle page: %.1f per second\n", raw_rate);
    std::printf("  frames drawn in the pane: %.1f per second\n", pane_rate);
    std::printf("%s / raw = %.2fx\n", plain ? "pane" : "busy pane",
                raw_rate > 0 ? pane_rate / raw_rate : 0.0);
  }
  g_shell.reset();
  return 0;
}
