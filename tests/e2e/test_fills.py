"""The day's record as a trader keeps it, on both rigs: a position carried in
from yesterday and partly sold at market, a short and its cover, a partly
filled limit order; then `fills` plain, JSON and CSV with the realized P&L
checked against a FIFO computation by hand; IBKR's order-history listing what
was done; the agent answering `fills` as a direct run does; the screen's
top bar with the day's P&L.

The DXtrade runs need the private keyring (tests/with-keyring.sh) and connect
with their fixed drains (about 8 s each), so run with -n 4.
"""

import csv
import io
import json
import os
import re
import time

import pytest

from simulator import dxtrade_sim  # noqa: F401 - fixture
from test_trading_dxtrade import dxtrade_config
from test_trading_ibkr import MarketTws, ibkr_config
from test_tui import Pane

pytestmark = pytest.mark.slow

RUN_TIMEOUT = 90
needs_keyring = pytest.mark.skipif(not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
                                   reason="needs a session bus with a keyring (run under tests/with-keyring.sh)")

# The day by hand: 100 NVDA carried in at 110.00; sold 60 at the bid 120.00;
# MSFT shorted 50 at the bid 400.00 and covered at the ask 399.01; then a buy
# of 300 MSFT limit 399.01 of which the 100 on the touch fill.
# FIFO: NVDA 60 x (120.00 - 110.00) = 600.00 (the carried shares close first);
# MSFT 50 x (400.00 - 399.01) = 49.50; the last buy only opens.
DAY = [("NVDA", "SELL", 60, 120.00), ("MSFT", "SELL", 50, 400.00), ("MSFT", "BUY", 50, 399.01),
       ("MSFT", "BUY", 100, 399.01)]
REALIZED = {"NVDA": 600.00, "MSFT": 49.50}
TOTAL = 649.50


def summary_rows(stdout):
    """Symbol -> (start, bought, sold, end, realized, commission) of the plain table."""
    rows = {}
    for line in stdout.split("\n\n")[1].splitlines()[2:]:
        cells = line.split()
        if cells and cells[0] != "Total":
            rows[cells[0]] = cells[1:]
    return rows


def check_fills_runs(run, with_commissions, before=()):
    """`fills` plain, JSON and CSV against the day; `before` are fills of the day made earlier."""
    expected = [*before, *DAY]
    plain = run("fills")
    assert plain.returncode == 0, plain.stderr[-3000:]
    rows = summary_rows(plain.stdout)
    assert rows["NVDA"][:4] == ["100", "0", "60", "40"]
    assert rows["NVDA"][4] == "600.00"
    assert rows["MSFT"][4] == "49.50"
    total = next(l for l in plain.stdout.splitlines() if l.startswith("Total"))
    assert f"{TOTAL:.2f}" in total.split()
    assert "  NVDA: 100 held at the start at 110.0000 (the broker's cost basis).\n" in plain.stdout
    notice = "reports no commissions: the commission column is empty.\n"
    assert (notice in plain.stderr) == (not with_commissions)
    assert plain.stderr.count(notice) <= 1

    doc_run = run("--json", "fills")
    assert doc_run.returncode == 0, doc_run.stderr[-3000:]
    doc = json.loads(doc_run.stdout)
    assert doc["schema"] == 1 and doc["command"] == "fills"
    got = [(f["symbol"], f["side"], f["quantity"], f["price"]) for f in doc["fills"]]
    assert got[-len(DAY):] == [(s, side, float(q), p) for s, side, q, p in DAY]
    assert len(got) == len(expected)
    by_symbol = {s["symbol"]: s for s in doc["symbols"]}
    assert by_symbol["NVDA"]["startQuantity"] == 100.0 and by_symbol["NVDA"]["startCost"] == 110.0
    assert {s: by_symbol[s]["realizedPl"] for s in REALIZED} == REALIZED
    assert doc["total"]["realizedPl"] == TOTAL
    realized = [f["realizedPl"] for f in doc["fills"]][-len(DAY):]
    assert realized == [600.0, 0.0, 49.5, 0.0]
    if with_commissions:
        assert all(f["commission"] is not None for f in doc["fills"])
        assert doc["total"]["commissions"] == sum(f["commission"] for f in doc["fills"])
    else:
        assert all(f["commission"] is None for f in doc["fills"]) and doc["total"]["commissions"] is None

    csv_run = run("fills", "-o", "csv")
    assert csv_run.returncode == 0, csv_run.stderr[-3000:]
    table = list(csv.DictReader(io.StringIO(csv_run.stdout)))
    assert list(table[0]) == ["time", "symbol", "side", "quantity", "price", "order_id", "commission",
                              "realized_pl", "fill_id"]
    assert [(r["symbol"], r["side"], float(r["quantity"]), float(r["price"])) for r in table][-len(DAY):] == \
        [(s, side, float(q), p) for s, side, q, p in DAY]
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", r["time"]) for r in table)
    assert sum(float(r["realized_pl"]) for r in table) == pytest.approx(TOTAL)
    return plain, doc


