// The chat commands: a project's chat list, a chat's events, search, delete
// and the plain transcript. Ids are parsed before the store is opened.
#include <algorithm>

#include "base/log.h"
#include "browser/manager.h"
#include "core/projection.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/command_views.h"
#include "desktop/commands/commands.h"
#include "desktop/projects/project_files.h"
#include "desktop/turns/active_turns.h"
#include "desktop/turns/turn_runner.h"
#include "desktop/turns/ui_events.h"

namespace qm::desktop {
namespace {

constexpr uint32_t kSearchHitLimit = 40;

// Both ids of a chat command, project first; the first bad one answers.
Result<std::pair<Uuid, Uuid>, std::string> project_and_chat(const CommandContext& ctx) {
  auto project = read_uuid(text_arg(ctx, "projectId"));
  if (!project.ok()) return Err(std::move(project).error());
  auto chat = read_uuid(text_arg(ctx, "sessionId"));
  if (!chat.ok()) return Err(std::move(chat).error());
  return std::pair{*project, *chat};
}

// The store, once the chat is known to be a chat of the project.
Result<std::shared_ptr<store::Store>, std::string> store_for_chat(CommandContext& ctx,
                                                                  const Uuid& project,
                                                                  const Uuid& chat) {
  auto store = open_store(ctx);
  if (!store.ok()) return store;
  auto member = check_chat_in_project(**store, chat, project);
  if (!member.ok()) return Err(std::move(member).error());
  return store;
}

// The deleted chats' text leaves the search indexes' pages after the
// answer, in short steps on a blocking worker (a long store's purge takes
// seconds); the runtime's stop ends it between steps, and a purge left
// due is taken up when the chat list is next read.
void purge_deleted_text(CommandContext& ctx, std::shared_ptr<store::Store> store) {
  ctx.runtime.spawn_blocking([store = std::move(store), stop = ctx.runtime.stopping()] {
    if (auto purged = store->purge_deleted_text(stop); !purged.ok())
      log::warn("tolvane_app::chats", "the deleted chats' text could not be purged yet",
                {{"error", purged.error().headline()}});
  });
}

Answer sessions(CommandContext& ctx) {
  auto project = read_uuid(text_arg(ctx, "projectId"));
  if (!project.ok()) return Answer::fail(std::move(project).error());
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto list = (*store)->sessions(*project);
  if (!list.ok()) return Answer::fail(list.error().headline());
  if (auto due = (*store)->purge_pending(); due.ok() && *due) purge_deleted_text(ctx, *store);
  OrderedJson out = OrderedJson::array();
  for (const auto& s : *list) out.push_back(session_summary_json(s));
  return Answer::json(std::move(out));
}

// A page of a long chat: `limit` events (200 unless given, at most 2000)
// read backwards from `before` (the chat's end unless given).
constexpr int64_t kDefaultPage = 200;
constexpr int64_t kLargestPage = 2000;
// How far back one step looks for the start of a reply a page would cut.
constexpr int64_t kReplyStep = 64;

bool opens_a_reply(const core::StoredEvent& e) {
  return std::holds_alternative<core::events::AssistantText>(e.event);
}

// Reads older events onto the front of the page while its first entry with
// a view is a piece of assistant text, up to the nearest earlier entry that
// is not, so that one reply never falls across two pages (the interface
// joins a reply's pieces into one entry).
Result<void, std::string> keep_replies_whole(store::Store& store, const Uuid& chat,
                                             store::Store::EventPage& page) {
  while (page.older_than) {
    auto first = std::find_if(page.events.begin(), page.events.end(),
                              [](const core::StoredEvent& e) { return ui_event(e).has_value(); });
    if (first != page.events.end() && !opens_a_reply(*first)) return {};
    auto older = store.readable_page(chat, page.older_than, kReplyStep);
    if (!older.ok()) return Err(older.error().headline());
    auto& earlier = older->events;
    auto cut = std::find_if(earlier.rbegin(), earlier.rend(), [](const core::StoredEvent& e) {
      return ui_event(e).has_value() && !opens_a_reply(e);
    });
    page.unreadable.insert(page.unreadable.begin(), older->unreadable.begin(),
                           older->unreadable.end());
    if (cut != earlier.rend()) {
      const auto from = std::prev(cut.base());
      page.older_than =
          from != earlier.begin() || older->older_than ? std::optional(from->seq) : std::nullopt;
      page.events.insert(page.events.begin(), std::make_move_iterator(from),
                         std::make_move_iterator(earlier.end()));
      return {};
    }
    page.events.insert(page.events.begin(), std::make_move_iterator(earlier.begin()),
                       std::make_move_iterator(earlier.end()));
    page.older_than = older->older_than;
  }
  return {};
}

// The transcript's line for a run of seqs that could not be read, placed
// among the views by its last seq (so that a reader of the views in seq
// order keeps it where the rows were).
OrderedJson unreadable_view(const store::UnreadableSeqs& run) {
  OrderedJson event = OrderedJson::object();
  event["type"] = "unreadable";
  event["first_seq"] = run.first;
  event["last_seq"] = run.last;
  OrderedJson v = OrderedJson::object();
  v["seq"] = run.last;
  v["ts"] = "";
  v["event"] = std::move(event);
  return v;
}

// `views` (ascending seqs) with the lines of `runs` (ascending) among them.
OrderedJson with_unreadable(std::vector<OrderedJson> views,
                            const std::vector<store::UnreadableSeqs>& runs) {
  OrderedJson out = OrderedJson::array();
  size_t next = 0;
  for (auto& view : views) {
    const int64_t seq = view["seq"].get<int64_t>();
    while (next < runs.size() && runs[next].last < seq)
      out.push_back(unreadable_view(runs[next++]));
    out.push_back(std::move(view));
  }
  while (next < runs.size()) out.push_back(unreadable_view(runs[next++]));
  return out;
}

// {"events": [views, a reply's pieces joined], "before": the seq to ask the
// page before with, or null at the chat's start}.
Answer chat_events_page(CommandContext& ctx, store::Store& store, const Uuid& chat) {
  const Json& limit_arg = ctx.args["limit"];
  const Json& before_arg = ctx.args["before"];
  const uint64_t limit = limit_arg.is_null() ? kDefaultPage : limit_arg.get<uint64_t>();
  if (limit < 1 || limit > static_cast<uint64_t>(kLargestPage)) {
    return Answer::fail("A page of a chat holds 1 to " + std::to_string(kLargestPage) + " events");
  }
  const auto before =
      before_arg.is_null() ? std::nullopt : std::optional(before_arg.get<int64_t>());
  auto page = store.readable_page(chat, before, static_cast<int64_t>(limit));
  if (!page.ok()) return Answer::fail(page.error().headline());
  if (auto whole = keep_replies_whole(store, chat, *page); !whole.ok())
    return Answer::fail(std::move(whole).error());
  OrderedJson out = OrderedJson::object();
  out["events"] = with_unreadable(ui_events_for_chat(page->events), page->unreadable);
  out["before"] = page->older_than ? OrderedJson(*page->older_than) : OrderedJson(nullptr);
  return Answer::json(std::move(out));
}

Answer chat_events(CommandContext& ctx) {
  auto ids = project_and_chat(ctx);
  if (!ids.ok()) return Answer::fail(std::move(ids).error());
  const auto& [project, chat] = *ids;
  const bool paged = !ctx.args["limit"].is_null() || !ctx.args["before"].is_null();
  if (paged && !ctx.args["from"].is_null())
    return Answer::fail("Read a chat either from a seq or by pages, not both");
  auto store = store_for_chat(ctx, project, chat);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  if (paged) return chat_events_page(ctx, **store, chat);
  const Json& from = ctx.args["from"];
  const int64_t first = from.is_null() ? 0 : std::max<int64_t>(0, from.get<int64_t>());
  auto read = (*store)->readable_events(chat, first);
  if (!read.ok()) return Answer::fail(read.error().headline());
  if (from.is_null())
    return Answer::json(with_unreadable(ui_events_for_chat(read->events), read->unreadable));
  // One entry per stored event, as the turn's stream sent them.
  std::vector<OrderedJson> views;
  for (const auto& e : read->events) {
    if (auto view = ui_event(e)) views.push_back(std::move(*view));
  }
  return Answer::json(with_unreadable(std::move(views), read->unreadable));
}

Answer search_chats(CommandContext& ctx) {
  auto project = read_uuid(text_arg(ctx, "projectId"));
  if (!project.ok()) return Answer::fail(std::move(project).error());
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto hits = (*store)->search_events(*project, text_arg(ctx, "query"), kSearchHitLimit);
  if (!hits.ok()) return Answer::fail(hits.error().headline());
  OrderedJson out = OrderedJson::array();
  for (size_t i = 0; i < hits->size() && i < kSearchHitLimit; ++i)
    out.push_back(search_hit_json((*hits)[i]));
  return Answer::json(std::move(out));
}

Answer delete_chat_steps(CommandContext& ctx) {
  auto ids = project_and_chat(ctx);
  if (!ids.ok()) return Answer::fail(std::move(ids).error());
  const auto& [project, chat] = *ids;
  auto store = store_for_chat(ctx, project, chat);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  // A turn or run still going in the chat would write the rest of its reply
  // under the deleted id: it is stopped first. One that outlasts the wait
  // writes nothing more either, as the chat log refuses appends to a chat
  // without its start.
  if (!stop_chat_work(ActiveTurns::global(), ctx.state.get<TurnScheduler>(Service::scheduler).get(),
                      chat, kChatStopWait)) {
    log::warn("tolvane_app::chats", "a deleted chat's turn had not ended when it was deleted",
              {{"chat", chat.text()}});
  }
  auto deleted = (*store)->delete_session(chat);
  if (!deleted.ok()) return Answer::fail(deleted.error().headline());
  if (!*deleted) return Answer::fail("Chat could not be found");
  purge_deleted_text(ctx, *store);
  // The chat's pages close before the answer, so nothing of it stays open.
  browser::manager::close::close_chat_pages({chat});
  return Answer::json(nullptr);
}

Answer delete_chat(CommandContext& ctx) {
  Answer answer = delete_chat_steps(ctx);
  // Whatever the steps answered, the chat may have stopped waiting.
  ctx.app.refresh_notifications();
  return answer;
}

Answer transcript(CommandContext& ctx) {
  auto chat = read_uuid(text_arg(ctx, "sessionId"));
  if (!chat.ok()) return Answer::fail(std::move(chat).error());
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto events = (*store)->events_from(*chat, 0);
  if (!events.ok()) return Answer::fail(events.error().headline());
  return Answer::json(core::render_event_log(*events));
}

}  // namespace

void install_chat_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("sessions", sessions);
  dispatcher.set_body("chat_events", chat_events);
  dispatcher.set_body("search_chats", search_chats);
  dispatcher.set_body("delete_chat", delete_chat);
  dispatcher.set_body("transcript", transcript);
}

}  // namespace qm::desktop
