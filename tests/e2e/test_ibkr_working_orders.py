"""Every working order counts on IBKR, direct and through the agent, on the
command line and on the screen. TWS reports one order at a time, so the state
keeps each by its id: the rig's own working orders (another client's, listed
to all) and three of ours stay known while TWS reports on any one of them. `orders` lists them all, the no-flip rule
counts every working sell, `cancel --all` sends a cancel for each of ours, and
a whole close cancels every exit before it goes out. The screen's hotkeys do
the same, attached to the agent and on a connection of its own."""

import os
import re

import pytest

from conftest import wait_until
from test_agent import agent  # noqa: F401 - fixture
from test_trading_ibkr import MarketTws, ibkr_config
from test_tui import Pane
from test_tui_trading import hotkeys_toml, notice, placed_orders, touch

RUN_TIMEOUT = 60


@pytest.fixture
def market(tmp_path):
    fake = MarketTws(tmp_path)
    fake.control(op="pause")
    fake.control(op="price", symbol="AAPL", price=100.0, bid=100.0, ask=100.01)
    fake.control(op="price", symbol="MSFT", price=400.0, bid=400.0, ask=400.01)
    fake.control(op="price", symbol="NVDA", price=50.0, bid=50.0, ask=50.01)
    yield fake
    fake.stop()


def fake_orders(fake):
    return fake.control(op="state")["state"]["accounts"]["DU1234567"]["orders"]


def listed_ids(stdout):
    """The order ids of `orders --long` (its last column)."""
    return {line.split()[-1] for line in stdout.splitlines()[2:] if line.strip()}


def placed_id(result):
    return re.search(r"^Order (\d+) is WORKING", result.stdout, re.M).group(1)


@pytest.mark.parametrize("through_agent", [False, True], ids=["direct", "agent"])
def test_every_working_order_counts(market, agent, tmp_path, through_agent):  # noqa: F811
    if through_agent and not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        pytest.skip("needs a session bus with a keyring (run under tests/with-keyring.sh)")
    config = ibkr_config(tmp_path, market)
    env = {"XDG_STATE_HOME": str(tmp_path / "state")}

    def run(*args):
        extra = () if through_agent else ("--no-agent",)
        r = agent.run(config, *extra, *args, env=env, timeout=RUN_TIMEOUT)
        assert ("Through the agent" in r.stderr or "Answered by the agent" in r.stderr) == through_agent, r.stderr
        return r

    # The rig's own working orders, on our account: another client's, which
    # this client sees in the open-order listing and cannot cancel.
    rig = [market.control(op="order", symbol="AAPL", side="BUY", quantity=5, limit_price=95.0)["order_id"],
           market.control(op="order", symbol="NVDA", side="BUY", quantity=2, limit_price=48.0)["order_id"]]
    rig = [str(i) for i in rig]
    if through_agent:
        agent.start(config, env)

    bought = run("buy", "AAPL", "100", "--yes")
    assert bought.returncode == 0, bought.stderr[-3000:]
    ours = []
    for args in (("sell", "AAPL", "60", "--limit", "105"), ("sell", "AAPL", "30", "--limit", "106"),
                 ("buy", "MSFT", "3", "--limit", "396")):
        placed = run(*args, "--yes", "--wait", "3")
        assert placed.returncode == 0, placed.stderr[-3000:]
        ours.append(placed_id(placed))

    listed = run("orders", "--long")
    assert listed.returncode == 0, listed.stderr
    assert listed_ids(listed.stdout) == set(ours + rig), listed.stdout

    placed_before = len(market.records("placeOrder"))
    oversell = run("sell", "AAPL", "20", "--limit", "107", "--yes")
    assert oversell.returncode == 1, oversell.stderr[-3000:]
    assert ("Refused: Cannot sell 20 AAPL: the long position is 100 shares, 90 of them already working to sell, "
            "and sell never turns it short. Sell at most 10, or use 'short' to open a short position.\n"
            ) in oversell.stderr, oversell.stderr[-3000:]
    assert len(market.records("placeOrder")) == placed_before, "nothing was sent"

    cancelled = run("cancel", "--all", "--yes", "--wait", "5")
    # TWS refuses to cancel another client's orders (10147): reported, ours all go.
    assert cancelled.returncode == 1, cancelled.stderr[-3000:]
    for order_id in ours:
        assert f"Order {order_id} cancelled" in cancelled.stdout, cancelled.stdout
    for order_id in rig:
        assert re.search(rf"^Cancel of order {order_id} rejected: .*10147", cancelled.stderr, re.M), \
            cancelled.stderr[-3000:]
    assert {r["named"]["order_id"] for r in market.records("cancelOrder")} == set(ours + rig)
    status = {str(o["tws_order_id"]): o["status"] for o in fake_orders(market)}
    assert [status[i] for i in ours] == ["CANCELLED"] * 3 and [status[i] for i in rig] == ["WORKING"] * 2, status

    # Two exits again, then a whole close: both are cancelled before the close goes out.
    exits = []
    for limit in ("105", "106"):
        placed = run("sell", "AAPL", "40", "--limit", limit, "--yes", "--wait", "3")
        assert placed.returncode == 0, placed.stderr[-3000:]
        exits.append(placed_id(placed))
    closed = run("close", "AAPL", "--yes")
    assert closed.returncode == 0, closed.stderr[-3000:]
    assert re.search(r"^Close order \d+ is FILLED: filled 100 of 100", closed.stdout, re.M), closed.stdout
    sent = market.records("cancelOrder", "placeOrder")
    close_at = max(i for i, r in enumerate(sent) if r["type"] == "placeOrder")
    assert {r["named"]["order_id"] for r in sent[close_at - 2:close_at]} == set(exits), sent[close_at - 2:]
    status = {str(o["tws_order_id"]): o["status"] for o in fake_orders(market)}
    assert [status[i] for i in exits] == ["CANCELLED"] * 2, status
    account = market.control(op="state")["state"]["accounts"]["DU1234567"]
    assert not [p for p in account["positions"] if p["symbol"] == "AAPL" and p["quantity"]], account


