"""The trading commands against the DXtrade simulator's paper market: orders
that rest, fill, get rejected or lose their acknowledgement; closes; cancels;
the guards that refuse before anything is sent; quotes; the audit trail; and
the request bodies on the wire, byte for byte.

Every run connects first (the connect's fixed drains take about 8 s), so run
them with -n 2 under tests/with-keyring.sh.
"""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import cli_path
from simulator import dxtrade_sim  # noqa: F401 - fixture

pytestmark = [
    pytest.mark.skipif(not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
                       reason="needs a session bus with a keyring (run under tests/with-keyring.sh)"),
    pytest.mark.slow,
]

RUN_TIMEOUT = 60
ACCOUNT = "D1001"  # the demo account: 100 AAPL, 20 TSLA, an accepted-able GME locate 7001 quoted at 5.00
REQUEST_ID = r"gwt-uid-[1-9][0-9]{3}-[0-9a-f-]{36}"


def dxtrade_config_text(sim, extra=""):
    """A configuration for the demo login at `sim`; `extra` is more TOML, written last."""
    return ("[broker]\nbroker_type = \"dxtrade\"\n"
            f"base_url = \"{sim.url}/\"\nusername = \"demo\"\npassword = \"demo\"\n\n"
            f"[account]\nallow_live = false\n{extra}")


def dxtrade_config(home, sim, extra=""):
    """Writes dxtrade_config_text(sim, extra) to home/config.toml; its path."""
    config = home / "config.toml"
    config.write_text(dxtrade_config_text(sim, extra), encoding="utf-8")
    return str(config)


@pytest.fixture
def market(dxtrade_sim):
    """A paused market with AAPL at 100.00 / 100.01 and MSFT at 400.00 / 400.01."""
    sim = dxtrade_sim("demo", extra=["--market", "--seed", "3"])
    sim.control("pause")
    sim.control("price", {"symbol": "AAPL", "price": 100.0, "bid": 100.0, "ask": 100.01})
    sim.control("price", {"symbol": "MSFT", "price": 400.0, "bid": 400.0, "ask": 400.01})
    return sim


@pytest.fixture
def trade(run_cli, home, tmp_path):
    """trade(sim, *args, extra_config="") runs the binary against the simulator; the audit file is audit_path()."""
    state = tmp_path / "state"

    def run(sim, *args, extra_config="", input=None):
        return run_cli("--config", dxtrade_config(home, sim, extra_config), *args,
                       env={**sim.env(), "XDG_STATE_HOME": str(state)}, timeout=RUN_TIMEOUT, input=input)

    run.audit_path = state / "quorvane" / "audit.jsonl"
    return run


def audit_lines(path):
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []


def requests_to(sim, method, path):
    return [r for r in sim.http_requests() if r["method"] == method and r["path"] == path]


def order_bodies(sim):
    return [r["body"] for r in requests_to(sim, "POST", "/api/orders/single")]


def wire(sim):
    """The order, cancel and close requests in the order the simulator received them: ("order", the body),
    ("cancel", the query) and ("close", the position's symbol)."""
    out = []
    for r in sim.http_requests():
        if (r["method"], r["path"]) == ("POST", "/api/orders/single"):
            out.append(("order", json.loads(r["body"])))
        elif (r["method"], r["path"]) == ("DELETE", "/api/orders/cancel"):
            out.append(("cancel", r["query"]))
        elif (r["method"], r["path"]) == ("POST", "/api/positions/close"):
            out.append(("close", json.loads(r["body"])["positionKey"]["symbol"]))
    return out


def expected_payload(side, quantity, order_type, effect, symbol, tif="DAY", limit=None, stop=None):
    """The order body as it must be on the wire (keys sorted, compact), the request id as a pattern."""
    parts = [f'"accountId":"{ACCOUNT}"', '"additionalParameters":{"DXBRO_ROUTING":"DEMO_ROUTE"}',
             f'"legs":[{{"positionEffect":"{effect}","ratioQuantity":1,"symbol":"{symbol}"}}]']
    if limit is not None:
        parts.append(f'"limitPrice":{limit}')
    parts += [f'"orderSide":"{side}"', f'"orderType":"{order_type}"', f'"quantity":{quantity}',
              f'"requestId":"{REQUEST_ID}"']
    if stop is not None:
        parts.append(f'"stopPrice":{stop}')
    parts.append(f'"timeInForce":"{tif}"')
    return "^" + re.escape("{" + ",".join(parts) + "}").replace(re.escape(REQUEST_ID), REQUEST_ID) + "$"


