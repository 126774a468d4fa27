#!/bin/bash
# download_file (256 MiB, a page listening on its channel) and web_get (1 MiB) in the real window against the
# loopback web fake (tests/fakes/fake_http), under a private Xvfb; then curl -o of the same body followed by an
# fsync, and curl of 1 MiB to standard output, in the same run.
#   bench/desktop_download.sh <build-dir>
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:?usage: bench/desktop_download.sh <build-dir>}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
BIN="$BUILD/src/app/quorvel-manager"
FAKE="$BUILD/tests/fakes/fake_http"
[ -x "$BIN" ] && [ -x "$FAKE" ] || { echo "no program or fake_http in $BUILD" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed for the reference" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-bench-download.XXXXXX")
mkdir -p "$dir"/{home,cache,data,config,runtime,root/html,site}
chmod 700 "$dir/runtime"
"$FAKE" "$dir/site" "$dir/port" </dev/null &
fake=$!
while [ ! -s "$dir/port" ]; do sleep 0.05; done
port=$(cat "$dir/port")
sed "s/__HTTP_PORT__/$port/" "$ROOT/bench/desktop_download.html" >"$dir/root/html/index.html"

Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp -noreset 3>"$dir/display" 2>/dev/null &
xpid=$!
while [ ! -s "$dir/display" ]; do sleep 0.05; done
(
  cd "$dir" && exec env DISPLAY=":$(head -n1 "$dir/display")" HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" \
    XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/runtime" \
    DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 VYR_DATA_ROOT="$dir/root" QM_LOG=warn QM_LOG_STYLE=never \
    timeout 300 setsid "$BIN" >"$dir/stdout" 2>"$dir/stderr"
)
rc=$?
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
grep -E 'download_file|web_get' "$dir/stdout" || { echo "no report (exit $rc)"; tail -20 "$dir/stderr"; }

size=$((256 * 1024 * 1024))
best=""
for i in 1 2 3; do
  t0=$(date +%s.%N)
  curl -s -o "$dir/curl.bin" "http://127.0.0.1:$port/len/$size" && sync "$dir/curl.bin"
  t1=$(date +%s.%N)
  mibs=$(awk -v a="$t0" -v b="$t1" -v s="$size" 'BEGIN { printf "%.1f", s / (b - a) / 1048576 }')
  echo "curl -o + fsync run $i: $mibs MiB/s"
  best="$best $mibs"
  rm -f "$dir/curl.bin"
done
curl_median=$(echo $best | tr ' ' '\n' | sort -n | sed -n 2p)
t0=$(date +%s.%N)
for i in $(seq 21); do curl -s -o /dev/null "http://127.0.0.1:$port/len/1048576"; done
t1=$(date +%s.%N)
echo "curl 1 MiB mean ms (process start included): $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) * 1000 / 21 }')"
ours=$(sed -n 's/.*download_file median MiB\/s  - \([0-9.]*\).*/\1/p' "$dir/stdout")
[ -n "$ours" ] && awk -v o="$ours" -v c="$curl_median" \
  'BEGIN { printf "ratio download_file / curl -o + fsync (target >= 0.7): %.2f\n", o / c }'
kill "$fake" 2>/dev/null
rm -rf "$dir"
exit "$rc"
