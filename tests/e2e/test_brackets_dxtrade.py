"""Brackets on DXtrade, held by the agent, against the simulator's paper
market: the exits placed for what the entry filled, one cancelling or cutting
the other, an unknown outcome stopping the bracket, the agent's restart,
several brackets and other orders at once, and the refusal without an agent.
What counts is the wire the simulator received and the audit trail.

Every run starts an agent (about 8 s to connect), so run them in parallel
under tests/with-keyring.sh.
"""

import json
import os
import re
import time

import pytest

from conftest import wait_until
from simulator import dxtrade_sim  # noqa: F401 - fixture
from test_agent import agent  # noqa: F401 - fixture
from test_trading_dxtrade import ACCOUNT, audit_lines, dxtrade_config, sim_order, wire as dxtrade_wire  # noqa: F401

pytestmark = [
    pytest.mark.skipif(not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
                       reason="needs a session bus with a keyring (run under tests/with-keyring.sh)"),
    pytest.mark.slow,
]

WAIT = 15  # the most a test waits for the agent to act on what the market did


def wire(sim):
    """Order and cancel requests in the order the simulator received them: an order as its side, type, quantity
    and price, a cancel as its order id."""
    out = []
    for kind, what in dxtrade_wire(sim):
        if kind == "order":
            price = what.get("limitPrice", what.get("stopPrice"))
            out.append(("order", what["orderSide"], what["orderType"], abs(what["quantity"]), price))
        elif kind == "cancel":
            out.append(("cancel", what.split("orderChainId=")[1]))
    return out


def orders_of(sim, side=None, order_type=None):
    return [o for o in sim.market()["orders"]
            if (side is None or o["side"] == side) and (order_type is None or o["type"] == order_type)]


class Held:
    """A paused market (MSFT 400.00 / 400.01, AAPL 100.00 / 100.01) and an agent serving it."""

    def __init__(self, agent, home, sim, tmp_path):
        self.agent, self.sim = agent, sim
        self.config = dxtrade_config(home, sim)
        self.env = {**sim.env(), "XDG_STATE_HOME": str(tmp_path / "state")}
        self.audit = tmp_path / "state" / "quorvane" / "audit.jsonl"
        self.file = tmp_path / "state" / "quorvane" / "brackets.json"

    def start(self):
        self.agent.start(self.config, self.env)

    def run(self, *args):
        return self.agent.run(self.config, *args, env=self.env)

    def price(self, symbol, bid, ask, size):
        self.sim.control("price", {"symbol": symbol, "price": bid, "bid": bid, "ask": ask, "size": size})

    def children(self):
        """The audit intents the agent wrote for bracket exits and cancels."""
        return [l for l in audit_lines(self.audit) if l["event"] == "intent" and "bracket" in l and "leg" in l]

    def wire_settles(self, count):
        """Waits for `count` requests on the wire, then a moment more: nothing else may follow."""
        wait_until(lambda: len(wire(self.sim)) >= count, f"{count} requests on the wire", timeout=WAIT)
        time.sleep(0.5)
        return wire(self.sim)


@pytest.fixture
def held(agent, home, dxtrade_sim, tmp_path):
    sim = dxtrade_sim("demo", extra=["--market", "--seed", "3"])
    sim.control("pause")
    sim.control("price", {"symbol": "MSFT", "price": 400.0, "bid": 400.0, "ask": 400.01})
    sim.control("price", {"symbol": "AAPL", "price": 100.0, "bid": 100.0, "ask": 100.01})
    h = Held(agent, home, sim, tmp_path)
    h.start()
    return h


def bracket_id(text):
    return re.search(r"^The agent holds the exits \(bracket (\S+)\)", text, re.M).group(1)