# ---- IBKR ---------------------------------------------------------------------------------------

@pytest.fixture
def tws_day(tmp_path):
    fake = MarketTws(tmp_path)
    fake.control(op="pause")
    fake.control(op="carry", symbol="NVDA", quantity=100, price=110.0)
    fake.control(op="price", symbol="NVDA", price=120.0, bid=120.0, ask=120.01, size=1000)
    fake.control(op="price", symbol="MSFT", price=400.0, bid=400.0, ask=400.01, size=1000)
    yield fake
    fake.stop()


def paper_config(tmp_path, fake, client_id=2001):
    """A paper configuration of the fake, a file per client id: configurations differing only in the client id
    are served by one agent, and TWS refuses a second live connection with a client id in use."""
    return ibkr_config(tmp_path, fake, f"ibkr-{client_id}.toml", allow_live=False, client_id=client_id)


@pytest.fixture
def ibkr(run_cli, tmp_path):
    """ibkr(fake, *args, client_id=2001) runs the CLI against the fake with a runtime directory of the
    test's own."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)

    def run(fake, *args, client_id=2001):
        return run_cli("--config", paper_config(tmp_path, fake, client_id), *args,
                       env={"XDG_STATE_HOME": str(tmp_path / "state"), "XDG_RUNTIME_DIR": str(runtime)},
                       timeout=RUN_TIMEOUT)

    run.runtime = runtime
    return run


def trade_the_day(run, set_price):
    """The day's orders, through the trading commands; `set_price(symbol, bid, ask, size)` moves the touch."""
    for args in (("sell", "NVDA", "60"), ("short", "MSFT", "50", "--force")):
        r = run(*args, "--yes")
        assert r.returncode == 0, (args, r.stdout, r.stderr[-3000:])
        assert " is FILLED" in r.stdout or "filled" in r.stdout, r.stdout
    set_price("MSFT", 399.00, 399.01, 100)
    r = run("buy", "MSFT", "50", "--yes")
    assert r.returncode == 0, r.stderr[-3000:]
    r = run("buy", "MSFT", "300", "--limit", "399.01", "--yes")
    assert r.returncode == 0, r.stderr[-3000:]


def test_ibkr_fills_and_the_order_history_of_the_day(tws_day, ibkr):
    run = lambda *args: ibkr(tws_day, *args)  # noqa: E731
    trade_the_day(run, lambda s, bid, ask, size: tws_day.control(op="price", symbol=s, price=bid, bid=bid, ask=ask,
                                                                 size=size))
    plain, doc = check_fills_runs(run, with_commissions=True)
    # Commission max($1, $0.005 a share) on each fill; TWS's own realized P&L is net of it.
    assert [f["commission"] for f in doc["fills"]] == [1.0, 1.0, 1.0, 1.0]
    assert doc["fills"][0]["brokerRealizedPl"] == 599.0
    assert "The broker's own realized P&L for the day: " in plain.stdout

    # order-history asks TWS and lists what was done: three filled orders and the partly filled one.
    history = run("order-history", "-o", "csv")
    assert history.returncode == 0, history.stderr[-3000:]
    rows = list(csv.DictReader(io.StringIO(history.stdout)))
    # The working order, partly filled, comes as the executions of an order the completed ones do not
    # name (whether it is done TWS's answers do not say).
    done = sorted((r["symbol"], r["side"], r["status"], r["filled_qty"], r["fill_price"]) for r in rows)
    assert done == sorted([("NVDA", "SELL", "FILLED", "60.0", "120.0000"), ("MSFT", "SELL", "FILLED", "50.0", "400.0000"),
                           ("MSFT", "BUY", "FILLED", "50.0", "399.0100"), ("MSFT", "BUY", "", "100.0", "399.0100")]), \
        history.stdout
    assert "4 orders found." in history.stderr
    times = [r["time"] for r in rows]
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", t) for t in times), times
    asked = [r["type"] for r in tws_day.records()]
    assert "reqCompletedOrders" in asked and "reqExecutions" in asked


