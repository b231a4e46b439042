"""The trading commands under --json against the DXtrade simulator's paper
market: one document on stdout and nothing else there, the preview still on
stderr, quote --watch as JSON Lines, and an unknown outcome as the error object
with exit status 3. Run under tests/with-keyring.sh with -n 2.
"""

import json
import os
import re
import signal
import subprocess

from conftest import cli_path
from simulator import dxtrade_sim  # noqa: F401 - fixture
from test_trading_dxtrade import (audit_lines, dxtrade_config, market, order_bodies, pytestmark,  # noqa: F401
                                  trade)

ISO_Z = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$"


def only_document(result):
    """The one JSON document stdout holds (one line, nothing else)."""
    lines = result.stdout.splitlines()
    assert len(lines) == 1, result.stdout
    doc = json.loads(lines[0])
    assert doc["schema"] == 1
    return doc


def test_json_marketable_buy_reports_the_fill(market, trade):
    result = trade(market, "--json", "buy", "AAPL", "7", "--yes")
    assert result.returncode == 0, result.stderr[-3000:]
    doc = only_document(result)
    assert doc["command"] == "buy" and doc["dryRun"] is False and doc["request"] is None
    order = doc["order"]
    assert (order["symbol"], order["side"], order["quantity"], order["type"], order["limitPrice"]) == (
        "AAPL", "BUY", 7, "MARKET", None)
    outcome = doc["outcome"]
    assert outcome["result"] == "filled" and outcome["status"] == "COMPLETED"
    assert outcome["filledQuantity"] == 7 and outcome["averagePrice"] == 100.01
    assert outcome["orderId"] and outcome["orderChainId"]
    assert "Symbol:          AAPL" in result.stderr, "the preview stays on stderr"
    assert len(order_bodies(market)) == 1


def test_json_dry_run_carries_the_request_and_sends_nothing(market, trade):
    result = trade(market, "--json", "sell", "AAPL", "5", "--limit", "101", "--dry-run")
    assert result.returncode == 0, result.stderr[-3000:]
    doc = only_document(result)
    assert doc["dryRun"] is True and doc["outcome"] is None
    assert doc["order"]["limitPrice"] == 101 and doc["order"]["quantity"] == 5
    assert doc["request"].startswith(f"POST {market.url}/api/orders/single\n{{")
    assert doc["request"] in result.stderr
    assert not order_bodies(market)


def test_json_does_not_imply_yes(market, trade):
    result = trade(market, "--json", "buy", "AAPL", "1", "--limit", "99", input="")
    assert result.returncode == 1 and result.stdout == ""
    error = json.loads(result.stderr.splitlines()[-1])["error"]
    assert error["kind"] == "usage" and error["message"].startswith("Not sent: standard input is not a terminal")
    assert not order_bodies(market)


def test_json_lost_acknowledgement_is_the_unknown_outcome_error(market, trade):
    market.control("drop-ack", {"place": True})
    result = trade(market, "--json", "buy", "AAPL", "2", "--limit", "99", "--yes", "--wait", "3")
    assert result.returncode == 3, result.stderr[-3000:]
    assert result.stdout == ""
    error = json.loads(result.stderr.splitlines()[-1])["error"]
    assert error["kind"] == "unknown_outcome" and "outcome is UNKNOWN" in error["message"]
    assert not error["message"].endswith("\n")
    assert len(order_bodies(market)) == 1, "never retried"
    assert [l.get("outcome") for l in audit_lines(trade.audit_path)] == [None, "unknown"]


def test_json_quote_lists_every_symbol_with_nulls_for_the_unquoted(market, trade):
    result = trade(market, "--json", "quote", "aapl", "nosuch")
    assert result.returncode == 0, result.stderr[-3000:]
    aapl, nosuch = only_document(result)["quotes"]
    assert (aapl["symbol"], aapl["bid"], aapl["ask"], aapl["last"]) == ("AAPL", 100, 100.01, 100)
    assert isinstance(aapl["bidSize"], (int, float)) and isinstance(aapl["askSize"], (int, float))
    assert re.match(ISO_Z, aapl["time"]), aapl["time"]
    assert nosuch == {"symbol": "NOSUCH", "bid": None, "ask": None, "bidSize": None, "askSize": None, "last": None,
                      "time": None}


def test_json_quote_watch_writes_one_object_per_line(market, home, tmp_path):
    config = dxtrade_config(home, market)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
    env.update(market.env(), HOME=str(home))
    proc = subprocess.Popen([cli_path(), "--json", "--config", config, "quote", "MSFT", "--watch"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        first = json.loads(proc.stdout.readline())
        assert (first["command"], first["symbol"], first["bid"]) == ("quote", "MSFT", 400)
        market.control("price", {"symbol": "MSFT", "price": 401.5, "bid": 401.5, "ask": 401.6})
        while True:  # bounded by the simulator's few updates and the read's end at SIGINT below
            changed = json.loads(proc.stdout.readline())
            if changed["bid"] == 401.5:
                break
        assert (changed["symbol"], changed["ask"]) == ("MSFT", 401.6)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
        for line in proc.stdout.read().splitlines():  # whatever came before the interrupt: whole JSON lines
            assert json.loads(line)["symbol"] == "MSFT"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)


def test_json_rejection_then_resting_order_cancelled(market, trade):
    market.control("reject", {"reason": "Insufficient buying power"})
    rejected = trade(market, "--json", "buy", "MSFT", "3", "--limit", "400", "--yes")
    assert rejected.returncode == 1, rejected.stderr[-3000:]
    outcome = only_document(rejected)["outcome"]
    assert (outcome["result"], outcome["reason"]) == ("rejected", "Insufficient buying power")

    resting = only_document(trade(market, "--json", "buy", "AAPL", "10", "--limit", "95.5", "--yes", "--wait", "2"))
    assert (resting["outcome"]["result"], resting["outcome"]["status"]) == ("acknowledged", "WORKING")
    order_id = resting["outcome"]["orderId"]
    cancelled = trade(market, "--json", "cancel", order_id, "--yes", "--wait", "5")
    assert cancelled.returncode == 0, cancelled.stderr[-3000:]
    [entry] = only_document(cancelled)["cancels"]
    assert (entry["orderId"], entry["result"], entry["filledQuantity"]) == (order_id, "cancelled", 0)