def sim_order(sim, order_id):
    return next(o for o in sim.market()["orders"] if str(o["orderId"]) == str(order_id))


def position(sim, symbol):
    return next((p["quantity"] for p in sim.market()["positions"] if p["symbol"] == symbol), 0)


# ---------------------------------------------------------------- orders that reach the market

def test_limit_buy_rests_then_is_cancelled(market, trade):
    placed = trade(market, "buy", "aapl", "10", "--limit", "95.5", "--tif", "gtc", "--yes", "--wait", "2")
    assert placed.returncode == 0, placed.stderr[-3000:]
    # Preview first, on stderr.
    for line in ("Broker:          dxtrade", "Account:         D1001 (Paper)", "Symbol:          AAPL",
                 "Side:            BUY", "Quantity:        10", "Type:            LIMIT", "Limit price:     95.5",
                 "Time in force:   GTC", "Position effect: OPENING", "Estimated value: 955.00"):
        assert line in placed.stderr
    order_id = re.search(r"^Order (\d+) acknowledged: WORKING$", placed.stdout, re.M).group(1)
    assert f"Order {order_id} is WORKING: filled 0 of 10" in placed.stdout
    [body] = order_bodies(market)
    assert re.match(expected_payload("BUY", 10, "LIMIT", "OPENING", "AAPL", tif="GTC", limit="95.5"), body), body
    assert sim_order(market, order_id)["status"] == "WORKING"

    listed = trade(market, "orders", "--long")
    row = next(line for line in listed.stdout.splitlines() if line.startswith("AAPL") and "WORKING" in line)
    assert row.split()[-2:] == [order_id, sim_order(market, order_id)["orderChainId"].__str__()]

    cancelled = trade(market, "cancel", order_id, "--yes", "--wait", "5")
    assert cancelled.returncode == 0, cancelled.stderr[-3000:]
    assert f"Order {order_id} cancelled" in cancelled.stdout
    [delete] = requests_to(market, "DELETE", "/api/orders/cancel")
    assert delete["query"] == f"accountId={ACCOUNT}&orderChainId={order_id}" and delete["body"] == ""
    assert sim_order(market, order_id)["status"] == "CANCELED"

    lines = audit_lines(trade.audit_path)
    assert [(l["event"], l["command"] if l["event"] == "intent" else l["outcome"]) for l in lines] == [
        ("intent", "buy"), ("outcome", "acknowledged"), ("intent", "cancel"), ("outcome", "cancelled")]
    assert lines[0]["symbol"] == "AAPL" and lines[0]["limit_price"] == 95.5 and lines[0]["mode"] == "Paper"
    assert lines[1]["order_id"] == order_id and lines[3]["order_id"] == order_id
    assert oct(trade.audit_path.stat().st_mode & 0o777) == "0o600"
    assert "demo" not in trade.audit_path.read_text(), "no credential in the audit trail"


def test_resting_order_returns_once_acknowledged_unless_wait_is_given(market, trade):
    # A connect costs about 8 s of fixed drains; the default follow window is 10 s.
    started = time.monotonic()
    placed = trade(market, "buy", "AAPL", "3", "--limit", "90", "--yes")
    elapsed = time.monotonic() - started
    assert placed.returncode == 0, placed.stderr[-3000:]
    order_id = re.search(r"^Order (\d+) acknowledged: WORKING$", placed.stdout, re.M).group(1)
    assert placed.stdout.endswith(f"Order {order_id} is WORKING: filled 0 of 3\n")
    assert elapsed < 14, f"held {elapsed:.1f} s after the acknowledgement"

    # With --wait the order is followed for the whole window.
    started = time.monotonic()
    followed = trade(market, "sell", "AAPL", "4", "--limit", "120", "--yes", "--wait", "6", "--force")
    assert followed.returncode == 0, followed.stderr[-3000:]
    assert time.monotonic() - started >= 6
    assert re.search(r"^Order \d+ is WORKING: filled 0 of 4$", followed.stdout, re.M), followed.stdout


