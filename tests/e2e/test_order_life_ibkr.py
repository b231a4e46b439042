"""The order's life against the fake TWS's paper market: stops and trailing
stops that wait for their trigger, modifications that keep the order id,
brackets linked on the wire (held until the last child transmits, children
out of the market until the parent fills, one exit cancelling the other),
and flatten. The wire the fake received, the audit trail and the exit
statuses, directly and through the agent."""

import json
import re

import pytest

from conftest import wait_until
from test_agent import agent  # noqa: F401 - fixture
from test_trading_ibkr import MarketTws, audit_outcomes, ibkr_config, position, trade, tws  # noqa: F401 - fixtures

ACCOUNT = "DU1234567"


def placed(fake):
    return fake.records("placeOrder")


def orders(fake):
    return fake.control(op="state")["state"]["accounts"][ACCOUNT]["orders"]


def tws_order(fake, tws_id):
    return next(o for o in orders(fake) if o["tws_order_id"] == int(tws_id))


def audit(path):
    return [json.loads(l) for l in path.read_text().splitlines()]


def order_id(text, what="Order"):
    return re.search(rf"^{what} (\d+) acknowledged", text, re.M).group(1)


def test_stop_and_trailing_stop_wait_for_their_trigger(tws, trade):
    assert trade(tws, "buy", "AAPL", "100", "--yes").returncode == 0
    stop = trade(tws, "sell", "AAPL", "30", "--stop", "98", "--yes")
    assert stop.returncode == 0, stop.stderr[-3000:]
    stop_id = order_id(stop.stdout)
    assert f"Order {stop_id} is PENDING: filled 0 of 30" in stop.stdout, stop.stdout  # rests: returned at once
    assert placed(tws)[-1]["named"]["order_type"] == "STP" and placed(tws)[-1]["named"]["aux_price"] == "98.0"
    listed = trade(tws, "orders", "--long")
    assert re.search(rf"^AAPL\s+SELL\s+STOP\s+30\.0\s+98\.00\s+98\.00\s+PENDING\s+{stop_id}$", listed.stdout, re.M), \
        listed.stdout

    trail = trade(tws, "sell", "AAPL", "30", "--trail", "1.5%", "--yes")
    assert trail.returncode == 0, trail.stderr[-3000:]
    assert "  Trail:           1.5%" in trail.stderr
    trail_id = order_id(trail.stdout)
    assert placed(tws)[-1]["named"]["order_type"] == "TRAIL" and placed(tws)[-1]["named"]["trailing_percent"] == "1.5"
    closing = trade(tws, "close", "AAPL", "--quantity", "40", "--trail", "1", "--yes")
    assert closing.returncode == 0, closing.stderr[-3000:]
    assert "Close through a trailing stop" in closing.stderr
    assert placed(tws)[-1]["named"]["order_type"] == "TRAIL" and placed(tws)[-1]["named"]["aux_price"] == "1.0"

    # The bid falls to 97.9: the stop (98), the trail by 1 (99) and by 1.5% (98.5) all trigger.
    tws.control(op="price", symbol="AAPL", price=97.9, bid=97.9, ask=97.91)
    wait_until(lambda: tws_order(tws, stop_id)["status"] == "FILLED", "the stop filled", timeout=5)
    assert tws_order(tws, trail_id)["status"] == "FILLED"
    assert position(tws, "AAPL") == 0
    lines = audit(trade.audit_path)
    assert [l["type"] for l in lines if l["event"] == "intent"] == ["MARKET", "STOP_MARKET", "TRAILING_STOP",
                                                                     "TRAILING_STOP"]
    assert [l for l in lines if l["event"] == "intent"][2]["trail_percent"] == 1.5


def test_trailing_stops_only_protect_a_position(tws, trade):
    opening = trade(tws, "buy", "AAPL", "10", "--trail", "1", "--yes")
    assert opening.returncode == 1, opening.stderr[-2000:]
    assert "Refused: A trailing buy only covers a short, and there is no short position in AAPL." in opening.stderr
    usage = trade(tws, "sell", "AAPL", "10", "--trail", "1", "--limit", "99", "--yes")
    assert usage.returncode == 2 and "--limit excludes --trail" in usage.stderr, usage.stderr
    assert trade(tws, "short", "AAPL", "10", "--trail", "1").returncode == 2  # short takes no --trail
    assert not trade.audit_path.exists()


