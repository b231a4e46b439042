"""--json and --quiet as a script meets them: the real binary against the
DXtrade simulator and the fake TWS, its documents read with Python's json
module.

Each document check runs the command twice, plainly and with --json, and
renders the plain report again from the document: the two must agree byte for
byte, so every value the report shows is in the document with the same value.
The DXtrade runs need the private keyring of tests/with-keyring.sh and wait for
the connect's drains (and the listening commands for their windows); run with -n 2.
"""

import concurrent.futures
import json
import os
import re
import socket

import pytest

from conftest import ROOT
from simulator import dxtrade_sim  # noqa: F401 - fixture
from test_ibkr import fake_tws, write_config as ibkr_config  # noqa: F401 - fixture

needs_keyring = pytest.mark.skipif(not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
                                   reason="needs a session bus with a keyring (run under tests/with-keyring.sh)")

ISO_UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")
ERROR_KINDS = {"usage", "config", "credentials", "connection", "live_guard", "broker", "timeout", "unknown_outcome"}


def dx_config(home, sim, name):
    # One file per run: two runs at once must not read each other's credential rewrite.
    path = home / f"{name}.toml"
    path.write_text("[broker]\nbroker_type = \"dxtrade\"\n"
                    f"base_url = \"{sim.url}/\"\nusername = \"demo\"\npassword = \"demo\"\n\n"
                    "[account]\nallow_live = false\n", encoding="utf-8")
    return str(path)


def document(result, command):
    """The one document on stdout: parses as a whole, one line, carries the schema and the command."""
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("\n") and result.stdout.count("\n") == 1, result.stdout
    doc = json.loads(result.stdout)
    assert doc["schema"] == 1 and doc["command"] == command
    return doc


def error_of(result):
    """The JSON error object: the last line of stderr, whatever diagnostics came before it."""
    assert result.stdout == ""
    doc = json.loads(result.stderr.splitlines()[-1])
    assert doc["schema"] == 1 and set(doc) == {"schema", "error"}
    assert set(doc["error"]) == {"kind", "message"} and doc["error"]["kind"] in ERROR_KINDS
    return doc["error"]


def no_empty_texts(value):
    """Absent values are null: no "" anywhere in a document."""
    if isinstance(value, dict):
        return all(no_empty_texts(v) for v in value.values())
    if isinstance(value, list):
        return all(no_empty_texts(v) for v in value)
    return value != ""


# ------------------------------------------------ the plain reports, rendered from the documents

def kind(account):
    return "Paper" if account["paper"] else "Live"


def plain_status(doc):
    out = "=== Account Status ===\n"
    if (a := doc["account"]) is not None:
        out += f"Account:  {a['id']} ({a['accountCode'] or '?'})\nType:     {kind(a)}\n"
        if a["currency"] is not None:
            out += f"Currency: {a['currency']}\n"
    if (m := doc["metrics"]) is not None:
        out += "\n--- Metrics ---\n"
        for label, key in [("Equity:          ", "equity"), ("Cash Balance:    ", "cashWithoutLoan"),
                           ("Available Funds: ", "availableFunds"), ("Open P&L:        ", "openPl"),
                           ("Initial Margin:  ", "initialMargin")]:
            if m[key] is not None:
                out += f"{label}{m[key]:>12.2f}\n"
    return out + f"\nPositions: {doc['positionCount']}\nOrders:    {doc['orderCount']}\n"


def plain_positions(doc):
    if not doc["positions"]:
        return "No open positions.\n"
    out = f"{'Symbol':<10} {'Qty':>8} {'Cost':>12} {'Cost Basis':>12}\n" + "-" * 46 + "\n"
    for p in doc["positions"]:
        symbol = p["symbol"] or (p["positionKey"] or {}).get("positionCode") or "?"
        out += f"{symbol:<10} {p['quantity'] or 0:>8.1f} {p['cost'] or 0:>12.2f} {p['costBasis'] or 0:>12.2f}\n"
    return out


