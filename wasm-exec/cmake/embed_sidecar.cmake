# Writes the sidecar's scripts and the two Python modules the program adds to
# the staged runtime into a C++ header as raw string literals:
# cmake -DOUT=... -DMAIN=... -DWORKER=... -DPYTHON=... -DMETER=... -DREALM=... -DFILES=... -DACORN=... -DSITECUSTOMIZE=...
#   -DXLSX=... -P embed_sidecar.cmake
file(READ ${MAIN} main_js)
file(READ ${WORKER} worker_js)
file(READ ${PYTHON} python_js)
# The Python worker meters the JavaScript a script evaluates (js_meter.js,
# realm_meter.js) with npm acorn's parser; without it (scripts/setup not run
# yet) every evaluation is refused rather than run unmetered.
file(READ ${METER} meter_js)
file(READ ${REALM} realm_js)
# The storage of the guest's files (realm_files.js), evaluated in its realm too.
file(READ ${FILES} files_js)
if(EXISTS ${ACORN})
  file(READ ${ACORN} acorn_js)
else()
  set(acorn_js "exports.parse = () => { throw new SyntaxError('JavaScript cannot be evaluated here'); };")
endif()
set(python_js "'use strict';\nconst acorn = (() => {\n  const module = { exports: {} }, exports = module.exports;\n${acorn_js}\n  return module.exports;\n})();\n${meter_js}\n${realm_js}\n${files_js}\n${python_js}")
file(READ ${SITECUSTOMIZE} sitecustomize_py)
file(READ ${XLSX} xlsx_py)
file(WRITE ${OUT} "// Generated from wasm-exec/sidecar/ by the build; do not edit.\n"
  "inline constexpr std::string_view kSidecarMain = R\"qmjs(${main_js})qmjs\";\n"
  "inline constexpr std::string_view kGuestWorker = R\"qmjs(${worker_js})qmjs\";\n"
  "// An array, not a view of a literal: the parser makes it longer than a\n"
  "// constant expression may count.\n"
  "inline constexpr char kPythonWorkerText[] = R\"qmjs(${python_js})qmjs\";\n"
  "inline constexpr std::string_view kPythonWorker(kPythonWorkerText, sizeof kPythonWorkerText - 1);\n"
  "inline constexpr std::string_view kSitecustomizePy = R\"qmpy(${sitecustomize_py})qmpy\";\n"
  "inline constexpr std::string_view kTolvaneXlsxPy = R\"qmpy(${xlsx_py})qmpy\";\n")
