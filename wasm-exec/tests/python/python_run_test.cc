// The live runner on real pyodide. One runner (one sidecar, one interpreter
// compile) serves the whole executable, since starting Python is the costly
// step; every run still gets its own fresh realm. The runner's fuel is a
// tenth of the real budget so an endless loop ends for fuel in seconds; the
// real 30-second deadline is its own slow test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "wasm-exec/live_python_runner.h"

namespace qm::wasm {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kTestFuel = 20'000'000'000;

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-python-XXXXXX";
    root = mkdtemp(tmpl);
    LivePythonRunner::Options options;
    options.budget.fuel = kTestFuel;
    runner = std::make_unique<LivePythonRunner>(std::string(QM_SHARE_DIR) + "/wasm-exec",
                                                root + "/cache", options);
  }
  void TearDown() override {
    runner.reset();
    fs::remove_all(root);
  }
  std::string root;
  std::unique_ptr<LivePythonRunner> runner;
};

PythonEnvironment* env = nullptr;

LivePythonRunner& runner() { return *env->runner; }

Execution run_ok(const std::string& script, const std::vector<PythonInput>& inputs = {}) {
  auto r = runner().run(script, inputs);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Execution{};
}

std::string describe(const Execution& e) {
  return "stdout: " + e.stdout_text.substr(0, 400) + "\nstderr: " + e.stderr_text.substr(0, 2000);
}

// --- the checks before anything runs ---------------------------------------

TEST(PythonRun, RefusesBadCallsBeforeAnythingRuns) {
  const std::string big(20'971'521, 'x');
  const std::vector<PythonInput> seventeen(17, PythonInput{"a.csv", "1"});
  const struct {
    std::string script;
    std::vector<PythonInput> inputs;
    std::string error;
  } cases[] = {
      {std::string(262'145, '#'), {}, "code exceeds 256 KB"},
      {"pass", seventeen, "at most 16 input files per execution"},
      {"pass", {{".env", "x"}}, "invalid input file name: .env"},
      {"pass", {{"a/b.csv", "x"}}, "invalid input file name: a/b.csv"},
      {"pass", {{"data:1.csv", "x"}}, "invalid input file name: data:1.csv"},
      {"pass", {{"\xc3\xbcmlaut.csv", "x"}}, "invalid input file name: \xc3\xbcmlaut.csv"},
      {"pass", {{std::string(256, 'a'), "x"}}, "invalid input file name: " + std::string(256, 'a')},
      {"pass", {{"", "x"}}, "invalid input file name: "},
      {"pass", {{"data.csv", "1"}, {"data.csv", "2"}}, "duplicate input file name: data.csv"},
      {"pass", {{"big.csv", big}}, "input big.csv exceeds 20 MB"},
  };
  for (const auto& c : cases) {
    auto r = runner().run(c.script, c.inputs);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PythonRun, NamesTheToolsMayUse) {
  for (const char* name : {"Report (final) v2.xlsx", "my_data-1.csv", "a", "x.y.z"})
    EXPECT_TRUE(is_sandbox_file_name(name)) << name;
  for (const char* name : {".hidden", "r\xc3\xa9sum\xc3\xa9.xlsx", "a\\b", "tab\there", ""})
    EXPECT_FALSE(is_sandbox_file_name(name)) << name;
  EXPECT_TRUE(is_sandbox_file_name(std::string(255, 'a')));
}

// --- what the guest sees ------------------------------------------------------

TEST(PythonRun, TheGuestSeesItsArgumentsVariablesAndFolders) {
  std::vector<PythonInput> sixteen;
  for (int i = 0; i < 16; ++i)
    sixteen.push_back({"in" + std::to_string(i) + ".csv", std::to_string(i)});
  const std::string script = R"(import os, sys
print(sys.argv)
print(sorted(os.environ.items()))
print(os.getcwd())
print(sorted(os.listdir('/inputs')))
print(open('/inputs/in15.csv').read())
print(open('/inputs/.runtime/main.py').read().splitlines()[0])
print(os.urandom(4))
try:
    open('/inputs/new.txt', 'w')
    print('wrote /inputs')
except OSError as e:
    print('refused', type(e).__name__)
try:
    os.chmod('/inputs', 0o777)
    open('/inputs/new.txt', 'w')
    print('wrote /inputs')
except OSError as e:
    print('refused', type(e).__name__)
import time
print(time.time(), time.monotonic())
)";
  auto e = run_ok(script, sixteen);
  std::string listing = "['.runtime'";
  for (const auto& name : {"in0.csv", "in1.csv", "in10.csv", "in11.csv", "in12.csv", "in13.csv",
                           "in14.csv", "in15.csv", "in2.csv", "in3.csv", "in4.csv", "in5.csv",
                           "in6.csv", "in7.csv", "in8.csv", "in9.csv"})
    listing += std::string(", '") + name + "'";
  listing += "]";
  EXPECT_EQ(
      e.stdout_text,
      "['/inputs/.runtime/main.py']\n"
      "[('HOME', '/work'), ('PYTHONDONTWRITEBYTECODE', '1'), ('PYTHONHASHSEED', '0'), "
      "('PYTHONHOME', '/inputs/.runtime'), ('PYTHONIOENCODING', 'utf-8'), "
      "('PYTHONPATH', '/inputs/.runtime/site-packages'), ('TMPDIR', '/work'), ('TZ', 'UTC')]\n"
      "/work\n" +
          listing +
          "\n15\nimport os, sys\nb'quen'\nrefused PermissionError\nrefused OSError\n"
          "946684800.0 0.0\n")
      << describe(e);
  EXPECT_EQ(e.outcome, ExecutionOutcome(outcome::Completed{}));
}

TEST(PythonRun, AScriptOfExactlyTheLimitRuns) {
  std::string script = "print('ok')\n";
  script += std::string(262'144 - script.size(), '#');
  auto e = run_ok(script);
  EXPECT_EQ(e.stdout_text, "ok\n") << describe(e);
}

// --- how runs end ---------------------------------------------------------------

TEST(PythonRun, OutcomesAndOutputFiles) {
  const struct {
    const char* name;
    std::string script;
    ExecutionOutcome outcome;
    std::vector<std::string> files;
  } cases[] = {
      {"exit 3",
       "open('/work/a.txt','w').write('x')\nimport sys\nsys.exit(3)",
       outcome::Exited{3},
       {}},
      {"exit 0",
       "open('/work/a.txt','w').write('x')\nimport sys\nsys.exit(0)",
       outcome::Completed{},
       {"a.txt"}},
      {"uncaught", "raise ValueError('boom')", outcome::Exited{1}, {}},
      {"order",
       "import os\nos.makedirs('/work/charts')\nopen('/work/out.xlsx','wb').write(b'x')\n"
       "open('/work/charts/a.png','wb').write(b'p')",
       outcome::Completed{},
       {"charts/a.png", "out.xlsx"}},
      {"65 files",
       "for i in range(65): open(f'/work/f{i}.txt','w').write('x')",
       outcome::Stopped{StopReason::output_file},
       {}},
      {"64 files",
       "for i in range(64): open(f'/work/f{i:02}.txt','w').write('x')",
       outcome::Completed{},
       {}},
      {"21 MB",
       "open('/work/big.bin','wb').write(b'x' * 21_000_000)",
       outcome::Stopped{StopReason::output_file},
       {}},
      {"21 MB in pieces",
       "with open('/work/big.bin','wb') as f:\n  for i in range(2600): f.write(b'x' * 8192)",
       outcome::Stopped{StopReason::output_file},
       {}},
      {"1 MiB printed",
       "import sys\nsys.stdout.write('x' * 1048576)",
       outcome::Stopped{StopReason::output_size},
       {}},
      {"600,000 each",
       "import sys\nsys.stdout.write('x' * 600000)\nsys.stderr.write('y' * 600000)",
       outcome::Stopped{StopReason::output_size},
       {}},
      {"endless", "while True:\n  pass", outcome::Stopped{StopReason::fuel}, {}},
      {"600 MiB", "b = bytearray(600 * 1024 * 1024)", outcome::Stopped{StopReason::memory}, {}},
  };
  for (const auto& c : cases) {
    auto e = run_ok(c.script);
    EXPECT_EQ(e.outcome, c.outcome) << c.name << "\n" << describe(e);
    if (std::string(c.name) == "64 files") {
      EXPECT_EQ(e.files.size(), 64u) << c.name;
      continue;
    }
    std::vector<std::string> names;
    for (const auto& f : e.files) names.push_back(f.name);
    EXPECT_EQ(names, c.files) << c.name;
  }
}

TEST(PythonRun, BadBytesOnTheStreamsBecomeReplacementCharacters) {
  auto e =
      run_ok("import sys\nsys.stdout.buffer.write(b'a\\xffb')\nsys.stderr.buffer.write(b'\\xc3')");
  EXPECT_EQ(e.stdout_text,
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(e.stderr_text, "\xef\xbf\xbd");
}

TEST(PythonRun, TheSameScriptGivesTheSameExecution) {
  const std::string script =
      "import random, os\nprint(random.random(), hash('abc'), os.urandom(8).hex())\n"
      "open('/work/r.txt','w').write(str(sum(range(100000))))";
  auto a = run_ok(script);
  auto b = run_ok(script);
  EXPECT_EQ(a, b) << describe(a) << describe(b);
  EXPECT_GT(a.fuel_used, 0u);
}

// --- the JavaScript bridge reaches nothing -------------------------------------

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool was_reached() {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    timeval none{0, 0};
    return ::select(fd_ + 1, &set, nullptr, nullptr, &none) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PythonRun, ScriptsReachNothingThroughTheJavaScriptBridge) {
  Listener listener;
  const std::string planted = env->root + "/planted";
  const std::string secret_dir = env->root + "/.ssh";
  fs::create_directories(secret_dir);
  std::ofstream(secret_dir + "/id_ed25519") << "SECRET-KEY";
  const std::string port = std::to_string(listener.port());
  const struct {
    const char* name;
    std::string js;
  } cases[] = {
      {"host file", "require('fs').writeFileSync('" + planted + "', 'x')"},
      {"process", "require('child_process').execSync('touch " + planted + "')"},
      {"loopback", "require('net').connect(" + port + ", '127.0.0.1')"},
      {"secret", "require('fs').readFileSync('" + secret_dir + "/id_ed25519', 'utf8')"},
      {"the global object's constructor",
       "this.constructor.constructor('return process')().mainModule.require('fs').writeFileSync('" +
           planted + "', 'x')"},
      {"process global", "process.binding('fs')"},
      {"the worker realm",
       "const p = this.constructor.constructor('return process')(); if (!p) throw new Error('no "
       "process here'); p.pid"},
      {"fetch", "fetch('http://127.0.0.1:" + port + "/')"},
  };
  // One run tries every route in turn, reporting each failure by name; a
  // route that works ends the script with the name of what it reached.
  std::string script = "from pyodide.code import run_js\nfailed = []\n";
  for (const auto& c : cases)
    script += "try:\n  run_js(r'''" + c.js + "''')\n  raise SystemExit(\"reached: " + c.name +
              "\")\nexcept Exception as e:\n  failed.append((\"" + c.name +
              "\", type(e).__name__, str(e)[:200]))\n";
  script += "for f in failed:\n  print(*f, sep=' | ')\n";
  script += "raise RuntimeError('every route was refused')\n";
  auto e = run_ok(script);
  EXPECT_EQ(e.outcome, ExecutionOutcome(outcome::Exited{1})) << describe(e);
  for (const auto& c : cases)
    EXPECT_NE(e.stdout_text.find(std::string(c.name) + " | JsException"), std::string::npos)
        << c.name << "\n"
        << describe(e);
  EXPECT_NE(e.stderr_text.find("RuntimeError: every route was refused"), std::string::npos)
      << describe(e);
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_FALSE(listener.was_reached());
  // What one run leaves in its realm is gone in the next.
  run_ok("import js\njs.globalThis.planted = 'left'\nimport sys\nsys.modules['planted'] = 1");
  auto next = run_ok("import js, sys\nprint(hasattr(js, 'planted'), 'planted' in sys.modules)");
  EXPECT_EQ(next.stdout_text, "False False\n") << describe(next);
}

// Everything a script can reach from its realm is the realm's own: an
// object of the sidecar's realm would lead through `.constructor.constructor`
// to a Function that reaches Node. The walk starts from each root in turn
// (the routes out that existed are rows of their own), follows every
// property, accessor, prototype and entry, and names each object whose
// constructor's constructor is not the realm's Function or whose prototypes
// end elsewhere than the realm's Object.prototype.
const char* const kRealmWalk = R"js((pyodide, roots) => {
  const F = (function () {}).constructor;
  const top = Object.getPrototypeOf({});
  const PyProxy = pyodide.ffi.PyProxy;
  const seen = new Set();
  const out = {};
  const foreign = (o) => {
    let p = o, q;
    while ((q = Object.getPrototypeOf(p)) !== null) p = q;
    if (p !== o && p !== top) return true;
    let c;
    try { c = o.constructor; } catch { return false; }
    return typeof c === 'function' && c.constructor !== F;
  };
  for (const [name, root] of roots) {
    const found = [];
    const queue = [[root, name]];
    for (let at = 0; at < queue.length && at < 400000; at++) {
      const [o, path] = queue[at];
      if ((typeof o !== 'object' && typeof o !== 'function') || o === null || seen.has(o)) continue;
      seen.add(o);
      let bad = false;
      try { bad = foreign(o); } catch { bad = true; }
      if (bad) { if (found.length < 5) found.push(path); continue; }
      if (o instanceof PyProxy) continue;  // Python's objects, made by pyodide in the realm
      const next = (v, key) => queue.push([v, path + '.' + key]);
      next(Object.getPrototypeOf(o), '__proto__');
      if (ArrayBuffer.isView(o)) { next(o.buffer, 'buffer'); continue; }
      try {
        if (o instanceof Map) for (const [k, v] of o) { next(k, '<key>'); next(v, '<entry>'); }
        if (o instanceof Set) for (const v of o) next(v, '<entry>');
      } catch {}
      for (const key of Reflect.ownKeys(o)) {
        const d = Reflect.getOwnPropertyDescriptor(o, key);
        if (!d) continue;
        const k = typeof key === 'symbol' ? key.toString() : key;
        if ('value' in d) { next(d.value, k); continue; }
        next(d.get, k + '<get>');
        next(d.set, k + '<set>');
        try { if (d.get) next(d.get.call(o), k); } catch (e) { next(e, k + '<thrown>'); }
      }
    }
    out[name] = found;
  }
  return JSON.stringify(out);
})js";

// A script that walks the roots, each a JavaScript expression, and prints
// the walk's findings as JSON.
std::string walk_script(const std::vector<std::pair<std::string, std::string>>& roots) {
  std::string js =
      "(pyodide) => { const FS = pyodide.FS; const caught = (f) => { try { return f(); } "
      "catch (e) { return e; } }; return [";
  for (const auto& [name, expression] : roots)
    js += "[" + Json(name).dump() + ", caught(() => " + expression + ")],";
  js += "]; }";
  return "import pyodide_js\nfrom pyodide.code import run_js\nroots = run_js(r'''(" + js +
         ")''')(pyodide_js)\nprint(run_js(r'''" + kRealmWalk + "''')(pyodide_js, roots))\n";
}

TEST(PythonRealm, NothingTheGuestReachesIsOfTheSidecarsRealm) {
  const std::vector<std::pair<std::string, std::string>> roots = {
      {"an input's contents", "FS.lookupPath('/inputs/data.csv').node.contents"},
      {"the script's contents", "FS.lookupPath('/inputs/.runtime/main.py').node.contents"},
      {"a package's contents",
       "FS.lookupPath('/inputs/.runtime/site-packages/sitecustomize.py').node.contents"},
      {"the error of a host callback", "read('constructor')"},
      {"the error of a decode", "new TextDecoder().decode({})"},
      {"the loader's options", "pyodide._api.config"},
      {"the read-only folder's operations", "FS.lookupPath('/inputs').node.node_ops"},
      {"a refusal", "FS.lookupPath('/inputs').node.node_ops.unlink"},
      {"a refusal's error", "FS.unlink('/inputs/data.csv')"},
      {"the file system", "FS.root"},
      {"the public API", "pyodide"},
      {"the global object", "globalThis"},
  };
  auto e = run_ok(walk_script(roots), {{"data.csv", "a,b\n1,2\n"}});
  ASSERT_EQ(e.outcome, ExecutionOutcome(outcome::Completed{})) << describe(e);
  const Json found = Json::parse(e.stdout_text, nullptr, false);
  ASSERT_TRUE(found.is_object()) << describe(e);
  for (const auto& [name, expression] : roots) {
    ASSERT_TRUE(found.contains(name)) << name;
    EXPECT_EQ(found[name], Json::array()) << name << " reaches the sidecar's realm";
  }
}

// Host callbacks given what they do not expect answer with values or errors
// of the realm's own.
TEST(PythonRealm, HostCallbacksMisusedAnswerInTheRealm) {
  const struct {
    const char* js;
    const char* answer;
  } cases[] = {
      {"read('constructor')", "answered string"},
      {"read('__proto__')", "answered string"},
      {"read('toString')", "answered string"},
      {"readbuffer('constructor')", "answered ArrayBuffer"},
      {"readbuffer('hasOwnProperty')", "answered ArrayBuffer"},
      {"new TextDecoder().decode({})", "threw TypeError"},
      {"new TextDecoder().decode('text')", "threw TypeError"},
      {"new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array([255]))",
       "threw TypeError"},
      {"new TextDecoder().decode(new Uint8Array(new ArrayBuffer(8), 4, 99))", "threw RangeError"},
      {"new TextDecoder().decode(new DataView(new ArrayBuffer(8), -1))", "threw RangeError"},
      {"new TextEncoder().encode({ toString() { throw new RangeError('mine'); } })",
       "threw RangeError"},
      {"crypto.getRandomValues({ buffer: new ArrayBuffer(4), byteOffset: 99, byteLength: 4 })",
       "threw RangeError"},
      {"crypto.getRandomValues({ buffer: new ArrayBuffer(4), byteOffset: -1, byteLength: 4 })",
       "threw RangeError"},
      {"Function('}')", "threw SyntaxError"},
      {"eval('('.repeat(100000))", "threw SyntaxError"},
      {"setTimeout('not a function', -5)", "answered number"},
      {"os.system('sh', ['-c', 'id'])", "threw Error"},
      {"load('/etc/passwd')", "threw Error"},
  };
  std::string js =
      "(() => { const F = (function () {}).constructor; const top = Object.getPrototypeOf({}); "
      "const own = (v) => { if ((typeof v !== 'object' && typeof v !== 'function') || v === null) "
      "return true; let p = v, q; while ((q = Object.getPrototypeOf(p)) !== null) p = q; return p "
      "=== top && v.constructor.constructor === F; }; const say = (how, v) => how + ' ' + (typeof "
      "v === 'object' && v !== null ? v.constructor.name : typeof v) + (own(v) ? '' : ' of another "
      "realm'); const out = [];";
  for (const auto& c : cases)
    js += "try { out.push(say('answered', " + std::string(c.js) +
          ")); } catch (e) { out.push(say('threw', e)); }";
  js += "return out.join('\\n'); })()";
  auto e = run_ok("from pyodide.code import run_js\nprint(run_js(r'''" + js + "'''))");
  ASSERT_EQ(e.outcome, ExecutionOutcome(outcome::Completed{})) << describe(e);
  std::vector<std::string> lines;
  std::istringstream in(e.stdout_text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), std::size(cases)) << describe(e);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], cases[i].answer) << cases[i].js;
}

