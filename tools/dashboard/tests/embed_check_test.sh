#!/usr/bin/env bash
# The build's check of the dashboards' embedded texts, run on copies: clean
# texts are embedded; a text holding "</script", "<!--" or "</style" in any
# letter case, the embedding's delimiter, or a chart library other than the
# pinned one fails with a sentence naming the file, and writes nothing.
# usage: embed_check_test.sh <cmake> <tools/dashboard> <chart.umd.min.js> <its sha256>
set -euo pipefail
cmake_bin=$1 here=$2 charts=$3 digest=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fresh_copies() {
  cp "$here/libraries/helper.js" "$here/libraries/layout.css" "$here/libraries/layout_check.js" "$work/"
  cp "$charts" "$work/chart.js"
  rm -f "$work/out.inc"
}

embed() {
  "$cmake_bin" -DOUT="$work/out.inc" -DCHARTS="$work/chart.js" -DCHARTS_SHA256="$digest" \
    -DHELPER="$work/helper.js" -DLAYOUT="$work/layout.css" -DCHECK="$work/layout_check.js" \
    -P "$here/cmake/embed_libraries.cmake" >"$work/log" 2>&1
}

# expect_refusal <label> <file> <text in the refusal>
expect_refusal() {
  if embed; then
    echo "FAIL: $1: embedded"; failures=$((failures + 1)); return
  fi
  if ! grep -qF "$2" "$work/log" || ! grep -qF "$3" "$work/log"; then
    echo "FAIL: $1: the refusal doesn't name $2 and $3:"; cat "$work/log"; failures=$((failures + 1))
  fi
  if [[ -e "$work/out.inc" ]]; then
    echo "FAIL: $1: wrote the header anyway"; failures=$((failures + 1))
  fi
}

fresh_copies
if ! embed || ! grep -qF 'kChartsElementText' "$work/out.inc"; then
  echo "FAIL: clean texts were not embedded:"; cat "$work/log"; failures=$((failures + 1))
fi

fresh_copies
printf '\nvar s = "</script>";\n' >>"$work/helper.js"
expect_refusal "helper closing its script" helper.js '"</script"'

fresh_copies
printf '\n/* <!-- */\n' >>"$work/layout.css"
expect_refusal "stylesheet opening a comment" layout.css '"<!--"'

fresh_copies
printf '\n/* </STYLE> */\n' >>"$work/layout.css"
expect_refusal "stylesheet closing its style" layout.css '"</style"'

fresh_copies
printf '\n// </ScRiPt\n' >>"$work/layout_check.js"
expect_refusal "measuring script in mixed case" layout_check.js '"</script"'

fresh_copies
printf '\n"</SCRIPT"\n' >>"$work/chart.js"
expect_refusal "chart library closing its script" chart.js '"</script"'

fresh_copies
printf '\n// )qmlib"\n' >>"$work/helper.js"
expect_refusal "the delimiter" helper.js 'delimiter'

fresh_copies
printf '\n' >>"$work/chart.js"
expect_refusal "another chart library" chart.js 'pinned'

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "embed check: every case as expected"