def test_stop_order_shows_its_stop_price_everywhere(market, trade):
    placed = trade(market, "buy", "AAPL", "5", "--stop", "110", "--yes")
    assert placed.returncode == 0, placed.stderr[-3000:]
    order_id = re.search(r"^Order (\d+) acknowledged: WORKING$", placed.stdout, re.M).group(1)

    table = trade(market, "orders").stdout.splitlines()
    assert table[0].split() == ["Symbol", "Side", "Type", "Qty", "Price", "Status"]
    row = next(line for line in table if "STOP_MARKET" in line)
    assert row.split() == ["AAPL", "BUY", "STOP_MARKET", "5.0", "110.00", "WORKING"]
    # The table's layout is fixed: the header and rule stay as they are whatever the types.
    assert table[:2] == ["Symbol       Side     Type      Qty      Price     Status", "-" * 57]

    long = trade(market, "orders", "--long").stdout
    row = next(line for line in long.splitlines() if order_id in line.split())
    assert row.split()[4:7] == ["110.00", "110.00", "WORKING"], row
    doc = json.loads(trade(market, "--json", "orders").stdout)
    [order] = [o for o in doc["orders"] if o["orderId"] == order_id]
    assert order["stopPrice"] == 110.0 and order["limitPrice"] is None


def test_marketable_buy_fills_and_updates_the_position(market, trade):
    result = trade(market, "buy", "AAPL", "7", "--yes")
    assert result.returncode == 0, result.stderr[-3000:]
    assert re.search(r"^Order \d+ is COMPLETED: filled 7 of 7 at 100\.01$", result.stdout, re.M), result.stdout
    assert re.match(expected_payload("BUY", 7, "MARKET", "OPENING", "AAPL"), order_bodies(market)[0])
    assert position(market, "AAPL") == 107
    shown = trade(market, "positions")
    assert any(line.split()[:2] == ["AAPL", "107.0"] for line in shown.stdout.splitlines())


def test_partial_close_then_full_close(market, trade):
    part = trade(market, "close", "AAPL", "--quantity", "40", "--yes")
    assert part.returncode == 0, part.stderr[-3000:]
    assert "Close through an opposite market order" in part.stderr and "Position effect: CLOSING" in part.stderr
    assert re.search(r"^Close order \d+ is COMPLETED: filled 40 of 40 at 100$", part.stdout, re.M), part.stdout
    assert re.match(expected_payload("SELL", -40, "MARKET", "CLOSING", "AAPL"), order_bodies(market)[0])
    assert position(market, "AAPL") == 60

    whole = trade(market, "close", "aapl", "--yes")
    assert whole.returncode == 0, whole.stderr[-3000:]
    [close] = requests_to(market, "POST", "/api/positions/close")
    assert re.match('^' + re.escape('{"positionKey":{"accountId":"D1001","positionCode":"AAPL","symbol":"AAPL"},'
                                    '"requestId":"') + REQUEST_ID + '"}$', close["body"]), close["body"]
    assert re.search(r"^Close order \d+ is COMPLETED: filled 60 of 60", whole.stdout, re.M), whole.stdout
    assert position(market, "AAPL") == 0
    assert len(order_bodies(market)) == 1, "the whole close went through the position close only"


def test_rejection_prints_the_reason_and_exits_1(market, trade):
    market.control("reject", {"reason": "Insufficient buying power"})
    result = trade(market, "buy", "MSFT", "3", "--limit", "400", "--yes")
    assert result.returncode == 1, result.stderr[-3000:]
    assert re.search(r"^Order \d+ rejected: Insufficient buying power$", result.stderr, re.M), result.stderr[-2000:]
    assert [l.get("outcome") for l in audit_lines(trade.audit_path)] == [None, "rejected"]
    assert audit_lines(trade.audit_path)[1]["reason"] == "Insufficient buying power"


def test_lost_acknowledgement_is_an_unknown_outcome_never_retried(market, trade):
    market.control("drop-ack", {"place": True})
    result = trade(market, "buy", "AAPL", "2", "--limit", "99", "--yes", "--wait", "3")
    assert result.returncode == 3, result.stderr[-3000:]
    assert "outcome is UNKNOWN" in result.stderr and "orders --long" in result.stderr
    assert len(order_bodies(market)) == 1, "never retried"
    assert [(l["event"], l.get("outcome")) for l in audit_lines(trade.audit_path)] == [
        ("intent", None), ("outcome", "unknown")]