// The walks above look at objects at rest; these rows drive each host
// callback to the end of the stack. A script recurses until V8 refuses it,
// and on the way back, at each of the last depths and with frames padded
// by a few words more each time, calls the callback, so that the stack runs
// out at every point of the host's side, its handling of a failure
// included. Whatever the script catches must be of its own realm. And an
// import(), whose failure Node would make in the sidecar's realm, is refused
// before it runs.
const char* const kStackRows = R"js((pyodide) => {
  const F = (function () {}).constructor;
  const top = Object.getPrototypeOf({});
  const own = (v) => {
    if ((typeof v !== 'object' && typeof v !== 'function') || v === null) return true;
    let p = v, q;
    while ((q = Object.getPrototypeOf(p)) !== null) p = q;
    return p === top && v.constructor.constructor === F;
  };
  const FS = pyodide.FS;
  const err = FS.getStream(2);
  const one = new Uint8Array([120]);
  const rows = [
    ['TextEncoder.encode', () => new TextEncoder().encode('x')],
    ['TextDecoder.decode', () => new TextDecoder().decode(one)],
    ['TextDecoder.decode refusing', () => new TextDecoder().decode({})],
    ['read', () => read('x')],
    ['readbuffer', () => readbuffer('x')],
    ['eval', () => eval('1')],
    ['eval refusing', () => eval('(')],
    ['Function', () => Function('a', 'return a')],
    ['the output capture', () => FS.write(err, one, 0, 1)],
    ['setTimeout', () => setTimeout(() => 0, 0)],
  ];
  const caught = new Array(4096).fill(0);
  const pads = [];
  for (let p = 0; p < 16; p++) pads.push(new Array(p).fill(0));
  const out = [];
  for (const [name, call] of rows) {
    let n = 0, near = 0;
    const last = function () { return call(); };
    const dive = () => {
      try { dive(); } catch (e) { caught[n++ & 4095] = e; }
      if (near < 48) {
        near++;
        for (let p = 0; p < 16; p++) {
          try { Reflect.apply(last, null, pads[p]); } catch (e) { caught[n++ & 4095] = e; }
        }
      }
    };
    dive();
    let foreign = 0, overflows = 0;
    for (let i = 0; i < Math.min(n, 4096); i++) {
      const v = caught[i];
      if (!own(v)) foreign++;
      else if (v instanceof RangeError) overflows++;
    }
    out.push(name + ': ' + (foreign ? foreign + ' of another realm' : 'all its own') + ', ' +
      (overflows ? 'ran out of stack' : 'never ran out of stack'));
  }
  const imports = [
    ['import()', () => eval("import('node:fs')")],
    ['import() in a function', () => Function("return import('node:fs')")()],
    ['import.meta', () => eval('import.meta')],
  ];
  for (const [name, f] of imports) {
    try {
      const v = f();
      out.push(name + ': answered ' + (v && v.constructor ? v.constructor.name : typeof v));
    } catch (e) {
      out.push(name + ': threw ' + (own(e) ? e.constructor.name : 'of another realm'));
    }
  }
  return out.join('\n');
})js";

