// Reading an Outlook thread: the replies Graph gives for a 200-message
// conversation (four listing pages of 50 with text bodies, recipients and
// the fields the read asks for, and one `$batch` reply listing the
// attachments of one message in ten) turned into the thread the tools
// read, the way the connector does it (each reply's bounded parse, the
// pages collected and sorted, the batch read by id, every message read),
// against a plain JSON parse of the same bytes: its floor. Aim: at most 2x.
#include <benchmark/benchmark.h>

#include "base/json_limits.h"
#include "bench/ratio_reporter.h"
#include "connectors_microsoft/outlook_mail.h"

namespace {

using qm::Json;
using namespace qm::connectors::microsoft;

// Has to stay a multiple of 50 and of 10: the page and batch counts are whole divisions, 200 / 50
// = 4 and 200 / 10 = 20, and a remainder would be dropped.
constexpr int kMessages = 200;

Json recipient(const std::string& name, const std::string& address) {
  return {{"emailAddress", {{"name", name}, {"address", address}}}};
}

// The replies are kept as text, so that parsing them is part of what both benchmarks time.
struct Replies {
  std::vector<std::string> pages;
  std::string batch;
};

// Recorded once, on the first call, and shared. Both benchmarks call it before their loops, so
// building the replies is not timed and both read the very same bytes.
const Replies& replies() {
  static const Replies recorded = [] {
    Replies out;
    const std::string base = "https://graph.microsoft.com/v1.0/me/messages";
    for (int page = 0; page < kMessages / 50; ++page) {
      Json value = Json::array();
      for (int i = page * 50; i < (page + 1) * 50; ++i) {
        std::string body;
        for (int line = 0; line < 12; ++line)
          body += "Line " + std::to_string(line) + " of message " + std::to_string(i) +
                  ", about the quarterly plans and who brings what on Friday.\r\n";
        char when[32];
        // One message an hour, so the times rise with `i`: message 199 gets 2025-03-09T07:19:00Z.
        // The day would pass 31 from message 744 on.
        std::snprintf(when, sizeof when, "2025-03-%02dT%02d:%02d:00Z", 1 + i / 24, i % 24, i % 60);
        // Adding 10000 to `i` keeps the ids unique and of one length, from 10000 to 10199. Every
        // tenth message, starting with message 0, says it has attachments.
        value.push_back(
            {{"@odata.etag", "W/\"CQAAABYAAAB2Zk1lS0o" + std::to_string(i) + "\""},
             {"id", "AAkALgAAAAAAHYQDEapmEc2byACqAC-EWg0AdmZNZUtK" + std::to_string(10000 + i)},
             {"conversationId", "AAQkAGI2TG93AAAQAHZmTWVLSk9IsLzRDPjDAAQ="},
             {"receivedDateTime", when},
             {"from", recipient("Bo Sender", "bo@contoso.example")},
             {"toRecipients", Json::array({recipient("Ann", "ann@contoso.example"),
                                           recipient("Cy", "cy@contoso.example")})},
             {"ccRecipients", Json::array({recipient("", "dee@contoso.example")})},
             {"replyTo", Json::array()},
             {"subject", "Re: Quarterly plans"},
             {"body", {{"contentType", "text"}, {"content", body}}},
             {"hasAttachments", i % 10 == 0},
             {"isDraft", false}});
      }
      Json reply = {{"@odata.context",
                     "https://graph.microsoft.com/v1.0/$metadata#users('me')/"
                     "messages(id,conversationId,receivedDateTime)"},
                    {"value", value}};
      if (page == 0) reply["@odata.count"] = kMessages;
      // The last page carries no link, as in a finished listing; the others skip to 50, 100 and
      // 150. Nothing is requested here: the benchmark walks the recorded pages in order.
      if (page + 1 < kMessages / 50)
        reply["@odata.nextLink"] = base + "?%24top=50&%24skip=" + std::to_string((page + 1) * 50);
      out.pages.push_back(reply.dump());
    }
    Json responses = Json::array();
    // One answer for each message with attachments: 20 answers, with ids "0" to "19", for messages
    // 0, 10 and so on to 190. Each lists a single file.
    for (int k = 0; k < kMessages / 10; ++k) {
      responses.push_back(
          {{"id", std::to_string(k)},
           {"status", 200},
           {"headers", {{"Content-Type", "application/json"}}},
           {"body",
            {{"value", Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                     {"id", "AAMkAGI2THVSAAA=" + std::to_string(k)},
                                     {"name", "report-" + std::to_string(k) + ".pdf"},
                                     {"size", 48213}}})}}}});
    }
    out.batch = Json{{"responses", responses}}.dump();
    return out;
  }();
  return recorded;
}

