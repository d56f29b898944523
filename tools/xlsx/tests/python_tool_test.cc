// run_python over real temporary projects, with the replay runner answering
// recorded executions (the live runner's own refusals come from a live
// runner that never needs to start Python for them).
#include "xlsx/python_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/faulty_file_ops.h"
#include "core/untrusted.h"
#include "hand_built.h"
#include "test_dir.h"
#include "wasm-exec/live_python_runner.h"
#include "wasm-exec/replay_python_runner.h"
#include "xlsx/inspect.h"
#include "zip/zip_archive.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::xlsx::python_tool_test {
namespace {

namespace fs = std::filesystem;
using tools::testing::read_all;
using tools::testing::TestDir;
using xlsx::testing::HandBook;

// Builds a package with one sheet, S, where A1 holds 1 and B1 holds the formula with a stored
// value of 1. The formula goes into the XML as given, so a caller that needs an ampersand or a
// less-than sign must pass it already escaped.
std::string clean_workbook(const std::string& formula = "SUM(A1:A1)") {
  HandBook book;
  // The stored value stays 1 whatever the formula is, even for SUM(A1:A1)*2. That is enough here
  // because the tests compare package bytes and refusals, not calculated results.
  book.sheets = {{"S", "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>" + formula +
                           "</f><v>1</v></c></row>"}};
  return book.zip();
}

// A well-formed workbook that inspect_workbook refuses because of its formula. The outcome tests
// use it where a run succeeds but its output must be thrown away.
const std::string kLinked = clean_workbook("HYPERLINK(\"https://example.com\")");

// A run that ended well and left the given files. The default output and the fuel figure of 1234
// appear word for word in the result one test expects, so changing them here breaks that
// comparison.
wasm::PythonExecution succeeded(std::vector<wasm::SandboxFile> files, std::string out = "done\n") {
  wasm::PythonExecution e;
  e.stdout_text = std::move(out);
  e.stderr_text = "";
  e.files = std::move(files);
  e.outcome = wasm::outcome::Success{};
  e.fuel_used = 1234;
  return e;
}

// A run that ended in the given way and left no files. Both streams hold text so that a test can
// tell whether a failed run still reports what Python printed.
wasm::PythonExecution ended(wasm::ExecutionStatus status) {
  wasm::PythonExecution e;
  e.stdout_text = "partial";
  e.stderr_text = "Traceback";
  e.outcome = std::move(status);
  e.fuel_used = 99;
  return e;
}

// Every entry below the project folder with its size and modification
// time, which any write changes.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> snapshot(const std::string& root) {
  // The map is sorted by relative path, so two snapshots compare equal whatever order the
  // directory walk returns. The project folder itself is not an entry.
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Folders are entered with size 0, as a folder's size has no portable meaning. Their
    // modification time still shows when an entry directly inside them was added or removed.
    entries[rel] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
  }
  return entries;
}

// Each test gets a fresh project folder, context and set of recordings. The usual order is to
// write the input files, record an execution for them, and then make the call. The recording is
// found through a key made from the code and the staged input bytes, so a file changed between the
// last two steps is no longer matched.
class RunPythonTest : public ::testing::Test {
 protected:
  // The internal folder and its project file really exist, so the case that asks for that file as
  // input is refused for being internal and not for being missing. The call id and tool name are
  // what an approval card has to agree with.
  RunPythonTest() {
    ctx_.scope.root = dir_.path();
    ctx_.call_id = "call-1";
    ctx_.tool_name = "run_python";
    dir_.mkdir(".quenmoor");
    dir_.write(".quenmoor/project.json", "{}");
  }

  // Attaches a card that names the same call and tool as the context. Tests that pass replace as
  // true need it to get beyond the approval check.
  void approve() {
    ctx_.approval = core::ApprovalRecord{"call-1", "run_python", std::nullopt, std::nullopt};
  }

  // The inputs the runner will be handed for these arguments.
  std::vector<wasm::SandboxFile> staged(const Json& inputs) {
    // Runs the same staging step as the tool, so workbooks are in their re-packed form and names
    // are cut to the last component. An input that cannot be staged fails the test and is left
    // out, which also gives a different key.
    std::vector<wasm::SandboxFile> files;
    for (const auto& entry : inputs) {
      auto s = stage_python_inputs(ctx_, entry);
      EXPECT_TRUE(s.ok()) << s.error().full_text();
      if (s.ok()) files.push_back({s->name, s->bytes});
    }
    return files;
  }