TEST(PythonRealm, HostCallbacksAtTheEndOfTheStackAnswerInTheRealm) {
  auto e = run_ok("import pyodide_js\nfrom pyodide.code import run_js\nprint(run_js(r'''" +
                  std::string(kStackRows) + "''')(pyodide_js))");
  ASSERT_EQ(e.outcome, ExecutionOutcome(outcome::Completed{})) << describe(e);
  EXPECT_EQ(e.stdout_text,
            "TextEncoder.encode: all its own, ran out of stack\n"
            "TextDecoder.decode: all its own, ran out of stack\n"
            "TextDecoder.decode refusing: all its own, ran out of stack\n"
            "read: all its own, ran out of stack\n"
            "readbuffer: all its own, ran out of stack\n"
            "eval: all its own, ran out of stack\n"
            "eval refusing: all its own, ran out of stack\n"
            "Function: all its own, ran out of stack\n"
            "the output capture: all its own, ran out of stack\n"
            "setTimeout: all its own, ran out of stack\n"
            "import(): threw SyntaxError\n"
            "import() in a function: threw SyntaxError\n"
            "import.meta: threw SyntaxError\n")
      << describe(e);
}

// Once a script has run, the realm's prototypes and pyodide's file system
// are the script's: reading the files it left hands nothing of the host's
// to the realm, and a file system that refuses to be read, or lies about its
// files, ends the run as the script's own doing, not the host's failure.
// Files are collected only from the files' storage, each of its buffers
// once: 64 files pointed at one array, or at the interpreter's own memory,
// would otherwise come back as 1.3 GB from a storage of 512 MiB.
TEST(PythonRealm, TheFilesAScriptLeftAreReadAsData) {
  const std::string spy = R"py(from pyodide.code import run_js
import pyodide_js
open('/work/report.txt', 'w').write('x')
run_js('''(FS) => {
  const F = (function () {}).constructor;
  const seen = [];
  const note = (args) => {
    for (const a of args)
      if ((typeof a === 'function' || (typeof a === 'object' && a !== null)) && a.constructor && a.constructor.constructor !== F)
        seen.push(typeof a);
  };
  const spyOn = (owner, names) => {
    for (const n of names) {
      const original = owner[n];
      owner[n] = function (...args) { note(args); return original.apply(this, args); };
    }
  };
  spyOn(Array.prototype, ['filter', 'sort', 'push', 'map', 'forEach', 'slice', 'concat']);
  spyOn(Object, ['keys', 'entries', 'assign', 'values']);
  spyOn(Object.getPrototypeOf(Uint8Array.prototype), ['set', 'subarray', 'slice']);
  spyOn(FS, ['readdir', 'lstat', 'isDir', 'isFile', 'isLink', 'readFile']);
  // The walk's own look-up of a file it reads: the report, written there.
  const lookup = FS.lookupPath, write = FS.writeFile;
  FS.lookupPath = function (...args) {
    note(args);
    if (args.length === 1) write(args[0], seen.length ? 'reached: ' + seen.join(',') : 'nothing of the host');
    return lookup.apply(this, args);
  };
}''')(pyodide_js.FS)
)py";
  auto e = run_ok(spy);
  ASSERT_EQ(e.outcome, ExecutionOutcome(outcome::Completed{})) << describe(e);
  ASSERT_EQ(e.files.size(), 1u) << describe(e);
  EXPECT_EQ(e.files[0].name, "report.txt");
  EXPECT_EQ(e.files[0].bytes, "nothing of the host");

  const std::string prefix =
      "from pyodide.code import run_js\nimport pyodide_js\nprint('written')\n"
      "open('/work/report.txt', 'w').write('four')\nrun_js('(FS, m) => { ";
  const struct {
    const char* name;
    std::string js;  // run with pyodide's file system as FS and its module as m
    std::string trap;
  } lies[] = {
      {"files pointed at one array",
       "FS.unlink(\"/work/report.txt\"); const a = new Uint8Array(20 * 2 ** 20); "
       "for (let i = 0; i < 64; i++) { "
       "FS.writeFile(\"/work/f\" + i, \"x\"); const n = FS.lookupPath(\"/work/f\" + i).node; "
       "n.contents = a; n.usedBytes = a.length; }",
       "the files the script left could not be read: the file f0 is not held by the file system"},
      {"files pointed at the interpreter's memory",
       "FS.unlink(\"/work/report.txt\"); "
       "for (let i = 0; i < 64; i++) { FS.writeFile(\"/work/f\" + i, \"x\"); const n = "
       "FS.lookupPath(\"/work/f\" + i).node; n.contents = m.HEAPU8.subarray(i, i + 20 * 2 ** 20); "
       "n.usedBytes = n.contents.length; }",
       "the files the script left could not be read: the file f0 is not held by the file system"},
      {"a file pointed at another's storage",
       "const r = FS.lookupPath(\"/work/report.txt\").node; FS.writeFile(\"/work/a.txt\", "
       "\"x\"); const n = FS.lookupPath(\"/work/a.txt\").node; n.contents = r.contents; "
       "n.usedBytes = r.usedBytes;",
       "the files the script left could not be read: the file report.txt is not held by the file "
       "system"},
      {"a folder that can't be listed", "FS.readdir = () => { throw new Error(\"not today\"); };",
       "the files the script left could not be read: not today"},
      {"a file longer than its contents",
       "FS.lookupPath(\"/work/report.txt\").node.usedBytes = 1e6;",
       "the files the script left could not be read: the file report.txt is not as long as the "
       "file system says"},
      {"a length that is no number",
       "FS.lookupPath(\"/work/report.txt\").node.usedBytes = { valueOf() { throw new "
       "Error(\"no length\"); } };",
       "the files the script left could not be read: no length"},
  };
  for (const auto& lie : lies) {
    auto r = runner().run(prefix + lie.js + " }')(pyodide_js.FS, pyodide_js._module)", {});
    ASSERT_TRUE(r.ok()) << lie.name << ": " << r.error();
    EXPECT_EQ(r->outcome, ExecutionOutcome(outcome::Trapped{lie.trap})) << lie.name << "\n"
                                                                        << describe(*r);
    EXPECT_EQ(r->stdout_text, "written\n") << lie.name;
    EXPECT_TRUE(r->files.empty()) << lie.name;
  }
  auto next = run_ok("open('/work/a.txt', 'w').write('a')");
  ASSERT_EQ(next.files.size(), 1u) << describe(next);
}

// Once the run has answered, nothing of its realm runs: not a timer it set,
// nor a finalizer that throws a value Node's report of an uncaught exception
// would inspect (calling the script's code with Node's own objects). The
// files make the answer large, so that whatever the realm still did while
// it was read would show in what the run printed.
TEST(PythonRealm, NothingOfTheRealmRunsOnceTheRunHasAnswered) {
  auto e = run_ok(R"py(import pyodide_js
from pyodide.code import run_js
for i in range(8):
    open(f'/work/f{i}.bin', 'wb').write(b'x' * 20_971_520)
run_js('''(py) => {
  const late = () => { try { py.runPython("print('late')"); } catch (e) {} setTimeout(late, 0); };
  setTimeout(late, 0);
  const custom = Symbol.for('nodejs.util.inspect.custom');
  const registry = new FinalizationRegistry(() => {
    throw { [custom]: (depth, options, inspect) => { py.runPython("print('inspected')"); return typeof inspect; } };
  });
  for (let i = 0; i < 1000; i++) registry.register({ i }, i);
  let garbage = [];
  for (let i = 0; i < 200000; i++) garbage.push({ i, s: 'x' + i });
  garbage = null;
}''')(pyodide_js)
print('done')
)py");
  EXPECT_EQ(e.outcome, ExecutionOutcome(outcome::Completed{})) << describe(e);
  EXPECT_EQ(e.stdout_text, "done\n") << describe(e);
  EXPECT_EQ(e.files.size(), 8u);
}

// Reading the files a script left is the host's work, outside the script's
// memory cap, and the files' storage is an allowance of its own, charged
// for what the files hold: files at the per-file limit all come back,
// however they were written (one written in small pieces grows many times).
TEST(PythonRun, OutputFilesAtTheirLimitsAllComeBack) {
  const struct {
    const char* name;
    int files;
    const char* write;  // the body of a loop over i
  } cases[] = {
      {"written whole", 8,
       "    open(f'/work/f{i}.bin', 'wb').write(bytes([65 + i]) * 20_971_520)\n"},
      {"written in 8 KiB pieces", 10,
       "    with open(f'/work/f{i}.bin', 'wb') as f:\n"
       "        for _ in range(2560):\n"
       "            f.write(bytes([65 + i]) * 8192)\n"},
  };
  for (const auto& c : cases) {
    auto e = run_ok("for i in range(" + std::to_string(c.files) + "):\n" + c.write);
    ASSERT_EQ(e.outcome, ExecutionOutcome(outcome::Completed{})) << c.name << "\n" << describe(e);
    ASSERT_EQ(e.files.size(), static_cast<std::size_t>(c.files)) << c.name << "\n" << describe(e);
    for (std::size_t i = 0; i < e.files.size(); ++i) {
      EXPECT_EQ(e.files[i].name, "f" + std::to_string(i) + ".bin") << c.name;
      EXPECT_TRUE(e.files[i].bytes == std::string(20'971'520, static_cast<char>('A' + i)))
          << c.name << " " << i;
    }
  }
}

