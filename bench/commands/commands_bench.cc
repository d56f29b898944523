// Opening a long chat through the real webview: `chat_events` of a
// 10,000-event chat called from the page, and its anchor, the store's own
// read of that chat plus writing the same JSON in process. And a reply's
// stream: 5,000 text deltas stored by the chat-log sink and sent on the
// page's channel as the turn command sends them, against the shell's raw
// channel flood of as many messages. Needs an X display; without one it
// starts a private Xvfb for the run.
//
// The page's benchmarks measure this process's processor time over all its
// threads (the command's worker, the main loop), not the web process's; the
// first chat_events call of a fresh page is timed on its own before them,
// since it also pays the page's one-time costs (its heap growing, the JSON
// reader warming up) that a second chat opened does not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/random.h"
#include "bench/ratio_reporter.h"
#include "bench/webview_page.h"
#include "bench/xvfb.h"
#include "desktop/state/store_cell.h"
#include "desktop/turns/chat_log.h"
#include "desktop/turns/ui_events.h"
#include "keys/keychain.h"
#include "shell.h"

namespace {

namespace fs = std::filesystem;
namespace ev = qm::core::events;
using qm::desktop::Shell;

constexpr int kEvents = 10000;

Shell* g_shell = nullptr;
std::shared_ptr<qm::desktop::StoreCell> g_cell;
qm::Uuid g_project, g_chat;

bool run_in_page(const std::string& body) {
  return qm::bench::page_value(*g_shell, body).has_value();
}

std::string chat_events_call() {
  return "const v = await window.__QM__.invoke('chat_events', {projectId: '" + g_project.text() +
         "', sessionId: '" + g_chat.text() + "'}); if (v.length !== " + std::to_string(kEvents) +
         ") throw new Error('short'); return v.length;";
}

void BM_ChatEventsFromPage(benchmark::State& state) {
  const std::string body = chat_events_call();
  for (auto _ : state) {
    if (!run_in_page(body)) state.SkipWithError("chat_events failed");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ChatEventsFromPage)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_EventsFromAndJsonAnchor(benchmark::State& state) {
  auto store = *g_cell->handle();
  for (auto _ : state) {
    auto events = store->events_from(g_chat, 0);
    if (!events.ok()) {
      state.SkipWithError("events_from failed");
      break;
    }
    qm::desktop::OrderedJson out = qm::desktop::OrderedJson::array();
    for (auto& view : qm::desktop::ui_events_for_chat(*events)) out.push_back(std::move(view));
    std::string text = out.dump(-1, ' ', false, qm::desktop::OrderedJson::error_handler_t::replace);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_EventsFromAndJsonAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kDeltas = 5000;

// A reply of `kDeltas` text deltas stored in a fresh chat by the chat-log
// sink, each sent on `channel` (when there is one) once it is stored. The
// chat is started first, straight in the store and so not on the channel:
// the chat log takes nothing for a chat that has no start.
bool stream_reply(std::shared_ptr<qm::desktop::Channel> channel) {
  auto store = *g_cell->handle();
  const qm::Uuid chat = qm::Uuid::random();
  if (!store
           ->append(chat,
                    ev::SessionStarted{g_project, "desktop-user", "0.12.0", "m", std::nullopt})
           .ok())
    return false;
  qm::desktop::ChatLog log(std::make_shared<qm::desktop::StoreChatEventLog>(store), chat,
                           std::move(channel));
  for (int i = 0; i < kDeltas; ++i) {
    if (!log.append(chat, ev::AssistantText{"word "}).ok()) return false;
  }
  return true;
}

// The reply's stream to the page; the page counts what arrives.
void BM_ReplyStreamToPage(benchmark::State& state) {
  g_shell->dispatcher().set_body("update_download", [](qm::desktop::CommandContext& ctx) {
    if (!stream_reply(ctx.channels["onEvent"])) return qm::desktop::Answer::fail("append failed");
    return qm::desktop::Answer::json(kDeltas);
  });
  const std::string body =
      "let n = 0; const ch = new window.__QM__.Channel(() => { n++; });"
      "await window.__QM__.invoke('update_download', {rid: 1, onEvent: ch});"
      "if (n !== " +
      std::to_string(kDeltas) + ") throw new Error('lost messages'); return n;";
  for (auto _ : state) {
    if (!run_in_page(body)) state.SkipWithError("the stream lost messages");
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_ReplyStreamToPage)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same reply stored without a page: what the stream costs before
// anything is sent.
void BM_ReplyStoredOnly(benchmark::State& state) {
  for (auto _ : state) {
    if (!stream_reply(nullptr)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_ReplyStoredOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawChannelFloodAnchor(benchmark::State& state) {
  const std::string body =
      "let n = 0; const ch = new window.__QM__.Channel(() => { n++; });"
      "await window.__QM__.invoke('test:channel|flood', {count: " +
      std::to_string(kDeltas) + ", onEvent: ch}); if (n !== " + std::to_string(kDeltas) +
      ") throw new Error('lost messages'); return n;";
  for (auto _ : state) {
    if (!run_in_page(body)) state.SkipWithError("the channel lost messages");
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_RawChannelFloodAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chat: a session start, then messages and replies taking turns, so that
// every event is an entry of its own.
bool seed_chat(const fs::path& dir) {
  g_cell = std::make_shared<qm::desktop::StoreCell>(dir / "events.db",
                                                    std::make_shared<qm::keys::MemoryKeychain>());
  auto store = g_cell->handle();
  if (!store.ok()) return false;
  g_project = qm::Uuid::random();
  g_chat = qm::Uuid::random();
  if (!(*store)
           ->append(g_chat,
                    ev::SessionStarted{g_project, "desktop-user", "0.12.0", "m", std::nullopt})
           .ok())
    return false;
  for (int i = 1; i < kEvents + 1; ++i) {
    qm::core::Event e =
        i % 2 ? qm::core::Event(ev::UserMessage{"question number " + std::to_string(i), {}})
              : qm::core::Event(
                    ev::AssistantText{"an answer of a few words, number " + std::to_string(i)});
    if (!(*store)->append(g_chat, e).ok()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("qm-commands-bench-" + qm::random_hex(8));
  fs::create_directories(dir);
  if (!seed_chat(dir)) {
    std::fprintf(stderr, "could not seed the chat\n");
    return 1;
  }
  qm::bench::PrivateDisplay display;
  gtk_init(&argc, &argv);
  qm::desktop::ShellOptions options;
  options.test_harness = true;
  auto shell = std::make_unique<Shell>(options);
  g_shell = shell.get();
  shell->state().manage(qm::desktop::Service::store, g_cell);
  shell->create_window(nullptr);
  gtk_widget_show(GTK_WIDGET(shell->window()));
  for (int i = 0; i < 400; ++i) {
    if (run_in_page(
            "if (document.body && document.body.dataset.bridge === 'ready') return 1; throw 0;"))
      break;
    g_usleep(25000);
  }
  // The first call of a fresh page, timed alone.
  const auto first_start = std::chrono::steady_clock::now();
  const double first_call_ms = run_in_page(chat_events_call())
                                   ? std::chrono::duration<double, std::milli>(
                                         std::chrono::steady_clock::now() - first_start)
                                         .count()
                                   : 0;
  benchmark::Initialize(&argc, argv);
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto page = reporter.run_name("BM_ChatEventsFromPage"),
             anchor = reporter.run_name("BM_EventsFromAndJsonAnchor");
  if (const auto anchor_ms = reporter.real_time(anchor); first_call_ms > 0 && anchor_ms) {
    std::printf("first chat_events of the page: %.1f ms, %.2fx BM_EventsFromAndJsonAnchor\n",
                first_call_ms, first_call_ms / *anchor_ms);
  }
  if (const auto ratio = reporter.time_ratio(page, anchor)) {
    std::printf(
        "BM_ChatEventsFromPage / BM_EventsFromAndJsonAnchor = %.2fx (aim: 3.0x or better); "
        "processor time of this process %.2fx\n",
        *ratio, reporter.cpu_ratio(page, anchor).value_or(0));
  }
  const auto stream = reporter.run_name("BM_ReplyStreamToPage"),
             flood = reporter.run_name("BM_RawChannelFloodAnchor"),
             stored = reporter.run_name("BM_ReplyStoredOnly");
  // Rates, for the record: a model's reply comes far slower than either.
  if (const auto ratio = reporter.time_ratio(flood, stream))
    std::printf("rate of BM_ReplyStreamToPage / rate of BM_RawChannelFloodAnchor = %.3f\n", *ratio);
  if (const auto ratio = reporter.time_ratio(stored, stream))
    std::printf("storing the reply alone is %.0f%% of the stream's time\n", 100 * *ratio);
  shell.reset();
  g_cell.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