def test_dry_run_shows_the_exact_request_and_sends_nothing(market, trade):
    result = trade(market, "short", "MSFT", "5", "--limit", "401", "--stop", "402", "--dry-run")
    assert result.returncode == 0, result.stderr[-3000:]
    request = result.stderr.split("The request would be:\n", 1)[1].splitlines()
    assert request[0] == f"POST {market.url}/api/orders/single"
    assert re.match(expected_payload("SELL", -5, "STOP_LIMIT", "OPENING", "MSFT", limit="401.0", stop="402.0"),
                    request[1]), request[1]
    assert not requests_to(market, "POST", "/api/orders/single")
    assert not requests_to(market, "POST", "/api/prospectiveMetrics/orders/single")
    assert not trade.audit_path.exists()


def test_no_order_turns_a_position_around_and_close_cancels_the_exits_first(market, trade):
    # The demo account holds 100 AAPL; a resting sell of 60 counts as filled.
    resting = trade(market, "sell", "AAPL", "60", "--limit", "105", "--yes", "--wait", "2")
    assert resting.returncode == 0, resting.stderr[-3000:]
    exit_id = re.search(r"^Order (\d+) acknowledged: WORKING$", resting.stdout, re.M).group(1)
    refused = trade(market, "sell", "AAPL", "60", "--yes")
    assert refused.returncode == 1, refused.stderr[-3000:]
    assert ("Refused: Cannot sell 60 AAPL: the long position is 100 shares, 60 of them already working to sell, and "
            "sell never turns it short. Sell at most 40, or use 'short' to open a short position.\n") in refused.stderr
    assert len(order_bodies(market)) == 1

    # The whole close cancels the working exit, then closes all 100.
    closed = trade(market, "close", "AAPL", "--yes")
    assert closed.returncode == 0, closed.stderr[-3000:]
    assert f"Cancel first:    order {exit_id} SELL 60 LIMIT 105" in closed.stderr
    assert sim_order(market, exit_id)["status"] == "CANCELED"
    assert position(market, "AAPL") == 0
    commands = [(l["command"], l.get("reason")) for l in audit_lines(trade.audit_path) if l["event"] == "intent"]
    assert commands == [("sell", None), ("cancel", "close"), ("close", None)], commands

    # A buy beyond a short is refused the same way.
    shorted = trade(market, "short", "MSFT", "10", "--yes")
    assert shorted.returncode == 0, shorted.stderr[-3000:]
    assert position(market, "MSFT") == -10
    flipped = trade(market, "buy", "MSFT", "15", "--yes")
    assert flipped.returncode == 1, flipped.stderr[-3000:]
    assert "Refused: Cannot buy 15 MSFT: the short position is 10 shares and buy never turns it long." in flipped.stderr


# ---------------------------------------------------------------- refused before sending

REFUSALS = [
    # (name, args, extra config, expected text in stderr)
    ("quantity limit", ["buy", "AAPL", "500", "--limit", "100", "--yes"], "\n[trading]\nmax_order_quantity = 100\n",
     "Order quantity 500 is above max_order_quantity 100"),
    ("value limit", ["buy", "AAPL", "50", "--yes"], "\n[trading]\nmax_order_value = 1000.0\n",
     "Order value 5000.00 is above max_order_value 1000.00"),
    ("no flip", ["sell", "AAPL", "101", "--yes"], "", "the long position is 100 shares and sell never turns it short"),
    ("no borrow", ["short", "GME", "10", "--yes"], "", "Cannot short 10 GME: it is hard to borrow"),
    ("price guard", ["buy", "AAPL", "10", "--limit", "111", "--yes"], "", "away from the last quote 100 of AAPL"),
    ("off the tick", ["buy", "AAPL", "10", "--limit", "99.999", "--yes"], "",
     "Refused: Limit price 99.999 is not on the tick of AAPL (0.01): use 99.99 or 100.\n"),
    ("absurd price", ["buy", "AAPL", "10", "--limit", "1e308", "--yes", "--force"], "",
     "Refused: Limit price 1e+308 is above 1000000, the highest price this program sends.\n"),
    ("no terminal", ["buy", "AAPL", "10", "--limit", "100"], "", "standard input is not a terminal"),
]