def plain_orders(doc):
    if not doc["orders"]:
        return "No pending orders.\n"
    out = f"{'Symbol':<10} {'Side':>6} {'Type':>8} {'Qty':>8} {'Price':>10} {'Status':>10}\n" + "-" * 57 + "\n"
    for o in doc["orders"]:
        leg = o["legs"][0] if o["legs"] else None
        if leg and leg["quantity"] is not None and leg["price"] is not None:
            qty, price = leg["quantity"], leg["price"]
        else:
            qty, price = o["quantity"] or 0, o["limitPrice"] or 0
        out += (f"{o['instrument'] or '?':<10} {o['side'] or '?':>6} {o['type'] or '?':>8} {qty:>8.1f} "
                f"{price:>10.2f} {o['status'] or '?':>10}\n")
    return out


def plain_accounts(doc):
    out = "=== Accounts ===\n"
    for a in doc["accounts"]:
        types = ", ".join(a["tradeAssetTypes"] or [])
        out += f"  {a['id']} ({a['accountCode'] or '?'}) - {kind(a)} {types}{' *' if a['current'] else ''}\n"
    return out


def plain_destinations(doc):
    if not doc["destinations"]:
        return "No short locate destinations available.\n"
    return "=== Short Locate Destinations ===\n" + "".join(f"  {d}\n" for d in doc["destinations"])


def plain_locate_list(doc):
    if not doc["requests"]:
        return "No short locate requests.\n"
    row = "{:<12} {:<8} {:>8} {:>10} {:>12} {:>12} {:>10}\n"
    out = row.format("ID", "Symbol", "ReqQty", "Status", "AvailQty", "Rate/Share", "TotalCost") + "-" * 76 + "\n"
    for r in doc["requests"]:
        q = r["quote"]
        out += row.format(r["id"][:12], r["symbol"], r["requestedQuantity"], r["status"],
                          q["availableQuantity"] if q else "--", f"{q['ratePerShare']:.4f}" if q else "--",
                          f"{q['totalCost']:.2f}" if q else "--")
    return out


def shortest(value):
    return str(int(value)) if value == int(value) else repr(value)


def plain_lookup(doc):
    blocks = []
    for r in doc["results"]:
        block = ""
        if r["outcome"] in ("found", "info_failed"):
            block += f"=== {r['symbol']} ===\n"
            for label, key in [("Description: ", "description"), ("Type:        ", "type"),
                               ("Exchange:    ", "exchange")]:
                if r[key] is not None:
                    block += f"{label}{r[key]}\n"
        if r["outcome"] == "found":
            words = {"ETB": "ETB (Easy to Borrow)", "HTB": "HTB (Hard to Borrow)"}
            raw = f"{r['borrowRaw']} (raw)" if r["borrowRaw"] is not None else "--"
            block += f"Borrow:      {words.get(r['borrow'], raw)}\n"
            for label, key in [("Qty Incr:    ", "quantityIncrement"), ("Price Incr:  ", "priceIncrement"),
                               ("Multiplier:  ", "multiplier")]:
                if r[key] is not None:
                    block += f"{label}{shortest(r[key])}\n"
            if r["marketOpen"] is not None:
                block += f"Market Open: {'Yes' if r['marketOpen'] else 'No'}\n"
        blocks.append(block)
    return "\n".join(blocks)


REPORTS = {
    "status": plain_status,
    "positions": plain_positions,
    "orders": plain_orders,
    "accounts": plain_accounts,
    "locate destinations": plain_destinations,
    "locate list": plain_locate_list,
}


def plain_and_json(run, *command):
    """Runs the command plainly and with --json at the same time; run(name, *args) -> CompletedProcess."""
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        plain = pool.submit(run, "plain", *command)
        with_json = pool.submit(run, "json", "--json", *command)
        return plain.result(), with_json.result()


# ------------------------------------------------------------------ DXtrade simulator

