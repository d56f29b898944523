// Every header of outside mail the tools read, read in time linear in its
// length: 1 MiB of each hostile form a sender can write (the From and
// Reply-To a reply is addressed from, To and Cc, Subject, the Message-ID a
// reply refers to, encoded words everywhere), read as the tools read it,
// against a plain scan of the same bytes character by character. A reader
// that rescans what it has read takes minutes here, not milliseconds.
// Prints each form's ratio and the worst of them (aim: at most 40x: the
// tools read a header in several passes, decoded, split, each entry read as
// a mailbox and its address checked, each pass a character at a time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "bench/process_cpu.h"
#include "mail/email_writing_tools.h"
#include "mail/encoded_words.h"
#include "mail/records.h"
#include "mail/text.h"

namespace {

using qm::mail::ReplyContext;

constexpr size_t kSize = 1u << 20;

// `unit` repeated to the size, then `tail`.
std::string repeated(const std::string& unit, const std::string& tail = "") {
  std::string out;
  out.reserve(kSize + unit.size() + tail.size());
  while (out.size() + tail.size() < kSize) out += unit;
  return out + tail;
}

enum class Header { from, reply_to, to, cc, subject, message_id };

struct Form {
  const char* name;
  Header header;
  std::string value;
};

std::vector<Form> hostile_forms() {
  const std::string half(kSize / 2, 'a');
  return {
      // An address mark early, then colons: each ":" once looked back over
      // the whole entry.
      {"From: a name, an @, then colons", Header::from, half + "@" + std::string(kSize / 2, ':')},
      {"From: group names", Header::from, repeated("g:")},
      {"From: comments never closed", Header::from, repeated("(") + "a@x.example"},
      {"From: quoted strings", Header::from, repeated("\"a,b\" ") + "<a@x.example>"},
      {"From: angle brackets", Header::from, repeated("<a@x.example> ")},
      {"From: semicolons", Header::from, "a@x.example" + repeated(";")},
      {"From: encoded words", Header::from, repeated("=?utf-8?q?a=2Cb?= ") + "<a@x.example>"},
      {"From: encoded words left open", Header::from, repeated("=?utf-8?q?a") + "<a@x.example>"},
      {"Reply-To: a name, an @, then colons", Header::reply_to,
       half + "<" + std::string(kSize / 2, ':')},
      {"Reply-To: many addresses", Header::reply_to, repeated("a@x.example, ")},
      {"To: a name, an @, then colons", Header::to, half + "@" + std::string(kSize / 2, ':')},
      {"To: encoded words in quotes", Header::to, repeated("\"=?utf-8?b?w6k=?=\" ")},
      {"Cc: encoded words", Header::cc, repeated("=?iso-8859-1?q?M=FCller?= <m@x.example>, ")},
      {"Cc: comments and brackets", Header::cc, repeated("(<") + repeated("<(")},
      {"Subject: adjacent encoded words", Header::subject, repeated("=?utf-8?b?w6k=?= ")},
      {"Subject: stateful encoded words", Header::subject,
       repeated("=?iso-2022-jp?b?GyRCJDMbKEI=?= ")},
      {"Subject: word starts", Header::subject, repeated("=?")},
      {"Subject: words without an end", Header::subject, repeated("=?a?q?")},
      {"Message-ID: one long id", Header::message_id, "<" + std::string(kSize, 'a') + ">"},
      {"Message-ID: control characters", Header::message_id, repeated("<\x01>")},
  };
}

// The header read as the tools read it: Gmail decodes it as it reads the
// thread, the reply tools then address the reply from it (twice a call),
// the thread reader shows it.
void read_as_tools_do(const Form& form) {
  ReplyContext context{"Carol <carol@example.net>", "ann@example.com", {}, "Plan", {}};
  switch (form.header) {
    case Header::from:
      context.from = qm::mail::decode_address_header(form.value);
      break;
    case Header::reply_to:
      context.reply_to = qm::mail::decode_address_header(form.value);
      break;
    case Header::to:
      // The user's own last message: the reply goes to its To.
      context.from = "ann@example.com";
      context.to = qm::mail::decode_address_header(form.value);
      break;
    case Header::cc: {
      auto entries = qm::mail::split_address_header(qm::mail::decode_address_header(form.value));
      benchmark::DoNotOptimize(entries);
      return;
    }
    case Header::subject:
      context.subject = qm::mail::decode_encoded_words(form.value);
      break;
    case Header::message_id:
      context.in_reply_to = form.value;
      break;
  }
  auto reply = qm::mail::reply_headers(context, "ann@example.com");
  benchmark::DoNotOptimize(reply);
}

// The same bytes read once, character by character, as every reader here
// reads them.
void plain_scan(const std::string& value) {
  size_t i = 0;
  size_t count = 0;
  while (i < value.size()) {
    count += qm::unicode::next(value, i) == U':';
  }
  benchmark::DoNotOptimize(count);
}

// Each form's least processor time over the iterations, ours and the
// scan's: on a shared machine the least is the run disturbed least.
void BM_HostileHeaders(benchmark::State& state) {
  const std::vector<Form> forms = hostile_forms();
  std::vector<double> ours(forms.size(), 1e9), base(forms.size(), 1e9);
  auto timed = [](const std::function<void()>& body) {
    const double start = qm::bench::clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    body();
    return qm::bench::clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
  };
  for (auto _ : state) {
    for (size_t f = 0; f < forms.size(); ++f) {
      ours[f] = std::min(ours[f], timed([&] { read_as_tools_do(forms[f]); }));
      base[f] = std::min(base[f], timed([&] { plain_scan(forms[f].value); }));
    }
  }
  double worst = 0;
  std::string worst_name;
  for (size_t f = 0; f < forms.size(); ++f) {
    const double ratio = base[f] > 0 ? ours[f] / base[f] : 0;
    std::printf("%-44s %8.2f ms  scan %6.2f ms  %6.1fx\n", forms[f].name, ours[f] * 1e3,
                base[f] * 1e3, ratio);
    if (ratio > worst) {
      worst = ratio;
      worst_name = forms[f].name;
    }
  }
  std::printf("worst header (%s) over a plain scan = %.2fx\n", worst_name.c_str(), worst);
  state.counters["worst_ratio"] = worst;
}

}  // namespace

BENCHMARK(BM_HostileHeaders)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
