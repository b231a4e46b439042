"""The IBKR broker as a user meets it: the real binary with --broker ibkr
against the fake TWS (tools/fake-tws), which also records what it was sent."""
import copy
import json
import pathlib
import socket
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKE = ROOT / "tools" / "fake-tws" / "fake_tws.py"
BASIC = json.loads((ROOT / "tools" / "fake-tws" / "scenarios" / "basic.json").read_text())

REFUSED_HINT = " — is TWS/Gateway running and accepting API connections?"
REJECTED_HINT = (" — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
                 "Check that TWS is running and API connections are enabled.")
SUMMARY_TAGS = ("AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
                "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,"
                "MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,"
                "FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,"
                "LookAheadMaintMarginReq,LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,"
                "DayTradesRemaining,Leverage,$LEDGER:ALL")


class FakeTws:
    def __init__(self, tmp_path, scenario):
        self.record = tmp_path / "record.jsonl"
        path = tmp_path / "scenario.json"
        path.write_text(json.dumps(scenario))
        self.proc = subprocess.Popen([sys.executable, str(FAKE), "--scenario", str(path), "--port", "0",
                                      "--record", str(self.record)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("LISTENING "), line
        self.port = int(line.split()[1])

    def records(self, type_=None):
        """What the fake recorded, once every connection it saw has closed (bounded wait)."""
        deadline = time.monotonic() + 5
        while True:
            rows = [json.loads(l) for l in self.record.read_text().splitlines()] if self.record.exists() else []
            conns = {r["conn"] for r in rows}
            closed = {r["conn"] for r in rows if r["type"] == "closed"}
            if conns == closed or time.monotonic() > deadline:
                return [r for r in rows if type_ is None or r["type"] == type_]
            time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


@pytest.fixture
def fake_tws(tmp_path):
    started = []

    def start(**changes):
        scenario = copy.deepcopy(BASIC)
        scenario.update(changes)
        where = tmp_path / f"fake{len(started)}"
        where.mkdir()
        fake = FakeTws(where, scenario)
        started.append(fake)
        return fake

    yield start
    for f in started:
        f.stop()


def write_config(tmp_path, port, broker_type="ibkr", extra=""):
    path = tmp_path / "config.toml"
    path.write_text(f'[broker]\nbroker_type = "{broker_type}"\nbase_url = "http://unused.invalid"\n'
                    f'gateway_address = "127.0.0.1:{port}"\n{extra}')
    return str(path)


def connect_lines(port, client_id=2001):
    return (f"Connecting to http://unused.invalid (Ibkr)...\n"
            f"[ibkr] connecting to 127.0.0.1:{port} with client_id={client_id}\n"
            f"[ibkr] connected successfully (server_version=176)\n")


def test_status_shows_the_account_and_its_metrics(run_cli, fake_tws, tmp_path):
    fake = fake_tws()
    r = run_cli("--config", write_config(tmp_path, fake.port), "status")
    assert r.returncode == 0, r.stderr
    assert r.stderr == connect_lines(fake.port)
    assert r.stdout == ("=== Account Status ===\n"
                        "Account:  DU1234567 (DU1234567)\n"
                        "Type:     Paper\n"
                        "Currency: USD\n"
                        "\n"
                        "--- Metrics ---\n"
                        "Equity:             100200.00\n"
                        "Cash Balance:        50000.00\n"
                        "Available Funds:     98700.00\n"
                        "Open P&L:              250.00\n"
                        "Initial Margin:       1500.00\n"
                        "\n"
                        "Positions: 2\n"
                        "Orders:    3\n")


def test_positions_orders_and_accounts(run_cli, fake_tws, tmp_path):
    fake = fake_tws()
    config = write_config(tmp_path, fake.port)
    r = run_cli("--config", config, "positions")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Symbol          Qty         Cost   Cost Basis\n" + "-" * 46 + "\n"
                        "AAPL          100.0     15025.00       150.25\n"
                        "TSLA         -100.0      1250.00        12.50\n")
    r = run_cli("--config", config, "orders")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Symbol       Side     Type      Qty      Price     Status\n" + "-" * 57 + "\n"
                        "AAPL          BUY    LIMIT     10.0     140.50    WORKING\n"
                        "TSLA         SELL STOP_LIMIT      5.0     199.00 PENDINGCANCEL\n"
                        "MSFT         SELL   MARKET      1.0       0.00     FILLED\n")
    r = run_cli("--config", config, "accounts")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("=== Accounts ===\n"
                        "  DU1234567 (DU1234567) - Paper  *\n"
                        "  DU7654321 (DU7654321) - Paper \n")


def test_broker_override_and_a_configured_account_not_listed(run_cli, fake_tws, tmp_path):
    fake = fake_tws()
    config = write_config(tmp_path, fake.port, broker_type="dxtrade", extra='[account]\nid = "DU9999999"\n')
    r = run_cli("--config", config, "--broker", "ibkr", "accounts")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1] == "  DU1234567 (DU1234567) - Paper  *"
    config = write_config(tmp_path, fake.port, extra='[account]\nid = "DU7654321"\n')
    r = run_cli("--config", config, "positions")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[2:] == ["NVDA            5.0      2000.00       400.00"]