@needs_keyring
@pytest.mark.parametrize("command", sorted(REPORTS))
def test_dxtrade_reports_as_documents(run_cli, home, dxtrade_sim, command):
    sim = dxtrade_sim("demo")
    plain, with_json = plain_and_json(
        lambda name, *args: run_cli("--config", dx_config(home, sim, name), *args, env=sim.env(), timeout=90),
        *command.split())
    doc = document(with_json, command)
    assert plain.returncode == 0, plain.stderr
    assert REPORTS[command](doc) == plain.stdout
    assert no_empty_texts(doc)
    # Diagnostics stay on stderr as they were; only stdout changed.
    assert "[connect] Final short locate: 2 destinations, 1 requests" in with_json.stderr
    if command == "status":
        assert doc["account"] == {"id": "D1001", "accountCode": "D1001", "cashType": None,
                                  "tradeAssetTypes": None, "currency": None, "paper": True}
        assert doc["metrics"]["equity"] == 25000 and doc["metrics"]["openPl"] == 125.5
    if command == "positions":
        for p in doc["positions"]:
            assert p["time"] is None or ISO_UTC.fullmatch(p["time"]), p
    if command == "locate list":
        request = doc["requests"][0]
        assert request["quote"] is None or set(request["quote"]) == {
            "availableQuantity", "ratePerShare", "totalCost", "expiresAt"}