def test_exits_follow_the_fills_and_one_cancels_or_cuts_the_other(held):
    placed = held.run("buy", "MSFT", "10", "--limit", "399", "--stop-loss", "390", "--take-profit", "410", "--yes")
    assert placed.returncode == 0, placed.stderr[-3000:]
    assert "Through the agent" in placed.stderr
    assert "  Exits:           held by the agent: placed once the entry fills, sized to what filled" in placed.stderr
    assert ("a stop-loss at 390 and a take-profit at 410, placed for what the entry fills; one cancels the other."
            in placed.stdout)
    bid = bracket_id(placed.stdout)
    entry = re.search(r"^Order (\d+) acknowledged", placed.stdout, re.M).group(1)
    assert wire(held.sim) == [("order", "BUY", "LIMIT", 10, 399.0)], "nothing works before the entry fills"

    held.price("MSFT", 398.99, 399.0, 4)  # 4 of the 10 fill
    assert held.wire_settles(3)[1:] == [("order", "SELL", "STOP_MARKET", 4, 390.0), ("order", "SELL", "LIMIT", 4, 410.0)]
    held.price("MSFT", 398.99, 399.0, 6)  # the rest
    assert held.wire_settles(5)[3:] == [("order", "SELL", "STOP_MARKET", 6, 390.0), ("order", "SELL", "LIMIT", 6, 410.0)]
    sl1, tp1, sl2, tp2 = [str(o["orderId"]) for o in held.sim.market()["orders"][-4:]]

    listed = held.run("orders")
    assert listed.returncode == 0, listed.stderr
    assert f"  Bracket {bid}: MSFT, entry order {entry} filled 10; exits SELL at stop-loss 390 / take-profit 410: " \
           "active\n" in listed.stdout
    assert f"    pair 1, 4 shares: stop-loss order {sl1} working (4 shares); take-profit order {tp1} working " \
           "(4 shares)\n" in listed.stdout

    # A fill of 4 at 410: pair 1's take-profit fills whole and its stop-loss
    # is cancelled; pair 2's fills 4 of 6 and its stop-loss is cut to 2.
    held.price("MSFT", 410.0, 410.01, 4)
    after = held.wire_settles(8)
    assert sorted(after[5:7]) == sorted([("cancel", sl1), ("cancel", sl2)])
    assert after[7:] == [("order", "SELL", "STOP_MARKET", 2, 390.0)]
    assert sim_order(held.sim, sl1)["status"] == "CANCELED" and sim_order(held.sim, sl2)["status"] == "CANCELED"

    # Every child went through the agent's desk, naming its bracket.
    children = held.children()
    kinds = [(c["command"], c["pair"], c["leg"]) for c in children]
    assert kinds[:4] == [("buy stop-loss", 1, "stop_loss"), ("buy take-profit", 1, "take_profit"),
                         ("buy stop-loss", 2, "stop_loss"), ("buy take-profit", 2, "take_profit")], kinds
    assert sorted(kinds[4:6]) == [("cancel", 1, "stop_loss"), ("cancel", 2, "stop_loss")], kinds
    assert kinds[6:] == [("buy stop-loss", 2, "stop_loss")], kinds
    assert {c["bracket"] for c in children} == {bid}
    outcomes = {l["id"]: l["outcome"] for l in audit_lines(held.audit) if l["event"] == "outcome"}
    assert all(outcomes.get(c["id"]) in ("acknowledged", "cancelled") for c in children), outcomes

    # The cut stop-loss fills: the take-profit's rest is cancelled and the bracket is done.
    held.price("MSFT", 389.0, 389.01, 10)
    assert held.wire_settles(9)[8] == ("cancel", tp2)
    wait_until(lambda: "Held brackets" not in held.run("orders").stdout, "the bracket gone from the listing",
               timeout=WAIT)
    assert len(wire(held.sim)) == 9