def test_modification_keeps_the_order_id(tws, trade):
    assert trade(tws, "buy", "AAPL", "100", "--yes").returncode == 0
    resting = trade(tws, "sell", "AAPL", "100", "--limit", "105", "--yes")
    sell_id = order_id(resting.stdout)
    # Moving the limit of a sell of the whole long: the order is replaced, not added to.
    moved = trade(tws, "modify", sell_id, "--limit", "104.5", "--quantity", "60", "--yes")
    assert moved.returncode == 0, moved.stderr[-3000:]
    for line in ("Modify preview", "  How:             changed in place: the same order, sent again with the new values",
                 "  Quantity:        100 -> 60", "  Limit price:     105 -> 104.5"):
        assert line in moved.stderr, moved.stderr
    assert f"Order {sell_id} modified: quantity 100 -> 60, limit 105 -> 104.5." in moved.stdout
    last = placed(tws)[-1]["named"]
    assert (last["order_id"], last["lmt_price"], last["total_quantity"]) == (sell_id, "104.5", "60")
    assert len(placed(tws)) == 3, "one placeOrder per order and one for the change"
    working = tws_order(tws, sell_id)
    assert (working["status"], working["limit_price"], working["quantity"]) == ("WORKING", 104.5, 60.0)
    intent = [l for l in audit(trade.audit_path) if l.get("command") == "modify"][0]
    assert intent["modifies"] == sell_id and intent["in_place"] and intent["was"]["limit_price"] == 105.0
    assert audit_outcomes(trade.audit_path)[-1] == "modified"

    as_json = trade(tws, "--json", "modify", sell_id, "--limit", "104", "--yes")
    assert as_json.returncode == 0, as_json.stderr[-2000:]
    doc = json.loads(as_json.stdout)
    assert doc["command"] == "modify" and doc["inPlace"] is True
    assert doc["outcome"]["result"] == "modified" and doc["outcome"]["orderId"] == sell_id

    # Guards on the new values; nothing is sent.
    sent = len(placed(tws))
    far = trade(tws, "modify", sell_id, "--limit", "150", "--yes")
    assert far.returncode == 1 and "Limit 150 is 50.0% away from the last quote 100" in far.stderr, far.stderr
    flip = trade(tws, "modify", sell_id, "--quantity", "101", "--yes")
    assert flip.returncode == 1 and "sell never turns it short" in flip.stderr, flip.stderr
    same = trade(tws, "modify", sell_id, "--limit", "104", "--yes")
    assert same.returncode == 1 and f"Nothing to change: order {sell_id} already has these values." in same.stderr
    none = trade(tws, "modify", "999", "--limit", "104", "--yes")
    assert none.returncode == 1 and "No order 999 in this account" in none.stderr
    dry = trade(tws, "modify", sell_id, "--limit", "103", "--dry-run")
    assert dry.returncode == 0 and f"modify order {sell_id}: place order: SELL 60 AAPL" in dry.stderr, dry.stderr
    assert len(placed(tws)) == sent


def test_modification_tws_refuses_or_never_answers(tws, trade):
    resting = trade(tws, "buy", "AAPL", "10", "--limit", "95", "--yes")
    buy_id = order_id(resting.stdout)
    tws.control(op="refuse_modify", reason="Price does not conform to the market rules")
    refused = trade(tws, "modify", buy_id, "--limit", "95.5", "--yes")
    assert refused.returncode == 1, refused.stderr[-2000:]
    assert (f"Modification of order {buy_id} rejected: config error: Modify rejected: TWS error 201: Order rejected - "
            "reason:Price does not conform to the market rules") in refused.stderr
    assert tws_order(tws, buy_id)["limit_price"] == 95.0
    assert audit_outcomes(trade.audit_path)[-1] == "rejected"

    tws.control(op="silent_modify")
    unknown = trade(tws, "modify", buy_id, "--limit", "95.6", "--yes", "--wait", "2")
    assert unknown.returncode == 3, unknown.stderr[-2000:]
    assert f"The modification of order {buy_id} was sent, but no acknowledgement arrived" in unknown.stderr
    assert audit_outcomes(trade.audit_path)[-1] == "unknown"


