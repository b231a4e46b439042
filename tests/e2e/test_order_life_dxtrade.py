"""The order's life against the DXtrade simulator's paper market: a change is
cancel-then-new (the cancel on the wire before the new order, the rest placed
after a partial fill, nothing placed when the order filled first or the
cancel's outcome is unknown), trailing stops and brackets refused with their
reason before anything is sent, and flatten. Directly and through the agent.

Every run connects first (about 8 s), so run them in parallel under
tests/with-keyring.sh.
"""

import json
import os
import re

import pytest

from simulator import dxtrade_sim  # noqa: F401 - fixture
from test_agent import agent  # noqa: F401 - fixture
from test_trading_dxtrade import (ACCOUNT, audit_lines, dxtrade_config, market, order_bodies, position,  # noqa: F401
                                  requests_to, sim_order, trade, wire)

pytestmark = [
    pytest.mark.skipif(not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
                       reason="needs a session bus with a keyring (run under tests/with-keyring.sh)"),
    pytest.mark.slow,
]


def order_id(text, what="Order"):
    return re.search(rf"^{what} (\d+) acknowledged", text, re.M).group(1)


def intents(path):
    return [l for l in audit_lines(path) if l["event"] == "intent"]


def outcome_of(path, intent_id):
    return next(l for l in audit_lines(path) if l["event"] == "outcome" and l["id"] == intent_id)


def test_change_is_cancel_then_new_and_both_are_in_the_audit_trail(market, trade):
    # The demo account holds 100 AAPL: the sell of all of it rests at 105.
    resting = trade(market, "sell", "AAPL", "100", "--limit", "105", "--yes")
    old = order_id(resting.stdout)
    changed = trade(market, "modify", old, "--limit", "104.5", "--yes")
    assert changed.returncode == 0, changed.stderr[-3000:]
    assert ("  How:             cancel, then a new order: the order is cancelled and, once the broker shows it ended, "
            "a new one is placed for what is left unfilled; its place in the queue is lost") in changed.stderr
    new = order_id(changed.stdout, "New order")
    assert new != old
    assert [kind for kind, _ in wire(market)] == ["order", "cancel", "order"]
    assert wire(market)[1][1] == f"accountId={ACCOUNT}&orderChainId={old}"
    body = wire(market)[2][1]
    assert (body["limitPrice"], body["quantity"], body["orderSide"], body["legs"][0]["positionEffect"]) == \
        (104.5, -100, "SELL", "CLOSING")
    assert sim_order(market, old)["status"] == "CANCELED" and sim_order(market, new)["status"] == "WORKING"
    # Each refers to the other.
    _, cancel, replacement = intents(trade.audit_path)
    assert cancel["command"] == "cancel" and cancel["reason"] == "modify" and cancel["order_id"] == old
    assert cancel["replace_with"] == {"quantity": 100, "limit_price": 104.5, "stop_price": None}
    assert replacement["command"] == "modify" and replacement["replaces"]["order_id"] == old
    assert replacement["replaces"]["cancel_intent"] == cancel["id"]
    assert outcome_of(trade.audit_path, cancel["id"])["replaced_by"] == replacement["id"]
    assert outcome_of(trade.audit_path, replacement["id"])["outcome"] == "acknowledged"


def test_change_after_a_partial_fill_places_the_rest(market, trade):
    resting = trade(market, "buy", "MSFT", "50", "--limit", "399", "--yes")
    old = order_id(resting.stdout)
    market.control("before-cancel", {"fill": 20})  # 20 fill as the cancel arrives
    changed = trade(market, "modify", old, "--limit", "399.5", "--yes")
    assert changed.returncode == 0, changed.stderr[-3000:]
    assert f"Order {old} cancelled (filled 20 of 50); placing the rest: 30 shares." in changed.stderr
    assert wire(market)[-1][1]["quantity"] == 30 and wire(market)[-1][1]["limitPrice"] == 399.5
    assert sim_order(market, old)["filledQuantity"] == 20 and sim_order(market, old)["status"] == "CANCELED"
    assert intents(trade.audit_path)[-1]["replaces"]["filled_quantity"] == 20


def test_no_new_order_when_the_order_filled_first_or_the_cancel_is_unknown(market, trade):
    first = order_id(trade(market, "buy", "MSFT", "10", "--limit", "399", "--yes").stdout)
    market.control("before-cancel", {"fill": 10})
    filled = trade(market, "modify", first, "--limit", "399.5", "--yes")
    assert filled.returncode == 1, filled.stderr[-3000:]
    assert f"Order {first} filled (10 shares) before the cancel took. Nothing new was placed." in filled.stderr
    assert [kind for kind, _ in wire(market)] == ["order", "cancel"]

    second = order_id(trade(market, "buy", "MSFT", "10", "--limit", "398", "--yes").stdout)
    market.control("drop-cancel", {})
    unknown = trade(market, "modify", second, "--limit", "398.5", "--yes", "--wait", "3")
    assert unknown.returncode == 3, unknown.stderr[-3000:]
    assert f"The cancel of order {second} was sent, but no acknowledgement arrived" in unknown.stderr
    assert "Nothing new was placed." in unknown.stderr
    assert [kind for kind, _ in wire(market)] == ["order", "cancel", "order", "cancel"], "no new order"
    assert sim_order(market, second)["status"] == "WORKING"
    last = audit_lines(trade.audit_path)[-1]
    assert (last["event"], last["outcome"]) == ("outcome", "unknown")


