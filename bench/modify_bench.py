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

import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from simulator import Simulator  # noqa: E402
from test_trading_ibkr import MarketTws  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
CLI = os.path.join(BUILD, "cli", "quorvane-cli")
IBKR_RUNS, DXTRADE_RUNS = 20, 10


class Rig:
    def __init__(self, config_text):
        self.work = tempfile.mkdtemp(prefix="modify-bench-")
        runtime = os.path.join(self.work, "runtime")
        os.mkdir(runtime, 0o700)
        self.config = os.path.join(self.work, "config.toml")
        with open(self.config, "w") as f:
            f.write(config_text)
        self.env = {**os.environ, "XDG_RUNTIME_DIR": runtime, "XDG_STATE_HOME": os.path.join(self.work, "state")}

    def run(self, *args):
        start = time.monotonic()
        r = subprocess.run([CLI, "--config", self.config, *args], capture_output=True, text=True, env=self.env,
                           timeout=120)
        assert r.returncode == 0, r.stderr[-2000:]
        return time.monotonic() - start, r

    def stop(self):
        subprocess.run([CLI, "--config", self.config, "agent", "stop"], capture_output=True, env=self.env, timeout=30)


def report(name, runs, aim_ms):
    median = statistics.median(runs) * 1000
    print(f"{name}: median {median:.0f} ms over {len(runs)} runs (min {min(runs) * 1000:.0f}, "
          f"max {max(runs) * 1000:.0f}); aim under {aim_ms} ms: {'met' if median < aim_ms else 'NOT met'}")


def ibkr():
    fake = MarketTws(pathlib.Path(tempfile.mkdtemp(prefix="modify-bench-tws-")))
    try:
        fake.control(op="pause")
        fake.control(op="price", symbol="AAPL", price=100.0, bid=100.0, ask=100.01)
        rig = Rig('[broker]\nbroker_type = "ibkr"\nbase_url = "http://unused.invalid"\n'
                  f'gateway_address = "127.0.0.1:{fake.port}"\n\n[account]\nallow_live = true\n')
        rig.run("agent", "start")
        try:
            _, placed = rig.run("buy", "AAPL", "10", "--limit", "95", "--yes")
            order = re.search(r"^Order (\d+) acknowledged", placed.stdout, re.M).group(1)
            runs = []
            for i in range(IBKR_RUNS):
                took, r = rig.run("modify", order, "--limit", f"{95.01 + i * 0.01:.2f}", "--yes")
                assert "Through the agent" in r.stderr and f"Order {order} modified" in r.stdout, r.stderr
                runs.append(took)
            report("IBKR modify in place through the agent", runs, 300)
        finally:
            rig.stop()
    finally:
        fake.stop()


def dxtrade():
    sim = Simulator("demo", extra=["--market", "--seed", "1"]).start()
    try:
        sim.control("pause")
        sim.control("price", {"symbol": "MSFT", "price": 400.0, "bid": 400.0, "ask": 400.01})
        rig = Rig(f'[broker]\nbroker_type = "dxtrade"\nbase_url = "{sim.url}/"\nusername = "demo"\n'
                  'password = "demo"\n\n[account]\nallow_live = false\n')
        rig.env.update(sim.env())
        rig.run("agent", "start")
        try:
            _, placed = rig.run("buy", "MSFT", "10", "--limit", "395", "--yes")
            order = re.search(r"^Order (\d+) acknowledged", placed.stdout, re.M).group(1)
            runs = []
            for i in range(DXTRADE_RUNS):
                took, r = rig.run("modify", order, "--limit", f"{395.01 + i * 0.01:.2f}", "--yes")
                assert "Through the agent" in r.stderr, r.stderr
                order = re.search(r"^New order (\d+) acknowledged: WORKING", r.stdout, re.M).group(1)
                runs.append(took)
            report("DXtrade modify (cancel, then the new order resting) through the agent", runs, 600)
        finally:
            rig.stop()
    finally:
        sim.stop()


if __name__ == "__main__":
    print(f"machine: {os.cpu_count()} cores, load average {open('/proc/loadavg').read().split()[:3]}")
    ibkr()
    if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        dxtrade()
    else:
        print("DXtrade: skipped (run under tests/with-keyring.sh)")