def test_bracket_children_wait_for_the_parent_and_cancel_each_other(tws, trade):
    bracket = trade(tws, "buy", "AAPL", "20", "--limit", "99", "--stop-loss", "97", "--take-profit", "103", "--yes")
    assert bracket.returncode == 0, bracket.stderr[-3000:]
    assert "  Stop-loss:       SELL 20 STOP_MARKET 97 (one cancels the other)" in bracket.stderr
    entry = order_id(bracket.stdout)
    sl, tp = re.search(r"^Stop-loss order (\d+) and take-profit order (\d+) work once the entry fills",
                       bracket.stdout, re.M).groups()
    wire = [p["named"] for p in placed(tws)]
    assert [(w["order_id"], w["transmit"], w["parent_id"]) for w in wire] == [(entry, "0", "0"), (sl, "0", entry),
                                                                              (tp, "1", entry)]
    assert wire[1]["oca_group"] == wire[2]["oca_group"] == f"qv-bracket-{entry}"
    assert (wire[1]["order_type"], wire[1]["aux_price"], wire[2]["order_type"], wire[2]["lmt_price"]) == \
        ("STP", "97.0", "LMT", "103.0")
    state = tws.control(op="state")["state"]
    assert sorted(w["tws_order_id"] for w in state["waiting"]) == sorted([int(sl), int(tp)])  # inactive
    lines = audit(trade.audit_path)
    assert [l["event"] for l in lines] == ["intent", "outcome"]
    assert lines[0]["bracket"]["stop_loss"]["stop_price"] == 97.0 and lines[1]["child_ids"] == [sl, tp]

    tws.control(op="price", symbol="AAPL", price=98.99, bid=98.98, ask=98.99, size=20)  # the entry fills
    wait_until(lambda: tws_order(tws, entry)["status"] == "FILLED", "the entry filled", timeout=5)
    assert tws_order(tws, tp)["quantity"] == 20 and tws_order(tws, sl)["status"] == "WORKING"
    tws.control(op="price", symbol="AAPL", price=103.0, bid=103.0, ask=103.01, size=20)  # the target fills
    wait_until(lambda: tws_order(tws, sl)["status"] == "CANCELLED", "the stop-loss cancelled", timeout=5)
    assert tws_order(tws, tp)["status"] == "FILLED" and position(tws, "AAPL") == 0

    backwards = trade(tws, "buy", "AAPL", "5", "--limit", "99", "--stop-loss", "104", "--take-profit", "103", "--yes")
    assert backwards.returncode == 1 and "A buy bracket's stop-loss must be below" in backwards.stderr
    alone = trade(tws, "buy", "AAPL", "5", "--stop-loss", "97", "--yes")
    assert alone.returncode == 2 and "--stop-loss requires --take-profit" in alone.stderr, alone.stderr


def test_flatten_cancels_then_closes_everything(tws, trade):
    assert trade(tws, "buy", "AAPL", "50", "--yes").returncode == 0
    assert trade(tws, "sell", "AAPL", "20", "--limit", "105", "--yes").returncode == 0
    assert trade(tws, "buy", "MSFT", "5", "--limit", "405", "--stop-loss", "395", "--take-profit", "420",
                 "--yes").returncode == 0
    before = len(tws.records())
    flat = trade(tws, "flatten", "--yes")
    assert flat.returncode == 0, flat.stderr[-3000:]
    assert "Flatten preview" in flat.stderr and "  2. close   AAPL SELL 50 (a market order" in flat.stderr
    report = flat.stdout[flat.stdout.index("Flatten report"):]
    assert report.count("  done ") == 5 and "close AAPL: sent and acknowledged" in report, report
    assert position(tws, "AAPL") == 0
    assert not [o for o in orders(tws) if o["status"] == "WORKING"]
    wire = tws.records()[before:]
    kinds = [w["type"] for w in wire if w["type"] in ("cancelOrder", "placeOrder")]
    assert kinds == ["cancelOrder"] * 4 + ["placeOrder"], kinds  # every cancel before the close
    nothing = trade(tws, "flatten", "MSFT", "--yes")
    assert nothing.returncode == 0 and "Nothing to flatten: no working orders and no positions of MSFT." in nothing.stdout
    assert trade(tws, "buy", "MSFT", "3", "--yes").returncode == 0
    doc = json.loads(trade(tws, "--json", "flatten", "msft", "--yes").stdout)
    assert (doc["command"], doc["symbols"], doc["cancels"]) == ("flatten", ["MSFT"], [])
    [close] = doc["closes"]
    assert (close["symbol"], close["side"], close["quantity"], close["result"]) == ("MSFT", "SELL", 3, "acknowledged")
    assert doc["report"] == [{"what": "close MSFT", "outcome": "done", "detail": "sent and acknowledged"}]


def test_modification_and_bracket_through_the_agent(agent, tws, tmp_path):
    config = ibkr_config(tmp_path, tws)
    state = {"XDG_STATE_HOME": str(tmp_path / "state")}
    agent.start(config, state)
    resting = agent.run(config, "buy", "AAPL", "10", "--limit", "95", "--yes", env=state)
    assert resting.returncode == 0 and "Through the agent" in resting.stderr, resting.stderr[-2000:]
    buy_id = order_id(resting.stdout)
    moved = agent.run(config, "modify", buy_id, "--limit", "95.5", "--yes", env=state)
    assert moved.returncode == 0, moved.stderr[-3000:]
    assert "Through the agent" in moved.stderr and f"Order {buy_id} modified: limit 95 -> 95.5." in moved.stdout
    assert placed(tws)[-1]["named"]["order_id"] == buy_id and placed(tws)[-1]["named"]["lmt_price"] == "95.5"
    bracket = agent.run(config, "buy", "AAPL", "10", "--limit", "99", "--stop-loss", "97", "--take-profit", "103",
                        "--yes", env=state)
    assert bracket.returncode == 0, bracket.stderr[-3000:]
    assert [w["named"]["transmit"] for w in placed(tws)[-3:]] == ["0", "0", "1"]
    assert len(tws.control(op="state")["state"]["waiting"]) == 2
    assert [l.get("outcome") for l in audit(tmp_path / "state" / "quorvane" / "audit.jsonl")] == \
        [None, "acknowledged", None, "modified", None, "acknowledged"]