def test_an_entry_filling_while_fills_are_fetched_through_the_agent_gets_its_exits(held):
    # The broker answers a history request with order lists like the account's
    # own: a fill pushed while the agent waits for that answer is still seen.
    placed = held.run("buy", "MSFT", "10", "--limit", "399", "--stop-loss", "390", "--take-profit", "410", "--yes")
    assert placed.returncode == 0, placed.stderr[-3000:]
    fills = held.agent.popen(held.config, "fills", env=held.env)
    try:
        wait_until(lambda: any(r["path"] == "/api/orders/historyToOrders" for r in held.sim.http_requests()),
                   "the history request", timeout=WAIT)
        held.price("MSFT", 398.99, 399.0, 10)  # the entry fills in full
        out, err = fills.communicate(timeout=60)
    finally:
        if fills.poll() is None:
            fills.kill()
            fills.communicate()
    assert fills.returncode == 0, err[-3000:]
    assert held.wire_settles(3)[1:] == [("order", "SELL", "STOP_MARKET", 10, 390.0),
                                        ("order", "SELL", "LIMIT", 10, 410.0)]


def test_an_unknown_outcome_stops_the_bracket_and_nothing_more_goes_out(held):
    placed = held.run("buy", "MSFT", "10", "--limit", "399", "--stop-loss", "390", "--take-profit", "410", "--yes")
    assert placed.returncode == 0, placed.stderr[-3000:]
    bid = bracket_id(placed.stdout)
    held.sim.control("drop-ack", {})  # the stop-loss's request gets no answer: the connection drops
    held.price("MSFT", 398.99, 399.0, 10)
    assert held.wire_settles(2) == [("order", "BUY", "LIMIT", 10, 399.0), ("order", "SELL", "STOP_MARKET", 10, 390.0)]
    time.sleep(1)
    assert len(wire(held.sim)) == 2, "the take-profit handed out with it stays unsent"

    reason = "the stop_loss of pair 1 (10 shares): its outcome is unknown ("
    status = wait_until(lambda: (s := held.run("agent", "status")).stdout.count("STOPPED") and s,
                        "the bracket stopped", timeout=WAIT)
    assert "Held brackets: 1, 1 stopped\n" in status.stdout
    assert f"  Bracket {bid} (D1001 MSFT, entry order " in status.stdout and f"): STOPPED: {reason}" in status.stdout
    listed = held.run("orders")
    assert f"exits SELL at stop-loss 390 / take-profit 410: STOPPED ({reason}" in listed.stdout
    assert "    pair 1, 10 shares: stop-loss: no order known; take-profit to place\n" in listed.stdout
    doc = json.loads(held.run("--json", "orders").stdout)
    [b] = doc["heldBrackets"]
    assert (b["state"], b["stopReason"].startswith(reason)) == ("stopped", True)
    [child] = held.children()
    outcome = next(l for l in audit_lines(held.audit) if l["event"] == "outcome" and l["id"] == child["id"])
    assert (child["leg"], outcome["outcome"]) == ("stop_loss", "unknown")