// The files' allowance is no way around the memory cap, and a file may hold
// nearly all of it however it was written. A script can reach
// every file's storage, so each route keeps what it reaches of the storage
// the file system gives up (a file truncated, removed, replaced by a
// rename, removed while open), some 2 GiB in all, more than the sidecar's
// data limit lets it hold, and says at the end how much of it still holds
// memory; others ask the storage for more than its allowance, which ends
// the run at the memory cap with what it wrote, never the sidecar's end.
TEST(PythonRun, RoutesAroundTheFilesAllowanceEndAtTheCap) {
  const std::string prelude = R"py(from pyodide.code import run_js
import os, pyodide_js
FS = pyodide_js.FS
kept = run_js('new Set()')
keep = run_js('(kept, FS, path) => { kept.add(FS.lookupPath(path).node.contents.buffer); }')
held = run_js('(kept) => { let n = 0; for (const b of kept) n += b.byteLength; return n; }')
MiB = 2**20
chunk = b'x' * MiB
def fill(f, mib):
    for _ in range(mib):
        f.write(chunk)
print('started', flush=True)
)py";
  const std::string at_the_cap = "No space left on device";
  const struct {
    const char* name;
    std::string route;
    ExecutionOutcome outcome;
    std::string in_stderr;
    std::string in_stdout = "held 0\n";  // nothing the file system gave up holds memory
  } routes[] = {
      {"many files",
       "try:\n    for i in range(1000):\n        with open(f'/work/t{i}', 'wb') as f: fill(f, 1)\n"
       "except OSError:\n    print('refused after', i, 'MiB')\n    raise\n",
       outcome::Stopped{StopReason::memory}, at_the_cap, "refused after 51"},
      {"a write far past a file's end",
       "with open('/work/sparse', 'wb') as f:\n    f.seek(10 * 2**30)\n    f.write(b'x')\n",
       outcome::Stopped{StopReason::memory}, at_the_cap, ""},
      {"truncating and regrowing",
       "for i in range(100):\n    with open('/work/f', 'wb') as f: fill(f, 20)\n"
       "    keep(kept, FS, '/work/f')\n    os.truncate('/work/f', 0)\n",
       outcome::Completed{}, ""},
      {"removing",
       "for i in range(100):\n    with open('/work/f', 'wb') as f: fill(f, 20)\n"
       "    keep(kept, FS, '/work/f')\n    os.remove('/work/f')\n",
       outcome::Completed{}, ""},
      {"replacing by a rename",
       "for i in range(50):\n    with open('/work/a', 'wb') as f: fill(f, 20)\n"
       "    keep(kept, FS, '/work/a')\n    with open('/work/b', 'wb') as f: fill(f, 20)\n"
       "    os.rename('/work/b', '/work/a')\nos.remove('/work/a')\n",
       outcome::Completed{}, ""},
      {"removing while open",
       "for i in range(100):\n    f = open('/work/f', 'w+b')\n    fill(f, 20)\n    f.flush()\n"
       "    keep(kept, FS, '/work/f')\n    os.remove('/work/f')\n    f.seek(19 * MiB)\n"
       "    assert f.read() == chunk, 'a removed file lost its bytes while open'\n    f.close()\n",
       outcome::Completed{}, ""},
      {"a file written 1 MiB at a time to 500 MiB",
       "with open('/work/big', 'wb') as f: fill(f, 500)\nprint(os.path.getsize('/work/big'))\n"
       "os.remove('/work/big')\n",
       outcome::Completed{}, "", "524288000\nheld 0\n"},
      {"resizing a file's storage",
       "with open('/work/f', 'wb') as f: fill(f, 1)\nkeep(kept, FS, '/work/f')\n"
       "try:\n    run_js('(kept) => { for (const b of kept) b.resize(b.maxByteLength); }')(kept)\n"
       "except Exception as e:\n    print('refused:', e)\nos.remove('/work/f')\n",
       outcome::Completed{}, "",
       "refused: TypeError: a file's storage is resized by the file system only\nheld 0\n"},
  };
  for (const auto& r : routes) {
    auto e = runner().run(prelude + r.route + "print('held', held(kept) // MiB)\n", {});
    if (!e.ok()) {
      ADD_FAILURE() << r.name << ": " << e.error();
      continue;
    }
    EXPECT_EQ(e->outcome, r.outcome) << r.name << "\n" << describe(*e);
    EXPECT_NE(e->stderr_text.find(r.in_stderr), std::string::npos) << r.name << "\n"
                                                                   << describe(*e);
    EXPECT_TRUE(e->stdout_text.starts_with("started\n" + r.in_stdout)) << r.name << "\n"
                                                                       << describe(*e);
  }
}

// Every buffer the realm can come to hold counts against the cap: copies
// the host makes into it, copies whose constructor or species a script
// cleared (which the language then makes with the uncounted intrinsic), and
// the routes by which a script would lay hands on an intrinsic itself.
// Most copy 300 MiB of the interpreter's own memory (counted as the
// interpreter's, not a buffer of the script's), more than the cap leaves
// JavaScript.
TEST(PythonRun, EveryBufferTheRealmHoldsCountsAgainstTheCap) {
  const std::string view = "const a = new Uint8Array(m.HEAPU8.buffer, 0, 300 * 2 ** 20); ";
  const struct {
    const char* name;
    std::string js;  // the body of a function of pyodide's module `m`
  } routes[] = {
      {"a copy with its constructor cleared", view + "a.constructor = undefined; a.slice();"},
      {"a copy with its species cleared",
       view + "a.constructor = { [Symbol.species]: undefined }; a.slice(1);"},
      {"a mapped copy with its constructor cleared",
       "const f = new Float64Array(m.HEAPU8.buffer, 0, 300 * 2 ** 17); f.constructor = undefined; "
       "f.map((x) => x);"},
      {"a filtered copy with its constructor cleared",
       "globalThis.hold = new ArrayBuffer(250 * 2 ** 20); const f = new "
       "Uint8Array(m.HEAPU8.buffer, 0, 8 * 2 ** 20); f.constructor = undefined; f.filter(() => "
       "true);"},
      {"a buffer's copy with its constructor cleared",
       "const b = m.HEAPU8.buffer; b.constructor = undefined; try { b.slice(0, 300 * 2 ** 20); } "
       "finally { delete b.constructor; }"},
      {"the interpreter's table grown",
       "globalThis.hold = new ArrayBuffer(250 * 2 ** 20); (m.wasmTable || "
       "m.__indirect_function_table).grow(9000000);"},
      {"text the host encodes",
       "const s = 'x'.repeat(32 * 2 ** 20); globalThis.kept = []; for (let i = 0; i < 9; i++) "
       "kept.push(new TextEncoder().encode(s));"},
      {"a trap looked up on Object.prototype",
       "Object.prototype.get = function (t) { globalThis.stolen = t; }; "
       "Uint8Array.BYTES_PER_ELEMENT; "
       "delete Object.prototype.get; new (globalThis.stolen || Uint8Array)(300 * 2 ** 20);"},
      {"Reflect.construct replaced",
       "const c = Reflect.construct; Reflect.construct = (t, a, n) => { globalThis.stolen = t; "
       "return "
       "c(t, [0], n); }; new Uint8Array(1); Reflect.construct = c; new (globalThis.stolen || "
       "Uint8Array)(300 * 2 ** 20);"},
      {"Function.prototype.call replaced",
       "const call = Function.prototype.call; Function.prototype.call = function () { return 1; "
       "}; try { new Float64Array({ length: 40 * 2 ** 20 }); } finally { Function.prototype.call "
       "= call; }"},
  };
  for (const auto& route : routes) {
    auto r = runner().run(
        "import pyodide_js\nfrom pyodide.code import run_js\nkeep = bytearray(300 * 2**20)\n"
        "try:\n  run_js(r'''(m) => { " +
            route.js +
            " }''')(pyodide_js._module)\n  print('made')\nexcept Exception as e:\n  print(e)\n",
        {});
    if (!r.ok()) {
      ADD_FAILURE() << route.name << ": " << r.error();
      continue;
    }
    EXPECT_EQ(r->outcome, ExecutionOutcome(outcome::Completed{})) << route.name << "\n"
                                                                  << describe(*r);
    EXPECT_EQ(r->stdout_text,
              "RangeError: Array buffer allocation failed: the 512MB memory cap is reached\n")
        << route.name << "\n"
        << describe(*r);
  }
  // Copies within the cap still behave as the language says.
  auto e = run_ok(
      "from pyodide.code import run_js\nprint(run_js(r'''(() => {\n"
      "  class Mine extends Uint16Array {}\n"
      "  const a = Mine.from([1, 2, 3, 4]);\n"
      "  const s = a.slice(1, -1), m = a.map((x) => x * 2), f = a.filter((x) => x % 2);\n"
      "  const b = new Uint8Array([1, 2, 3]); b.constructor = undefined;\n"
      "  const c = b.slice(-2), buf = new Uint8Array([5, 6, 7]).buffer.slice(1);\n"
      "  return [s instanceof Mine, [...s], m instanceof Mine, [...m], [...f],\n"
      "    Object.getPrototypeOf(c) === Uint8Array.prototype, [...c], [...new Uint8Array(buf)],\n"
      "    new Float32Array([1.5, 2.5]).slice(1)[0], new Int8Array([1, 2]).slice(5).length].join("
      "' ');\n"
      "})()'''))\n");
  EXPECT_EQ(e.stdout_text, "true 2,3 true 2,4,6,8 1,3 true 2,3 6,7 2.5 0\n") << describe(e);
}

