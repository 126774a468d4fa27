#!/bin/bash
# Round trip of a small blocking call (readFile) from a page of the real program against a bare request of
# the same custom scheme, in one web view and one run, under a private Xvfb.
# Usage: bench/bridge_call_webview.sh <build-dir>
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:?usage: bench/bridge_call_webview.sh <build-dir>}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
BIN="$BUILD/src/app/quorvel-manager"
[ -x "$BIN" ] || { echo "no program at $BIN" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-bench-webview.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir"/{home,cache,data,config,runtime,root/html}
chmod 700 "$dir/runtime"
cp "$ROOT/bench/bridge_call_webview.html" "$dir/root/html/index.html"
printf 's%.0s' $(seq 200) >"$dir/root/html/small.txt"
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp -noreset 3>"$dir/display" 2>/dev/null &
xpid=$!
while [ ! -s "$dir/display" ]; do sleep 0.05; done
(
  cd "$dir" && env DISPLAY=":$(head -n1 "$dir/display")" HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" \
    XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/runtime" \
    DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 VYR_DATA_ROOT="$dir/root" QM_LOG="${QM_LOG:-warn}" QM_LOG_STYLE=never \
    timeout 120 setsid "$BIN" >"$dir/stdout" 2>"$dir/stderr"
)
rc=$?
sleep 1
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
grep -E 'round trip|ratio|passed' "$dir/stdout" || { echo "no report (exit $rc)"; tail -20 "$dir/stderr"; exit 1; }
exit "$rc"
