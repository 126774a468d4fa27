#!/bin/bash
# The server session in the real window against the fake server (tests/fakes/vyr_fake_server), under a
# private Xvfb, one page and one run.
#   bench/session_window.sh <build-dir>        set-to-echo latency against a bare round trip; events per second
#   bench/session_window.sh <build-dir> pss    100,000 events and 100 forced reconnects: the program's summed
#                                              PSS (all its processes) after the first connection and at the end
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:?usage: bench/session_window.sh <build-dir> [pss]}
MODE=${2:-window}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
BIN="$BUILD/src/app/quorvel-manager"
FAKE="$BUILD/tests/vyr_fake_server"
[ -x "$BIN" ] && [ -x "$FAKE" ] || { echo "no program or fake server in $BUILD" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-bench-session.XXXXXX")
mkdir -p "$dir"/{home,cache,data,config,runtime,root/html}
chmod 700 "$dir/runtime"
page=session_window.html
[ "$MODE" = pss ] && page=session_pss.html

mkfifo "$dir/fake.in"
"$FAKE" "$dir/port" <"$dir/fake.in" >"$dir/fake.out" &
fake=$!
exec 4>"$dir/fake.in"  # kept open: the fake serves until it is killed
while [ ! -s "$dir/port" ]; do sleep 0.05; done
sed "s/__FAKE_PORT__/$(cat "$dir/port")/" "$ROOT/bench/$page" >"$dir/root/html/index.html"

Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp -noreset 3>"$dir/display" 2>/dev/null &
xpid=$!
while [ ! -s "$dir/display" ]; do sleep 0.05; done
(
  cd "$dir" && exec env DISPLAY=":$(head -n1 "$dir/display")" HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" \
    XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/runtime" \
    DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 VYR_DATA_ROOT="$dir/root" QM_LOG="${QM_LOG:-warn}" QM_LOG_STYLE=never \
    timeout 300 setsid "$BIN" >"$dir/stdout" 2>"$dir/stderr"
) &
app=$!

# The summed PSS in KiB of every process of the program's session (the program and its web processes).
pss_kib() {
  local sid=$1 total=0 f s pid kb
  for f in /proc/[0-9]*/stat; do
    read -r s 2>/dev/null <"$f" || continue
    s=${s##*) }
    # shellcheck disable=SC2086
    set -- $s
    [ "${4:-}" = "$sid" ] || continue
    pid=${f#/proc/}; pid=${pid%/stat}
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
if [ "$MODE" = pss ]; then
  # The program's own process leads its session (setsid); its web processes share that session.
  sid=""
  for _ in $(seq 100); do
    for f in /proc/[0-9]*/exe; do
      if [ "$(readlink "$f" 2>/dev/null)" = "$BIN" ]; then
        read -r s <"${f%/exe}/stat"; s=${s##*) }
        # shellcheck disable=SC2086
        set -- $s
        sid=$4
        break
      fi
    done
    [ -n "$sid" ] && break
    sleep 0.1
  done
  for m in first end; do
    while ! grep -q "mark $m" "$dir/fake.out" 2>/dev/null; do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
    sleep 1.5
    echo "PSS at $m: $(pss_kib "$sid") KiB"
  done
fi
wait "$app"
rc=$?
if [ "$MODE" != pss ] && [ -x "$BUILD/bench/bench_session_emit_native" ]; then
  # The reference: the host emitting the same payloads natively to one page (same display, same clock).
  (cd "$dir" && env DISPLAY=":$(head -n1 "$dir/display")" HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" \
    XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/runtime" \
    DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 QM_LOG=warn timeout 120 "$BUILD/bench/bench_session_emit_native" \
    >"$dir/native" 2>"$dir/native.err")
fi
kill "$xpid" "$fake" 2>/dev/null
wait "$xpid" 2>/dev/null
exec 4>&-
failed=0
grep -E 'us$|ratio|per second|events|reconnects' "$dir/stdout" || { echo "no report (exit $rc)"; tail -20 "$dir/stderr"; failed=1; }
grep -q '^FAIL' "$dir/stdout" && failed=1
[ "$rc" -eq 0 ] || failed=1
if [ "$MODE" != pss ]; then
  [ -s "$dir/native" ] && cat "$dir/native"
  page=$(sed -n 's/.*events per second (median of 3)  - \([0-9]*\).*/\1/p' "$dir/stdout")
  native=$(sed -n 's/native emission: \([0-9]*\).*/\1/p' "$dir/native" 2>/dev/null)
  if [ -n "$page" ] && [ -n "$native" ]; then
    # Judged on the printed figure, as the page judges its own.
    ratio=$(awk -v p="$page" -v n="$native" 'BEGIN { printf "%.2f", p / n }')
    verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.8) ? "PASS" : "FAIL" }')
    echo "$verdict  ratio session events / native emission (target >= 0.8)  - $ratio"
    [ "$verdict" = PASS ] || failed=1
  else
    echo "FAIL  ratio session events / native emission (target >= 0.8)  - not measured"
    failed=1
  fi
fi
if [ "$failed" -ne 0 ]; then
  # A failed run keeps everything it wrote (program and fake server output, page) for a look.
  echo "FAILED: the run's files are kept in $dir"
  exit 1
fi
rm -rf "$dir"
exit 0
