#!/usr/bin/python3
"""Start-up and warm-path costs, as ratios to a do-nothing C++ program.

In one run, on the bundled DXtrade simulator (market mode, seed 1) with an
agent for it in a private runtime directory:
  - the do-nothing program (`int main() { return 0; }`) is compiled here by the
    build's own C++ compiler, once as it links by default and once -static;
  - `quorvane-cli --version` and a warm `status` (answered by the agent) are
    each timed in alternating pairs with the do-nothing program (A B A B ...),
    and the median of the per-pair ratios is reported with its quartiles, so a
    machine whose speed drifts moves both sides of a ratio alike;
  - the same warm `status` on an agent for the fake TWS (IBKR reads no keyring);
  - a warm market `buy --yes` (a different quantity each time, so the repeat
    guard does not refuse it), from start to the printed fill;
  - the audit trail's first intent against its later ones in fresh processes
    (quorvane_audit_bench): what the id draw's start-up adds to a first order;
  - a direct (`--no-agent`) `status`, to see that a cold command is no slower.
Every figure is a whole process timed from outside: from its start (spawn) to
its exit (reaped), wall clock, and CPU (user + system) as the kernel counts it.

Usage (needs the private keyring):
  sh tests/with-keyring.sh /usr/bin/python3 bench/startup_bench.py [BUILD_DIR] [--pairs N] [--cold N]
For honest 2-core figures on a larger machine, run it under `taskset -c 0,1`.
"""

import os
import re
import statistics
import subprocess
import tempfile
import time

from rig import Rig, arguments, simulator, tws


def compiler_of(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_CXX_COMPILER:"):
                return line.split("=", 1)[1].strip()
    return "c++"


def build_nothing(build, work):
    source = os.path.join(work, "nothing.cpp")
    with open(source, "w") as f:
        f.write("int main() { return 0; }\n")
    cxx = compiler_of(build)
    made = {}
    for name, flags in (("dynamic", []), ("static", ["-static"])):
        out = os.path.join(work, "nothing-" + name)
        r = subprocess.run([cxx, "-O2", *flags, "-o", out, source], capture_output=True, text=True)
        if r.returncode == 0:
            made[name] = out
        else:
            print(f"(could not build the {name} do-nothing program: {r.stderr.strip()})")
    return cxx, made


def timed(argv, env):
    """One whole process: (wall seconds, CPU seconds, exit status); its output is thrown away."""
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
                   (os.POSIX_SPAWN_DUP2, devnull, 2)]
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.close(devnull)
    return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


def quartiles(values):
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return q[0], statistics.median(values), q[2]


def paired(label, argv, baseline, env, pairs):
    """A and B in turn, `pairs` times after one warm-up of each; prints A's wall and CPU and the A/B ratios."""
    timed(argv, env)
    timed(baseline, env)
    a_wall, a_cpu, b_wall, ratios, cpu_ratios = [], [], [], [], []
    for _ in range(pairs):
        wa, ca, code = timed(argv, env)
        if code != 0:
            raise SystemExit(f"{label}: exit status {code}")
        wb, cb, _ = timed(baseline, env)
        a_wall.append(wa)
        a_cpu.append(ca)
        b_wall.append(wb)
        ratios.append(wa / wb)
        cpu_ratios.append(ca / cb if cb > 0 else float("nan"))
    lo, mid, hi = quartiles(ratios)
    print(f"{label}: median {statistics.median(a_wall) * 1000:.2f} ms (min {min(a_wall) * 1000:.2f}, "
          f"max {max(a_wall) * 1000:.2f}), CPU {statistics.median(a_cpu) * 1000:.2f} ms; "
          f"do-nothing {statistics.median(b_wall) * 1000:.2f} ms; "
          f"ratio {mid:.2f}x (IQR {lo:.2f}-{hi:.2f}, max {max(ratios):.2f}) over {pairs} pairs")
    return mid


def shared_libraries(program):
    r = subprocess.run(["ldd", program], capture_output=True, text=True)
    return [line.split()[0] for line in r.stdout.splitlines() if "=>" in line or line.strip().startswith("/")]


def main():
    parser = arguments(__doc__)
    parser.add_argument("--pairs", type=int, default=41)
    parser.add_argument("--buys", type=int, default=15)
    parser.add_argument("--cold", type=int, default=3)
    parser.add_argument("--audit", type=int, default=21)
    opts = parser.parse_args()
    cli = os.path.join(opts.build, "cli", "quorvane-cli")
    audit_bench = os.path.join(opts.build, "bench", "quorvane_audit_bench")

    work = tempfile.mkdtemp(prefix="startup-bench-")
    cxx, nothing = build_nothing(opts.build, work)
    print(f"== {os.cpu_count()} processors (affinity {len(os.sched_getaffinity(0))}), "
          f"load average {open('/proc/loadavg').read().split()[0]}; compiler {cxx}")
    libs = shared_libraries(cli)
    print(f"quorvane-cli loads {len(libs)} shared libraries at start: {' '.join(os.path.basename(l) for l in libs)}")

    with simulator() as sim, Rig.dxtrade(opts.build, sim) as rig:
        rig.run("--json", "agent", "start")
        assert "Answered by the agent" in rig.run("status")[1].stderr
        base = [nothing["dynamic"]]
        if "static" in nothing:
            paired("do-nothing -static against do-nothing", [nothing["static"]], base, rig.env, opts.pairs)
        paired("--version", [cli, "--version"], base, rig.env, opts.pairs)
        paired("warm status", [cli, "--config", rig.config, "status"], base, rig.env, opts.pairs)

        buys = []
        for i in range(opts.buys):
            took, r = rig.run("buy", "AMC", str(10 + i), "--yes")
            if "Through the agent" not in r.stderr or " is COMPLETED: filled " not in r.stdout:
                raise SystemExit(f"warm buy not filled through the agent: {r.stdout}{r.stderr}")
            buys.append(took)
        lo, mid, hi = quartiles(buys)
        print(f"warm market buy to its printed fill: median {mid * 1000:.1f} ms (IQR {lo * 1000:.1f}-"
              f"{hi * 1000:.1f}, min {min(buys) * 1000:.1f}, max {max(buys) * 1000:.1f}) over {opts.buys} runs")

        if os.path.exists(audit_bench):
            extra, first = [], []
            for _ in range(opts.audit):
                out = subprocess.run([audit_bench, work], capture_output=True, text=True, check=True).stdout
                fields = dict(re.findall(r"(\w+)=([-\d.]+)", out))
                extra.append(float(fields["extra_us"]))
                first.append(float(fields["first_us"]))
            print(f"audit intent, first in a process: median {statistics.median(first):.0f} us, of which "
                  f"{statistics.median(extra):.0f} us (min {min(extra):.0f}, max {max(extra):.0f}) more than a "
                  f"later one, over {opts.audit} processes")

        # IBKR: its login is TWS's own, so a warm command reads no keyring.
        with tws() as fake, Rig.ibkr(opts.build, fake) as ibkr:
            ibkr.run("agent", "start")
            paired("warm status (IBKR)", [cli, "--config", ibkr.config, "status"], base, ibkr.env, opts.pairs)

        if opts.cold > 0:
            cold = [rig.run("--no-agent", "status")[0] for _ in range(opts.cold)]
            print(f"direct status (--no-agent): median {statistics.median(cold) * 1000:.0f} ms over {opts.cold} "
                  f"runs (min {min(cold) * 1000:.0f}, max {max(cold) * 1000:.0f})")


if __name__ == "__main__":
    main()