def test_several_brackets_and_other_orders_work_side_by_side(held):
    resting = held.run("sell", "AAPL", "50", "--limit", "105", "--yes")
    assert resting.returncode == 0, resting.stderr[-2000:]
    plain = re.search(r"^Order (\d+) acknowledged", resting.stdout, re.M).group(1)
    # A market entry fills before its placement's answer: the holder catches up from the records it saw.
    market = held.run("buy", "MSFT", "5", "--stop-loss", "390", "--take-profit", "410", "--yes")
    assert market.returncode == 0, market.stderr[-3000:]
    assert held.wire_settles(4)[1:] == [("order", "BUY", "MARKET", 5, None), ("order", "SELL", "STOP_MARKET", 5, 390.0),
                                        ("order", "SELL", "LIMIT", 5, 410.0)]
    dry = held.run("buy", "AAPL", "10", "--limit", "99.5", "--stop-loss", "98", "--take-profit", "102", "--dry-run")
    assert dry.returncode == 0, dry.stderr[-2000:]
    assert "\nstop-loss, placed by the agent for what the entry fills: POST " in dry.stderr
    assert len(wire(held.sim)) == 4
    limit = held.run("--json", "buy", "AAPL", "10", "--limit", "99.5", "--stop-loss", "98", "--take-profit", "102",
                     "--yes")
    assert limit.returncode == 0, limit.stderr[-3000:]
    doc = json.loads(limit.stdout)
    assert doc["order"]["bracket"]["native"] is False
    assert doc["outcome"]["notHeld"] is None
    assert doc["outcome"]["heldBracket"] == next(l["id"] for l in audit_lines(held.audit)
                                                 if l["event"] == "intent" and (l["command"], l["symbol"]) == ("buy", "AAPL"))
    held.price("AAPL", 99.49, 99.5, 10)
    assert held.wire_settles(7)[5:] == [("order", "SELL", "STOP_MARKET", 10, 98.0), ("order", "SELL", "LIMIT", 10, 102.0)]
    aapl_sl = str(orders_of(held.sim, "SELL", "STOP_MARKET")[-1]["orderId"])
    held.price("AAPL", 102.0, 102.01, 10)  # the take-profit fills whole
    assert held.wire_settles(8)[7] == ("cancel", aapl_sl)
    assert sim_order(held.sim, plain)["status"] == "WORKING", "the plain order is none of the holder's business"
    listed = wait_until(lambda: (o := held.run("orders").stdout).count("  Bracket ") == 1 and o, "one bracket left",
                        timeout=WAIT)
    assert "Held brackets: 1 " in listed and ": MSFT, entry order " in listed
    assert len(wire(held.sim)) == 8


def test_held_brackets_survive_the_agents_restart_and_nothing_goes_out_twice(held):
    first = held.run("buy", "MSFT", "10", "--limit", "399", "--stop-loss", "390", "--take-profit", "410", "--yes")
    assert first.returncode == 0, first.stderr[-3000:]
    held.price("MSFT", 398.99, 399.0, 10)
    held.wire_settles(3)
    msft_sl = str(orders_of(held.sim, "SELL", "STOP_MARKET")[-1]["orderId"])
    second = held.run("buy", "AAPL", "10", "--limit", "99.5", "--stop-loss", "98", "--take-profit", "102", "--yes")
    assert second.returncode == 0, second.stderr[-3000:]

    stopped = held.run("agent", "stop")
    assert stopped.returncode == 0, stopped.stderr
    assert stopped.stdout == (
        f"Agent stopped (pid {held.agent.pid})\n"
        f"It holds 2 brackets, kept in {held.file}: they go on at its next start. Until then nothing watches them: "
        "an exit is not placed when an entry fills, and an exit is not cancelled when the other one fills. At its "
        "next start it catches up from the broker's order records and places what is due, once.\n")
    assert json.loads(held.file.read_text())["brackets"][0]["state"] == "active"
    # While no agent runs: MSFT's take-profit fills whole, AAPL's entry fills.
    held.price("MSFT", 410.0, 410.01, 10)
    held.price("AAPL", 99.49, 99.5, 10)
    refused = held.run("--no-agent", "buy", "AAPL", "5", "--limit", "99", "--stop-loss", "98", "--take-profit", "101",
                       "--yes")
    assert refused.returncode == 1
    assert ("Refused: A DXtrade bracket needs a running agent to hold its exits; nothing was sent. Start one with "
            "'quorvane-cli agent start', or place the exits yourself.") in refused.stderr
    assert len(wire(held.sim)) == 4

    held.start()
    after = held.wire_settles(7)
    assert after[4:] == [("cancel", msft_sl), ("order", "SELL", "STOP_MARKET", 10, 98.0),
                         ("order", "SELL", "LIMIT", 10, 102.0)] or \
        after[4:] == [("order", "SELL", "STOP_MARKET", 10, 98.0), ("order", "SELL", "LIMIT", 10, 102.0),
                      ("cancel", msft_sl)], after
    time.sleep(1)
    assert len(wire(held.sim)) == 7, "nothing was sent twice"
    status = wait_until(lambda: (s := held.run("agent", "status").stdout).startswith("Agent") and
                        "Held brackets: 1\n" in s and s, "the MSFT bracket done", timeout=WAIT)
    assert " MSFT, entry order " not in status and " AAPL, entry order " in status and "): active\n" in status


