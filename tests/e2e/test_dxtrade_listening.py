"""The commands that listen on the push stream after a REST request, driven by
the real binary against the simulator: locate request, order-history and
probe-history, plus the peak memory of a 50,000-order history export.

Each run waits for the connect's drains and then the command's own window
(30 s for a locate quote, 15 s for order history, 10 s for the probe), so these
are slow; run them with -n 2 under tests/with-keyring.sh.
"""

import datetime
import json
import os
import subprocess
import time
import zoneinfo

import pytest

from conftest import cli_path
from simulator import dxtrade_sim  # noqa: F401 - fixture

pytestmark = [
    pytest.mark.skipif(not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
                       reason="needs a session bus with a keyring (run under tests/with-keyring.sh)"),
    pytest.mark.slow,
]

RUN_TIMEOUT = 120


def write_config(home, sim):
    config = home / "config.toml"
    config.write_text(
        "[broker]\nbroker_type = \"dxtrade\"\n"
        f"base_url = \"{sim.url}/\"\nusername = \"demo\"\npassword = \"demo\"\n\n"
        "[account]\nallow_live = false\n",
        encoding="utf-8")
    return str(config)


def run_against(run_cli, home, sim, *command):
    started = time.monotonic()
    result = run_cli("--config", write_config(home, sim), *command, env=sim.env(), timeout=RUN_TIMEOUT)
    result.elapsed = time.monotonic() - started
    return result


def queries_of(sim, path):
    return [r["query"] for r in sim.http_requests() if r["path"] == path]


def et_midnight_ms(day):
    midnight = datetime.datetime(day.year, day.month, day.day, tzinfo=zoneinfo.ZoneInfo("America/New_York"))
    return int(midnight.timestamp()) * 1000


def epoch_ms(*utc_fields):
    moment = datetime.datetime(*utc_fields, tzinfo=datetime.timezone.utc)
    return int(moment.timestamp()) * 1000


# ---------------------------------------------------------------- locate request

def test_locate_request_answered_by_matching_update(run_cli, home, dxtrade_sim):
    # The first pushed update is for TSLA and must be passed over; the answer
    # names the symbol in lower case.
    sim = dxtrade_sim("locate-answer")
    result = run_against(run_cli, home, sim, "locate", "request", "aapl", "100")
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "=== Short Locate Result ===\n"
        "ID:          SL-8001\n"
        "Symbol:      aapl\n"
        "Requested:   100 shares\n"
        "Status:      Quoted\n"
        "Available:   80 shares\n"
        "Rate/Share:  $0.0125\n"
        "Total Cost:  $1.00\n"
        "Expires:     2026-12-15T21:00:00Z\n"
        "\n"
        "To accept:  quorvane-cli locate accept SL-8001\n"
        "To decline: quorvane-cli locate decline SL-8001\n")
    assert "Using destination: LOCA\n" in result.stderr
    assert "Requesting short locate: AAPL x 100 shares via LOCA...\n" in result.stderr
    assert "Waiting for quote (up to 30s)...\n" in result.stderr
    assert "Timed out" not in result.stderr
    assert queries_of(sim, "/api/shortlocate/issue") == ["accountId=D1001&symbol=AAPL&quantity=100"]


