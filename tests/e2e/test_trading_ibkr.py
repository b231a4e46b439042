"""The trading commands against the fake TWS's paper market: orders that rest
and are cancelled, fill, get rejected (TWS error 201); closes through
opposite orders; the IBKR-only refusals; quotes from market-data requests."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import cli_path

FAKE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "tools", "fake-tws", "fake_tws.py")
RUN_TIMEOUT = 60


class MarketTws:
    def __init__(self, tmp_path, seed=4):
        self.record = tmp_path / "record.jsonl"
        self.proc = subprocess.Popen([sys.executable, FAKE, "--market", "--seed", str(seed), "--port", "0",
                                      "--record", str(self.record)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        assert line[:1] == ["LISTENING"] and line[2] == "CONTROL", line
        self.port, self.control_port = int(line[1]), int(line[3])

    def control(self, **op):
        with socket.create_connection(("127.0.0.1", self.control_port), timeout=10) as s:
            s.sendall((json.dumps(op) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    def records(self, *types):
        """The client messages the fake recorded, in the order received; only those of `types` when given."""
        if not self.record.exists():
            return []
        lines = [json.loads(line) for line in self.record.read_text().splitlines() if line.strip()]
        return [line for line in lines if not types or line["type"] in types]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def ibkr_config_text(port, allow_live=True, client_id=None, extra=""):
    """A configuration for the fake TWS on loopback `port`; `extra` is more TOML, written last."""
    client = f"client_id = {client_id}\n" if client_id is not None else ""
    return ('[broker]\nbroker_type = "ibkr"\nbase_url = "http://unused.invalid"\n'
            f'gateway_address = "127.0.0.1:{port}"\n{client}\n'
            f'[account]\nallow_live = {"true" if allow_live else "false"}\n{extra}')


def ibkr_config(directory, fake, name="ibkr.toml", **text):
    """Writes ibkr_config_text(fake.port, **text) to directory/name; its path."""
    path = directory / name
    path.write_text(ibkr_config_text(fake.port, **text), encoding="utf-8")
    return str(path)


@pytest.fixture
def tws(tmp_path):
    fake = MarketTws(tmp_path)
    fake.control(op="pause")
    fake.control(op="price", symbol="AAPL", price=100.0, bid=100.0, ask=100.01)
    yield fake
    fake.stop()


@pytest.fixture
def trade(run_cli, tmp_path):
    state = tmp_path / "state"

    def run(fake, *args, extra=""):
        config = ibkr_config(tmp_path, fake, "config.toml", extra=extra)
        return run_cli("--config", config, *args, env={"XDG_STATE_HOME": str(state)}, timeout=RUN_TIMEOUT)

    run.audit_path = state / "quorvane" / "audit.jsonl"
    return run


def position(fake, symbol):
    accounts = fake.control(op="state")["state"]["accounts"]
    return sum(p["quantity"] for a in accounts.values() for p in a["positions"] if p["symbol"] == symbol)


def audit_outcomes(path):
    return [json.loads(l).get("outcome") for l in path.read_text().splitlines()]


def test_limit_buy_rests_then_is_cancelled(tws, trade):
    placed = trade(tws, "buy", "AAPL", "10", "--limit", "95", "--yes", "--wait", "3")
    assert placed.returncode == 0, placed.stderr[-3000:]
    order_id = re.search(r"^Order (\d+) acknowledged: \w+$", placed.stdout, re.M).group(1)
    assert f"Order {order_id} is WORKING: filled 0 of 10" in placed.stdout, placed.stdout
    listed = trade(tws, "orders", "--long")
    assert any(line.split()[-1] == order_id for line in listed.stdout.splitlines()[2:]), listed.stdout
    cancelled = trade(tws, "cancel", order_id, "--yes", "--wait", "5")
    assert cancelled.returncode == 0, cancelled.stderr[-3000:]
    assert f"Order {order_id} cancelled" in cancelled.stdout
    assert audit_outcomes(trade.audit_path) == [None, "acknowledged", None, "cancelled"]


def test_marketable_buy_fills_then_closes_in_two_steps(tws, trade):
    bought = trade(tws, "buy", "AAPL", "30", "--yes")
    assert bought.returncode == 0, bought.stderr[-3000:]
    assert re.search(r"^Order \d+ is FILLED: filled 30 of 30 at 100\.01$", bought.stdout, re.M), bought.stdout
    assert position(tws, "AAPL") == 30

    part = trade(tws, "close", "AAPL", "--quantity", "12", "--yes")
    assert part.returncode == 0, part.stderr[-3000:]
    assert "Close through an opposite market order" in part.stderr
    assert re.search(r"^Close order \d+ is FILLED: filled 12 of 12", part.stdout, re.M), part.stdout
    assert position(tws, "AAPL") == 18

    rest = trade(tws, "close", "AAPL", "--yes")
    assert rest.returncode == 0, rest.stderr[-3000:]
    assert re.search(r"^Close order \d+ is FILLED: filled 18 of 18", rest.stdout, re.M), rest.stdout
    assert position(tws, "AAPL") == 0


def test_no_order_turns_a_position_around_and_close_cancels_the_exits_first(tws, trade):
    assert trade(tws, "buy", "AAPL", "100", "--yes").returncode == 0
    assert position(tws, "AAPL") == 100
    resting = trade(tws, "sell", "AAPL", "60", "--limit", "105", "--yes", "--wait", "3")
    assert resting.returncode == 0, resting.stderr[-3000:]
    refused = trade(tws, "sell", "AAPL", "60", "--yes")
    assert refused.returncode == 1, refused.stderr[-3000:]
    assert ("Refused: Cannot sell 60 AAPL: the long position is 100 shares, 60 of them already working to sell, and "
            "sell never turns it short. Sell at most 40, or use 'short' to open a short position.\n") in refused.stderr

    closed = trade(tws, "close", "AAPL", "--yes")
    assert closed.returncode == 0, closed.stderr[-3000:]
    assert re.search(r"^Close order \d+ is FILLED: filled 100 of 100", closed.stdout, re.M), closed.stdout
    assert position(tws, "AAPL") == 0
    orders = tws.control(op="state")["state"]["accounts"]["DU1234567"]["orders"]
    assert not [o for o in orders if o["status"] == "WORKING"], orders


def test_rejection_prints_the_tws_reason(tws, trade):
    tws.control(op="reject", reason="insufficient margin")
    result = trade(tws, "buy", "AAPL", "5", "--limit", "100", "--yes")
    assert result.returncode == 1, result.stderr[-3000:]
    assert re.search(r"^Order \d+ rejected: .*insufficient margin$", result.stderr, re.M), result.stderr[-3000:]
    assert audit_outcomes(trade.audit_path) == [None, "rejected"]


def test_orders_of_separate_runs_get_distinct_ids(tws, trade):
    # Each run connects with the same client id; the first order still rests
    # when the second is placed, so reusing its id would never reach the market.
    ids = []
    for limit in ("95", "94"):
        placed = trade(tws, "buy", "AAPL", "10", "--limit", limit, "--yes", "--wait", "3")
        assert placed.returncode == 0, placed.stderr[-3000:]
        ids.append(re.search(r"^Order (\d+) is WORKING: filled 0 of 10$", placed.stdout, re.M).group(1))
    assert ids[0] != ids[1], ids
    orders = tws.control(op="state")["state"]["accounts"]["DU1234567"]["orders"]
    working = {str(o["tws_order_id"]): o["limit_price"] for o in orders if o["status"] == "WORKING"}
    assert working == {ids[0]: 95.0, ids[1]: 94.0}, orders
    assert audit_outcomes(trade.audit_path) == [None, "acknowledged", None, "acknowledged"]


def test_rejection_told_by_error_and_status_alone(tws, trade):
    # TWS may refuse an order with error 201 and an Inactive status, no openOrder.
    tws.control(op="reject", reason="insufficient margin", open_order=False)
    started = time.monotonic()
    result = trade(tws, "buy", "AAPL", "5", "--limit", "100", "--yes", "--wait", "10")
    elapsed = time.monotonic() - started
    assert result.returncode == 1, result.stderr[-3000:]
    assert elapsed < 5, elapsed
    assert re.search(r"^Order \d+ rejected: Order rejected - reason:insufficient margin$", result.stderr, re.M), \
        result.stderr[-3000:]
    lines = [json.loads(l) for l in trade.audit_path.read_text().splitlines()]
    assert [l.get("outcome") for l in lines] == [None, "rejected"]
    assert lines[1]["reason"] == "Order rejected - reason:insufficient margin", lines[1]


def test_ibkr_refusals(tws, trade):
    # IBKR takes stops; a trailing stop that would open a position is refused.
    trail = trade(tws, "buy", "AAPL", "5", "--trail", "1", "--yes")
    assert trail.returncode == 1 and "A trailing buy only covers a short" in trail.stderr, trail.stderr[-2000:]
    short = trade(tws, "short", "GME", "5", "--yes")
    assert short.returncode == 1 and "Cannot short 5 GME" in short.stderr, short.stderr[-2000:]
    assert not trade.audit_path.exists()


def test_quote_from_market_data_requests(tws, trade):
    result = trade(tws, "quote", "AAPL")
    assert result.returncode == 0, result.stderr[-3000:]
    row = result.stdout.splitlines()[1].split()
    assert row[1:4] == ["AAPL", "100.00", "100.01"], result.stdout


def test_each_state_of_an_order_is_printed_once_in_order(tws, trade):
    # TWS tells an order's state in two kinds of message (openOrder, orderStatus), each
    # repeated as the order moves: PreSubmitted, Submitted, then Filled.
    result = trade(tws, "buy", "AAPL", "1", "--yes")
    assert result.returncode == 0, result.stderr[-3000:]
    order_id = re.search(r"^Order (\d+) acknowledged", result.stdout, re.M).group(1)
    assert result.stdout == (f"Order {order_id} acknowledged: PENDING\n"
                             f"Order {order_id} WORKING\n"
                             f"Order {order_id} filled 1 of 1 at 100.01\n"
                             f"Order {order_id} FILLED\n"
                             f"Order {order_id} is FILLED: filled 1 of 1 at 100.01\n"), result.stdout


NOBODY_TO_CONFIRM = ("Not sent: standard input is not a terminal, so nobody can confirm. "
                     "Pass --yes to send without asking.\n")
PRE_CONNECT = [
    # (args, stderr's last line): refused before connecting, as after
    (["buy", "AAPL", "10", "--limit", "100"], NOBODY_TO_CONFIRM),
    (["close", "AAPL"], NOBODY_TO_CONFIRM),
    (["cancel", "--all"], NOBODY_TO_CONFIRM),
    (["buy", "AAPL", "10", "--limit", "2000000", "--yes"],
     "Refused: Limit price 2e+06 is above 1000000, the highest price this program sends.\n"),
    (["sell", "AAPL", "10", "--stop", "1e9", "--limit", "100"],
     "Refused: Stop price 1e+09 is above 1000000, the highest price this program sends.\n"),
]


@pytest.mark.parametrize("args,message", PRE_CONNECT, ids=lambda v: " ".join(v) if isinstance(v, list) else "")
def test_checks_that_need_no_broker_refuse_before_connecting(tws, run_cli, tmp_path, args, message):
    config = ibkr_config(tmp_path, tws, "config.toml")
    env = {"XDG_STATE_HOME": str(tmp_path / "state")}
    refused = run_cli("--config", config, *args, env=env, input="", timeout=RUN_TIMEOUT)
    assert refused.returncode == 1, refused.stderr[-3000:]
    assert refused.stderr == message, refused.stderr[-3000:]
    assert not tws.record.exists() or '"handshake"' not in tws.record.read_text(), "nothing connected"
    # A dry run asks nobody: it connects and shows its request.
    dry = run_cli("--config", config, "buy", "AAPL", "1", "--limit", "100", "--dry-run", env=env, input="",
                  timeout=RUN_TIMEOUT)
    assert dry.returncode == 0 and "Dry run: nothing was sent" in dry.stderr, dry.stderr[-3000:]


def test_quote_watch_prints_each_change_once_and_whole(tws, trade, tmp_path):
    # TWS sends a quote's bid, ask, last and their sizes as a message each: a
    # change prints once, with every field it moved, never half of it.
    config = ibkr_config(tmp_path, tws, "watch.toml")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
    env["HOME"] = str(tmp_path)
    proc = subprocess.Popen([cli_path(), "--config", config, "quote", "AAPL", "--watch"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
    try:
        assert proc.stdout.readline().split()[:2] == ["Time", "Symbol"]
        assert proc.stdout.readline().split()[1:4] == ["AAPL", "100.00", "100.01"]
        for price, bid, ask in ((101.0, 101.0, 101.02), (99.5, 99.5, 99.52)):
            tws.control(op="price", symbol="AAPL", price=price, bid=bid, ask=ask)
            line = proc.stdout.readline().split()
            assert line[1:4] == ["AAPL", f"{bid:.2f}", f"{ask:.2f}"] and line[-1] == f"{price:.2f}", line
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
