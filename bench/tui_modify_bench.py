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
import time

from rig import Rig, paused_simulator, paused_tws, run_halves
from test_tui import Pane  # tests/e2e is on the path once rig is imported

IBKR_PRESSES, DXTRADE_PRESSES = 20, 10
HOTKEYS = (os.environ.get("BENCH_TUI_EXTRA", "") +
           '\n[[hotkeys]]\nkey = "Shift+B"\naction = "limit_buy"\nquantity = 10\nprice_offset = -5.0\n')


def screen(build, rig, symbol):
    """quorvane-tui in a detached 160x40 tmux pane, attached to the rig's agent."""
    env = {k: v for k, v in rig.env.items() if k not in ("TMUX", "NO_COLOR") and not k.startswith("QUORVANE_")}
    return Pane(pathlib.Path(rig.work), env, ["--config", rig.config, symbol], width=160, height=40,
                program=os.path.join(build, "tui", "quorvane-tui"))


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


def drive(build, rig, symbol, ask, count, name):
    rig.run("agent", "start")
    p = screen(build, rig, symbol)
    try:
        p.wait_for(lambda t: " Connected " in t.split("\n")[0], "Connected")
        p.wait_for(re.compile(rf"^>{symbol} +\S+ +{ask:.2f} ", re.M).search, "the quote")
        p.send("A")
        p.wait_for(lambda t: " ARMED " in t.split("\n")[0], "ARMED")
        p.send("B")
        start = round(ask - 5.0, 2)
        p.wait_for(row(symbol, start).search, "the resting buy")
        p.send("Tab", "Tab")
        p.wait_for(lambda t: re.search(r"^>ORDERS", t, re.M), "the orders pane")
        time.sleep(0.5)
        report(name, presses(p, symbol, start, count))
    finally:
        p.close()


def ibkr(build):
    with paused_tws("AAPL", price=100.0, bid=100.0, ask=100.01, size=1000) as fake:
        with Rig.ibkr(build, fake, allow_live=False, extra=HOTKEYS) as rig:
            drive(build, rig, "AAPL", 100.01, IBKR_PRESSES,
                  "IBKR key to the new price shown (in place) through the agent")
        clients = fake.records("startApi")
        assert len(clients) == 1, f"the screen connected beside the agent: {clients}"


def dxtrade(build):
    with paused_simulator("MSFT", price=400.0, bid=400.0, ask=400.01, size=1000) as sim:
        with Rig.dxtrade(build, sim, extra=HOTKEYS) as rig:
            drive(build, rig, "MSFT", 400.01, DXTRADE_PRESSES,
                  "DXtrade key to the new price shown (cancel, then the new order) through the agent")
        logins = [r for r in sim.http_requests() if (r["method"], r["path"]) == ("POST", "/api/auth/login")]
        assert len(logins) == 1, f"the screen logged in beside the agent: {len(logins)} logins"


if __name__ == "__main__":
    run_halves(__doc__, ibkr, dxtrade)
