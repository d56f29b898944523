# Writes the sidecar's scripts into a C++ header as raw string literals:
# cmake -DOUT=... -DMAIN=... -DWORKER=... -P cmake_embed.cmake
file(READ ${MAIN} main_js)
file(READ ${WORKER} worker_js)
file(WRITE ${OUT} "// Generated from wasm-exec/sidecar/ by the build; do not edit.\n"
  "inline constexpr std::string_view kSidecarMain = R\"qmjs(${main_js})qmjs\";\n"
  "inline constexpr std::string_view kGuestWorker = R\"qmjs(${worker_js})qmjs\";\n")