@pytest.mark.parametrize("name,args,extra,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_send_nothing(market, trade, name, args, extra, message):
    result = trade(market, *args, extra_config=extra)
    assert result.returncode == 1, result.stderr[-3000:]
    assert message in result.stderr, result.stderr[-3000:]
    assert not requests_to(market, "POST", "/api/orders/single")
    assert not trade.audit_path.exists()


def test_repeat_guard_needs_force_within_10_seconds(market, trade):
    # The previous run of the same order, as its intent line records it.
    trade.audit_path.parent.mkdir(parents=True)
    trade.audit_path.write_text(json.dumps({
        "time_ms": int(time.time() * 1000), "event": "intent", "broker": "dxtrade", "account": ACCOUNT,
        "signature": "AAPL|BUY|3|LIMIT|99|-"}) + "\n")
    refused = trade(market, "buy", "AAPL", "3", "--limit", "99", "--yes")
    assert refused.returncode == 1 and "Pass --force to send it again" in refused.stderr, refused.stderr[-2000:]
    assert not order_bodies(market)
    forced = trade(market, "buy", "AAPL", "3", "--limit", "99", "--yes", "--force", "--wait", "1")
    assert forced.returncode == 0, forced.stderr[-3000:]
    assert len(order_bodies(market)) == 1


@pytest.mark.parametrize("args", [
    ["buy", "AAPL", "0"], ["buy", "AAPL", "1.5"], ["sell", "AAPL", "-3"], ["buy", "AAPL", "5", "--limit", "abc"],
    ["buy", "AAPL", "5", "--stop", "nan"], ["buy", "AAPL", "5", "--tif", "fok"], ["purchase", "AAPL", "5"],
    ["close", "AAPL", "--half", "--quantity", "3"], ["cancel"], ["cancel", "1", "--all"],
])
def test_usage_errors_exit_2_before_connecting(run_cli, args):
    result = run_cli("--config", "/nonexistent.toml", *args)
    assert result.returncode == 2, (args, result.stderr)
    assert "Connecting" not in result.stderr


# ---------------------------------------------------------------- quotes and locates

def test_quote_prints_every_symbol_once_quoted(market, trade):
    result = trade(market, "quote", "aapl", "msft", "nosuch")
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["Time", "Symbol", "Bid", "Ask", "BidSize", "AskSize", "Last"]
    aapl = lines[1].split()
    assert aapl[1:4] == ["AAPL", "100.00", "100.01"] and aapl[-1] == "100.00"
    assert aapl[4] != "--" and aapl[5] != "--", "sizes from the top of the book"
    assert lines[2].split()[1:3] == ["MSFT", "400.00"]
    assert lines[3].split()[1:] == ["NOSUCH", "no", "quote", "within", "5", "s"]


def test_positions_long_marks_positions_at_their_last_price(market, trade):
    market.control("price", {"symbol": "TSLA", "price": 250.0, "bid": 250.0, "ask": 250.01})
    plain = trade(market, "positions", "--long")
    assert plain.returncode == 0, plain.stderr[-3000:]
    lines = plain.stdout.splitlines()
    assert lines[0].split() == ["Symbol", "Qty", "Cost", "Cost", "Basis", "Last", "Market", "Value", "Open", "P&L"]
    aapl = next(line.split() for line in lines if line.startswith("AAPL "))
    assert aapl[1] == "100.0" and aapl[4:6] == ["100.00", "10000.00"], aapl
    assert float(aapl[6]) == round(100 * (100.0 - float(aapl[3])), 2)
    assert lines[-1].startswith("Total")

    doc = json.loads(trade(market, "--json", "positions", "--long").stdout)
    by_symbol = {p["symbol"]: p for p in doc["positions"]}
    assert by_symbol["AAPL"]["last"] == 100.0 and by_symbol["AAPL"]["marketValue"] == 10000.0
    assert doc["totalMarketValue"] == sum(p["marketValue"] for p in doc["positions"])
    assert doc["totalMarketValue"] == float(lines[-1].split()[1])


def test_quote_watch_prints_only_changes_until_ctrl_c(market, home, tmp_path):
    config = dxtrade_config(home, market)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
    env.update(market.env(), HOME=str(home))
    proc = subprocess.Popen([cli_path(), "--config", config, "quote", "MSFT", "--watch"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        first = proc.stdout.readline()  # the header, once MSFT is quoted
        assert first.split()[:2] == ["Time", "Symbol"], first
        assert proc.stdout.readline().split()[1] == "MSFT"
        market.control("price", {"symbol": "MSFT", "price": 401.5, "bid": 401.5, "ask": 401.6})
        changed = proc.stdout.readline().split()
        assert changed[1:4] == ["MSFT", "401.50", "401.60"], changed
        # The same quote pushed again prints nothing: the next line is the next change.
        market.control("price", {"symbol": "MSFT", "price": 401.5, "bid": 401.5, "ask": 401.6})
        market.control("price", {"symbol": "MSFT", "price": 402, "bid": 402, "ask": 402.1})
        following = proc.stdout.readline().split()
        assert following[1:4] == ["MSFT", "402.00", "402.10"], following
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)


def test_locate_accept_max_fee(market, trade):
    refused = trade(market, "locate", "accept", "7001", "--max-fee", "4.99")
    assert refused.returncode == 1
    assert "Locate 7001 costs 5.00, above --max-fee 4.99; nothing was sent." in refused.stderr
    assert not requests_to(market, "POST", "/api/shortlocate/accept")
    accepted = trade(market, "locate", "accept", "7001", "--max-fee", "5")
    assert accepted.returncode == 0, accepted.stderr[-2000:]
    assert accepted.stdout == "Locate 7001 accepted.\n"
    assert [l.get("outcome") for l in audit_lines(trade.audit_path)] == [None, "accepted"]
    # With the locate accepted, a short of up to 100 GME passes the borrow check.
    short = trade(market, "short", "GME", "100", "--dry-run")
    assert short.returncode == 0 and "Dry run: nothing was sent." in short.stderr, short.stderr[-2000:]


def test_terminal_confirmation_counts_only_what_is_typed_after_the_preview(market, home, tmp_path):
    import pty
    import select

    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
    env.update(market.env(), HOME=str(home), XDG_STATE_HOME=str(tmp_path / "state"))

    def answer(ahead, after):
        """Types `ahead` before the command starts and `after` once it asks; returns (status, stderr)."""
        master, slave = pty.openpty()
        proc = None
        try:
            os.write(master, ahead.encode())  # the terminal keeps a typed line until it is read
            proc = subprocess.Popen([cli_path(), "--config", dxtrade_config(home, market), "buy", "AAPL", "4",
                                     "--limit", "99", "--wait", "1"], stdin=slave, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, env=env)
            err = b""
            deadline = time.monotonic() + RUN_TIMEOUT
            while b"Send? [y/N] " not in err:
                left = deadline - time.monotonic()
                assert left > 0, err[-2000:]
                if select.select([proc.stderr], [], [], left)[0]:
                    chunk = os.read(proc.stderr.fileno(), 4096)
                    assert chunk, err[-2000:]  # ended without asking
                    err += chunk
            os.write(master, after.encode())
            _, rest = proc.communicate(timeout=RUN_TIMEOUT)
            return proc.returncode, (err + rest).decode()
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(slave)
            os.close(master)

    # A "y" and Enter typed while the command connected never confirm.
    status, err = answer("y\n", "\n")
    assert status == 1 and "Not sent." in err, err[-2000:]
    assert not order_bodies(market)
    status, err = answer("", "yes\n")
    assert status == 0, err[-2000:]
    assert len(order_bodies(market)) == 1


def test_located_shares_the_short_and_its_working_shorts_use_are_used(market, trade):
    market.control("price", {"symbol": "GME", "price": 20.0, "bid": 20.0, "ask": 20.01})
    assert trade(market, "locate", "accept", "7001").returncode == 0  # 100 GME located
    shorted = trade(market, "short", "GME", "60", "--yes")
    assert shorted.returncode == 0, shorted.stderr[-3000:]
    assert position(market, "GME") == -60
    posted = len(order_bodies(market))
    over = trade(market, "short", "GME", "50", "--limit", "21", "--yes")
    assert over.returncode == 1, over.stderr[-3000:]
    assert ("Refused: Cannot short 50 GME: it is hard to borrow and accepted locates cover 100 shares, 60 of them "
            "already used by the short position and working shorts.") in over.stderr, over.stderr[-3000:]
    resting = trade(market, "short", "GME", "40", "--limit", "21", "--yes")
    assert resting.returncode == 0, resting.stderr[-3000:]
    one_more = trade(market, "short", "GME", "1", "--yes")
    assert one_more.returncode == 1 and "100 of them already used" in one_more.stderr, one_more.stderr[-3000:]
    assert len(order_bodies(market)) == posted + 1, "only the short the locates cover was sent"