// Each iteration starts from the raw text and builds a new `ThreadPages` and thread, so nothing is
// carried over from the one before. The zone and the byte count are worked out ahead of the loop
// and stay out of the timing.
void BM_ReadOutlookThread(benchmark::State& state) {
  const Replies& r = replies();
  const qm::mail::Zone& zone = *qm::mail::find_zone("Europe/Berlin").value();
  size_t bytes = r.batch.size();
  for (const auto& page : r.pages) bytes += page.size();
  for (auto _ : state) {
    ThreadPages pages;
    for (const auto& page : r.pages) {
      auto parsed = qm::parse_json_bounded(page);
      if (!parsed.ok()) {
        state.SkipWithError(parsed.error().message.c_str());
        return;
      }
      pages.add(*parsed);
    }
    qm::mail::ListingCompleteness completeness;
    // Called after the last page has been added; the completeness handed in here goes into the
    // thread below.
    const std::vector<Json> messages = pages.finish(completeness);
    auto batch = qm::parse_json_bounded(r.batch);
    if (!batch.ok()) {
      state.SkipWithError(batch.error().message.c_str());
      return;
    }
    const BatchReplies answers = collect_batch_answers(*batch);
    // Filled completely before the messages are read, because the loop below keeps pointers into
    // it while it works, and growing the vector would leave them dangling.
    std::vector<BatchOutcome> outcomes;
    for (const auto& [id, reply] : answers)
      outcomes.push_back(batch_result(reply.status, reply.body));
    qm::mail::MailThread thread{completeness, {}};
    size_t next = 0;
    for (const Json& message : messages) {
      const bool has = message["hasAttachments"].get<bool>();
      // The outcomes are handed out in turn, one to each message that has attachments. A message
      // without any gets a null listing and leaves `next` where it is; so does one that comes
      // after the outcomes have run out.
      const Json* listing = has && next < outcomes.size() ? &outcomes[next++].body : nullptr;
      thread.messages.push_back(thread_message(message, listing, zone));
    }
    benchmark::DoNotOptimize(thread);
  }
  // The benchmark library wants the total over the run, so the bytes of one pass, four pages and
  // the batch, are multiplied by the iterations. The anchor counts the same sum, which makes the
  // two rates comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Parses the same five texts with none of the connector's work. Each parsed value is dropped
// before the next is made, so freeing it is part of the floor.
void BM_PlainJsonParseAnchor(benchmark::State& state) {
  const Replies& r = replies();
  size_t bytes = r.batch.size();
  for (const auto& page : r.pages) bytes += page.size();
  for (auto _ : state) {
    for (const auto& page : r.pages) {
      Json parsed = Json::parse(page);
      benchmark::DoNotOptimize(parsed);
    }
    Json parsed = Json::parse(r.batch);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// No real time is asked for, as there are no requests to wait for. That also keeps the plain
// names, without the `/real_time` ending, which `main` passes on.
BENCHMARK(BM_ReadOutlookThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainJsonParseAnchor)->Unit(benchmark::kMillisecond);

}  // namespace

// The names must match the registered benchmarks exactly, the measured one first and its floor
// second; 2.0 is the aim for their ratio.
int main(int argc, char** argv) {
  return qm::bench::run_with_ratio(argc, argv, "BM_ReadOutlookThread", "BM_PlainJsonParseAnchor",
                                   2.0);
}