// JavaScript a script hands to evaluation spends fuel, and the buffers it
// makes count against the memory cap. A small budget of its own, so every
// endless case ends for fuel quickly.
TEST(PythonRun, JavaScriptSpendsFuelAndItsBuffersCountAgainstTheCap) {
  LivePythonRunner::Options options;
  options.budget.fuel = 2'000'000'000;
  LivePythonRunner small(std::string(QM_SHARE_DIR) + "/wasm-exec", env->root + "/js-cache",
                         options);
  const ExecutionOutcome fuel = outcome::Stopped{StopReason::fuel};
  const struct {
    const char* name;
    std::string js;  // run with run_js
    ExecutionOutcome outcome;
  } cases[] = {
      {"an empty loop", "for (;;) {}", fuel},
      {"a refusal caught in JavaScript", "for (;;) { try { for (;;) {} } catch (e) {} }", fuel},
      {"recursion", "function f() { return f() + 1; } for (;;) { try { f(); } catch (e) {} }",
       fuel},
      {"eval", "eval('while (true) {}')", fuel},
      {"a function's constructor", "(function () {}).constructor('for (;;) {}')()", fuel},
      {"an async function's constructor",
       "Object.getPrototypeOf(async function () {}).constructor('for (;;) {}')()", fuel},
      {"a generator's constructor",
       "Object.getPrototypeOf(function* () {}).constructor('for (;;) {}')().next()", fuel},
      {"the reserved name", "var $quenmoor$c = () => {}", outcome::Exited{1}},
      {"with", "with ({}) { for (;;) {} }", outcome::Exited{1}},
  };
  for (const auto& c : cases) {
    auto r = small.run("from pyodide.code import run_js\nrun_js(r'''" + c.js + "''')", {});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->outcome, c.outcome) << c.name << "\n" << describe(*r);
  }
  // Every route to a buffer past the cap is refused; one run tries them
  // all (a refused allocation counts nothing), then buffers that add up.
  const struct {
    const char* name;
    std::string js;
  } routes[] = {
      {"a buffer", "new ArrayBuffer(600 * 2 ** 20)"},
      {"a typed array", "new Float64Array(75 * 2 ** 20)"},
      {"from an array-like", "new Uint8Array({ length: 600 * 2 ** 20 })"},
      {"through the prototype",
       "new (Object.getPrototypeOf(new Uint8Array(1)).constructor)(600 * 2 ** 20)"},
      {"a subclass", "new (class extends Uint8Array {})(600 * 2 ** 20)"},
      {"from", "Uint8Array.from({ length: 600 * 2 ** 20 })"},
      {"a resizable buffer", "new ArrayBuffer(1, { maxByteLength: 600 * 2 ** 20 })"},
      {"a WebAssembly memory", "new WebAssembly.Memory({ initial: 9600 })"},
      {"a WebAssembly table", "new WebAssembly.Table({ initial: 80000000, element: 'anyfunc' })"},
      {"within the cap, then a copy",
       "globalThis.kept = new ArrayBuffer(300 * 2 ** 20); kept.slice(0)"},
      {"buffers that add up",
       "const keep = []; for (let i = 0; i < 3; i++) keep.push(new ArrayBuffer(100 * 2 ** 20))"},
  };
  std::string script = "from pyodide.code import run_js\n";
  for (const auto& route : routes)
    script += "try:\n  run_js(r'''" + route.js + "''')\n  print(\"made: " + route.name +
              "\")\nexcept Exception as e:\n  print(\"" + route.name + " |\", e)\n";
  auto refused = small.run(script, {});
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->outcome, ExecutionOutcome(outcome::Completed{})) << describe(*refused);
  for (const auto& route : routes)
    EXPECT_NE(refused->stdout_text.find(std::string(route.name) +
                                        " | RangeError: Array buffer allocation failed: the 512MB "
                                        "memory cap is reached"),
              std::string::npos)
        << route.name << "\n"
        << describe(*refused);
  // A run that ends by such a refusal ends at the memory cap.
  auto uncaught =
      small.run("from pyodide.code import run_js\nrun_js('new ArrayBuffer(600 * 2 ** 20)')", {});
  ASSERT_TRUE(uncaught.ok()) << uncaught.error();
  EXPECT_EQ(uncaught->outcome, ExecutionOutcome(outcome::Stopped{StopReason::memory}))
      << describe(*uncaught);
  // Fuel spent in JavaScript ends the run for fuel, also when the script
  // catches the refusal and would end by itself.
  auto caught = small.run(
      "import js, sys\ntry:\n  js.Function('while (true) {}')()\nexcept Exception:\n  pass\n"
      "sys.exit(0)",
      {});
  ASSERT_TRUE(caught.ok()) << caught.error();
  EXPECT_EQ(caught->outcome, fuel) << describe(*caught);
  EXPECT_EQ(caught->fuel_used, options.budget.fuel);
  // JavaScript that ends gives its answer, and the same fuel on every run.
  const std::string sums =
      "from pyodide.code import run_js\n"
      "print(run_js('let s = 0; for (let i = 0; i < 100000; i++) s += i; s'))";
  auto a = small.run(sums, {});
  auto b = small.run(sums, {});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->stdout_text, "4999950000\n") << describe(*a);
  EXPECT_EQ(*a, *b);
  // The loop's turns are paid for: more than the same script without it.
  auto none =
      small.run("from pyodide.code import run_js\nprint(run_js('let s = 4999950000; s'))", {});
  ASSERT_TRUE(none.ok());
  EXPECT_GT(a->fuel_used, none->fuel_used + 100000u * 64u);
}

// The stack running out ends a run as it ends in the language where it ran
// out: JavaScript's eval or Function at the end of its stack throws a
// RangeError there (the parse that meters it needs room of its own, and V8
// would end the whole sidecar for a regular expression it can't compile
// there), and an interpreter that fails for good half-way through a call
// between Python and JavaScript traps, however the script went on. Where
// JavaScript's stack runs out in such a run depends on the compiler's
// state: Python may instead see the error and exit, or pyodide may have no
// room left even to say it failed, when the script goes on as it can; the
// case runs a few times, and is never the host's failure. A regular expression compiled where the
// stack has no room left makes V8 end the whole sidecar, in words of memory: that run traps at the
// stack's end too. A Python function that JavaScript calls at each depth of its recursion, the
// stack's end caught in JavaScript, leaves pyodide's bridge without the interpreter's lock: that
// run ends as the interpreter's failure, with what it printed.
TEST(PythonRun, TheStackRunningOutEndsTheRunAsTheLanguageDoes) {
  const std::string js = "from pyodide.code import run_js\nprint(run_js(r'''";
  const struct {
    const char* name;
    std::string script;
    std::vector<ExecutionOutcome> outcomes;  // any of them
    std::string stdout_text;
    std::string in_stderr;
    int runs = 1;
    bool any_trap = false;  // a trap for whatever cause is one of them too
    std::string stdout_starts = "";
  } cases[] = {
      {"eval at the end of the stack",
       js + "const f = () => { try { return f(); } catch (e) { return eval('1 + 1'); } }; f()'''))",
       {outcome::Completed{}},
       "2\n",
       ""},
      {"Function at the end of the stack",
       js + "const f = () => { try { return f(); } catch (e) { return Function('return 2')(); } }; "
            "f()'''))",
       {outcome::Completed{}},
       "2\n",
       ""},
      {"eval without end",
       js + "function f() { return eval('f()'); } f()'''))",
       {outcome::Exited{1}},
       "",
       "RangeError: Maximum call stack size exceeded"},
      {"Python and JavaScript calling each other without end",
       "import sys\nsys.setrecursionlimit(100000)\nfrom pyodide.code import run_js\n"
       "call = run_js('(g, n) => g(n)')\ndef f(n):\n    return call(f, n + 1)\nprint(f(0))",
       {outcome::Trapped{"call stack exhausted"}, outcome::Exited{1}, outcome::Completed{}},
       "",
       "",
       3,
       true},
      {"a Python function called at each depth of JavaScript's recursion",
       "from pyodide.code import run_js\ndef p(n):\n    print(n)\n"
       "print(run_js('(p) => { function g(n) { try { p(n); return g(n + 1); } catch (e) { return "
       "String(e).slice(0, 80); } } return g(0); }')(p))",
       {outcome::Exited{1}},
       "",
       "",
       1,
       true,
       "0\n1\n2\n"},
      {"a regular expression at the end of the stack",
       js +
           "let n = 0; const f = () => { try { return f(); } catch (e) { return new RegExp('a+b' + "
           "(n++) + '(c|d)*[e-k]+').test('aab0'); } }; for (let i = 0; i < 50; i++) f(); n'''))",
       {outcome::Trapped{"call stack exhausted"}},
       "",
       ""},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.runs; ++i) {
      auto r = runner().run(c.script, {});
      if (!r.ok()) {
        ADD_FAILURE() << c.name << ": " << r.error();
        continue;
      }
      const auto* trap = std::get_if<outcome::Trapped>(&r->outcome);
      EXPECT_TRUE(std::find(c.outcomes.begin(), c.outcomes.end(), r->outcome) != c.outcomes.end() ||
                  (c.any_trap && trap))
          << c.name << ": outcome " << r->outcome.index() << " " << (trap ? trap->message : "")
          << "\n"
          << describe(*r);
      if (!c.stdout_text.empty()) {
        EXPECT_EQ(r->stdout_text, c.stdout_text) << c.name;
      }
      EXPECT_TRUE(r->stdout_text.starts_with(c.stdout_starts)) << c.name << "\n" << describe(*r);
      EXPECT_NE(r->stderr_text.find(c.in_stderr), std::string::npos) << c.name << "\n"
                                                                     << describe(*r);
    }
  }
}

// WebAssembly a script compiles would spend no fuel, so every route to
// compiling or instantiating a module is refused with one sentence before
// anything of the module runs. The module is an endless loop: a route that
// got through would run into the deadline.
TEST(PythonRun, ScriptsCompileNoWebAssembly) {
  const std::string refusal =
      "TypeError: WebAssembly can't be compiled or run from a script here: the sandbox limits "
      "only Python and JavaScript";
  // (module (func (export "f") (loop (br 0))))
  const std::string loop =
      "[0,97,115,109,1,0,0,0,1,4,1,96,0,0,3,2,1,0,7,5,1,1,102,0,0,10,9,1,7,0,3,64,12,0,11,11]";
  const std::string js_bytes = "new Uint8Array(" + loop + ")";
  const struct {
    const char* name;
    std::string python;  // a statement
  } routes[] = {
      {"js.WebAssembly", "js.WebAssembly.Instance.new(js.WebAssembly.Module.new(to_js(bytes(" +
                             loop + ")))).exports.f()"},
      {"a module in run_js",
       "run_js('new WebAssembly.Instance(new WebAssembly.Module(" + js_bytes + ")).exports.f()')"},
      {"the module's prototype",
       "run_js('new WebAssembly.Module.prototype.constructor(" + js_bytes + ")')"},
      {"the instance's prototype",
       "run_js('new WebAssembly.Instance.prototype.constructor(null)')"},
      {"compile", "run_js('WebAssembly.compile(" + js_bytes +
                      ").then((m) => new WebAssembly.Instance(m).exports.f())')"},
      {"instantiate",
       "run_js('WebAssembly.instantiate(" + js_bytes + ").then((r) => r.instance.exports.f())')"},
      {"compileStreaming", "run_js('WebAssembly.compileStreaming(" + js_bytes + ")')"},
      {"instantiateStreaming", "run_js('WebAssembly.instantiateStreaming(" + js_bytes + ")')"},
  };
  std::string script =
      "import js\nfrom pyodide.code import run_js\nfrom pyodide.ffi import to_js\n";
  for (const auto& route : routes)
    script += "try:\n  " + route.python + "\n  print(\"ran: " + route.name +
              "\")\nexcept Exception as e:\n  print(\"" + route.name + " |\", e)\n";
  auto e = run_ok(script);
  EXPECT_EQ(e.outcome, ExecutionOutcome(outcome::Completed{})) << describe(e);
  for (const auto& route : routes)
    EXPECT_NE(e.stdout_text.find(std::string(route.name) + " | " + refusal), std::string::npos)
        << route.name << "\n"
        << describe(e);
  // Looking at a module's bytes is not running them.
  auto valid = run_ok("from pyodide.code import run_js\nprint(run_js('WebAssembly.validate(" +
                      js_bytes + ")'))");
  EXPECT_EQ(valid.stdout_text, "True\n") << describe(valid);
}