def test_the_agent_answers_fills_as_a_direct_run_does(tws_day, ibkr):
    started = ibkr(tws_day, "--json", "agent", "start", client_id=3001)
    assert started.returncode == 0, started.stderr
    pid = json.loads(started.stdout)["pid"]
    try:
        # Served by the agent (client 3001); the direct runs connect as 3002.
        run = lambda *args: ibkr(tws_day, *args, client_id=3002)  # noqa: E731
        trade_the_day(run, lambda s, bid, ask, size: tws_day.control(op="price", symbol=s, price=bid, bid=bid,
                                                                     ask=ask, size=size))
        asked = lambda: len(tws_day.records("reqExecutions"))  # noqa: E731
        for args in (("fills",), ("--json", "fills"), ("fills", "-o", "csv"), ("fills", "MSFT")):
            warm = run(*args)
            cold = run("--no-agent", *args)
            assert warm.returncode == cold.returncode == 0, (args, warm.stderr[-2000:], cold.stderr[-2000:])
            assert "Through the agent" in warm.stderr and "Through the agent" not in cold.stderr
            if args[0] != "--json":
                assert warm.stdout == cold.stdout, args
                continue
            warm_doc, cold_doc = json.loads(warm.stdout), json.loads(cold.stdout)
            assert warm_doc.pop("to") <= cold_doc.pop("to")  # "now" when each run asked
            assert warm_doc == cold_doc
        # The agent asked TWS once (the first warm run); each cold run asked for itself.
        assert asked() == 1 + 4
        check_fills_runs(run, with_commissions=True)
        assert asked() == 1 + 4
    finally:
        os.kill(pid, 15)


def test_the_screen_shows_the_day_pl_and_the_fills(tws_day, ibkr, tmp_path, home):
    run = lambda *args: ibkr(tws_day, *args, client_id=3002)  # noqa: E731 - the screen holds 2001
    r = run("sell", "NVDA", "60", "--yes")
    assert r.returncode == 0, r.stderr[-3000:]
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_") and k not in ("TMUX", "NO_COLOR")}
    env.update(HOME=str(home), XDG_STATE_HOME=str(tmp_path / "state"), XDG_RUNTIME_DIR=str(ibkr.runtime))
    p = Pane(tmp_path, env, ["--config", paper_config(tmp_path, tws_day), "NVDA"], width=100, height=30)
    try:
        # 60 x (120.00 - 110.00) realized; the 40 still held at the last 120.00: + 40 x 10.00 open.
        top = p.wait_text("Realized +600.00")
        assert "Day P&L +1,000.00" in top, top
        p.send("f")
        shown = p.wait_text("FILLS")
        assert re.search(r"\d\d:\d\d:\d\d SELL\s+60 NVDA\s+120\.00\s+\+600\.00", shown), shown
        # A fill while the screen is up: the stream tells it, the figures follow.
        tws_day.control(op="price", symbol="NVDA", price=121.0, bid=121.0, ask=121.01, size=1000)
        r = run("sell", "NVDA", "10", "--yes")
        assert r.returncode == 0, r.stderr[-3000:]
        p.wait_text("Realized +710.00")  # + 10 x (121.00 - 110.00)
    finally:
        p.close()


# ---- DXtrade ------------------------------------------------------------------------------------

