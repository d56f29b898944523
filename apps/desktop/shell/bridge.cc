/*
 * Calls from the page come in through on_script_message, which checks text, token and page
 * address, then hands the call to a framework operation or the dispatcher with a WebResponder to
 * answer it. Channel messages and events go out through queue_delivery, and flush_deliveries turns
 * the waiting items into one script on the main loop. A generation number ties channels and queued
 * items to one loaded page; page_committed raises it, so output meant for the former page is
 * dropped.
 */
#include "bridge.h"

#include "base/log.h"
#include "bridge_script.h"
#include "desktop/bridge/bridge_message.h"
#include "desktop/bridge/navigation.h"
#include "diagnostics/panic.h"
#include "main_loop.h"
#include "shell.h"

namespace qm::desktop {
namespace {

constexpr const char* kTarget = "desktop::bridge";

// Rejects the page's promise directly, without the {"e":...} wrapping, for messages that fail
// before a WebResponder takes over.
void reply_error(WebKitScriptMessageReply* reply, const std::string& sentence) {
  webkit_script_message_reply_return_error_message(reply, sentence.c_str());
}

}  // namespace

// Takes its own references on the reply and the context, since the answer may come long after the
// signal handler has returned.
WebResponder::WebResponder(Shell* shell, WebKitScriptMessageReply* reply, JSCContext* context)
    : shell_(shell),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

WebResponder::~WebResponder() {
  // Unanswered (should not happen): the page's promise still settles.
  if (reply_ != nullptr) {
    // Copied to locals because the closure may run after this object is gone, so it must not
    // capture `this`.
    auto* reply = reply_;
    auto* context = context_;
    on_main([reply, context] {
      webkit_script_message_reply_return_error_message(reply, "The call ended without an answer");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
}

// The property name tells the page how to settle: a JSON answer of 3 becomes {"v":3} and resolves,
// while "e" makes invoke throw the value.
void WebResponder::answer(Answer answer) {
  std::string text;
  switch (answer.kind) {
    case Answer::Kind::json:
      text = "{\"v\":" + answer.json_text() + "}";
      break;
    case Answer::Kind::bytes:
      text = "{\"b\":\"" + base64(answer.bytes.data(), answer.bytes.size()) + "\"}";
      break;
    case Answer::Kind::error:
      text = "{\"e\":" + answer.json_text() + "}";
      break;
  }
  // Emptying both fields makes a second answer a no-op and keeps the destructor from replying
  // again; the closure below now owns the two references.
  auto* reply = std::exchange(reply_, nullptr);
  auto* context = std::exchange(context_, nullptr);
  if (reply == nullptr) return;
  Shell* shell = shell_;
  on_main([shell, reply, context, text = std::move(text)] {
    // Whatever a command streamed reaches the page before its answer.
    shell->flush_deliveries();
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

WebChannel::WebChannel(Shell* shell, uint64_t id)
    : shell_(shell), id_(id), generation_(shell->generation()) {}

bool WebChannel::send(const Json& message) { return send_text(to_json_text(message)); }

// The text is spliced in unquoted, so it must be one complete JSON value: {"a":1} on channel 7
// becomes [0,7,{"a":1}], and malformed text would break the whole batch. True means queued, not
// delivered, as the page may still change before the flush.
bool WebChannel::send_text(const std::string& json_text) {
  if (shell_->generation() != generation_) return false;
  shell_->queue_delivery("[0," + std::to_string(id_) + "," + json_text + "]", generation_);
  return true;
}

// Base64 needs no escaping inside the quotes: bytes 1, 2, 3 on channel 7 become [1,7,"AQID"].
bool WebChannel::send_bytes(std::vector<uint8_t> bytes) {
  if (shell_->generation() != generation_) return false;
  shell_->queue_delivery(
      "[1," + std::to_string(id_) + ",\"" + base64(bytes.data(), bytes.size()) + "\"]",
      generation_);
  return true;
}

struct BridgeSignals {
  static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Shell*>(data)->on_script_message(value, reply);
    // TRUE claims the message, so the reply may be given later.
    return TRUE;
  }
};

// Injected at document start, so window.__QM__ exists before the page's own scripts run. The name
// "qm" must agree in the signal detail, the registration and the page script.
void Shell::install_bridge(WebKitUserContentManager* manager) {
  std::string source = bridge_script(token_);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-with-reply-received::qm",
                   G_CALLBACK(BridgeSignals::script_message), this);
  // Registered after the signal is connected, so no message can arrive unheard.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "qm", nullptr);
}

bool Shell::from_app_origin() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && is_app_page(uri);
}

void Shell::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  heap_trim_.busy(HeapTrimWait::Clock::now());
  // Whatever a page sends, nothing it holds may end the application: the
  // message is read by the checked reader, and a failure past it is answered
  // rather than let out of this GTK callback.
  try {
    // A value that is not a string leaves this empty and goes through the same reader.
    std::string text;
    if (jsc_value_is_string(value)) {
      gchar* raw = jsc_value_to_string(value);
      if (raw != nullptr) text = raw;
      g_free(raw);
    }
    auto message = read_bridge_message(text, token_);
    // Only the top frame holds this launch's token, and only while it shows
    // the application's own page.
    if (message.ok() && !from_app_origin())
      message = Err(BridgeRefusal{true, std::string(kBridgeNotSigned)});
    if (!message.ok()) {
      if (message.error().unsigned_message) {
        log::warn(kTarget, "refused a message that did not come from the interface's top frame");
      }
      reply_error(reply, message.error().sentence);
      return;
    }
    // Shared, so an operation can keep it and answer after this function returns.
    auto responder = std::make_shared<WebResponder>(this, reply, jsc_value_get_context(value));
    BridgeMessage& call = message.value();
    try {
      if (call.cmd.find(':') != std::string::npos) {
        framework_operation(call.cmd, call.args, responder);
      } else {
        // Only the arguments are moved; the handler below still reads call.cmd.
        dispatcher_.dispatch(call.cmd, std::move(call.args), responder);
      }
    } catch (const std::exception& e) {
      diagnostics::caught_panic();
      log::error(kTarget, "a call from the interface failed",
                 {{"command", call.cmd}, {"error", e.what()}});
      responder->answer(Answer::fail("Quenmoor could not carry out " + call.cmd + ": " + e.what()));
    }
  } catch (const std::exception& e) {
    log::error(kTarget, "could not read a message of the interface", {{"error", e.what()}});
    reply_error(reply, "Quenmoor could not read the interface's call");
  }
}

// Event "x" with payload 1 queues [2,"x",1], and for a listener with id 3 on channel 5 also
// [0,5,{"event":"x","id":3,"payload":1}].
void Shell::emit(std::string_view event, const Json& payload) {
  const uint64_t gen = generation();
  const std::string name(event);
  const std::string body = to_json_text(payload);
  queue_delivery("[2," + to_json_text(Json(name)) + "," + body + "]", gen);
  // Listeners registered through the framework's event operations get
  // {event, id, payload} on their channel.
  for (const auto& l : listeners_.listeners_of(event)) {
    queue_delivery("[0," + std::to_string(l.channel) + ",{\"event\":" + to_json_text(Json(name)) +
                       ",\"id\":" + std::to_string(l.id) + ",\"payload\":" + body + "}]",
                   gen);
  }
}

// The first item posts a flush; items added before it runs just join the same batch.
void Shell::queue_delivery(std::string item, uint64_t generation) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mu_);
    queue_.emplace_back(generation, std::move(item));
    if (!flush_scheduled_) {
      flush_scheduled_ = true;
      schedule = true;
    }
  }
  // Posted outside the lock, which flush_deliveries takes itself.
  if (schedule) on_main([this] { flush_deliveries(); });
}

// Also called by WebResponder::answer ahead of the posted flush, which then finds the queue empty
// and returns. Items taken while there is no view are discarded.
void Shell::flush_deliveries() {
  std::vector<std::pair<uint64_t, std::string>> items;
  {
    std::lock_guard lock(queue_mu_);
    items.swap(queue_);
    flush_scheduled_ = false;
  }
  if (items.empty() || view_ == nullptr) return;
  const uint64_t current = generation();
  std::string script = "window.__QM__&&window.__QM__.deliver([";
  bool first = true;
  for (auto& [gen, item] : items) {
    // Channel ids restart at 1 in each page, so an old item for channel 1 could otherwise reach
    // the new page's channel 1.
    if (gen != current) continue;
    if (!first) script += ',';
    script += item;
    first = false;
  }
  if (first) return;
  script += "]);";
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Shell::page_committed() {
  // Raised first, so older channels refuse to send before the tables their page used are emptied.
  generation_.fetch_add(1);
  listeners_.clear();
  resources_.clear();
  prune_old_versions_once();
  std::lock_guard lock(queue_mu_);
  // flush_scheduled_ stays as it is: a flush already posted still runs and resets it.
  queue_.clear();
}

}  // namespace qm::desktop
