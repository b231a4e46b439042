#!/usr/bin/python3
"""quorvane-tui through the agent, on both rigs: from a key press that moves a
working order one tick to the new price shown in the screen's orders pane.

Each rig runs in market mode with an agent in a private runtime directory
and the screen attached to it in a detached 160x40 tmux pane (armed, the
orders pane selected, the market paused). A buy rests 5.00 below the ask;
then `+` is pressed again and again, each time one tick higher (a new price
each time, so the repeat guard never refuses), and the clock runs from the
`tmux send-keys` until `tmux capture-pane` shows the order at the new price:
the key's way through tmux and the screen's keyboard, the plan, the desk's
audited send on the session's operations thread, the agent, the broker's
answer and the pushed order, and the frame drawn. IBKR changes the order in
place (20 presses); DXtrade cancels it and places the rest anew once the old
order shows ended (10 presses). capture-pane is polled every 2 ms, and each
capture takes a few ms of its own: the figures are upper bounds by that much.

Usage (the DXtrade part needs the private keyring; BENCH_TUI_EXTRA is TOML
added to the configuration, such as "[tui]\nrefresh_ms = 10"):
  sh tests/with-keyring.sh /usr/bin/python3 bench/tui_modify_bench.py [BUILD_DIR]
"""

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
sys.path.insert(0, os.path.join(ROOT, "bench"))
from modify_bench import Rig  # noqa: E402
from simulator import Simulator  # noqa: E402
from test_trading_ibkr import MarketTws  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
TUI = os.path.join(BUILD, "tui", "quorvane-tui")
IBKR_PRESSES, DXTRADE_PRESSES = 20, 10
WAIT = 30.0
HOTKEYS = os.environ.get("BENCH_TUI_EXTRA", "") + '\n[[hotkeys]]\nkey = "Shift+B"\naction = "limit_buy"\nquantity = 10\nprice_offset = -5.0\n'


class Screen:
    """quorvane-tui in a detached tmux pane, attached to the rig's agent."""

    def __init__(self, rig, symbol):
        self.socket = os.path.join(rig.work, "tmux.sock")
        self.env = {k: v for k, v in rig.env.items() if k not in ("TMUX", "NO_COLOR") and not k.startswith("QUORVANE_")}
        subprocess.run(["tmux", "-S", self.socket, "new-session", "-d", "-s", "b", "-x", "160", "-y", "40", TUI,
                        "--config", rig.config, symbol], env=self.env, check=True, timeout=30)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], env=self.env, capture_output=True, text=True,
                              timeout=30, check=True).stdout

    def capture(self):
        return self.tmux("capture-pane", "-p", "-t", "b")

    def send(self, *keys):
        self.tmux("send-keys", "-t", "b", *keys)

    def wait_for(self, predicate, what, interval=0.05):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            text = self.capture()
            if predicate(text):
                return text
            time.sleep(interval)
        raise RuntimeError(f"never saw {what}:\n{self.capture()}")

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], env=self.env, capture_output=True, timeout=30)


def row(symbol, price):
    return re.compile(rf"{symbol} +BUY +\S+ +10 +0 +{price:.2f} ")


def presses(screen, symbol, start, count):
    """Presses + `count` times; each run is key to the order shown at its new price."""
    runs = []
    price = start
    for _ in range(count):
        price = round(price + 0.01, 2)
        shown = row(symbol, price)
        began = time.monotonic()
        screen.send("+")
        screen.wait_for(shown.search, f"the order at {price:.2f}", interval=0.002)
        runs.append(time.monotonic() - began)
        # Settled: the change is over before the next key (a key meanwhile is refused: a change is under way).
        time.sleep(0.3)
    return runs


def report(name, runs):
    ms = sorted(r * 1000 for r in runs)
    print(f"{name}: median {statistics.median(ms):.0f} ms over {len(ms)} presses (min {ms[0]:.0f}, max {ms[-1]:.0f})")
    print("  each:", " ".join(f"{v:.0f}" for v in ms))


def drive(rig, symbol, ask, count, name):
    rig.run("agent", "start")
    screen = Screen(rig, symbol)
    try:
        screen.wait_for(lambda t: " Connected " in t.split("\n")[0], "Connected")
        screen.wait_for(re.compile(rf"^>{symbol} +\S+ +{ask:.2f} ", re.M).search, "the quote")
        screen.send("A")
        screen.wait_for(lambda t: " ARMED " in t.split("\n")[0], "ARMED")
        screen.send("B")
        start = round(ask - 5.0, 2)
        screen.wait_for(row(symbol, start).search, "the resting buy")
        screen.send("Tab", "Tab")
        screen.wait_for(lambda t: re.search(r"^>ORDERS", t, re.M), "the orders pane")
        time.sleep(0.5)
        report(name, presses(screen, symbol, start, count))
    finally:
        screen.close()
        rig.stop()


def ibkr():
    fake = MarketTws(pathlib.Path(tempfile.mkdtemp(prefix="tui-modify-bench-tws-")))
    try:
        fake.control(op="pause")
        fake.control(op="price", symbol="AAPL", price=100.0, bid=100.0, ask=100.01, size=1000)
        rig = Rig('[broker]\nbroker_type = "ibkr"\nbase_url = "http://unused.invalid"\n'
                  f'gateway_address = "127.0.0.1:{fake.port}"\n\n[account]\nallow_live = false\n' + HOTKEYS)
        drive(rig, "AAPL", 100.01, IBKR_PRESSES, "IBKR key to the new price shown (in place) through the agent")
        lines = fake.record.read_text().splitlines()
        clients = [l for l in lines if '"startApi"' in l]
        assert len(clients) == 1, f"the screen connected beside the agent: {clients}"
    finally:
        fake.stop()


def dxtrade():
    sim = Simulator("demo", extra=["--market", "--seed", "1"]).start()
    try:
        sim.control("pause")
        sim.control("price", {"symbol": "MSFT", "price": 400.0, "bid": 400.0, "ask": 400.01, "size": 1000})
        rig = Rig(f'[broker]\nbroker_type = "dxtrade"\nbase_url = "{sim.url}/"\nusername = "demo"\n'
                  'password = "demo"\n\n[account]\nallow_live = false\n' + HOTKEYS)
        rig.env.update(sim.env())
        drive(rig, "MSFT", 400.01, DXTRADE_PRESSES,
              "DXtrade key to the new price shown (cancel, then the new order) through the agent")
        logins = [r for r in sim.http_requests() if (r["method"], r["path"]) == ("POST", "/api/auth/login")]
        assert len(logins) == 1, f"the screen logged in beside the agent: {len(logins)} logins"
    finally:
        sim.stop()


if __name__ == "__main__":
    print(f"machine: {os.cpu_count()} cores, load average {open('/proc/loadavg').read().split()[:3]}")
    ibkr()
    if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        dxtrade()
    else:
        print("DXtrade: skipped (run under tests/with-keyring.sh)")