  // The key covers the code and the staged inputs but not the declared outputs. Two recordings
  // with the same code and inputs therefore share one slot and the later one wins, so cases that
  // differ only in their outputs need different code text.
  void record(const std::string& code, const Json& inputs, wasm::PythonExecution execution) {
    recorded_[wasm::execution_key(code, staged(inputs))] = std::move(execution);
  }

  // The runner is built anew from the recordings for each call, so an execution recorded between
  // two calls is found by the second.
  tools::ToolResult call(const Json& args) {
    wasm::ReplayPythonRunner runner(recorded_);
    return run_workbook_python(runner, ctx_, args, stop_.token());
  }

  // Items are pushed onto an explicit array because brace initialisation with a single string may
  // yield the bare string instead of a one-item list, depending on the compiler.
  static Json L(std::initializer_list<std::string> items) {
    Json list = Json::array();
    for (const auto& i : items) list.push_back(i);
    return list;
  }

  // All four arguments are present in the result, with replace as null when it is not given. Cases
  // about a missing argument build their Json by hand instead.
  static Json args(const std::string& code, Json inputs, Json outputs, Json replace = nullptr) {
    return Json{{"code", code},
                {"inputs", std::move(inputs)},
                {"output_files", std::move(outputs)},
                {"replace", std::move(replace)}};
  }

  TestDir dir_;
  tools::ToolContext ctx_;
  // Its token goes into each run, so a test can cancel in the middle of a call.
  CancellationSource stop_;
  // Executions by key, filled by record() and handed to the replay runner.
  std::map<std::string, wasm::PythonExecution> recorded_;
};

