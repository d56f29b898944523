#!/usr/bin/env bash
# Runs a fuzz target's replay with a temporary folder of its own, and fails
# when the target leaves anything behind in it: every run cleans up what it
# makes.   run_in_clean_tmp.sh <target> <corpus>
set -uo pipefail
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qm-fuzz-run-XXXXXX")
TMPDIR="$tmp" "$@"
rc=$?
left=$(find "$tmp" -mindepth 1 -maxdepth 1 | head -5)
rm -rf "$tmp"
if [ "$rc" -ne 0 ]; then exit "$rc"; fi
if [ -n "$left" ]; then
  echo "the fuzz target left these behind in its temporary folder:" >&2
  echo "$left" >&2
  exit 1
fi