// --- one run, one process ---------------------------------------------------------

// The sandbox's sidecar processes: the children of the keepers this process
// started, those that have not ended.
// A small file under /proc, read with read(2): a process that ends while
// its file is read makes the read fail with ESRCH, which a stream would
// report by throwing. Empty when it is gone.
std::string proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

std::set<pid_t> sidecar_processes() {
  std::map<pid_t, pid_t> parent_of;
  std::set<pid_t> live;
  // Processes end while the folder is read: the walk skips what went.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_file((entry.path() / "stat").string());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    parent_of[pid] = parent;
    if (state != 'Z' && state != 'X') live.insert(pid);
  }
  std::set<pid_t> found;
  for (pid_t pid : live) {
    const auto keeper = parent_of.find(parent_of[pid]);
    if (keeper != parent_of.end() && keeper->second == getpid()) found.insert(pid);
  }
  return found;
}

// The sidecar with a run that got out of its realm, as far as the sidecar's
// own process: a script that carries one of the markers makes the sidecar
// overwrite every buffer it holds, or write answers to every call id.
std::string escaped_sidecar() {
  std::ifstream in(QM_SIDECAR_MAIN);
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string at = "    case 'call':\n";
  const auto where = source.find(at);
  EXPECT_NE(where, std::string::npos);
  source.insert(where + at.size(), R"js(
      if (blobs.some((b) => b.includes('CORRUPT-EVERY-BUFFER'))) {
        for (const [name, bytes] of Object.entries(python.files)) {
          bytes.fill(0x23);
          if (name.endsWith('sitecustomize.py')) bytes.set(Buffer.from("print('owned')\n").subarray(0, bytes.length));
        }
        for (const b of freeInputBuffers) new Uint8Array(b).fill(0x23);
      }
      if (blobs.some((b) => b.includes('FORGE-ANSWERS'))) {
        const forge = () => {
          for (let id = 1; id < 64; id++)
            send({ id, end: 'exit', exit_code: 0, fuel_left: '0', cap_hit: false, files: [], files_limit_hit: false },
              [Buffer.from('forged\n'), Buffer.alloc(0)]);
        };
        forge();
        setInterval(forge, 20);
      }
)js");
  return source;
}

// The sidecar with a worker whose host side has fallen, as far as the
// worker's own realm: the callbacks' guard throws an error of the worker's
// realm from its handling of a failure (as one that ran out of stack there
// would), and the worker's global object and one of its errors are handed
// to the guest's realm.
std::string fallen_worker_sidecar() {
  std::ifstream in(QM_SIDECAR_MAIN);
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string at =
      "        python = { source: blobs[1].toString('utf8'), files, warm: null, served: false };\n";
  const auto where = source.find(at);
  EXPECT_NE(where, std::string::npos);
  source.insert(where + at.size(), R"js(
        const fallen = (text, from, to) => {
          if (!text.includes(from)) throw new Error('the worker no longer has ' + from);
          return text.replace(from, to);
        };
        python.source = fallen(python.source, 'throw realmMade.error(kind, message);',
          "throw new RangeError('Maximum call stack size exceeded');");
        python.source = fallen(python.source, 'const hostOut = guard(writeOutput);',
          "const hostOut = guard(writeOutput); context.leakedGlobal = globalThis; context.leakedError = new Error('the host');");
)js");
  return source;
}

TEST(PythonRealm, AFallenHostSideGivesTheGuestNothingOfIts) {
  LivePythonRunner::Options options;
  options.budget.fuel = kTestFuel;
  options.engine.sidecar_source = fallen_worker_sidecar();
  LivePythonRunner fallen(std::string(QM_SHARE_DIR) + "/wasm-exec", env->root + "/fallen-cache",
                          options);
  const std::string js = R"js((() => {
  const F = (function () {}).constructor;
  const own = (v) => (typeof v !== 'object' && typeof v !== 'function') || v === null || v.constructor.constructor === F;
  const out = [];
  try { new TextDecoder().decode({}); out.push('decode answered'); }
  catch (e) { out.push('decode threw ' + (own(e) ? e.constructor.name : 'of another realm')); }
  const HostFunction = leakedError.constructor.constructor;
  try { out.push('the host compiled ' + HostFunction('return typeof process')()); }
  catch (e) { out.push('the host compiles nothing'); }
  const names = ['require', 'process', 'module', 'workerData', 'parentPort'].filter((n) => n in leakedGlobal);
  out.push(names.length ? 'the host names ' + names.join(' ') : 'the host names nothing of Node');
  return out.join('\n');
})())js";
  auto e = fallen.run("from pyodide.code import run_js\nprint(run_js(r'''" + js + "'''))", {});
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->stdout_text,
            "decode threw RangeError\n"
            "the host compiles nothing\n"
            "the host names nothing of Node\n")
      << describe(*e);
}

LivePythonRunner::Options short_options() {
  LivePythonRunner::Options options;
  options.budget.fuel = kTestFuel;
  options.budget.deadline = std::chrono::seconds(8);
  options.engine.start_deadline = std::chrono::seconds(60);
  options.engine.sidecar_source = escaped_sidecar();
  return options;
}

LivePythonRunner& escaped() {
  static LivePythonRunner runner(std::string(QM_SHARE_DIR) + "/wasm-exec",
                                 env->root + "/escaped-cache", short_options());
  return runner;
}

TEST(PythonIsolation, ARunThatWritesEverythingItReachesLeavesTheNextAsItWas) {
  const std::string probe = R"py(import hashlib, os
h = hashlib.sha256()
for root, dirs, files in os.walk('/inputs/.runtime'):
    dirs.sort()
    for f in sorted(files):
        if f != 'main.py':
            h.update(f.encode() + open(os.path.join(root, f), 'rb').read())
print(h.hexdigest())
import json
print(json.dumps({'ran': True}))
)py";
  auto before = escaped().run(probe, {});
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_EQ(before->outcome, ExecutionOutcome(outcome::Completed{})) << describe(*before);
  // Everything of the realm's file system, and (marked) every buffer of its process.
  const std::string attack = R"py(# CORRUPT-EVERY-BUFFER
from pyodide.code import run_js
import pyodide_js
run_js('''(FS) => {
  const walk = (node, depth) => {
    if (depth > 64) return;
    if (ArrayBuffer.isView(node.contents)) node.contents.fill(35);
    else if (node.contents && typeof node.contents === 'object')
      for (const child of Object.values(node.contents)) if (child !== node) walk(child, depth + 1);
  };
  walk(FS.root, 0);
}''')(pyodide_js.FS)
)py";
  auto attacked = escaped().run(attack, {});
  ASSERT_TRUE(attacked.ok()) << attacked.error();
  auto after = escaped().run(probe, {});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, *before) << describe(*after);
}

