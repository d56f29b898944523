# Writes the sidecar's scripts and the two Python modules the program adds to
# the staged runtime into a C++ header as raw string literals:
# cmake -DOUT=... -DMAIN=... -DWORKER=... -DPYTHON=... -DSITECUSTOMIZE=... -DXLSX=... -P embed_sidecar.cmake
file(READ ${MAIN} main_js)
file(READ ${WORKER} worker_js)
file(READ ${PYTHON} python_js)
file(READ ${SITECUSTOMIZE} sitecustomize_py)
file(READ ${XLSX} xlsx_py)
file(WRITE ${OUT} "// Generated from wasm-exec/sidecar/ by the build; do not edit.\n"
  "inline constexpr std::string_view kSidecarMain = R\"qmjs(${main_js})qmjs\";\n"
  "inline constexpr std::string_view kGuestWorker = R\"qmjs(${worker_js})qmjs\";\n"
  "inline constexpr std::string_view kPythonWorker = R\"qmjs(${python_js})qmjs\";\n"
  "inline constexpr std::string_view kSitecustomizePy = R\"qmpy(${sitecustomize_py})qmpy\";\n"
  "inline constexpr std::string_view kTolvaneXlsxPy = R\"qmpy(${xlsx_py})qmpy\";\n")
