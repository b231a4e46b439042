#!/usr/bin/python3
"""`modify` through the agent, on both rigs: from the command's start to the
broker's acknowledgement of the new price.

IBKR (the fake TWS in market mode): the same order changed in place, 20 times
with a new limit each; the command ends once TWS reported the new values.
DXtrade (the simulator in market mode): cancel-then-new, 10 times; the
command ends once the new order rests at the new price. Each figure is the
wall clock of the process (start, attach to the agent, plan, preview, send,
acknowledgement, exit); no connect is in it.

Usage (the DXtrade part needs the private keyring):
  sh tests/with-keyring.sh /usr/bin/python3 bench/modify_bench.py [BUILD_DIR]
"""

import re
import statistics

from rig import Rig, paused_simulator, paused_tws, run_halves

IBKR_RUNS, DXTRADE_RUNS = 20, 10


def report(name, runs, aim_ms):
    median = statistics.median(runs) * 1000
    print(f"{name}: median {median:.0f} ms over {len(runs)} runs (min {min(runs) * 1000:.0f}, "
          f"max {max(runs) * 1000:.0f}); aim under {aim_ms} ms: {'met' if median < aim_ms else 'NOT met'}")


def ibkr(build):
    with paused_tws("AAPL", price=100.0, bid=100.0, ask=100.01) as fake, Rig.ibkr(build, fake) as rig:
        rig.run("agent", "start")
        _, placed = rig.run("buy", "AAPL", "10", "--limit", "95", "--yes")
        order = re.search(r"^Order (\d+) acknowledged", placed.stdout, re.M).group(1)
        runs = []
        for i in range(IBKR_RUNS):
            took, r = rig.run("modify", order, "--limit", f"{95.01 + i * 0.01:.2f}", "--yes")
            assert "Through the agent" in r.stderr and f"Order {order} modified" in r.stdout, r.stderr
            runs.append(took)
        report("IBKR modify in place through the agent", runs, 300)


def dxtrade(build):
    with paused_simulator("MSFT", price=400.0, bid=400.0, ask=400.01) as sim, Rig.dxtrade(build, sim) as rig:
        rig.run("agent", "start")
        _, placed = rig.run("buy", "MSFT", "10", "--limit", "395", "--yes")
        order = re.search(r"^Order (\d+) acknowledged", placed.stdout, re.M).group(1)
        runs = []
        for i in range(DXTRADE_RUNS):
            took, r = rig.run("modify", order, "--limit", f"{395.01 + i * 0.01:.2f}", "--yes")
            assert "Through the agent" in r.stderr, r.stderr
            order = re.search(r"^New order (\d+) acknowledged: WORKING", r.stdout, re.M).group(1)
            runs.append(took)
        report("DXtrade modify (cancel, then the new order resting) through the agent", runs, 600)


if __name__ == "__main__":
    run_halves(__doc__, ibkr, dxtrade)
