#!/usr/bin/env python3
"""Whole-process start-up benchmark: the program in self-test mode against a bare WebKitGTK view.

Variants: "bare" (bench_startup_bare), "program" (the embedded self-test page with all its checks) and
"program-min" (the program with a self-test page on disk that reports at once, as the bare page does).

Usage: bench/startup.py [build-dir [runs]]   (build-dir: default $QM_BUILD_DIR, else ./build; default 9
timed and 9 sampled runs of each, interleaved, on one private Xvfb, after one warm-up run each; each variant keeps its data root and home between runs)

For each run: wall time from process start to the report's totals line on standard output, and the peak
of the summed PSS of every process in the run's session (the UI process and WebKit's helpers), sampled
every 10 ms from /proc/<pid>/smaps_rollup (also the sum of each process's own peak, which does not depend
on whether the processes peak at the same moment). Prints medians and the ratios program / bare view.
"""
import os, shutil, statistics, subprocess, sys, tempfile, threading, time


def session_pids(sid):
    out = []
    for d in os.listdir('/proc'):
        if not d.isdigit():
            continue
        try:
            with open(f'/proc/{d}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            if int(fields[3]) == sid:  # field 6 of stat: the session id
                out.append(int(d))
        except (OSError, ValueError, IndexError):
            pass
    return out


def pss_kib(pid):
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_once(cmd, env, marker, sample_memory):
    peak = [0]
    per_pid = {}
    done = threading.Event()
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)

    def sample():
        while sample_memory and not done.is_set():
            total = 0
            for x in session_pids(p.pid):
                v = pss_kib(x)
                total += v
                per_pid[x] = max(per_pid.get(x, 0), v)
            peak[0] = max(peak[0], total)
            time.sleep(0.01)

    th = threading.Thread(target=sample)
    th.start()
    elapsed = None
    for line in p.stdout:
        if marker in line.decode(errors='replace'):
            elapsed = time.monotonic() - t0
            break
    p.stdout.read()
    p.wait(timeout=60)
    deadline = time.monotonic() + 5
    while session_pids(p.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    done.set()
    th.join()
    for x in session_pids(p.pid):
        try:
            os.kill(x, 9)
        except OSError:
            pass
    if elapsed is None:
        raise SystemExit(f'no report from {cmd[0]} (exit {p.returncode})')
    return elapsed, peak[0], sum(per_pid.values())


# The self-test page of the "program-min" variant: served from an html folder on disk, it reports one passing
# check at once, like the bare view's page, so the pair compares the hosts and not the checks.
MIN_PAGE = (b'<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>min<script>'
            b'window.__QM__.invoke("smoke_report",{results:[{name:"min",pass:true}]});</script></body></html>')


def main():
    if (len(sys.argv) > 1 and sys.argv[1] in ('-h', '--help')) or len(sys.argv) > 3 or \
            (len(sys.argv) == 3 and not sys.argv[2].isdigit()):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get('QM_BUILD_DIR', 'build'))
    print(f'bench/startup.py: build folder {build}', file=sys.stderr)
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    program = os.path.join(build, 'src/app/quorvel-manager')
    bare = os.path.join(build, 'bench/bench_startup_bare')
    for needed in (program, bare):
        if not os.access(needed, os.X_OK):
            sys.exit(f'bench/startup.py: no {needed} (build the program and the benchmarks first)')
    work = tempfile.mkdtemp(prefix='qm-bench-')
    rfd, wfd = os.pipe()
    xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(wfd), '-screen', '0', '1400x1000x24', '-nolisten', 'tcp',
                             '-noreset'], pass_fds=(wfd,), stderr=subprocess.DEVNULL)
    os.close(wfd)
    display = os.read(rfd, 64).decode().strip()
    os.close(rfd)
    variants = ('bare', 'program', 'program-min')
    results = {v: [] for v in variants}
    memory = {v: [] for v in variants}
    try:
        # One warm-up run each (first-run seeding, page cache), then timed runs without memory sampling
        # (the sampler costs CPU), then runs with it.
        for i in range(-1, 2 * runs):
            for name in variants:
                home = os.path.join(work, name)
                for sub in ('home', 'cache', 'data', 'config', 'runtime', 'root/html'):
                    os.makedirs(os.path.join(home, sub), exist_ok=True)
                if name == 'program-min':
                    for page in ('index.html', '__bridge_smoke.html'):
                        with open(os.path.join(home, 'root/html', page), 'wb') as f:
                            f.write(MIN_PAGE)
                env = dict(os.environ, DISPLAY=':' + display, HOME=home + '/home', XDG_CACHE_HOME=home + '/cache',
                           XDG_DATA_HOME=home + '/data', XDG_CONFIG_HOME=home + '/config',
                           XDG_RUNTIME_DIR=home + '/runtime', DBUS_SESSION_BUS_ADDRESS='disabled:', NO_AT_BRIDGE='1',
                           VYR_DATA_ROOT=home + '/root', VYR_SMOKE_TEST='1', QM_LOG='warn')
                cmd = [bare] if name == 'bare' else [program]
                r = run_once(cmd, env, ' passed, ', i >= runs)
                if i < 0:
                    continue
                (memory if i >= runs else results)[name].append(r)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    med = {k: [statistics.median(r[0] for r in results[k])] +
           [statistics.median(r[i] for r in memory[k]) for i in (1, 2)] for k in results}
    for k in variants:
        print(f'{k:12s} start-to-report median {med[k][0] * 1000:7.1f} ms   peak summed PSS median {med[k][1] / 1024:7.1f} MiB'
              f'   sum of per-process peaks {med[k][2] / 1024:7.1f} MiB'
              f'   (times: {", ".join(f"{r[0] * 1000:.0f}" for r in results[k])} ms)')
    for k in variants[1:]:
        print(f'ratio {k:12s} / bare: time {med[k][0] / med["bare"][0]:.3f}   peak summed PSS {med[k][1] / med["bare"][1]:.3f}'
              f'   sum of per-process peaks {med[k][2] / med["bare"][2]:.3f}')


if __name__ == '__main__':
    main()
