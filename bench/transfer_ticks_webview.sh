#!/bin/bash
# Progress ticks of a stream download (100 MiB from the transfer fake server over loopback) delivered to a
# real web view's channel, against the same download whose ticks go to a channel id nothing listens to, in
# one web view and one run, under a private Xvfb.
# Usage: bench/transfer_ticks_webview.sh <build-dir> [rounds]
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:?usage: bench/transfer_ticks_webview.sh <build-dir> [rounds]}
ROUNDS=${2:-3}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
BIN="$BUILD/src/app/quorvel-manager"
FAKE="$BUILD/tests/vyr_transfer_server"
[ -x "$BIN" ] && [ -x "$FAKE" ] || { echo "no program or fake server in $BUILD" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-bench-ticks.XXXXXX")
trap 'touch "$dir/port.stop"; rm -rf "$dir"' EXIT
mkdir -p "$dir"/{home,cache,data,config,runtime,root/html,out}
chmod 700 "$dir/runtime"
cp "$ROOT/bench/transfer_ticks_webview.html" "$dir/root/html/index.html"
"$FAKE" "$dir/port" 300 $((100 * 1024 * 1024)) &
while [ ! -s "$dir/port" ]; do sleep 0.05; done
printf '{"port":"%s","dir":"%s","rounds":%d}\n' "$(cat "$dir/port")" "$dir/out" "$ROUNDS" >"$dir/root/html/ticks.json"
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp -noreset 3>"$dir/display" 2>/dev/null &
xpid=$!
while [ ! -s "$dir/display" ]; do sleep 0.05; done
(
  cd "$dir" && env DISPLAY=":$(head -n1 "$dir/display")" HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" \
    XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/runtime" \
    DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 VYR_DATA_ROOT="$dir/root" QM_LOG="${QM_LOG:-warn}" QM_LOG_STYLE=never \
    timeout 200 setsid "$BIN" >"$dir/stdout" 2>"$dir/stderr"
)
rc=$?
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
grep -E 'download|ratio|passed' "$dir/stdout" || { echo "no report (exit $rc)"; tail -20 "$dir/stderr"; exit 1; }
exit "$rc"
