#!/usr/bin/env bash
# Runs the libsecret back end's tests against a real gnome-keyring inside a
# private D-Bus session with a throw-away home. Exits 77 (skipped) only when
# the session bus or the keyring daemon cannot be started here.
set -uo pipefail
tests="$1"
# The second argument, when given, is the GoogleTest filter of the cases to run.
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed, so the Secret Service cannot be started"
    exit 77
  fi
done
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# glib keeps its type system for the life of the process; that is not a leak.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
exec dbus-run-session -- bash -c '
  if ! printf "quenmoor-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
    echo "skipped: gnome-keyring-daemon could not start in this session"
    exit 77
  fi
  QM_LIBSECRET_TEST=1 "$0" --gtest_filter="$1"
' "$tests" "${2:-Backends/SplitSecretTest.*/1}" 2> >(grep -v "Failed to set fd limit" >&2)
