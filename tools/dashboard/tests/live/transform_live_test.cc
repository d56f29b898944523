// The recipe's transform on the real sandbox: each way a script can fail
// worded as the refresh shows it, and one that writes good data. One live
// runner serves the executable, since starting Python is the costly step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tools/dashboard/recipe_run.h"
#include "wasm-exec/live_python_runner.h"

namespace qm::tools::dashboard::transform_live_test {
namespace {

namespace fs = std::filesystem;

// The pointers are static because the whole suite shares one directory, one runner and one input
// file. SetUpTestSuite fills them once and TearDownTestSuite frees them after the last test.
class TransformLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/qm-transform-live-XXXXXX";
    root_ = new std::string(mkdtemp(tmpl));
    wasm::LivePythonRunner::Options patient;
    patient.budget.deadline = std::chrono::minutes(5);
    // A heap-held shared_ptr lets TearDownTestSuite pick the moment the runner is released,
    // instead of leaving it to the destruction of statics at exit.
    python_ = new std::shared_ptr<wasm::PythonRunner>(std::make_shared<wasm::LivePythonRunner>(
        std::string(QM_SHARE_DIR) + "/wasm-exec", *root_ + "/cache", patient));
    std::ofstream(*root_ + "/sales.csv") << "region,units\nnorth,4\nsouth,6\n";
  }
  static void TearDownTestSuite() {
    // The runner goes before the directory, because its cache lies under root_.
    delete python_;
    fs::remove_all(*root_);
    delete root_;
  }

  // Runs one script through the recipe and folds both ends into one string: "data " and the JSON
  // on success, otherwise the error's text. A test can then compare either end the same way.
  std::string run(const std::string& transform) {
    const Recipe recipe = {RecipeFileStep{"sales.csv"}};
    const Json schema = Json::parse(
        R"({"type":"object","properties":{"total":{"type":"integer","description":"units"}}})");
    auto runner = std::make_shared<RecipeRunner>(RecipeRunner{{}, {}, *python_});
    RecipeRun run;
    // The run holds plain pointers to the recipe, the script and the schema, so these must outlive
    // the run_recipe call below.
    run.recipe = &recipe;
    run.transform = &transform;
    run.schema = &schema;
    run.runner = runner;
    run.context.scope.root = *root_;
    run.date = local_date_today();
    auto data = run_recipe(run);
    return data.ok() ? "data " + data->dump() : data.error().text();
  }

  static std::string* root_;
  static std::shared_ptr<wasm::PythonRunner>* python_;
};
std::string* TransformLive::root_ = nullptr;
std::shared_ptr<wasm::PythonRunner>* TransformLive::python_ = nullptr;

TEST_F(TransformLive, EachEndIsWordedAsTheRefreshShowsIt) {
  struct Case {
    const char* name;
    std::string script;
    std::string text;  // a prefix when it ends in "*"
  };
  // The good script sums the units column, 4 + 6 = 10. Data.json shows that the file name is
  // matched by case. In the invalid JSON the second line is two spaces, then "1,,}", so the second
  // comma stands at column 5.
  const std::vector<Case> cases = {
      {"good data",
       "import csv, json\n"
       "rows = list(csv.DictReader(open('/inputs/sales.csv')))\n"
       "json.dump({'total': sum(int(r['units']) for r in rows)}, open('/work/data.json', 'w'))\n",
       "data {\"total\":10}"},
      {"traceback", "import json\nrows = {}\nprint(rows['units'])\n",
       "transform.py failed: Python exited with code 1 (KeyError: 'units')"},
      {"silent exit", "import sys\nsys.exit(1)\n",
       "transform.py failed: Python exited with code 1"},
      {"out.json", "open('/work/out.json', 'w').write('{}')\n",
       "transform.py failed: it didn't write /work/data.json"},
      {"Data.json", "open('/work/Data.json', 'w').write('{\"total\": 1}')\n",
       "transform.py failed: it didn't write /work/data.json"},
      {"invalid JSON", "open('/work/data.json', 'w').write('{\"total\":\\n  1,,}')\n",
       "transform.py's data.json isn't valid JSON: syntax error while parsing object key - "
       "unexpected ','; expected string literal at line 2 column 5"},
      {"schema mismatch", "open('/work/data.json', 'w').write('{\"total\": \"many\"}')\n",
       "transform.py's data doesn't match schema.json: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = run(c.script);
    // For an entry ending in a star, the star is dropped and as many leading characters of the
    // answer are compared. The rest of a schema error is left open, but a mismatch still prints it
    // whole.
    if (!c.text.empty() && c.text.back() == '*') {
      EXPECT_EQ(text.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

// The script writes 40000 lines of 101 bytes, about 4 MB, so the message can't simply carry what
// Python printed.
TEST_F(TransformLive, MegabytesOnStandardErrorEndInAShortSentence) {
  const std::string text =
      run("import sys\nfor i in range(40000):\n    sys.stderr.write('x' * 100 + '\\n')\n");
  // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
  // search the whole text.
  EXPECT_EQ(text.rfind("transform.py failed: ", 0), 0u) << text.substr(0, 400);
  // The prefix is 21 characters long, so the whole sentence may have at most 324.
  EXPECT_LE(text.size(), std::string("transform.py failed: ").size() + 300 + 3) << text.size();
}

}  // namespace
}  // namespace qm::tools::dashboard::transform_live_test