def test_lookup(run_cli, fake_tws, tmp_path):
    fake = fake_tws()
    r = run_cli("--config", write_config(tmp_path, fake.port), "lookup", "aapl", "zzzz", "msft")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("=== AAPL ===\n"
                        "Description: APPLE INC\n"
                        "Type:        Stock\n"
                        "Exchange:    NASDAQ\n"
                        "Borrow:      --\n"
                        "Price Incr:  0.01\n"
                        "\n"
                        "\n"
                        "=== MSFT ===\n"
                        "Description: MICROSOFT CORP\n"
                        "Type:        Stock\n"
                        "Exchange:    NASDAQ\n")
    assert "No results for 'ZZZZ'\n" in r.stderr
    assert "Instrument info failed for 'MSFT': config error: No contract found for MSFT\n" in r.stderr
    patterns = [m["named"]["pattern"] for m in fake.records("reqMatchingSymbols")]
    assert patterns == ["AAPL", "ZZZZ", "MSFT"]
    assert [m["named"]["symbol"] for m in fake.records("reqContractDetails")] == ["AAPL", "MSFT"]


def test_live_account_guard(run_cli, fake_tws, tmp_path):
    fake = fake_tws(accounts=["U1234567"])
    r = run_cli("--config", write_config(tmp_path, fake.port), "status")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == connect_lines(fake.port) + (
        "Connection failed: live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). "
        "Set allow_live = true to trade on live accounts.\n")
    assert fake.records("reqPositions") == []  # nothing is fetched for a refused account
    r = run_cli("--config", write_config(tmp_path, fake.port, extra="[account]\nallow_live = true\n"), "status")
    assert r.returncode == 0, r.stderr
    assert "Type:     Live\n" in r.stdout


def test_what_tws_is_asked_at_connect(run_cli, fake_tws, tmp_path):
    fake = fake_tws()
    r = run_cli("--config", write_config(tmp_path, fake.port, extra="client_id = 77\n"), "status")
    assert r.returncode == 0, r.stderr
    rows = fake.records()
    assert rows[0]["type"] == "handshake" and rows[0]["versions"] == "v100..176"
    assert rows[1]["fields"] == ["71", "2", "77", ""]
    summary = fake.records("reqAccountSummary")
    assert len(summary) == 1
    assert summary[0]["named"]["group"] == "All"
    assert summary[0]["named"]["tags"].split(",") == SUMMARY_TAGS.split(",")
    assert len(SUMMARY_TAGS.split(",")) == 30
    requests = [r["type"] for r in rows if r["type"] not in ("handshake", "startApi", "reqManagedAccts", "closed")]
    # Every snapshot's subscription is cancelled after its end marker; P&L stays open for streaming.
    assert requests == ["reqPositions", "cancelPositions", "reqAllOpenOrders", "reqAccountSummary",
                        "cancelAccountSummary", "reqPnL"]
    assert fake.records("cancelAccountSummary")[0]["named"]["req_id"] == summary[0]["named"]["req_id"]


def test_refused_connection_hint(run_cli, tmp_path):
    with socket.socket() as s:  # a port nobody listens on once this socket closes
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    r = run_cli("--config", write_config(tmp_path, port), "status")
    assert r.returncode == 1
    assert r.stderr.endswith(
        f"Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1:{port} (client_id=2001): "
        f"Connection refused (os error 111){REFUSED_HINT}\n")


def test_duplicate_client_id_hint(run_cli, fake_tws, tmp_path):
    fake = fake_tws(duplicate_client_ids=[2001])
    r = run_cli("--config", write_config(tmp_path, fake.port), "status")
    assert r.returncode == 1
    assert r.stderr.endswith(
        f"Connection failed: config error: Failed to connect to TWS/Gateway at 127.0.0.1:{fake.port} (client_id=2001): "
        "connection reset: Unable to connect as the client id is already in use. Retry with a unique client id. "
        f"(error 326){REJECTED_HINT}\n")


def test_streaming_threads_poll_positions_and_refresh_metrics(run_cli, fake_tws, tmp_path):
    """order-history starts the IBKR streamer and listens for 15 s: the position poll (every 10 s) and the
    P&L thread's summary round trip reach TWS, and the program still exits promptly with its threads running."""
    fake = fake_tws()
    start = time.monotonic()
    r = run_cli("--config", write_config(tmp_path, fake.port), "order-history", timeout=60)
    elapsed = time.monotonic() - start
    assert r.returncode == 0, r.stderr
    assert 15 <= elapsed < 25
    assert len(fake.records("reqPositions")) >= 2  # the snapshot, then at least one poll
    assert len(fake.records("cancelPositions")) == len(fake.records("reqPositions"))
    summaries = fake.records("reqAccountSummary")
    assert len(summaries) >= 2  # the snapshot, then one per P&L update
    assert len(fake.records("cancelAccountSummary")) == len(summaries)
    assert "[ibkr] P&L stream thread exited" not in r.stderr  # nothing stopped the threads before exit


def test_connection_dropped_mid_snapshot(run_cli, fake_tws, tmp_path):
    fake = fake_tws(drop_during_positions_after=1)
    r = run_cli("--config", write_config(tmp_path, fake.port), "status")
    assert r.returncode == 1
    assert r.stdout == ""
    assert "[ibkr] failed to fetch open orders: connection reset: server closed the connection\n" in r.stderr
    assert r.stderr.endswith("Connection failed: config error: Failed to start order update stream: "
                              "connection reset: server closed the connection\n")