@needs_keyring
def test_dxtrade_lookup_and_locate_decisions(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("demo")

    def run(name, *args):
        return run_cli("--config", dx_config(home, sim, name), *args, env=sim.env(), timeout=90)

    plain, with_json = plain_and_json(run, "lookup", "gme", "nope")
    doc = document(with_json, "lookup")
    assert plain_lookup(doc) == plain.stdout
    gme, nope = doc["results"]
    assert gme["borrow"] == "HTB" and gme["borrowRaw"] is None and gme["quantityIncrement"] is None
    assert nope == {"query": "NOPE", "outcome": "no_results", "message": "No results for 'NOPE'",
                    **{k: None for k in ("symbol", "description", "type", "exchange", "borrow", "borrowRaw",
                                         "quantityIncrement", "priceIncrement", "multiplier", "marketOpen")}}

    accepted = document(run("a", "--json", "locate", "accept", "SL-7001"), "locate accept")
    assert accepted == {"schema": 1, "command": "locate accept", "locateId": "SL-7001", "result": "accepted"}

    failing = dxtrade_sim("ops-errors")
    declined = run_cli("--config", dx_config(home, failing, "d"), "--json", "locate", "decline", "SL-2",
                       env=failing.env(), timeout=90)
    assert declined.returncode == 1
    assert error_of(declined) == {
        "kind": "broker", "message": "Failed to decline locate SL-2: HTTP error: Short locate decline failed: HTTP 403"}


@needs_keyring
@pytest.mark.slow
def test_dxtrade_locate_request_answered_and_timed_out(run_cli, home, dxtrade_sim):
    answered_sim, silent_sim = dxtrade_sim("locate-answer"), dxtrade_sim("locate-silent")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        answered = pool.submit(run_cli, "--config", dx_config(home, answered_sim, "a"), "--json",
                               "locate", "request", "aapl", "100", env=answered_sim.env(), timeout=120)
        silent = pool.submit(run_cli, "--config", dx_config(home, silent_sim, "s"), "--json",
                             "locate", "request", "GME", "40", "-d", "LOCB", env=silent_sim.env(), timeout=120)
        answered, silent = answered.result(), silent.result()
    doc = document(answered, "locate request")
    assert doc == {"schema": 1, "command": "locate request", "symbol": "AAPL", "quantity": 100,
                   "destination": "LOCA", "waitEnd": "answered",
                   "request": {"id": "SL-8001", "symbol": "aapl", "requestedQuantity": 100,
                               "destination": doc["request"]["destination"], "status": "Quoted",
                               "quote": {"availableQuantity": 80, "ratePerShare": 0.0125, "totalCost": 1.0,
                                         "expiresAt": "2026-12-15T21:00:00Z"},
                               "createdAt": doc["request"]["createdAt"]}}
    assert doc["request"]["createdAt"] is None or ISO_UTC.fullmatch(doc["request"]["createdAt"])
    timed_out = document(silent, "locate request")
    assert timed_out["waitEnd"] == "timeout" and timed_out["request"] is None
    assert silent.stderr.endswith("Timed out waiting for locate quote.\n")


@needs_keyring
@pytest.mark.slow
def test_dxtrade_order_history_and_probe_documents(run_cli, home, dxtrade_sim):
    # One simulator per listening run: it pushes an answer to every channel open at the time.
    sim, json_sim, probe_sim = dxtrade_sim("history-mix"), dxtrade_sim("history-mix"), dxtrade_sim("demo")
    history = ["order-history", "--from", "2024-03-10", "--to", "2024-03-10"]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        plain = pool.submit(run_cli, "--config", dx_config(home, sim, "p"), *history, "-o", "json",
                            env=sim.env(), timeout=120)
        # --json after order-history is the global --json.
        with_json = pool.submit(run_cli, "--config", dx_config(home, json_sim, "j"), *history, "--json",
                                env=json_sim.env(), timeout=120)
        probe = pool.submit(run_cli, "--config", dx_config(home, probe_sim, "probe"), "--json", "probe-history",
                            env=probe_sim.env(), timeout=120)
        plain, with_json, probe = plain.result(), with_json.result(), probe.result()
    doc = document(with_json, "order-history")
    assert plain.returncode == 0, plain.stderr
    # The orders as -o json writes them, each followed by its stopPrice (none of these is a stop order).
    assert [o.pop("stopPrice") for o in doc["orders"]] == [None] * 5
    assert doc["orders"] == json.loads(plain.stdout)
    assert [o["instrument"] for o in doc["orders"]] == ["BRK,B", "MMM", "ZZZ", "AAA", "QQQ"]
    assert doc["from"] == "2024-03-10T05:00:00.000Z" and doc["to"] == "2024-03-11T03:59:59.999Z"
    assert doc["waitEnd"] == "timeout"
    assert "5 orders found.\n" in with_json.stderr

    probed = document(probe, "probe-history")
    assert probed["orderCount"] == sum(len(e["orders"]) for e in probed["events"]) >= 1
    assert all(ISO_UTC.fullmatch(probed[k]) for k in ("from", "to"))
    assert probed["events"][0]["orders"][0]["instrument"] == "MSFT"


@needs_keyring
def test_dxtrade_failures_as_json_errors(run_cli, home, dxtrade_sim):
    live = dxtrade_sim("live")
    guarded = run_cli("--config", dx_config(home, live, "live"), "--json", "status", env=live.env(), timeout=90)
    assert guarded.returncode == 1
    assert error_of(guarded) == {
        "kind": "live_guard", "message": "Connection failed: live account guard: account L3003 is not a paper "
        "account (paperMoney=Some(false)). Set allow_live = true to trade on live accounts."}

    wrong = dxtrade_sim("wrong-password")
    refused = run_cli("--config", dx_config(home, wrong, "wrong"), "--json", "status", env=wrong.env(), timeout=90)
    assert refused.returncode == 1
    error = error_of(refused)
    assert error["kind"] == "credentials" and error["message"].startswith("Connection failed: login failed: ")


# ------------------------------------------------------------------ fake TWS

IBKR_REPORTS = ["status", "positions", "orders", "accounts", "locate destinations", "locate list"]


def test_ibkr_reports_and_lookup_as_documents(run_cli, fake_tws, tmp_path):
    fake = fake_tws()
    config = ibkr_config(tmp_path, fake.port)
    for command in IBKR_REPORTS:
        plain = run_cli("--config", config, *command.split())
        doc = document(run_cli("--config", config, "--json", *command.split()), command)
        assert REPORTS[command](doc) == plain.stdout, command
        assert no_empty_texts(doc)
    status = document(run_cli("--config", config, "--json", "status"), "status")
    # Values the report leaves out are there too, and absent ones are null, not 0.
    assert status["metrics"]["netLiquidation"] == 100250.5 and status["metrics"]["settledFunds"] is None

    plain = run_cli("--config", config, "lookup", "aapl", "zzzz", "msft")
    doc = document(run_cli("--config", config, "--json", "lookup", "aapl", "zzzz", "msft"), "lookup")
    assert plain_lookup(doc) == plain.stdout
    assert [r["outcome"] for r in doc["results"]] == ["found", "no_results", "info_failed"]
    assert doc["results"][0]["borrow"] is None and doc["results"][0]["marketOpen"] is None
    assert doc["results"][2]["message"] == "Instrument info failed for 'MSFT': config error: No contract found for MSFT"


@pytest.mark.slow
def test_ibkr_listening_commands_wait_and_report_nothing(run_cli, fake_tws, tmp_path):
    # IBKR sends no history: both commands wait out their windows and say so in the document.
    history_tws, probe_tws = fake_tws(), fake_tws()
    (tmp_path / "h").mkdir()
    (tmp_path / "p").mkdir()
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        history = pool.submit(run_cli, "--config", ibkr_config(tmp_path / "h", history_tws.port), "--json",
                              "order-history", "-o", "csv", timeout=60)
        probe = pool.submit(run_cli, "--config", ibkr_config(tmp_path / "p", probe_tws.port), "--json",
                            "probe-history", timeout=60)
        history, probe = history.result(), probe.result()
    doc = document(history, "order-history")
    assert doc["orders"] == [] and doc["waitEnd"] == "timeout"
    assert ISO_UTC.fullmatch(doc["from"]) and ISO_UTC.fullmatch(doc["to"]) and doc["from"] <= doc["to"]
    assert history.stderr.endswith("No orders found for the specified date range.\n")
    probed = document(probe, "probe-history")
    assert probed["orderCount"] == 0 and probed["events"] == [] and probed["waitEnd"] == "timeout"


def test_ibkr_failures_as_json_errors(run_cli, fake_tws, tmp_path):
    fake = fake_tws()
    config = ibkr_config(tmp_path, fake.port)
    unsupported = run_cli("--config", config, "--json", "locate", "request", "AAPL", "5", "-d", "X")
    assert unsupported.returncode == 1
    assert error_of(unsupported) == {"kind": "broker", "message": "Request failed: HTTP error: Short locate not supported"}

    live = fake_tws(accounts=["U1234567"])
    guarded = run_cli("--config", ibkr_config(tmp_path, live.port), "--json", "status")
    assert guarded.returncode == 1 and error_of(guarded)["kind"] == "live_guard"

    with socket.socket() as s:  # a port nobody listens on once this socket closes
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    plain = run_cli("--config", ibkr_config(tmp_path, port), "status")
    refused = run_cli("--config", ibkr_config(tmp_path, port), "--json", "status")
    assert refused.returncode == plain.returncode == 1
    assert error_of(refused) == {"kind": "connection", "message": plain.stderr.splitlines()[-1]}


# ------------------------------------------------------------------ failures before connecting

def test_failures_before_connecting_keep_their_status(run_cli, tmp_path):
    missing = tmp_path / "nope.toml"
    cases = [
        # arguments, exit status, kind, message
        (["--config", str(missing), "status"], 1, "config",
         f"Error loading config: config error: Config file not found: {missing}. Copy config.example.toml to {missing}"),
        (["locate", "request", "AAPL", "abc"], 2, "usage", None),
        (["bogus"], 2, "usage", None),
        (["status", "--config", "x.toml"], 2, "usage", None),
    ]
    for args, status, kind_, message in cases:
        plain = run_cli(*args)
        with_json = run_cli("--json", *args)
        assert plain.returncode == with_json.returncode == status, args
        error = error_of(with_json)
        assert error["kind"] == kind_, args
        assert error["message"] == (message or plain.stderr.rstrip("\n")), args
        assert with_json.stderr.count("\n") == 1  # nothing else on stderr: the failure came first


def test_bad_date_and_unknown_broker(run_cli, tmp_path, fake_tws):
    fake = fake_tws()
    config = ibkr_config(tmp_path, fake.port)
    bad = run_cli("--config", config, "--json", "order-history", "--from", "2024-13-01")
    assert bad.returncode == 2  # a usage error, found before connecting
    assert error_of(bad) == {"kind": "usage",
                             "message": "Invalid date '2024-13-01': input is out of range (expected YYYY-MM-DD)"}
    broker = run_cli("--config", config, "--json", "--broker", "IBKR", "status")
    assert broker.returncode == 1
    assert error_of(broker) == {"kind": "usage", "message": "Unknown broker type 'IBKR' (expected: dxtrade, ibkr)"}


def test_no_keyring_is_a_credentials_error(run_cli, tmp_path):
    config = tmp_path / "c.toml"
    config.write_text('[broker]\nbase_url = "http://127.0.0.1:9"\n')
    plain = run_cli("--config", str(config), "status", env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"})
    r = run_cli("--config", str(config), "--json", "status", env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"})
    assert r.returncode == plain.returncode == 1
    error = error_of(r)
    assert error["kind"] == "credentials"
    assert error["message"] == plain.stderr.splitlines()[-1]
    assert error["message"].startswith("Connection failed: config error: Failed to load credentials: ")


# ------------------------------------------------------------------ --quiet

def test_quiet_ibkr_status_writes_nothing_to_stderr(run_cli, fake_tws, tmp_path):
    fake = fake_tws()
    config = ibkr_config(tmp_path, fake.port)
    plain = run_cli("--config", config, "status")
    quiet = run_cli("--config", config, "-q", "status")
    assert quiet.returncode == 0 and quiet.stderr == ""
    assert quiet.stdout == plain.stdout
    # Failures still reach stderr, in their plain or JSON form.
    failing = run_cli("--config", config, "--quiet", "locate", "accept", "X")
    assert failing.returncode == 1 and failing.stderr == "Failed to accept locate X: HTTP error: Short locate not supported\n"
    failing = run_cli("--config", config, "--quiet", "--json", "locate", "accept", "X")
    assert failing.returncode == 1 and failing.stderr.count("\n") == 1 and error_of(failing)["kind"] == "broker"


@needs_keyring
def test_quiet_dxtrade_status_and_locate_request(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("demo")
    # One after the other: the rig hands every login the same session, so a
    # second run's channel could take the locate's quote.
    status = run_cli("--config", dx_config(home, sim, "s"), "-q", "status", env=sim.env(), timeout=90)
    locate = run_cli("--config", dx_config(home, sim, "l"), "--quiet", "--json",
                     "locate", "request", "GME", "100", env=sim.env(), timeout=90)
    assert status.returncode == 0 and status.stderr == ""
    assert status.stdout.startswith("=== Account Status ===\nAccount:  D1001 (D1001)\n")
    assert locate.stderr == ""
    assert document(locate, "locate request")["request"]["id"] == "SL-7001"


# ------------------------------------------------------------------ one table of exit statuses

def test_exit_status_table_is_the_same_in_help_readme_and_manual(run_cli):
    help_text = run_cli("--help").stdout
    section = help_text[help_text.index("Exit status:\n"):].splitlines()[1:]
    from_help = [tuple(line.strip().split("  ", 1)) for line in section if line.strip()]
    assert [status for status, _ in from_help] == ["0", "1", "2", "3"]

    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    from_readme = re.findall(r"^\| (\d) \| (.+) \|$", readme, re.M)
    assert from_readme == from_help

    manual = (ROOT / "packaging" / "quorvane-cli.1").read_text(encoding="utf-8")
    rows = manual[manual.index(".SH EXIT STATUS"):].split(".SH", 2)[1]
    from_manual = re.findall(r"^\.B (\d)\n(.+)$", rows, re.M)
    assert from_manual == from_help
