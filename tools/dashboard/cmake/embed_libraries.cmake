# Writes the dashboards' built-in texts into a C++ header as raw string
# literals, each checked first: every one of them ends up inside an inline
# <script> or <style> element of a joined page, where "</script" or "<!--"
# (in any letter case) would end the element early or hide the rest of the
# page from the parser. The chart library must also be the pinned release.
# cmake -DOUT=... -DCHARTS=... -DCHARTS_SHA256=... -DHELPER=... -DLAYOUT=...
#   -DCHECK=... -P embed_libraries.cmake
set(delimiter ")qmlib\"")

function(read_checked path kind out)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing; run scripts/setup (npm ci in apps/desktop/ui)")
  endif()
  file(READ "${path}" text)
  string(TOLOWER "${text}" lowered)
  foreach(breaker "</script" "<!--" "</style")
    string(FIND "${lowered}" "${breaker}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${path} holds \"${breaker}\" at byte ${at}, which would break out of "
                          "the page's inline ${kind}; it can't be embedded")
    endif()
  endforeach()
  string(FIND "${text}" "${delimiter}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${path} holds the embedding's delimiter ${delimiter} at byte ${at}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_checked("${CHARTS}" "script" charts_js)
read_checked("${HELPER}" "script" helper_js)
read_checked("${LAYOUT}" "stylesheet" layout_css)
read_checked("${CHECK}" "script" check_js)

file(SHA256 "${CHARTS}" charts_digest)
if(NOT charts_digest STREQUAL CHARTS_SHA256)
  message(FATAL_ERROR "${CHARTS} has the SHA-256 ${charts_digest}, not the pinned ${CHARTS_SHA256}; "
                      "run scripts/setup (npm ci in apps/desktop/ui)")
endif()

file(WRITE "${OUT}.part" "// Generated from tools/dashboard/libraries/ and npm chart.js by the build; do not edit.\n"
  "// Arrays, not views of literals: the chart library is longer than a\n"
  "// constant expression may count.\n"
  "inline constexpr char kLayoutElementText[] = R\"qmlib(<style>${layout_css}</style>)qmlib\";\n"
  "inline constexpr char kChartsElementText[] = R\"qmlib(<script>${charts_js}\n${helper_js}</script>)qmlib\";\n"
  "inline constexpr char kLayoutCheckScriptText[] = R\"qmlib(${check_js})qmlib\";\n")
file(RENAME "${OUT}.part" "${OUT}")
