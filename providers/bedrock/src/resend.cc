/*
 * Wraps a reply source so that a connection lost before any content is answered by sending the
 * same request once more. Thinking deltas pass straight through, while finished reasoning is held
 * until content begins, because a resend would produce it again. Once text, a tool call or usage
 * has gone out, a break is passed on as a failure. The caller sees one continuous stream either
 * way.
 */
#include "bedrock/resend.h"

#include <deque>

namespace qm::bedrock {

namespace {

class ResendStream final : public ReplySource {
 public:
  ResendStream(std::unique_ptr<ReplySource> first, std::optional<std::string> request_id,
               std::shared_ptr<const Transport> transport, std::shared_ptr<router::RouterAuth> auth,
               std::string path, std::string body)
      : current_(std::move(first)),
        request_id_(std::move(request_id)),
        transport_(std::move(transport)),
        auth_(std::move(auth)),
        path_(std::move(path)),
        body_(std::move(body)) {}

  ReplyStep next(const CancellationToken& stop) override {
    for (;;) {
      // Queued steps go out before ended_ is looked at, so a failure queued together with the end
      // is still delivered.
      if (!out_.empty()) {
        ReplyStep step = std::move(out_.front());
        out_.pop_front();
        return step;
      }
      if (ended_) return ReplyEnded{};
      ReplyStep step = current_->next(stop);
      if (auto* item = std::get_if<ReplyItem>(&step)) {
        // Deltas do not count as content, so a reply that broke off while thinking can still be
        // resent, and its thinking may then be streamed a second time.
        if (std::holds_alternative<ThinkingDelta>(*item)) return step;
        if (std::holds_alternative<Reasoning>(*item) && !content_started_) {
          held_.push_back(std::move(*item));
          continue;
        }
        content_started_ = true;
        // Held reasoning is queued ahead of the item that released it, which keeps the order in
        // which the reply sent them.
        flush_held();
        out_.push_back(std::move(step));
        continue;
      }
      if (auto* failure = std::get_if<ModelError>(&step)) {
        // A resend needs an interruption, no content so far and no earlier resend. Otherwise the
        // failure is final and follows the held reasoning.
        if (!content_started_ && !resent_ && is_interruption(*failure)) {
          if (auto end = resend(stop)) return std::move(*end);
          continue;
        }
        flush_held();
        out_.push_back(std::move(step));
        ended_ = true;
        continue;
      }
      // The end or a cancelled wait: held reasoning never started content.
      held_.clear();
      ended_ = true;
      return step;
    }
  }

 private:
  static bool is_interruption(const ModelError& failure) {
    const auto* model = std::get_if<ModelFailure>(&failure.marker);
    return model && model->kind == ErrorKind::interrupted;
  }

  void flush_held() {
    for (auto& item : held_) out_.push_back(std::move(item));
    held_.clear();
  }

  void log(const std::string& line) const {
    if (transport_->diagnostic) transport_->diagnostic(line);
  }

  // Sends the request again. Answers the step that ends the stream when the
  // resend cannot go on, or nothing when the new reply replaced the old.
  std::optional<ReplyStep> resend(const CancellationToken& stop) {
    // Set before the attempt, so a second break cannot start another resend, whatever becomes of
    // this one.
    resent_ = true;
    // The held reasoning belongs to the broken reply and would otherwise be mixed with that of the
    // new one.
    held_.clear();
    // Saved now because request_id_ is overwritten once the new response arrives, and the log line
    // names both.
    const std::string old_id = request_id_.value_or("none");
    // A false answer from the sleeper is treated as a cancelled wait, so nothing is sent.
    if (!transport_->sleeper->sleep_for(transport_->backoff_base, stop)) {
      ended_ = true;
      return ReplyStep(ReplyCancelled{});
    }
    auto sent = send_with_retry(*transport_, *auth_, path_, body_, stop);
    if (!sent) {
      if (stop.cancelled()) {
        ended_ = true;
        return ReplyStep(ReplyCancelled{});
      }
      ModelError failure = std::move(sent).error();
      std::string new_id = "none";
      if (const auto* model = std::get_if<ModelFailure>(&failure.marker);
          model && model->request_id) {
        new_id = *model->request_id;
      }
      log("bedrock: the reply to router request " + old_id +
          " broke off before any text; sending it again failed (router request " + new_id + ")\n");
      ended_ = true;
      return ReplyStep(std::move(failure));
    }
    std::unique_ptr<router::HttpResponse> response = std::move(sent).value();
    // The headers must be read before the response is moved into the new reader.
    request_id_ = router::router_request_id(response->headers());
    log("bedrock: the reply to router request " + old_id +
        " broke off before any text; sent it again as router request " +
        request_id_.value_or("none") + "\n");
    // A new reader brings its own frame buffer and assembly, so half a frame or an open block from
    // the old reply cannot leak into this one.
    current_ = std::make_unique<ReplyReader>(std::move(response), transport_->first_byte_wait,
                                             request_id_);
    return std::nullopt;
  }

  std::unique_ptr<ReplySource> current_;
  std::optional<std::string> request_id_;
  std::shared_ptr<const Transport> transport_;
  std::shared_ptr<router::RouterAuth> auth_;
  std::string path_;
  // Kept for the life of the stream, so a resend repeats the first request exactly.
  std::string body_;
  // Never reset once set, because content already handed to the caller cannot be taken back.
  bool content_started_ = false;
  bool resent_ = false;
  bool ended_ = false;
  std::vector<ReplyItem> held_;
  std::deque<ReplyStep> out_;
};

}  // namespace

std::unique_ptr<ReplySource> reply_resend_stream(std::unique_ptr<ReplySource> first,
                                                 std::optional<std::string> request_id,
                                                 std::shared_ptr<const Transport> transport,
                                                 std::shared_ptr<router::RouterAuth> auth,
                                                 std::string path, std::string body) {
  return std::make_unique<ResendStream>(std::move(first), std::move(request_id),
                                        std::move(transport), std::move(auth), std::move(path),
                                        std::move(body));
}

}  // namespace qm::bedrock