def test_locate_request_times_out_when_only_other_symbols_answer(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("locate-silent")
    started = time.monotonic()
    result = run_against(run_cli, home, sim, "locate", "request", "GME", "40", "--destination", "LOCB")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert "Requesting short locate: GME x 40 shares via LOCB...\n" in result.stderr
    assert "Using destination" not in result.stderr
    assert result.stderr.endswith("Timed out waiting for locate quote.\n"), result.stderr[-400:]
    # The TSLA update arrives at once; the wait still runs its whole window.
    issued = [r for r in sim.http_requests() if r["path"] == "/api/shortlocate/issue"]
    assert len(issued) == 1
    assert 29.0 <= time.monotonic() - started <= RUN_TIMEOUT


def test_locate_request_ends_when_the_server_closes_the_stream(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("locate-close")
    result = run_against(run_cli, home, sim, "locate", "request", "AAPL", "10")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert "WS disconnected.\n" in result.stderr
    assert "Timed out" not in result.stderr
    assert any(e.get("kind") == "ws-server-close" for e in sim.record())
    # Well inside the 30-second window: the close ended the wait.
    assert result.elapsed < 30 + 20, result.elapsed


# ---------------------------------------------------------------- order-history

# The orders of history-mix.json after the stable sort by time: the three with
# the same time stay in arrival order (ZZZ, AAA, then QQQ from the second event,
# which names another account).
SORTED = [
    # time, symbol, side, type, status, qty, limit, fill, filled, tif, chain
    ("2024-03-10T14:00:00.000Z", "BRK,B", "SELL", "MARKET", "COMPLETED", 5, None, 401.25, 5, "GTC", "102"),
    ("2024-03-10T15:00:00Z", "MMM", "BUY", "LIMIT", "WORKING", 1, 99.99, None, None, "GTC", "104"),
    ("2024-03-10T16:30:00.123Z", "ZZZ", "BUY", "LIMIT", "COMPLETED", 10, 12.5, 12.4, 10, "DAY", "101"),
    ("2024-03-10T16:30:00.123Z", "AAA", "BUY", "MARKET", "COMPLETED", 2, None, 7.0, 2, "DAY", "103"),
    ("2024-03-10T16:30:00.123Z", "QQQ", "SELL", "STOP", "CANCELED", 3, None, None, None, None, "105"),
]

HISTORY_RANGE = ["--from", "2024-03-10", "--to", "2024-03-10"]


def fixed(value, places, absent):
    return absent if value is None else f"{value:.{places}f}"


def check_history_run(result, sim):
    assert result.returncode == 0, result.stderr
    assert ("Requesting order history: 2024-03-10 05:00:00 UTC to 2024-03-11 03:59:59.999 UTC (ET)\n"
            in result.stderr)
    assert "5 orders found.\n" in result.stderr
    # Midnight EST to 23:59:59.999 EDT on the day the clocks went forward.
    assert queries_of(sim, "/api/orders/historyToOrders") == [
        f"from={epoch_ms(2024, 3, 10, 5)}&to={epoch_ms(2024, 3, 11, 3, 59, 59) + 999}"]


def test_order_history_csv_keeps_ties_in_arrival_order_and_quotes_commas(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("history-mix")
    result = run_against(run_cli, home, sim, "order-history", *HISTORY_RANGE, "--output", "csv")
    check_history_run(result, sim)
    expected = ["time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id"]
    for t, sym, side, typ, status, qty, limit, fill, filled, tif, chain in SORTED:
        sym = '"BRK,B"' if sym == "BRK,B" else sym
        expected.append(",".join([t, sym, side, typ, status, fixed(qty, 1, ""), fixed(limit, 4, ""),
                                  fixed(fill, 4, ""), fixed(filled, 1, ""), tif or "", chain]))
    assert result.stdout == "\n".join(expected) + "\n"
    # The window runs to its end even though everything arrived at once.
    assert result.elapsed >= 15.0


def test_order_history_table(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("history-mix")
    result = run_against(run_cli, home, sim, "order-history", *HISTORY_RANGE, "--output", "table")
    check_history_run(result, sim)
    row = "{:<20} {:<8} {:>6} {:>8} {:>8} {:>10} {:>10} {:>8} {:>10}\n"
    expected = row.format("Time", "Symbol", "Side", "Type", "Qty", "Limit", "Fill", "Filled", "Status") + "-" * 96 + "\n"
    for t, sym, side, typ, status, qty, limit, fill, filled, _tif, _chain in SORTED:
        expected += row.format(t[:19], sym, side, typ, fixed(qty, 1, ""), fixed(limit, 2, "--"), fixed(fill, 2, "--"),
                               fixed(filled, 1, "--"), status)
    assert result.stdout == expected


def test_order_history_json(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("history-mix")
    result = run_against(run_cli, home, sim, "order-history", *HISTORY_RANGE, "--output", "json")
    check_history_run(result, sim)
    assert result.stdout.startswith("[\n  {\n    \"")  # two-space indentation
    orders = json.loads(result.stdout)
    assert [o["instrument"] for o in orders] == [row[1] for row in SORTED]
    assert [o["orderId"] for o in orders] == ["2", "4", "1", "3", "5"]
    assert orders[1]["account"] == "OTHER" and orders[1]["timeInForce"] == "GTC"
    assert orders[0]["averagePrice"] == 401.25 and orders[0]["orderChainId"] == "102"


# ---------------------------------------------------------------- probe-history

def test_probe_history_dumps_pushed_orders_and_reports_other_events(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("history-mix")
    before, before_ms = datetime.date.today(), time.time() * 1000
    result = run_against(run_cli, home, sim, "probe-history")
    assert result.returncode == 0, result.stderr
    # The connection-time state holds the simulator's one working MSFT order.
    assert "Orders from WS handshake: 1\n  [handshake] MSFT WORKING chain=?\n" in result.stderr
    assert "POST sent, listening for WS response...\n" in result.stderr
    assert "[ws] other event: Discriminant(2)\n" in result.stderr  # the pushed account metrics
    assert "[ws] disconnected" not in result.stderr

    stdout = result.stdout
    assert stdout.endswith("Total orders received: 5\n"), stdout[-300:]
    first = stdout.index("=== ORDERS event: account=D1001 count=3 ===\n")
    second = stdout.index("=== ORDERS event: account=OTHER count=2 ===\n")
    assert first < second
    decoder = json.JSONDecoder()

    def orders_after(header_end, count):
        out, pos = [], header_end
        for _ in range(count):
            while stdout[pos] in " \n":
                pos += 1
            order, pos = decoder.raw_decode(stdout, pos)
            out.append(order)
        return out

    first_orders = orders_after(stdout.index("\n", first) + 1, 3)
    second_orders = orders_after(stdout.index("\n", second) + 1, 2)
    assert [o["instrument"] for o in first_orders] == ["ZZZ", "BRK,B", "AAA"]  # as pushed, unsorted
    assert [o["instrument"] for o in second_orders] == ["MMM", "QQQ"]
    assert "\n  \"instrument\": \"ZZZ\"" in stdout  # pretty-printed, two spaces

    requests = [r for r in sim.http_requests() if r["path"] == "/api/orders/historyToOrders"]
    assert len(requests) == 1
    line = next(l for l in result.stderr.splitlines() if l.startswith("POST /api/orders/historyToOrders from="))
    from_ms, to_ms = (int(part.split("=")[1]) for part in line.split()[2:4])
    assert requests[0]["query"] == f"from={from_ms}&to={to_ms}"
    # From: 00:00 ET of the local clock's date, or of New York's date when the
    # local one is already ahead of it (the day always holds the request);
    # to: the moment of the request.
    def day_start(local_date, at_ms):
        start = et_midnight_ms(local_date)
        if start <= at_ms:
            return start
        ny = datetime.datetime.fromtimestamp(at_ms / 1000, zoneinfo.ZoneInfo("America/New_York")).date()
        return et_midnight_ms(ny)
    assert from_ms in (day_start(before, to_ms), day_start(datetime.date.today(), to_ms))
    assert from_ms <= to_ms
    assert before_ms <= to_ms <= time.time() * 1000


# ---------------------------------------------------------------- memory

ORDER_COUNT = 50_000
ORDERS_PER_MESSAGE = 10_000
RSS_LIMIT_KB = 100 * 1024


def big_history_scenario(path):
    def order(n):
        return {"orderId": 100000 + n, "orderCode": f"OC{n}", "orderChainId": str(100000 + n), "account": "D1001",
                "type": "LIMIT", "status": "COMPLETED", "finalStatus": True, "side": "BUY" if n % 2 else "SELL",
                "tif": "DAY", "instrument": f"SYM{n % 500}", "quantity": 100, "limitPrice": 10.0 + n % 97,
                "averagePrice": 10.0 + n % 89, "filledQuantity": 100, "remainingQuantity": 0,
                "legs": [{"instrument": f"SYM{n % 500}", "positionEffect": "OPENING", "price": 10.0, "quantity": 100}],
                "transactionTime": f"2024-03-10T{n % 24:02}:{n % 60:02}:{n % 59:02}.000Z",
                "createdTime": 1710046800000 + n}

    messages = [{"type": "ORDERS", "accountId": "D1001",
                 "body": [order(n) for n in range(start, start + ORDERS_PER_MESSAGE)]}
                for start in range(0, ORDER_COUNT, ORDERS_PER_MESSAGE)]
    scenario = {"routes": {"POST /api/orders/historyToOrders": {"body": "", "push": messages}}}
    path.write_text(json.dumps(scenario), encoding="utf-8")
    return str(path)


def run_measuring_rss(args, env, stdout_path, stderr_path, timeout):
    """Runs to the end; returns (exit status, peak resident set in kB).

    The figure comes from /usr/bin/time: the kernel carries a process's
    high-water mark across exec, so measuring a child forked straight from this
    (large) test process would report this process's own size.
    """
    rss_path = str(stdout_path) + ".rss"
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_path, *args], stdout=out, stderr=err,
                              env=env, timeout=timeout, check=False)
    with open(rss_path, encoding="utf-8") as f:
        return proc.returncode, int(f.read().split()[-1])


def test_order_history_of_50000_orders_stays_under_100_mb(home, tmp_path, dxtrade_sim):
    sim = dxtrade_sim(big_history_scenario(tmp_path / "big-history.json"))
    env = {k: v for k, v in sim.env().items() if not k.startswith("QUORVANE_")}
    env["HOME"] = str(home)
    out, err = tmp_path / "out.csv", tmp_path / "err.txt"
    status, peak_kb = run_measuring_rss(
        # The orders' times span 2024-03-10 UTC, which lies within these ET days.
        [cli_path(), "--config", write_config(home, sim), "order-history", "--from", "2024-03-09", "--to", "2024-03-10",
         "--output", "csv"],
        env, out, err, RUN_TIMEOUT)
    stderr = err.read_text(encoding="utf-8", errors="replace")
    assert status == 0, stderr[-2000:]
    assert f"{ORDER_COUNT} orders found.\n" in stderr
    lines = out.read_text(encoding="utf-8").splitlines()
    assert len(lines) == ORDER_COUNT + 1
    assert lines[1].startswith("2024-03-10T00:00:00.000Z,SYM0,SELL,LIMIT,COMPLETED,100.0,10.0000,10.0000,100.0,DAY,")
    print(f"peak RSS of order-history --output csv with {ORDER_COUNT} orders: {peak_kb / 1024:.1f} MB")
    assert peak_kb < RSS_LIMIT_KB, f"peak RSS {peak_kb / 1024:.1f} MB"