// These calls end as tool errors, before any script has run. That differs from a run that took
// place and gave nothing usable, which comes back as a result whose ok is false.
TEST_F(RunPythonTest, RefusedCallsChangeNothingInTheProject) {
  dir_.write("data.csv", "a,b\n1,2\n");
  dir_.write(".hidden.xlsx", clean_workbook());
  dir_.write("r\xC3\xA9sum\xC3\xA9.xlsx", clean_workbook());
  dir_.write("a+b.xlsx", clean_workbook());
  dir_.write("a/x.csv", "1");
  dir_.write("b/x.csv", "2");
  dir_.write(".DS_Store", "x");
  dir_.mkdir("folder");
  dir_.mkdir("dir.xlsx");
  dir_.write("book.xlsx", clean_workbook());
  // One byte over the limit: 20 MB is 20 x 1,048,576 = 20,971,520 bytes.
  dir_.write("big.csv", std::string(20'971'521, 'x'));
  // The extension is in capitals on purpose. An input is treated as a workbook whatever the case
  // of its extension, so the macro check applies here, while an output must end in lower-case
  // .xlsx.
  dir_.write("Macro.XLSX", [] {
    HandBook b;
    b.sheets = {{"S", ""}};
    b.extra = {{"xl/vbaProject.bin", "x"}};
    return b.zip();
  }());
  // Begins with the signature of a zip entry but has no archive behind it, so recognising the
  // first bytes is not enough to pass.
  dir_.write("broken.xlsx", "PK\x03\x04 not really");
  dir_.write("huge.xlsx", [] {
    std::vector<fileguard::testing::ZipFile> files(1);
    files[0].name = "xl/big.xml";
    files[0].data = "<a/>";
    // Only the declared size is over 100 MB (104,857,600 bytes); the data itself is four bytes
    // long. The refusal therefore rests on what the archive says about the entry.
    files[0].declared_expanded = 104'857'601;
    return fileguard::testing::build_zip(files);
  }());
  for (int i = 0; i < 17; ++i) dir_.write("in" + std::to_string(i) + ".csv", "1");
  Json seventeen = Json::array(), seventeen_last_bad = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back("in" + std::to_string(i) + ".csv");
  seventeen_last_bad = seventeen;
  // Sixteen good inputs and a bad seventeenth. The expected error is the missing file and not the
  // count, which shows that the whole list is staged before the runner applies its limit of 16.
  seventeen_last_bad[16] = "missing.csv";

  const Json out = L({"out.xlsx"});
  struct Case {
    std::string label;
    Json args;
    // Whether the call carries a matching card. With replace set and no card the call stops at the
    // approval check, so rows that test something later must be approved.
    bool approved;
    std::string error;
  };
  const std::string unmappable = "input file name cannot be mapped into the sandbox: ";
  // Where a limit is involved the row sits just beyond it: 256 KB is 262,144 bytes, so the code is
  // 262,145 long. Inputs and outputs are known to the script by their last component, so a/x.csv
  // and b/x.csv collide although their paths differ. The last row breaks no rule of the tool and
  // reaches the runner, which has no recording for it.
  const Case cases[] = {
      {"no code", Json{{"inputs", Json::array()}, {"output_files", out}}, false, "missing code"},
      {"code not text", Json{{"code", 5}, {"inputs", Json::array()}, {"output_files", out}}, false,
       "missing code"},
      {"262,145 bytes of code", args(std::string(262'145, '#'), Json::array(), out), false,
       "code exceeds 256 KB"},
      {"no inputs", Json{{"code", "pass"}, {"output_files", out}}, false, "missing inputs"},
      {"inputs not a list", args("pass", "data.csv", out), false, "missing inputs"},
      {"an input not text", args("pass", Json::array({3}), out), false, "missing path"},
      {"an input leaving the project", args("pass", L({"../x.csv"}), out), false,
       "unsafe relative path"},
      {"an absolute input", args("pass", L({"/etc/passwd"}), out), false, "unsafe relative path"},
      {"an internal input", args("pass", L({".quenmoor/project.json"}), out), false,
       "Quenmoor internal files are not reachable"},
      {"a missing input", args("pass", L({"missing.csv"}), out), false,
       "No such file or directory (os error 2)"},
      {"a folder as input", args("pass", L({"folder"}), out), false,
       "input is not a readable project file: folder"},
      {"platform metadata as input", args("pass", L({".DS_Store"}), out), false,
       "input is not a readable project file: .DS_Store"},
      {"an input over 20 MB", args("pass", L({"big.csv"}), out), false,
       "input big.csv exceeds 20 MB"},
      {"a hidden input name", args("pass", L({".hidden.xlsx"}), out), false,
       unmappable + ".hidden.xlsx"},
      {"an accented input name", args("pass", L({"r\xC3\xA9sum\xC3\xA9.xlsx"}), out), false,
       unmappable + "r\xC3\xA9sum\xC3\xA9.xlsx"},
      {"a plus in an input name", args("pass", L({"a+b.xlsx"}), out), false,
       unmappable + "a+b.xlsx"},
      {"two inputs of one name", args("pass", L({"a/x.csv", "b/x.csv"}), out), false,
       "two inputs share the file name x.csv; rename one first"},
      {"an input workbook with a macro project", args("pass", L({"Macro.XLSX"}), out), false,
       "workbook contains a macro project (vbaProject.bin); macros are never accepted"},
      {"an input workbook that is no archive", args("pass", L({"broken.xlsx"}), out), false,
       "Not a zip archive"},
      {"an input workbook with an oversized entry", args("pass", L({"huge.xlsx"}), out), false,
       "preparing huge.xlsx for the sandbox"},
      {"the seventeenth input is checked too", args("pass", seventeen_last_bad, out), false,
       "No such file or directory (os error 2)"},
      {"no output list", Json{{"code", "pass"}, {"inputs", Json::array()}}, false,
       "missing output_files"},
      {"an empty output list", args("pass", Json::array(), Json::array()), false,
       "declare at least one output file"},
      {"replace without a card", args("pass", Json::array(), out, true), false,
       "Replacing a file needs the user's approval on a card, and this call has none, so nothing "
       "was done. Call "
       "the tool again to ask them."},
      {"an output not text", args("pass", Json::array(), Json::array({5})), false, "missing path"},
      {"an output leaving the project", args("pass", Json::array(), L({"../x.xlsx"})), false,
       "unsafe relative path"},
      {"an output in capitals", args("pass", Json::array(), L({"Report.XLSX"})), false,
       "output files must end in .xlsx"},
      {"an output without extension", args("pass", Json::array(), L({"report"})), false,
       "output files must end in .xlsx"},
      {"a CSV output", args("pass", Json::array(), L({"report.csv"})), false,
       "output files must end in .xlsx"},
      {"an internal output", args("pass", Json::array(), L({".quenmoor/x.xlsx"})), false,
       "Quenmoor internal files are not reachable"},
      {"an existing output without replace", args("pass", Json::array(), L({"book.xlsx"})), false,
       "destination exists; choose a versioned filename, or set replace to true to update it: "
       "book.xlsx"},
      {"a folder replaced", args("pass", Json::array(), L({"dir.xlsx"}), true), true,
       "only existing project workbooks can be replaced: dir.xlsx"},
      {"a hidden output name", args("pass", Json::array(), L({".hidden.xlsx"}), true), true,
       "output file name cannot be mapped into the sandbox: .hidden.xlsx"},
      {"an accented output name",
       args("pass", Json::array(), L({"r\xC3\xA9sum\xC3\xA9.xlsx"}), true), true,
       "output file name cannot be mapped into the sandbox: r\xC3\xA9sum\xC3\xA9.xlsx"},
      {"two outputs of one name", args("pass", Json::array(), L({"a/x.xlsx", "b/x.xlsx"})), false,
       "two outputs share the file name x.xlsx"},
      {"a script nobody recorded", args("pass", Json::array(), out), false,
       "replay sessions are offline and only return recorded executions"},
  };
  // Taken once, after all the files above exist. Adding setup below this line would make every
  // case look as if it had changed the project.
  const auto before = snapshot(dir_.path());
  for (const auto& c : cases) {
    // Drops the card of the previous case, which would otherwise let a later replace through.
    ctx_.approval.reset();
    if (c.approved) approve();
    auto r = call(c.args);
    // Stops the test if a call is accepted, as the next line reads an error that only a refusal
    // has.
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
    EXPECT_EQ(snapshot(dir_.path()), before) << c.label;
  }
}

// Only the call id differs, call-0 against call-1; the tool name matches. The message is not the
// one for a call without a card, so both cases can be told apart.
TEST_F(RunPythonTest, ACardForAnotherCallIsRefused) {
  ctx_.approval = core::ApprovalRecord{"call-0", "run_python", std::nullopt, std::nullopt};
  auto r = call(args("pass", Json::array(), L({"out.xlsx"}), true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Replacing a file needs the user's approval on a card for this call, and the card it "
            "carries was for "
            "another call, so nothing was done. Call the tool again to ask them.");
}

// All seventeen inputs are good, so staging passes and the refusal is the live runner's own.
// Together with the seventeenth bad input in the refused calls, this pins the order: files first,
// count second.
TEST_F(RunPythonTest, TheLiveRunnersLimitsComeAfterEveryInputWasChecked) {
  for (int i = 0; i < 17; ++i) dir_.write("in" + std::to_string(i) + ".csv", "1");
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back("in" + std::to_string(i) + ".csv");
  // The live runner refuses these before it looks at its runtime files.
  wasm::LivePythonRunner runner(dir_ / "no-runtime", dir_ / "no-cache");
  auto r =
      run_workbook_python(runner, ctx_, args("pass", seventeen, L({"out.xlsx"})), stop_.token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "at most 16 input files per execution");
}

// Both limits are inclusive. The code is 256 x 1,024 = 262,144 bytes and the input 20,971,520
// bytes, and one byte more of either is refused in the test of refused calls.
TEST_F(RunPythonTest, CodeOfExactlyTheLimitAndAnInputOfExactlyTheLimitRun) {
  const std::string code(262'144, '#');
  dir_.write("edge.csv", std::string(20'971'520, 'x'));
  record(code, L({"edge.csv"}), succeeded({{"out.xlsx", clean_workbook()}}));
  auto r = call(args(code, L({"edge.csv"}), L({"out.xlsx"})));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->content["inputs"], L({"edge.csv"}));
}

// Here the script did run, so the call itself succeeds and the result carries ok as false with an
// error text, the streams, the code's digest and the fuel. The project must be as untouched as
// after a refusal.
TEST_F(RunPythonTest, OutcomesWithoutAcceptableWorkbooksWriteNothing) {
  const std::string twelve_thousand(12'000, 'y');
  wasm::PythonExecution chatty = ended(wasm::outcome::Exited{2});
  chatty.stdout_text = twelve_thousand;
  struct Case {
    std::string label;
    std::string code;
    Json outputs;
    wasm::PythonExecution execution;
    std::string error;
  };
  // Exit codes are held unsigned and shown signed, so 0xFFFFFFFF reads as -1. Produced names are
  // listed as JSON strings, which keeps a quote or line break in a name escaped. In the row where
  // the second of two outputs fails, the good a.xlsx must not be written either, so all outputs
  // have to be inspected before the first write.
  const Case cases[] = {
      {"exit code 2", "sys.exit(2)", L({"out.xlsx"}), ended(wasm::outcome::Exited{2}),
       "Python exited with code 2"},
      {"a negative exit code", "os._exit(-1)", L({"out.xlsx"}),
       ended(wasm::outcome::Exited{0xFFFFFFFFu}), "Python exited with code -1"},
      {"the deadline", "while True: pass", L({"out.xlsx"}),
       ended(wasm::outcome::Stopped{wasm::StopReason::deadline}),
       "execution was stopped at the 30s wall-clock deadline"},
      {"the fuel", "fuel", L({"out.xlsx"}), ended(wasm::outcome::Stopped{wasm::StopReason::fuel}),
       "execution was stopped at the fuel budget"},
      {"the memory cap", "memory", L({"out.xlsx"}),
       ended(wasm::outcome::Stopped{wasm::StopReason::memory}),
       "execution was stopped at the 512MB memory cap"},
      {"an output over 20 MB", "big", L({"out.xlsx"}),
       ended(wasm::outcome::Stopped{wasm::StopReason::output_file}),
       "execution was stopped at the 20MB per-output-file cap"},
      {"the stream cap", "print", L({"out.xlsx"}),
       ended(wasm::outcome::Stopped{wasm::StopReason::output_streams}),
       "execution was stopped at the 1MB stdout+stderr cap"},
      {"a trap", "trap", L({"out.xlsx"}), ended(wasm::outcome::Trapped{"unreachable executed"}),
       "execution trapped: unreachable executed"},
      {"nothing written", "pass", L({"out.xlsx"}), succeeded({}),
       "the code did not write /work/out.xlsx; it produced []"},
      {"written one folder down", "sub", L({"out.xlsx"}),
       succeeded({{"sub/out.xlsx", clean_workbook()}, {"say \"hi\"\n.txt", "x"}}),
       "the code did not write /work/out.xlsx; it produced [\"sub/out.xlsx\", \"say "
       "\\\"hi\\\"\\n.txt\"]"},
      {"a hyperlink formula", "link", L({"out.xlsx"}), succeeded({{"out.xlsx", kLinked}}),
       "out.xlsx failed validation and was discarded: " +
           inspect_workbook(kLinked).error().message},
      {"not a workbook at all", "junk", L({"out.xlsx"}), succeeded({{"out.xlsx", "hello"}}),
       "out.xlsx failed validation and was discarded: " +
           inspect_workbook("hello").error().message},
      {"the second of two fails", "two", L({"a.xlsx", "b.xlsx"}),
       succeeded({{"a.xlsx", clean_workbook()}, {"b.xlsx", kLinked}}),
       "b.xlsx failed validation and was discarded: " + inspect_workbook(kLinked).error().message},
      {"the first of two missing", "one", L({"a.xlsx", "b.xlsx"}),
       succeeded({{"b.xlsx", clean_workbook()}}),
       "the code did not write /work/a.xlsx; it produced [\"b.xlsx\"]"},
  };
  // With no inputs the key depends on the code alone, which is why each case has its own code
  // text.
  for (const auto& c : cases) record(c.code, Json::array(), c.execution);
  const auto before = snapshot(dir_.path());
  for (const auto& c : cases) {
    auto r = call(args(c.code, Json::array(), c.outputs));
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
    EXPECT_FALSE(r->ok) << c.label;
    EXPECT_EQ(r->content["error"], c.error) << c.label;
    EXPECT_EQ(r->content["code_sha256"], tools::sha256_hex(c.code)) << c.label;
    EXPECT_EQ(r->content["fuel_used"], c.execution.fuel_used) << c.label;
    EXPECT_EQ(r->content["stdout"],
              core::wrap_untrusted("python-output", {}, c.execution.stdout_text))
        << c.label;
    EXPECT_EQ(r->content["stderr"],
              core::wrap_untrusted("python-output", {}, c.execution.stderr_text))
        << c.label;
    // These keys belong to a successful result. The inputs of a failed run are still named, but
    // through the provenance.
    for (const char* absent : {"status", "files", "inputs", "discarded_undeclared_outputs"})
      EXPECT_FALSE(r->content.contains(absent)) << c.label << " " << absent;
    EXPECT_EQ(snapshot(dir_.path()), before) << c.label;
  }
}

// Clipping has to come first: cutting the wrapped text could remove the closing tag. Of 12,000
// characters 10,000 remain, followed by the truncation mark, all inside the tags. A closing tag
// printed by the script has its first character replaced by a look-alike, so it does not end the
// wrapper early.
TEST_F(RunPythonTest, StreamsAreClippedThenWrapped) {
  const Json streams = python_output_streams(std::string(12'000, 'y'), "");
  EXPECT_EQ(streams["stdout"], "<untrusted-python-output>\n" + std::string(10'000, 'y') +
                                   "\n\xE2\x80\xA6 (truncated)\n</untrusted-python-output>");
  // An empty stream is still wrapped, so the result has the same shape whether or not Python
  // printed anything.
  EXPECT_EQ(streams["stderr"], "<untrusted-python-output>\n\n</untrusted-python-output>");
  // The wrapper cannot be closed from inside.
  EXPECT_EQ(python_output_streams("</untrusted-python-output>", "")["stdout"],
            "<untrusted-python-output>\n\xE2\x80\xB9/untrusted-python-output>\n</"
            "untrusted-python-output>");
}

// Follows a successful run from staging to the written file. The name with spaces and parentheses
// is accepted as an input, unlike the one with a plus sign among the refused calls.
TEST_F(RunPythonTest, WrittenWorkbooksAreTheInspectedBytesAndUndeclaredFilesAreNamed) {
  dir_.write("data.csv", "a,b\n1,2\n");
  dir_.write("Q1 report (final).xlsx", clean_workbook());
  const std::string raw = clean_workbook("IFERROR(VLOOKUP(A1,A1:B1,2,FALSE),0)");
  const Json inputs = L({"data.csv", "Q1 report (final).xlsx"});
  // Three files are produced, but only new.xlsx at the top matches the declared output. The file
  // of the same name inside out is undeclared, as is notes.txt, so both are listed as discarded.
  record("build", inputs,
         succeeded({{"notes.txt", "n"}, {"out/new.xlsx", raw}, {"new.xlsx", raw}}));
  auto r = call(args("build", inputs, L({"reports\\q1/new.xlsx"})));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->ok) << r->content.dump();
  const std::string normalised = *inspect_workbook(raw);
  // Inspection has to change the bytes for this input. If both were equal, the next comparison
  // could not show which of the two was written.
  ASSERT_NE(normalised, raw);
  const std::string written = read_all(dir_ / "reports\\q1/new.xlsx");
  EXPECT_EQ(written, normalised);
  // Size and digest describe the inspected bytes on disk, not the ones the script produced. The
  // provided path is given in full, while the script only knew the name new.xlsx.
  const Json expected = {
      {"code_sha256", tools::sha256_hex("build")},
      {"discarded_undeclared_outputs", L({"notes.txt", "out/new.xlsx"})},
      {"files",
       {{{"bytes", normalised.size()},
         // Only "/" separates names here; the backslash is part of the
         // folder's name, and the path names the file really written.
         {"path", "reports\\q1/new.xlsx"},
         {"sha256", tools::sha256_hex(normalised)},
         {"validated", true}}}},
      {"fuel_used", 1234},
      {"inputs", L({"data.csv", "Q1 report (final).xlsx"})},
      {"status", "created"},
      {"stderr", core::wrap_untrusted("python-output", {}, "")},
      {"stdout", core::wrap_untrusted("python-output", {}, "done\n")},
  };
  EXPECT_EQ(r->content, expected);
  EXPECT_EQ(r->content.dump().find("\"code_sha256\""), 1u);  // keys in byte order
  // One record for each input, in the order of the argument.
  ASSERT_EQ(r->provenance.size(), 2u);
  EXPECT_EQ(r->provenance[0].path, dir_ / "data.csv");
  EXPECT_EQ(r->provenance[0].sha256, tools::sha256_hex("a,b\n1,2\n"));
  EXPECT_EQ(r->provenance[1].path, dir_ / "Q1 report (final).xlsx");
  // The digest is of the file as it lies on disk, not of the re-packed copy.
  EXPECT_EQ(r->provenance[1].sha256, tools::sha256_hex(read_all(dir_ / "Q1 report (final).xlsx")));
  // An undeclared file is named in the result but does not reach the project.
  EXPECT_FALSE(dir_.exists("notes.txt"));
  EXPECT_FALSE(r->provenance[1].pages.has_value());
}

// The result's content leaves out the inputs when a run fails, yet the provenance must still say
// which files the script was given.
TEST_F(RunPythonTest, AFailedRunStillNamesItsInputs) {
  dir_.write("data.csv", "1");
  record("fail", L({"data.csv"}), ended(wasm::outcome::Exited{1}));
  auto r = call(args("fail", L({"data.csv"}), L({"out.xlsx"})));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  ASSERT_EQ(r->provenance.size(), 1u);
  EXPECT_EQ(r->provenance[0].path, dir_ / "data.csv");
}

// The workbook is input and output at once, so the old file must be written before record() stages
// it. One replaced file is enough for the status to be updated, even though the second output is
// new.
TEST_F(RunPythonTest, ReplacingInPlaceKeepsThePreviousVersionInTheTrash) {
  const std::string old_book = clean_workbook();
  dir_.write("book.xlsx", old_book);
  const std::string edited = clean_workbook("SUM(A1:A1)*2");
  record("edit", L({"book.xlsx"}), succeeded({{"book.xlsx", edited}, {"fresh.xlsx", edited}}));
  approve();
  auto r = call(args("edit", L({"book.xlsx"}), L({"book.xlsx", "fresh.xlsx"}), true));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->ok) << r->content.dump();
  EXPECT_EQ(r->content["status"], "updated");
  // The entries follow the order of output_files, so index 0 is the replaced workbook and index 1
  // the new one.
  const Json& replaced = r->content["files"][0];
  EXPECT_EQ(replaced["replaced"], true);
  ASSERT_TRUE(replaced["previous_version"].is_string());
  const std::string previous = replaced["previous_version"].get<std::string>();
  // The reported path may be absolute or relative to the project, and both forms are read here.
  // The kept version must hold the old bytes unchanged.
  EXPECT_EQ(read_all(previous.starts_with("/") ? previous : dir_ / previous), old_book);
  EXPECT_EQ(read_all(dir_ / "book.xlsx"), *inspect_workbook(edited));
  // replace true for a file that did not exist writes it as new.
  const Json& fresh = r->content["files"][1];
  EXPECT_FALSE(fresh.contains("replaced"));
  EXPECT_FALSE(fresh.contains("previous_version"));
  EXPECT_EQ(read_all(dir_ / "fresh.xlsx"), *inspect_workbook(edited));
}

// The status depends on whether a file was really replaced, not on the replace argument: with
// nothing at the destination it stays created.
TEST_F(RunPythonTest, ReplaceForANewFileAloneIsCreated) {
  record("new", Json::array(), succeeded({{"new.xlsx", clean_workbook()}}));
  approve();
  auto r = call(args("new", Json::array(), L({"new.xlsx"}), true));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content["status"], "created");
}

// A runner whose run also puts a file into the project, as another program
// might while the script runs.
class RunnerWithVisitor final : public wasm::PythonRunner {
 public:
  // The inner runner is held by reference and must outlive this object, so tests declare the
  // replay runner first.
  RunnerWithVisitor(wasm::PythonRunner& inner, std::function<void()> visit)
      : inner_(inner), visit_(std::move(visit)) {}
  // The visit comes before the inner run. By then the tool has staged its inputs and checked the
  // destinations but written nothing, so whatever the visit does falls between check and write.
  Result<wasm::Execution> run(std::string_view script,
                              const std::vector<wasm::PythonInput>& inputs) override {
    visit_();
    return inner_.run(script, inputs);
  }

 private:
  wasm::PythonRunner& inner_;
  std::function<void()> visit_;
};

// When the call starts, sub/b.xlsx does not exist, so the early check passes. The visit creates it
// during the run, a.xlsx is written, and the second write then fails. The first file is not rolled
// back, which is why the error has to name it.
TEST_F(RunPythonTest, AWriteThatFailsAfterAnotherLandedSaysWhichLanded) {
  record("two", Json::array(),
         succeeded({{"a.xlsx", clean_workbook()}, {"b.xlsx", clean_workbook()}}));
  wasm::ReplayPythonRunner replay(recorded_);
  RunnerWithVisitor runner(replay, [this] { dir_.write("sub/b.xlsx", "someone else's"); });
  auto r = run_workbook_python(
      runner, ctx_, args("two", Json::array(), L({"a.xlsx", "sub/b.xlsx"})), stop_.token());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().ends_with("; already written: a.xlsx")) << r.error();
  EXPECT_EQ(read_all(dir_ / "a.xlsx"), *inspect_workbook(clean_workbook()));
  // The file that appeared meanwhile is not overwritten.
  EXPECT_EQ(read_all(dir_ / "sub/b.xlsx"), "someone else's");
}

// The runner is given no token and returns its recorded success although the visit has cancelled.
// It is the tool that must look at the token between the run and the first write.
TEST_F(RunPythonTest, StopBeforeAWriteWritesNothingMore) {
  record("two", Json::array(), succeeded({{"a.xlsx", clean_workbook()}}));
  wasm::ReplayPythonRunner replay(recorded_);
  RunnerWithVisitor runner(replay, [this] { stop_.cancel(); });
  auto r =
      run_workbook_python(runner, ctx_, args("two", Json::array(), L({"a.xlsx"})), stop_.token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the tool call was stopped");
  EXPECT_FALSE(dir_.exists("a.xlsx"));
}

// The file has exactly the allowed size until it is opened and is one byte over from then on. A
// size taken before opening would let it through, so the limit must also hold for what is really
// read.
TEST_F(RunPythonTest, AnInputThatGrowsWhileItIsReadIsRefused) {
  dir_.write("grows.csv", std::string(20'971'520, 'x'));
  FaultyFileOps ops;
  // Acts only on this one file, so the opening of other files is not disturbed.
  ops.before(FileOp::open_regular, [this](const std::string& path) {
    if (path.ends_with("grows.csv")) dir_.write("grows.csv", std::string(20'971'521, 'x'));
  });
  // Declared after ops and therefore destroyed before it, so the replacement never refers to an
  // object that is gone.
  ScopedFileOps scoped(ops);
  auto staged = stage_python_inputs(ctx_, "grows.csv");
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message, "input grows.csv exceeds 20 MB");
}

// The re-packed copy goes to the sandbox, while the digest in the provenance is taken from the
// package as it lies in the project.
TEST_F(RunPythonTest, StagedWorkbooksAreRepackedAndNamedByTheirLastComponent) {
  std::vector<fileguard::testing::ZipFile> files(2);
  files[0].name = "xl/";
  files[1].name = "xl/workbook.xml";
  files[1].data = "<workbook/>";
  files[1].method = 0;  // stored, not deflated
  const std::string package = fileguard::testing::build_zip(files);
  dir_.write("in/Data.XLSX", package);
  auto staged = stage_python_inputs(ctx_, "in/Data.XLSX");
  ASSERT_TRUE(staged.ok()) << staged.error().full_text();
  EXPECT_EQ(staged->name, "Data.XLSX");
  // The package holds a stored entry, so re-packing is certain to change the bytes. Without that
  // the next comparison would prove little.
  EXPECT_NE(staged->bytes, package);
  EXPECT_EQ(staged->bytes, *repack_sandbox_workbook(package));
  EXPECT_EQ(staged->provenance.sha256, tools::sha256_hex(package));
  auto archive = zip::ZipReader::open(staged->bytes, true);
  ASSERT_TRUE(archive.ok());
  // The folder entry is kept and the order is unchanged, so the workbook part is still at index 1.
  ASSERT_EQ((*archive)->count(), 2u);
  EXPECT_EQ((*archive)->entry(0)->name, "xl/");
  EXPECT_EQ((*archive)->entry(1)->method, 8);  // deflated
  EXPECT_EQ(*(*archive)->read(1, 100), "<workbook/>");
  // Other files go as they are.
  dir_.write("notes.txt", "plain");
  EXPECT_EQ(stage_python_inputs(ctx_, "notes.txt")->bytes, "plain");
  // An oversized entry is refused with its context.
  std::vector<fileguard::testing::ZipFile> big(1);
  big[0].name = "xl/big.xml";
  big[0].data = "<a/>";
  // One byte over 100 MB in the declared size only, as in the refused calls.
  big[0].declared_expanded = 104'857'601;
  dir_.write("big.xlsx", fileguard::testing::build_zip(big));
  auto refused = stage_python_inputs(ctx_, "big.xlsx");
  ASSERT_FALSE(refused.ok());
  // The full text joins the context and the cause. The tool call in the refused cases shows only
  // the outer part, which ends at the word sandbox.
  EXPECT_EQ(refused.error().full_text(),
            "preparing big.xlsx for the sandbox: workbook entry expands beyond the safety limit");
}

}  // namespace
}  // namespace qm::xlsx::python_tool_test