def test_trailing_stops_and_brackets_are_refused_with_the_reason(market, trade):
    trail = trade(market, "sell", "AAPL", "10", "--trail", "1", "--yes")
    assert trail.returncode == 1, trail.stderr[-2000:]
    assert ("Refused: DXtrade takes no trailing stops; TRAILING_STOP orders are not sent (drop --trail)."
            in trail.stderr)
    bracket = trade(market, "buy", "AAPL", "10", "--limit", "99", "--stop-loss", "95", "--take-profit", "110", "--yes")
    assert bracket.returncode == 1, bracket.stderr[-2000:]
    assert ("Refused: A DXtrade bracket needs a running agent to hold its exits; nothing was sent. Start one with "
            "'quorvane-cli agent start', or place the exits yourself.") in bracket.stderr
    assert wire(market) == [] and not trade.audit_path.exists()


def test_flatten_cancels_everything_then_closes_every_position(market, trade):
    # The demo account: 100 AAPL, 20 TSLA; one resting exit and one resting entry.
    assert trade(market, "sell", "AAPL", "40", "--limit", "105", "--yes").returncode == 0
    assert trade(market, "buy", "MSFT", "5", "--limit", "399", "--yes").returncode == 0
    flat = trade(market, "flatten", "--yes")
    assert flat.returncode == 0, flat.stderr[-3000:]
    report = flat.stdout[flat.stdout.index("Flatten report"):]
    assert report.count("  done ") == 4, report
    kinds = [kind for kind, _ in wire(market)]
    assert kinds == ["order", "order", "cancel", "cancel", "close", "close"], kinds
    assert position(market, "AAPL") == 0 and position(market, "TSLA") == 0
    assert not [o for o in market.market()["orders"] if o["status"] == "WORKING"]
    commands = [(l["command"], l.get("reason")) for l in intents(trade.audit_path)][2:]
    assert commands == [("cancel", "flatten"), ("cancel", "flatten"), ("close", None), ("close", None)], commands


def test_change_through_the_agent(agent, home, dxtrade_sim, tmp_path):
    sim = dxtrade_sim("demo", extra=["--market", "--seed", "3"])
    sim.control("pause")
    sim.control("price", {"symbol": "MSFT", "price": 400.0, "bid": 400.0, "ask": 400.01})
    config = dxtrade_config(home, sim)
    state = {"XDG_STATE_HOME": str(tmp_path / "state")}
    agent.start(config, {**sim.env(), **state})
    placed = agent.run(config, "buy", "MSFT", "10", "--limit", "399", "--yes", env={**sim.env(), **state})
    assert placed.returncode == 0 and "Through the agent" in placed.stderr, placed.stderr[-2000:]
    old = order_id(placed.stdout)
    changed = agent.run(config, "modify", old, "--limit", "399.5", "--quantity", "12", "--yes",
                        env={**sim.env(), **state})
    assert changed.returncode == 0, changed.stderr[-3000:]
    assert "Through the agent" in changed.stderr and "Connecting to" not in changed.stderr
    assert [kind for kind, _ in wire(sim)] == ["order", "cancel", "order"]
    assert wire(sim)[-1][1]["quantity"] == 12 and wire(sim)[-1][1]["limitPrice"] == 399.5
    flat = agent.run(config, "flatten", "MSFT", "--yes", env={**sim.env(), **state})
    assert flat.returncode == 0, flat.stderr[-3000:]
    assert [kind for kind, _ in wire(sim)][-1] == "cancel"


def test_flatten_sends_no_close_while_a_cancel_is_unknown(market, trade):
    resting = order_id(trade(market, "sell", "AAPL", "40", "--limit", "105", "--yes").stdout)
    dry = trade(market, "modify", resting, "--limit", "104", "--dry-run")
    assert dry.returncode == 0, dry.stderr[-2000:]
    request = dry.stderr.split("The request would be:\n", 1)[1]
    assert request.startswith(f"DELETE {market.url}/api/orders/cancel?accountId={ACCOUNT}&orderChainId={resting}")
    assert "then, once it shows ended, for what is left unfilled (now 40 shares):\n" \
           f"POST {market.url}/api/orders/single\n" in request, request
    market.control("drop-cancel", {})
    flat = trade(market, "--json", "flatten", "--yes", "--wait", "3")
    assert flat.returncode == 3, flat.stderr[-3000:]
    assert flat.stdout == ""
    assert json.loads(flat.stderr.strip().splitlines()[-1])["error"]["kind"] == "unknown_outcome"
    assert [kind for kind, _ in wire(market)] == ["order", "cancel"], "no close while the order may fill"
    assert position(market, "AAPL") == 100 and sim_order(market, resting)["status"] == "WORKING"