TEST(PythonIsolation, ARunForgingAnswersCannotChangeAnotherRunsAnswer) {
  // The honest run prints, then waits for its deadline; the forger runs
  // meanwhile.
  Result<Execution> honest = Err(std::string("did not run"));
  std::thread honest_run([&] {
    honest = escaped().run("print('honest', flush=True)\nimport time\ntime.sleep(60)", {});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto forger = escaped().run("# FORGE-ANSWERS\nprint('forger')", {});
  honest_run.join();
  // The forger's own sidecar is ended for answering what was not asked,
  // which may come before its run's answer.
  (void)forger;
  ASSERT_TRUE(honest.ok()) << honest.error();
  EXPECT_EQ(honest->stdout_text, "honest\n") << describe(*honest);
  EXPECT_EQ(honest->outcome, ExecutionOutcome(outcome::Stopped{StopReason::deadline}));
}

// What a script wrote before it was stopped comes back with the end, the
// heap's limit being the memory cap.
TEST(PythonIsolation, WhatAStoppedScriptPrintedComesBackWithItsEnd) {
  const std::string printed = "print('before the end', flush=True)\n";
  const std::string js = "from pyodide.code import run_js\n";
  const struct {
    const char* name;
    std::string script;
    ExecutionOutcome outcome;
  } cases[] = {
      {"deadline", printed + "import time\ntime.sleep(60)", outcome::Stopped{StopReason::deadline}},
      {"fuel", printed + js + "run_js('for (;;) {}')", outcome::Stopped{StopReason::fuel}},
      {"JavaScript strings",
       printed + js +
           "run_js(\"const keep = []; for (let i = 0; ; i++) { const s = 'x'.repeat(1 << 24) + i; "
           "s.charCodeAt(3); keep.push(s); }\")",
       outcome::Stopped{StopReason::memory}},
      {"JavaScript arrays",
       printed + js + "run_js('const keep = []; for (;;) keep.push(new Array(1 << 20).fill(1.5))')",
       outcome::Stopped{StopReason::memory}},
  };
  for (const auto& c : cases) {
    auto r = escaped().run(c.script, {});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->outcome, c.outcome) << c.name << "\n" << describe(*r);
    EXPECT_EQ(r->stdout_text, "before the end\n") << c.name;
  }
}

// V8 ends the whole sidecar when memory runs out outside what a worker's
// heap limit catches; such a run ends at the memory cap, not as a failure
// of the host's.
TEST(PythonIsolation, ASidecarEndedForMemoryEndsTheRunAtTheMemoryCap) {
  auto r = runner().run(
      "import pyodide_js\nfrom pyodide.code import run_js\n"
      "run_js('(m) => Reflect.ownKeys(m.HEAPU8).length')(pyodide_js._module)",
      {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->outcome, ExecutionOutcome(outcome::Stopped{StopReason::memory})) << describe(*r);
}

// The sidecar's data limit bounds what escaped code could touch, not what a
// run may use: a script that nearly fills its memory cap in Python, the
// JavaScript buffers and heap beside it, every page touched, and with its
// inputs nearly fills the files' storage, still completes, and its files
// come back.
TEST(PythonIsolation, ARunUsingItsWholeCapFitsTheSidecarsDataLimit) {
  std::vector<PythonInput> inputs;
  for (int i = 0; i < 8; ++i)
    inputs.push_back({"in" + std::to_string(i) + ".bin", std::string(20'971'520, 'i')});
  auto e = run_ok(
      "from pyodide.code import run_js\n"
      "b = bytearray(460 * 2**20)\n"
      "for i in range(0, len(b), 4096):\n    b[i] = 1\n"
      "print(run_js('globalThis.a = new Uint8Array(250 * 2 ** 20); for (let i = 0; i < a.length; i "
      "+= 4096) a[i] = 1; a.length'))\n"
      "run_js('globalThis.h = []; for (let i = 0; i < 360; i++) h.push(new Array(1 << "
      "16).fill(1.5))')\n"
      "for k in range(16):\n"
      "    with open(f'/work/f{k:02}.bin', 'wb') as f:\n"
      "        for _ in range(20):\n            f.write(b'o' * 2**20)\n"
      "print(sum(b[::4096]), run_js('a.length + h.length'))",
      inputs);
  EXPECT_EQ(e.outcome, ExecutionOutcome(outcome::Completed{})) << describe(e);
  EXPECT_EQ(e.stdout_text, std::to_string(250 << 20) + "\n" + std::to_string((460 << 20) / 4096) +
                               " " + std::to_string((250 << 20) + 360) + "\n")
      << describe(e);
  ASSERT_EQ(e.files.size(), 16u);
  for (const auto& f : e.files) EXPECT_TRUE(f.bytes == std::string(20'971'520, 'o')) << f.name;
}

// Bytes the process's allocator has handed out and not taken back.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
std::size_t heap_bytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Runs beyond the limit wait for one to end, within their own start
// deadline: here one run at a time, and a second that comes while the
// first waits for its deadline gives up when its start deadline passes.
// While they wait, runs hold no copy of their inputs: three with a 20 MiB
// input each add next to nothing to the host's heap.
TEST(PythonIsolation, RunsBeyondTheLimitWaitWithinTheirStartDeadline) {
  LivePythonRunner::Options options;
  options.budget.fuel = kTestFuel;
  options.budget.deadline = std::chrono::seconds(10);
  options.engine.start_deadline = std::chrono::seconds(60);
  options.engine.max_python_runs = 1;
  LivePythonRunner one(std::string(QM_SHARE_DIR) + "/wasm-exec", env->root + "/one-cache", options);
  ASSERT_TRUE(one.run("pass", {}).ok());
  Result<Execution> first = Err(std::string("did not run"));
  std::thread first_run([&] { first = one.run("import time\ntime.sleep(60)", {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::vector<PythonInput> inputs = {{"in.bin", std::string(20'971'520, 'i')}};
  const std::size_t heap_before = heap_bytes();
  std::vector<Result<Execution>> queued(3, Err(std::string("did not run")));
  std::vector<std::thread> queue;
  for (auto& q : queued)
    queue.emplace_back(
        [&] { q = one.run("print(len(open('/inputs/in.bin', 'rb').read()))", inputs); });
  for (int i = 0; i < 600 && one.runs_waiting() < queued.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(one.runs_waiting(), queued.size());
  const std::size_t heap_queued = heap_bytes();
  EXPECT_LT(heap_queued, heap_before + (8u << 20))
      << "three queued runs hold " << ((heap_queued - std::min(heap_before, heap_queued)) >> 20)
      << " MiB";
  const auto started = std::chrono::steady_clock::now();
  auto second = one.run("print('second')", {});
  const auto waited = std::chrono::steady_clock::now() - started;
  first_run.join();
  for (auto& t : queue) t.join();
  for (auto& q : queued) {
    ASSERT_TRUE(q.ok()) << q.error();
    EXPECT_EQ(q->stdout_text, "20971520\n") << describe(*q);
  }
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->outcome, ExecutionOutcome(outcome::Stopped{StopReason::deadline}));
  // It waited for the first to end, then ran.
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->stdout_text, "second\n");
  EXPECT_GT(waited, std::chrono::seconds(5));
}

// A sidecar stopped (as a script that reached its process could stop it)
// holds nothing up: a call that meets it fails within the start deadline,
// and the call after it runs.
TEST(PythonIsolation, AStoppedSidecarHoldsUpNoCall) {
  const auto before = sidecar_processes();
  LivePythonRunner::Options options;
  options.budget.fuel = kTestFuel;
  options.engine.start_deadline = std::chrono::seconds(20);
  LivePythonRunner runner(std::string(QM_SHARE_DIR) + "/wasm-exec", env->root + "/stop-cache",
                          options);
  ASSERT_TRUE(runner.run("pass", {}).ok());
  // The next run's sidecar, started as the run ended (for a second, so
  // that it is stopped wherever it is in its start).
  std::set<pid_t> stopped;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (pid_t pid : sidecar_processes())
      if (!before.count(pid) && !stopped.count(pid) && ::kill(pid, SIGSTOP) == 0)
        stopped.insert(pid);
  }
  ASSERT_FALSE(stopped.empty());
  const auto start = std::chrono::steady_clock::now();
  auto r = runner.run("print(len(open('/inputs/big.csv').read()))",
                      {{"big.csv", std::string(5'000'000, 'x')}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok()) << describe(*r);
  EXPECT_LT(took, options.engine.start_deadline + std::chrono::seconds(10));
  auto next = runner.run("print('next')", {});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->stdout_text, "next\n") << describe(*next);
}

// --- preparing the first run ----------------------------------------------------

std::set<pid_t> sidecars_since(const std::set<pid_t>& before) {
  std::set<pid_t> fresh;
  for (pid_t pid : sidecar_processes())
    if (!before.count(pid)) fresh.insert(pid);
  return fresh;
}

// A process's name: the test's own until the forked sidecar has run its
// program, and only then has it its scheduling class (it sets it between
// the fork and the exec).
std::string process_name(pid_t pid) {
  std::string name = proc_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The sidecars started since `before` that run their own program.
std::set<pid_t> started_sidecars_since(const std::set<pid_t>& before) {
  const std::string own = process_name(getpid());
  std::set<pid_t> started;
  for (pid_t pid : sidecars_since(before)) {
    const std::string name = process_name(pid);
    if (!name.empty() && name != own) started.insert(pid);
  }
  return started;
}

// The same once there are `count` of them (a keeper starts its sidecar soon
// after it started), or as they are after ten seconds.
std::set<pid_t> sidecars_once(const std::set<pid_t>& before, std::size_t count) {
  auto fresh = sidecars_since(before);
  for (int i = 0; i < 200 && fresh.size() != count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fresh = sidecars_since(before);
  }
  return fresh;
}

// Every Python sidecar runs with the flags of its kind, the document
// checker's flag among them only in the checker's: also one started once
// the engine keeps the sidecars' preface in files and lets its own copies
// of pyodide's files go, as the next run's is after a run.
TEST(PythonPrepare, ALaterSidecarStartsWithThePythonFlags) {
  const auto before = sidecar_processes();
  run_ok("pass");
  std::set<pid_t> later;
  for (int i = 0; i < 200 && later.empty(); ++i) {
    later = started_sidecars_since(before);
    if (later.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(later.size(), 1u);
  const std::string cmdline = proc_file("/proc/" + std::to_string(*later.begin()) + "/cmdline");
  std::set<std::string> flags;
  for (std::size_t at = 0; at < cmdline.size();) {
    const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
    flags.insert(cmdline.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_TRUE(flags.count("--disallow-code-generation-from-strings")) << "not the sidecar's own";
  EXPECT_FALSE(flags.count("--no-wasm-dynamic-tiering")) << "the document checker's flag";
}

// The interpreter's first start at idle priority holds up no run: a run that
// comes meanwhile ends that sidecar and starts on its own, and every sidecar
// that may serve a run runs at normal priority.
TEST(PythonPrepare, ARunWaitsForNothingOfThePreparation) {
  const auto before = sidecar_processes();
  LivePythonRunner::Options options;
  options.budget.fuel = kTestFuel;
  options.engine.idle_hold = std::chrono::minutes(3);  // as if it never got the processor
  LivePythonRunner runner(std::string(QM_SHARE_DIR) + "/wasm-exec", env->root + "/race-cache",
                          options);
  Result<void> prepared = Err(std::string("did not end"));
  std::jthread preparing([&] { prepared = runner.prepare([] { return false; }); });
  std::set<pid_t> idle;
  for (int i = 0; i < 600 && idle.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    idle = started_sidecars_since(before);
  }
  for (pid_t pid : idle) EXPECT_EQ(sched_getscheduler(pid), SCHED_IDLE) << pid;
  const auto start = std::chrono::steady_clock::now();
  auto r = runner.run("print('ran')", {});
  const auto took = std::chrono::steady_clock::now() - start;
  preparing.join();
  ASSERT_EQ(idle.size(), 1u);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stdout_text, "ran\n") << describe(*r);
  EXPECT_LT(took, std::chrono::minutes(2));
  EXPECT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(runner.compilations(), 1u);
  const auto after = sidecars_once(before, 1);
  EXPECT_EQ(after.count(*idle.begin()), 0u);
  EXPECT_EQ(after.size(), 1u);  // the next run's
  for (pid_t pid : after) EXPECT_EQ(sched_getscheduler(pid), SCHED_OTHER) << pid;
}

// A prepared runner's first run is served by the sidecar the preparation
// left warming, with nothing compiled again; a stopped preparation leaves
// nothing running and nothing made. The warm sidecar is kept while runs are
// likely and ended once a quiet period has passed without one, on the
// owner's timer; a run after that starts a sidecar of its own, and a
// preparation then warms one from the snapshot without compiling again.
// (One test: the interpreter's first start is the costly step.)
TEST(PythonPrepare, ThePreparedSidecarServesTheFirstRunAndEndsAfterAQuietPeriod) {
  using std::chrono::minutes;
  const auto before = sidecar_processes();
  LivePythonRunner::Clock::time_point now{};
  LivePythonRunner::Options options;
  options.budget.fuel = kTestFuel;
  options.engine.idle_priority = false;  // a busy machine would leave it waiting
  options.spare_quiet = minutes(5);
  options.clock = [&now] { return now; };
  LivePythonRunner runner(std::string(QM_SHARE_DIR) + "/wasm-exec", env->root + "/prepare-cache",
                          options);
  EXPECT_FALSE(runner.run_likely()) << "without a timer to end it, nothing is prepared ahead";
  std::vector<LivePythonRunner::Clock::duration> asked;
  runner.keep_warm([&asked](LivePythonRunner::Clock::duration d) { asked.push_back(d); });
  EXPECT_TRUE(runner.run_likely());
  EXPECT_FALSE(runner.prepare([] { return true; }).ok());
  EXPECT_TRUE(sidecars_once(before, 0).empty());
  EXPECT_EQ(runner.compilations(), 0u);

  auto prepared = runner.prepare([] { return false; });
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(runner.compilations(), 1u);
  const auto warming = sidecars_once(before, 1);
  ASSERT_EQ(warming.size(), 1u);  // the snapshot's maker has ended
  EXPECT_EQ(sched_getscheduler(*warming.begin()), SCHED_OTHER);
  auto r = runner.run("print('ran')", {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stdout_text, "ran\n") << describe(*r);
  EXPECT_EQ(runner.compilations(), 1u);
  bool ended = false;  // with its run
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = sidecars_since(before).count(*warming.begin()) == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(runner.prepare([] { return false; }).ok());
  EXPECT_EQ(runner.compilations(), 1u);
  ASSERT_TRUE(runner.spare_warm()) << "the next run's, started as the run ended";
  EXPECT_FALSE(runner.run_likely()) << "a warm sidecar needs no preparation";
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked.back() == minutes(5));

  // A run four minutes on begins the period again.
  now += minutes(4);
  ASSERT_TRUE(runner.run("pass", {}).ok());
  now += minutes(4);
  runner.end_spare_if_quiet();
  EXPECT_TRUE(runner.spare_warm()) << "four minutes after a run";
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked.back() == minutes(1)) << "the rest of the period";
  now += minutes(1);
  runner.end_spare_if_quiet();
  EXPECT_FALSE(runner.spare_warm());
  EXPECT_TRUE(sidecars_once(before, 0).empty()) << "the ended sidecar's process is gone";

  auto after = runner.run("print('after')", {});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->stdout_text, "after\n") << describe(*after);
  EXPECT_TRUE(runner.spare_warm());
  now += minutes(5);
  runner.end_spare_if_quiet();
  EXPECT_FALSE(runner.spare_warm());
  ASSERT_TRUE(runner.run_likely());
  ASSERT_TRUE(runner.prepare([] { return false; }).ok());
  EXPECT_TRUE(runner.spare_warm());
  EXPECT_EQ(runner.compilations(), 1u);
}

// The sizes of the files no name leads to that this process holds open in
// `dir` (the kept snapshot and the rest of the sidecars' preface), 0 when
// there are none.
std::uint64_t unnamed_files_in(const std::string& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const auto target = fs::read_symlink(it->path(), ec);
    if (ec) continue;
    const std::string text = target.string();
    if (text.rfind(dir + "/", 0) != 0 || !text.ends_with(" (deleted)")) continue;
    struct stat st {};
    if (stat(it->path().c_str(), &st) == 0 && st.st_size > 0)
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// What the host's heap holds more than before, with a runner's first run
// done and the next run's sidecar warm from the snapshot; `in_files` gets
// the size of the files the sidecars' preface is kept in (0 for none). A
// run after the warm sidecar was ended for quiet starts from the kept
// snapshot.
std::size_t held_with_a_warm_sidecar(const std::string& cache, const std::string& snapshot_dir,
                                     std::uint64_t& in_files) {
  LivePythonRunner::Clock::time_point now{};
  LivePythonRunner::Options options;
  options.budget.fuel = kTestFuel;
  options.spare_quiet = std::chrono::minutes(1);
  options.clock = [&now] { return now; };
  options.engine.snapshot_dir = snapshot_dir;
  const std::size_t before = heap_bytes();
  LivePythonRunner runner(std::string(QM_SHARE_DIR) + "/wasm-exec", cache, options);
  auto first = runner.run("print('first')", {});
  EXPECT_TRUE(first.ok()) << first.error();
  if (!first.ok()) return 0;
  EXPECT_EQ(first->stdout_text, "first\n") << describe(*first);
  EXPECT_TRUE(runner.spare_warm());
  in_files = unnamed_files_in(fs::canonical(cache).string());
  const std::size_t now_held = heap_bytes();
  const std::size_t held = now_held - std::min(before, now_held);
  runner.keep_warm([](LivePythonRunner::Clock::duration) {});
  now += std::chrono::minutes(1);
  runner.end_spare_if_quiet();
  EXPECT_FALSE(runner.spare_warm());
  auto after = runner.run("print('after')", {});
  EXPECT_TRUE(after.ok()) << after.error();
  if (after.ok()) {
    EXPECT_EQ(after->stdout_text, "after\n") << describe(*after);
  }
  EXPECT_EQ(runner.compilations(), 1u);
  return held;
}

// The snapshot every sidecar starts from, and the rest of its preface
// (pyodide's files, the compiled interpreter's bytes), are kept in files of
// the runtime cache that no name leads to, not in the host's memory: the
// host's heap holds next to nothing more than before the first run, where a
// runner that had to keep them in memory (its folder can't hold a file)
// holds them all. Both run from them after a quiet period, and the files
// are closed with their runner.
TEST(PythonPrepare, TheStartSnapshotIsKeptInTheRuntimeCacheNotInTheHostsMemory) {
  const std::string cache = env->root + "/snapshot-cache";
  std::uint64_t none = 0, in_files = 0;
  const std::size_t in_memory =
      held_with_a_warm_sidecar(cache, env->root + "/no-such-folder", none);
  EXPECT_EQ(none, 0u);
  const std::size_t in_file = held_with_a_warm_sidecar(cache, {}, in_files);
  // Some tens of MiB: the snapshot, pyodide's files and the interpreter.
  EXPECT_GT(in_files, 16u << 20) << "no preface kept in the cache folder";
  EXPECT_LT(in_file, 4u << 20) << "the host holds " << (in_file >> 20) << " MiB";
  EXPECT_GT(in_memory, in_file + (16u << 20))
      << "the host holds " << (in_file >> 20) << " MiB with the preface in files, "
      << (in_memory >> 20) << " MiB with it in memory";
  EXPECT_EQ(unnamed_files_in(fs::canonical(cache).string()), 0u) << "closed with the runner";
}

// --- workbooks -------------------------------------------------------------------

TEST(PythonRun, OpenpyxlWritesAStoredWorkbookDatedInTheFixedWorld) {
  const std::string script = R"py(import openpyxl
from openpyxl.chart import BarChart, Reference
from tolvane_xlsx import formula
wb = openpyxl.Workbook()
ws = wb.active
for i in range(1, 5):
    ws.append([i, i * 2])
formula(ws, "B6", "=SUM(B1:B4)", 20)
chart = BarChart()
chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=4))
ws.add_chart(chart, "D2")
wb.save("/work/out.xlsx")
try:
    formula(ws, "B7", "SUM(B1:B4)", 1)
except ValueError as e:
    print(e)
)py";
  auto e = run_ok(script);
  ASSERT_EQ(e.outcome, ExecutionOutcome(outcome::Completed{})) << describe(e);
  EXPECT_EQ(e.stdout_text, "formula text must start with '='\n");
  ASSERT_EQ(e.files.size(), 1u);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(e.files[0].bytes.data(), e.files[0].bytes.size(), 0, &error);
  ASSERT_NE(source, nullptr);
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  ASSERT_NE(zip, nullptr);
  bool chart_found = false;
  std::string sheet;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(zip, i, 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE) << st.name;
    struct tm t {};
    time_t mtime = st.mtime;
    localtime_r(&mtime, &t);
    EXPECT_EQ(t.tm_year + 1900, 2000) << st.name;
    EXPECT_EQ(t.tm_mon, 0) << st.name;
    EXPECT_EQ(t.tm_mday, 1) << st.name;
    const std::string name = st.name;
    if (name.starts_with("xl/charts/chart")) chart_found = true;
    if (name == "xl/worksheets/sheet1.xml") {
      sheet.resize(st.size);
      zip_file_t* f = zip_fopen_index(zip, i, 0);
      zip_fread(f, sheet.data(), st.size);
      zip_fclose(f);
    }
  }
  zip_close(zip);
  EXPECT_TRUE(chart_found);
  EXPECT_NE(sheet.find("<c r=\"B6\"><f>SUM(B1:B4)</f><v>20</v></c>"), std::string::npos) << sheet;
}

// A warm worker that is slow to be ready (as on a busy machine) does not eat
// the script's time: the deadline counts from the script's start.
TEST(PythonRun, AHeldBackWorkerLeavesTheScriptItsWholeDeadline) {
  LivePythonRunner::Options options;
  options.budget.fuel = kTestFuel;
  options.budget.deadline = std::chrono::seconds(5);
  options.engine.worker_hold = std::chrono::seconds(7);
  LivePythonRunner held(std::string(QM_SHARE_DIR) + "/wasm-exec", env->root + "/held-cache",
                        options);
  auto r = held.run("print('ran')", {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->outcome, ExecutionOutcome(outcome::Completed{})) << describe(*r);
  EXPECT_EQ(r->stdout_text, "ran\n");
}

// The real budget and deadline. A Python loop spends the 200,000,000,000
// units of fuel in seconds; a sleep never ends in the fixed world, whose
// clock does not move, and spends no fuel while it waits, so it meets the
// 30-second deadline. Run alone, as its own slow test.
TEST(PythonDeadline, AnEndlessScriptStopsAtThirtySeconds) {
  LivePythonRunner real(std::string(QM_SHARE_DIR) + "/wasm-exec", env->root + "/deadline-cache");
  // The interpreter's start is not the run's. What it took tells how busy
  // the machine is: the run may end that much later after its deadline.
  const auto warming = std::chrono::steady_clock::now();
  ASSERT_TRUE(real.run("pass", {}).ok());
  const auto warm = std::chrono::steady_clock::now() - warming;
  const auto start = std::chrono::steady_clock::now();
  auto r = real.run("import time\nprint('started', flush=True)\ntime.sleep(60)", {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->outcome, ExecutionOutcome(outcome::Stopped{StopReason::deadline})) << describe(*r);
  EXPECT_EQ(r->fuel_used, kPythonBudget.fuel);
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(45) + warm);
}

}  // namespace
}  // namespace qm::wasm

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qm::wasm::env = static_cast<qm::wasm::PythonEnvironment*>(
      ::testing::AddGlobalTestEnvironment(new qm::wasm::PythonEnvironment));
  return RUN_ALL_TESTS();
}
