// Reading a thread: the reply of a 200-message thread in full form (each
// message a plain and an HTML part, headers as Gmail sends them, one
// attachment in ten) turned into the thread the tools read, the way the
// connector does it (the bounded parse, then every message read), against
// a plain JSON parse of the same bytes: its floor. Aim: at most 2x.
#include <benchmark/benchmark.h>

#include "base/json_limits.h"
#include "bench/ratio_reporter.h"
#include "connectors_google/gmail_message.h"
#include "fake_google/fake_google.h"

namespace {

using qm::Json;
using qm::testing::FakeGoogle;

// Builds one serialized reply, then times two readers over the same bytes: the bounded parse
// followed by the thread conversion, and a bare JSON parse. The text is a function-local static,
// made on the first call and shared by reference afterwards. Both benchmarks fetch it before their
// loop, so building it is never timed. The main function passes both benchmark names and the limit
// to the ratio runner.
const std::string& thread_reply() {
  static const std::string bytes = [] {
    Json messages = Json::array();
    for (int i = 0; i < 200; ++i) {
      std::string plain;
      for (int line = 0; line < 12; ++line)
        plain += "Line " + std::to_string(line) + " of message " + std::to_string(i) +
                 ", about the quarterly plans and who brings what on Friday.\r\n";
      std::string html = "<html><body><div>";
      for (int line = 0; line < 12; ++line)
        html += "<p>Line " + std::to_string(line) + " &amp; more of message " + std::to_string(i) +
                "</p>";
      html += "</div></body></html>";
      // These parts go in beside the plain text, which is passed to the message builder
      // separately. The size counts the raw HTML, not the longer base64url text in data.
      std::vector<Json> more = {
          {{"partId", "1"},
           {"mimeType", "text/html"},
           {"filename", ""},
           {"body", {{"size", html.size()}, {"data", FakeGoogle::base64url(html)}}}}};
      // True for i = 0, 10, up to 190, so 20 messages carry an attachment. Its body holds an id
      // and a size but no content, so the PDF's bytes add nothing to the parse.
      if (i % 10 == 0)
        more.push_back(
            {{"partId", "2"},
             {"mimeType", "application/pdf"},
             {"filename", "report-" + std::to_string(i) + ".pdf"},
             {"body", {{"attachmentId", "ANGjdJ" + std::string(120, 'x')}, {"size", 48213}}}});
      // Adding 1000 keeps the ids unique and of one width: the suffix runs from 1000 to 1199,
      // making 16 characters each.
      Json message = FakeGoogle::message(
          "18c2f4a09b7d" + std::to_string(1000 + i),
          {{"Delivered-To", "ann@example.com"},
           {"Received", "by 2002:a05:6a10:8e0a:b0:4f2:1c3:2a1 with SMTP id; Mon, 3 Mar 2025"},
           {"From", "Bo Sender <bo@example.com>"},
           {"To", "Ann <ann@example.com>"},
           {"Cc", "cy@example.com"},
           {"Subject", "Re: Quarterly plans"},
           {"Date", "Mon, 3 Mar 2025 21:05:00 +1100"},
           {"Message-ID", "<m" + std::to_string(i) + "@mail.example.com>"},
           {"Content-Type", "multipart/alternative; boundary=\"000000000000abc\""}},
          plain, more);
      message["threadId"] = "18c2f4a09b7d3e51";
      message["labelIds"] = {"INBOX", "CATEGORY_PERSONAL"};
      messages.push_back(message);
    }
    return Json{{"id", "18c2f4a09b7d3e51"}, {"historyId", "123456"}, {"messages", messages}}.dump();
  }();
  return bytes;
}

void BM_ReadThreadReply(benchmark::State& state) {
  const std::string& bytes = thread_reply();
  for (auto _ : state) {
    auto parsed = qm::parse_json_bounded(bytes);
    // Leaving here matters, as the result is dereferenced below and holds no value after a failed
    // parse.
    if (!parsed.ok()) {
      state.SkipWithError(parsed.error().message.c_str());
      return;
    }
    auto thread = qm::connectors::google::thread_from_reply(*parsed);
    benchmark::DoNotOptimize(thread);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_PlainJsonParseAnchor(benchmark::State& state) {
  const std::string& bytes = thread_reply();
  for (auto _ : state) {
    // The parsed tree is local to the loop body, so freeing it is timed too, as it is in the other
    // benchmark.
    Json parsed = Json::parse(bytes);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_ReadThreadReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainJsonParseAnchor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qm::bench::run_with_ratio(argc, argv, "BM_ReadThreadReply", "BM_PlainJsonParseAnchor",
                                   2.0);
}