# The screen's keys for the same account: exits resting above the bid (a sell
# at bid - offset), a buy resting under the ask, a sell of more than the working
# sells leave, "cancel all" and the whole close.
SCREEN_KEYS = hotkeys_toml([
    ("Shift+E", "limit_sell", 60, -5.0), ("Shift+F", "limit_sell", 30, -6.0), ("Shift+B", "limit_buy", 3, -4.0),
    ("Shift+O", "limit_sell", 20, -7.0), ("Shift+G", "limit_sell", 40, -5.0), ("Shift+H", "limit_sell", 50, -6.0),
    ("Shift+K", "cancel_all", None, None), ("Shift+X", "close_position", None, None),
])


def screen_rows(text):
    """The orders pane's rows: id -> (symbol, side, quantity, price)."""
    rows = {}
    for m in re.finditer(r"(?:^|\s)(\d+) +(AAPL|NVDA) +(BUY|SELL) +\w+ +(\d+) +\d+ +(\d+\.\d\d) ", text, re.M):
        rows[m.group(1)] = (m.group(2), m.group(3), int(m.group(4)), m.group(5))
    return rows


@pytest.mark.parametrize("through_agent", [False, True], ids=["no-agent", "agent"])
def test_the_screen_sees_every_working_order(market, agent, home, tmp_path, through_agent):  # noqa: F811
    config = ibkr_config(tmp_path, market)
    with open(config, "a", encoding="utf-8") as f:
        f.write("\n" + SCREEN_KEYS + "\n")
    state = {"XDG_STATE_HOME": str(tmp_path / "state")}
    market.control(op="carry", symbol="AAPL", quantity=100, price=100.0)
    rig = [str(market.control(op="order", symbol="AAPL", side="BUY", quantity=5, limit_price=95.0)["order_id"]),
           str(market.control(op="order", symbol="NVDA", side="BUY", quantity=2, limit_price=48.0)["order_id"])]
    if through_agent:
        agent.start(config, state)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_") and k not in ("TMUX", "NO_COLOR")}
    env.update(HOME=str(home), XDG_RUNTIME_DIR=str(agent.socket.parent.parent), **state)
    p = Pane(tmp_path, env, ["--config", config, *([] if through_agent else ["--no-agent"]), "AAPL"],
             width=220, height=50)
    try:
        p.wait_for(lambda t: " Connected " in t.split("\n")[0], "Connected")
        p.send("A")
        p.wait_for(lambda t: " ARMED " in t.split("\n")[0], "ARMED")
        lasts = iter(range(1, 100))

        def press(key):
            """The key at a fresh touch (bid 100.00, ask 100.01: only the last moves)."""
            touch(p, market, 100.0 + next(lasts) / 100, ask=100.01)
            p.send(key)

        def placed(key, summary):
            before = len(placed_orders(market))
            press(key)
            p.wait_for(lambda t: re.search(r"ACK +" + re.escape(summary), t), summary)
            return str(wait_until(lambda: placed_orders(market)[before:], f"{summary} at the rig")[0]["order_id"])

        ours = [placed("E", "SELL 60 AAPL LMT 105.00"), placed("F", "SELL 30 AAPL LMT 106.00"),
                placed("B", "BUY 3 AAPL LMT 96.01")]
        p.wait_for(lambda t: set(screen_rows(t)) == set(ours + rig), "every working order in the orders pane")

        sent = len(placed_orders(market))
        press("O")
        p.wait_for(lambda t: "Shift+O limit_sell AAPL: Cannot sell 20 AAPL: the long position is 100 shares, 90 of "
                             "them already working to sell, and sell never turns it short; nothing sent" in notice(t),
                   "the no-flip refusal")
        assert len(placed_orders(market)) == sent, "nothing was sent"

        # Cancel all of AAPL (the symbol in focus): a cancel for each of ours and
        # for the rig's AAPL order, which TWS refuses (10147): the screen says so.
        p.send("K")
        for order_id in ours:
            p.wait_for(lambda t: re.search(rf"ACK +cancel of order {order_id} \((SELL|BUY) AAPL\): accepted", t),
                       f"the cancel of {order_id}")
        text = p.wait_for(lambda t: re.search(rf"REJECT +cancel of order {rig[0]} \(BUY AAPL\): rejected: .*10147",
                                              t), "the refused cancel of the rig's order")
        assert not re.search(rf"ACK +cancel of order {rig[0]}", text), text
        p.wait_for(lambda t: set(screen_rows(t)) == set(rig), "only the rig's orders working")
        assert sorted(r["named"]["order_id"] for r in market.records("cancelOrder")) == sorted(ours + rig[:1])
        status = {str(o["tws_order_id"]): o["status"] for o in fake_orders(market)}
        assert [status[i] for i in ours] == ["CANCELLED"] * 3 and [status[i] for i in rig] == ["WORKING"] * 2, status

        # Two exits again, then the whole close: both cancelled before the close goes out.
        exits = [placed("G", "SELL 40 AAPL LMT 105.00"), placed("H", "SELL 50 AAPL LMT 106.00")]
        p.wait_for(lambda t: set(exits) <= set(screen_rows(t)), "the exits in the orders pane")
        press("X")
        p.wait_text("CLOSE AAPL: cancel 2 exits, then SELL 100 MKT: waiting for the exits to be cancelled")
        p.wait_for(lambda t: re.search(r"FILL +SELL 100 AAPL @ ", t), "the close's fill")
        sent = market.records("cancelOrder", "placeOrder")
        close_at = max(i for i, r in enumerate(sent) if r["type"] == "placeOrder")
        assert sent[close_at]["named"]["order_type"] == "MKT", sent[close_at]
        assert {r["named"]["order_id"] for r in sent[close_at - 2:close_at]} == set(exits), sent[close_at - 2:]
        status = {str(o["tws_order_id"]): o["status"] for o in fake_orders(market)}
        assert [status[i] for i in exits] == ["CANCELLED"] * 2, status
        account = market.control(op="state")["state"]["accounts"]["DU1234567"]
        assert not [pos for pos in account["positions"] if pos["symbol"] == "AAPL" and pos["quantity"]], account
        # One connection to TWS: the agent's (client id 2001), or the screen's own (2002).
        assert [int(r["named"]["client_id"]) for r in market.records("startApi")] == [2001 if through_agent else 2002]
    finally:
        p.close()