def test_a_placement_under_way_when_the_agent_dies_stops_its_bracket_at_the_next_start(held):
    placed = held.run("buy", "MSFT", "10", "--limit", "399", "--stop-loss", "390", "--take-profit", "410", "--yes")
    assert placed.returncode == 0, placed.stderr[-3000:]
    held.sim.control("drop-ack", {"mode": "hang"})  # the stop-loss's request hangs, unanswered
    held.price("MSFT", 398.99, 399.0, 10)
    held.wire_settles(2)
    os.kill(held.agent.pid, 9)  # no stop, no last word: the file says the exits were being placed
    wait_until(lambda: not os.path.exists(f"/proc/{held.agent.pid}") or
               open(f"/proc/{held.agent.pid}/stat").read().split(")")[1].split()[0] == "Z", "the agent dead",
               timeout=WAIT)
    held.start()
    status = held.run("agent", "status").stdout
    assert "Held brackets: 1, 1 stopped\n" in status, status
    assert ("STOPPED: the stop_loss of pair 1 was being placed when its holder stopped: its outcome is unknown\n"
            in status), status
    time.sleep(1)
    assert len(wire(held.sim)) == 2, "neither exit went out again"


def test_an_entry_answered_after_the_command_gave_up_still_has_its_exits_held(held):
    held.sim.control("drop-ack", {"mode": "late", "seconds": 4})  # at the market at once, answered 4 s later
    placed = held.run("buy", "MSFT", "10", "--limit", "399", "--stop-loss", "390", "--take-profit", "410", "--yes",
                      "--wait", "2")
    assert placed.returncode == 3, placed.stderr[-3000:]
    assert ("The agent holds its exits only if the order reached the broker and the agent had its answer; "
            "'quorvane-cli orders' lists the brackets it holds.") in placed.stderr
    wait_until(lambda: "Held brackets: 1\n" in held.run("agent", "status").stdout, "the agent holding it",
               timeout=WAIT)
    held.price("MSFT", 398.99, 399.0, 10)
    assert held.wire_settles(3)[1:] == [("order", "SELL", "STOP_MARKET", 10, 390.0), ("order", "SELL", "LIMIT", 10, 410.0)]
    entry = next(l for l in audit_lines(held.audit) if l["event"] == "intent" and l["command"] == "buy")
    answers = [l for l in audit_lines(held.audit) if l["event"] == "outcome" and l["id"] == entry["id"]]
    assert [a["outcome"] for a in answers] == ["unknown", "late"], answers
    assert (answers[1]["result"], answers[1]["held"]) == ("acknowledged", True)
    assert {c["bracket"] for c in held.children()} == {entry["id"]}


def test_an_agent_whose_brackets_file_does_not_read_holds_none(agent, home, dxtrade_sim, tmp_path):
    h = Held(agent, home, dxtrade_sim("demo", extra=["--market", "--seed", "3"]), tmp_path)
    h.file.parent.mkdir(parents=True)
    h.file.write_text("{not json")
    h.start()
    status = h.run("agent", "status").stdout
    assert f"Held brackets: none; it cannot hold any (JSON error: {h.file} does not read as the held brackets' " \
           "file)\n" in status, status
    refused = h.run("buy", "MSFT", "10", "--limit", "399", "--stop-loss", "390", "--take-profit", "410", "--yes")
    assert refused.returncode == 1 and "Refused: A DXtrade bracket needs a running agent" in refused.stderr
    assert wire(h.sim) == [] and h.file.read_text() == "{not json"
