"""quorvane-tui following the agent, in a tmux pane (test_tui.py's harness) with
an agent of the test's own (test_agent.py's fixture): back as soon as the
agent is after a rig disconnect; on its own client id when the agent is
killed, so a new agent starts, and attached to that one again once no order
placed on its own connection is working.
"""

import json
import os
import re
import signal
import time

import pytest

from conftest import wait_until
from test_agent import agent, ask  # noqa: F401 - fixture
from test_trading_dxtrade import dxtrade_config
from test_trading_ibkr import MarketTws, ibkr_config
from test_tui import Pane, needs_keyring
from test_tui_trading import hotkeys_toml, placed_orders
from simulator import dxtrade_sim  # noqa: F401 - fixture

pytestmark = pytest.mark.slow


def screen_env(agent, home, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_") and k not in ("TMUX", "NO_COLOR")}
    env.update(HOME=str(home), XDG_RUNTIME_DIR=str(agent.socket.parent.parent), XDG_STATE_HOME=str(tmp_path / "state"))
    return env


def top(text):
    return text.split("\n")[0]


def agent_link(agent):
    try:
        return ask(agent.socket, b'{"op": "hello"}\n', timeout=2)["agent"]["link"]
    except (OSError, ValueError, KeyError):
        return {}


def start_records(fake):
    return [int(l["named"]["client_id"]) for l in fake.records("startApi")]


@needs_keyring
def test_the_screen_is_back_within_a_second_of_the_agent(agent, home, tmp_path, dxtrade_sim):
    sim = dxtrade_sim("demo", extra=["--market", "--seed", "3"])
    config = dxtrade_config(home, sim)
    agent.start(config, sim.env())
    screen = Pane(tmp_path, screen_env(agent, home, tmp_path), ["--config", config, "AAPL"],
                  width=120, height=40)
    try:
        screen.wait_for(lambda t: " Connected " in top(t), "Connected through the agent")
        assert agent_link(agent)["connections"] == 1
        sim.control("disconnect")  # the server closes the agent's push channel; the agent reconnects
        agent_back = screen_back = None
        bars = set()  # the screen's top bar while it was not connected
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and screen_back is None:
            now = time.monotonic()
            link = agent_link(agent)
            if agent_back is None and link.get("state") == "Connected" and link.get("connections", 0) >= 2:
                agent_back = now
            bar = top(screen.capture())
            if " Connected " not in bar:
                bars.add(re.sub(r"\d\d:\d\d:\d\d ET", "", bar).strip())
            elif bars:
                screen_back = time.monotonic()
            time.sleep(0.02)
        assert agent_back is not None and screen_back is not None, screen.capture()
        assert screen_back - agent_back < 1.0, (screen_back - agent_back, bars)
        # Meanwhile its link state was the agent's: no countdown of its own.
        assert any("Reconnecting (waiting for the agent)" in b for b in bars), bars
        text = screen.wait_text("reconnected: quotes, depth and prints subscribed again")
        assert "agent_" not in text, text
        # On the agent's new connection: quotes flow again.
        quote = re.compile(r"^>AAPL +(\d+\.\d\d) +(\d+\.\d\d) ", re.M)
        first = quote.search(screen.wait_for(quote.search, "the quote")).group(0)
        screen.wait_for(lambda t: quote.search(t) and quote.search(t).group(0) != first, "the quote moving")
    finally:
        screen.close()


def test_ibkr_the_agent_killed_and_started_again_while_the_screen_is_up(agent, home, tmp_path):
    fake = MarketTws(tmp_path)
    screen = None
    try:
        fake.control(op="pause")
        fake.control(op="price", symbol="AAPL", price=100.0, bid=100.0, ask=100.02, size=1000)
        config = ibkr_config(tmp_path, fake)
        with open(config, "a", encoding="utf-8") as f:
            f.write("\n" + hotkeys_toml([("Shift+B", "limit_buy", 5, -2.0)]) + "\n")
        state = {"XDG_STATE_HOME": str(tmp_path / "state")}
        agent.start(config, state)
        screen = Pane(tmp_path, screen_env(agent, home, tmp_path), ["--config", config, "AAPL"],
                      width=160, height=40)
        screen.wait_for(lambda t: " Connected " in top(t), "Connected through the agent")
        assert start_records(fake) == [2001], "one connection to TWS: the agent's"

        # The agent dies: the screen goes on by itself.
        os.kill(agent.pid, signal.SIGKILL)
        screen.wait_text("reconnected: quotes, depth and prints subscribed again")
        screen.wait_for(lambda t: " Connected " in top(t), "Connected on its own")

        # An order of its own connection: a resting buy 2.00 under the ask.
        screen.send("A")
        screen.wait_for(lambda t: " ARMED " in top(t), "ARMED")
        screen.wait_for(re.compile(r"^>AAPL +100\.00 +100\.02 ", re.M).search, "the touch")
        screen.send("B")
        screen.wait_for(lambda t: re.search(r"ACK +BUY 5 AAPL LMT 98\.02", t), "the resting buy")
        wait_until(lambda: len(placed_orders(fake)) == 1, "the order at the fake")

        # A new agent starts while the screen is up: TWS lets it have the configured client id.
        agent.pid = None
        started = agent.run(config, "--json", "agent", "start", env=state)
        assert started.returncode == 0, started.stderr
        agent.pid = json.loads(started.stdout)["pid"]
        assert start_records(fake) == [2001, 2002, 2001], "the screen took a client id of its own"
        text = screen.capture()
        assert "agent gone: the screen connects with client id 2002" in text, text
        assert "orders sent through the agent: only the agent can cancel them" in text, text
        # Its own order keeps it where that order can be cancelled, and it says so.
        screen.wait_text("an agent serves again; the screen stays on client id 2002")
        screen.wait_text("1 order of client id 2002 works and only it can cancel it")
        status = agent.run(config, "status", env=state)
        assert status.returncode == 0 and "Answered by the agent" in status.stderr, status.stderr[-2000:]

        # Its order cancelled on its own connection, the screen attaches to the new agent.
        screen.send("Tab", "Tab")
        screen.wait_for(lambda t: re.search(r"^>ORDERS", t, re.M), "the orders pane")
        screen.send("c")
        screen.wait_text(f"attached to the agent (pid {agent.pid})")
        screen.wait_for(lambda t: " Connected " in top(t), "Connected through the new agent")
        assert start_records(fake) == [2001, 2002, 2001], "no further connection to TWS"
        bought = agent.run(config, "buy", "AAPL", "1", "--limit", "97", "--yes", env=state)
        assert bought.returncode == 0 and "Through the agent" in bought.stderr, bought.stderr[-2000:]
        screen.wait_for(lambda t: re.search(r"97\.00", t), "the command's order on the screen")
    finally:
        if screen:
            screen.close()
        fake.stop()