@needs_keyring
def test_dxtrade_fills_from_the_pushed_order_history(run_cli, home, tmp_path, dxtrade_sim):
    sim = dxtrade_sim("demo", extra=["--market", "--seed", "3"])
    sim.control("pause")
    sim.control("carry", {"symbol": "NVDA", "quantity": 100, "price": 110.0})
    sim.control("price", {"symbol": "NVDA", "price": 120.0, "bid": 120.0, "ask": 120.01, "size": 1000})
    sim.control("price", {"symbol": "MSFT", "price": 400.0, "bid": 400.0, "ask": 400.01, "size": 1000})
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)

    def run(*args):
        return run_cli("--config", dxtrade_config(home, sim), *args,
                       env={**sim.env(), "XDG_STATE_HOME": str(tmp_path / "state"), "XDG_RUNTIME_DIR": str(runtime)},
                       timeout=RUN_TIMEOUT)

    def set_price(symbol, bid, ask, size):
        sim.control("price", {"symbol": symbol, "price": bid, "bid": bid, "ask": ask, "size": size})

    trade_the_day(run, set_price)
    # The demo account bought its 100 AAPL and 20 TSLA when the server started: fills of the day, only opening.
    plain, doc = check_fills_runs(run, with_commissions=False, before=[("AAPL", "BUY", 100, None),
                                                                       ("TSLA", "BUY", 20, None)])
    assert "DXtrade tells fills per order" in plain.stderr
    assert doc["perOrder"] is True and all(f["wholeOrder"] for f in doc["fills"])
    assert doc["fills"][-1]["id"].startswith("order:")  # the partly filled order: its 100 of 300
    asked = [r for r in sim.http_requests() if r["path"] == "/api/orders/historyToOrders"]
    assert len(asked) == 3  # one request per run


def dxtrade_runner(run_cli, home, tmp_path):
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)

    def run(sim, *args):
        return run_cli("--config", dxtrade_config(home, sim), *args,
                       env={**sim.env(), "XDG_RUNTIME_DIR": str(runtime)}, timeout=RUN_TIMEOUT)

    return run


@needs_keyring
def test_dxtrade_history_that_fails_never_comes_or_lies(run_cli, home, tmp_path, dxtrade_sim):
    run = dxtrade_runner(run_cli, home, tmp_path)
    failing = dxtrade_sim("ops-errors")
    r = run(failing, "fills")
    assert r.returncode == 1 and r.stdout == ""
    assert f"Fills request failed: HTTP error: HTTP 500 from {failing.url}/api/orders/historyToOrders?from=" in r.stderr
    assert r.stderr.rstrip().endswith(": boom"), r.stderr[-300:]

    silent = tmp_path / "silent.json"
    silent.write_text(json.dumps({"routes": {"POST /api/orders/historyToOrders": {"body": ""}}}), encoding="utf-8")
    started = time.monotonic()
    r = run(dxtrade_sim(str(silent)), "fills")
    assert 15 <= time.monotonic() - started < 40
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.endswith("Fills request failed: HTTP error: no order history arrived within 15 s\n"), r.stderr[-300:]

    # A symbol with terminal controls, and a later push of an older state of the same order.
    now = int(time.time() * 1000)
    order = {"orderId": 9, "orderChainId": 9, "account": "${account}", "type": "MARKET", "status": "COMPLETED",
             "side": "SELL", "instrument": "EVIL\u001b]0;owned\u0007", "quantity": 10, "filledQuantity": 10,
             "averagePrice": 5.25, "lastFillTime": now - 1000}
    older = {**order, "filledQuantity": 4, "status": "PARTIALLY_FILLED"}
    hostile = tmp_path / "hostile.json"
    hostile.write_text(json.dumps({"routes": {"POST /api/orders/historyToOrders": {"body": "", "push": [
        {"type": "ORDERS", "accountId": "${account}", "body": [order]},
        {"type": "ORDERS", "accountId": "${account}", "body": [older]}]}}}), encoding="utf-8")
    r = run(dxtrade_sim(str(hostile)), "fills")
    assert r.returncode == 0, r.stderr[-2000:]
    assert "\u001b" not in r.stdout and "\u0007" not in r.stdout
    row = next(l for l in r.stdout.splitlines() if l.startswith("20"))
    assert " SELL " in row and " 10 " in row and "5.2500" in row, r.stdout  # the whole order, not the older 4
