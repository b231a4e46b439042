"""Every working order counts on IBKR, direct and through the agent. TWS
reports one order at a time, so the state keeps each by its id: the rig's own
working orders (another client's, listed to all) and three of ours stay known
while TWS reports on any one of them. `orders` lists them all, the no-flip rule
counts every working sell, `cancel --all` sends a cancel for each of ours, and
a whole close cancels every exit before it goes out."""

import json
import os
import re

import pytest

from test_agent import agent, ibkr_config  # noqa: F401 - fixture
from test_trading_ibkr import MarketTws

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


def records(fake, kind):
    return [json.loads(line) for line in fake.record.read_text().splitlines()
            if line.strip() and json.loads(line)["type"] == kind]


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

    placed_before = len(records(market, "placeOrder"))
    oversell = run("sell", "AAPL", "20", "--limit", "107", "--yes")
    assert oversell.returncode == 1, oversell.stderr[-3000:]
    assert ("Refused: Cannot sell 20 AAPL: the long position is 100 shares, 90 of them already working to sell, "
            "and sell never turns it short. Sell at most 10, or use 'short' to open a short position.\n"
            ) in oversell.stderr, oversell.stderr[-3000:]
    assert len(records(market, "placeOrder")) == placed_before, "nothing was sent"

    cancelled = run("cancel", "--all", "--yes", "--wait", "5")
    # TWS refuses to cancel another client's orders (10147): reported, ours all go.
    assert cancelled.returncode == 1, cancelled.stderr[-3000:]
    for order_id in ours:
        assert f"Order {order_id} cancelled" in cancelled.stdout, cancelled.stdout
    for order_id in rig:
        assert re.search(rf"^Cancel of order {order_id} rejected: .*10147", cancelled.stderr, re.M), \
            cancelled.stderr[-3000:]
    assert {r["named"]["order_id"] for r in records(market, "cancelOrder")} == set(ours + rig)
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
    sent = [r for r in json.loads("[" + ",".join(market.record.read_text().splitlines()) + "]")
            if r["type"] in ("cancelOrder", "placeOrder")]
    close_at = max(i for i, r in enumerate(sent) if r["type"] == "placeOrder")
    assert {r["named"]["order_id"] for r in sent[close_at - 2:close_at]} == set(exits), sent[close_at - 2:]
    status = {str(o["tws_order_id"]): o["status"] for o in fake_orders(market)}
    assert [status[i] for i in exits] == ["CANCELLED"] * 2, status
    account = market.control(op="state")["state"]["accounts"]["DU1234567"]
    assert not [p for p in account["positions"] if p["symbol"] == "AAPL" and p["quantity"]], account
