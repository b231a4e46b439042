"""The paper market both rigs share: prices, order life cycles, account arithmetic, locates."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "paper-market"))
from paper_market import DEFAULT_UNIVERSE, WIDE_UNIVERSE, Market, MarketError  # noqa: E402

ACC = "PAPER1"


@pytest.fixture
def market():
    clock = iter(range(1_765_800_000_000, 1_765_800_000_000 + 10**9, 1000))
    m = Market(seed=7, accounts={ACC: 100000.0}, clock=lambda: next(clock))
    m.pause()
    return m


def statuses(events, order_id=None):
    return [e.order.status for e in events if e.kind == "order" and (order_id is None or e.order.order_id == order_id)]


def test_seeded_walk_repeats_and_keeps_a_spread():
    def run(seed):
        m = Market(seed=seed, clock=lambda: 0)
        out = []
        for _ in range(200):
            for e in m.step(["AAPL", "GME"]):
                if e.kind == "quote":
                    q = e.quote
                    assert q.ask - q.bid >= 0.01 - 1e-9 and q.bid > 0 and q.bid_size > 0 and q.ask_size > 0
                    assert abs(round(q.bid * 100) - q.bid * 100) < 1e-6
                    out.append((q.symbol, q.bid, q.ask, q.last, q.volume))
        return out

    first = run(3)
    assert first == run(3)
    assert first != run(4)
    assert len({row[1] for row in first if row[0] == "AAPL"}) > 5, "the price moves"
    assert {row[0] for row in first} == {"AAPL", "GME"}, "only the stepped symbols quote"


def test_the_wide_universe_adds_easy_to_borrow_listings_and_keeps_the_first_six():
    default, wide = Market(seed=1, clock=lambda: 0), Market(seed=1, universe=WIDE_UNIVERSE, clock=lambda: 0)
    assert wide.symbols()[:len(DEFAULT_UNIVERSE)] == default.symbols()
    assert len(wide.symbols()) >= 10
    assert all(wide.instrument(s).easy_to_borrow for s in wide.symbols()[len(DEFAULT_UNIVERSE):])
    assert [vars(wide.quote(s)) for s in default.symbols()] == [vars(default.quote(s)) for s in default.symbols()]
    assert wide.depth("AMZN", 5)[0] and wide.step(["AMZN"]), "the new listings quote and move"


def test_pause_stops_the_walk_until_forced(market):
    assert market.step() == []
    assert any(e.kind == "quote" for e in market.step(["MSFT"], force=True))
    bids, asks = market.depth("MSFT", 5)
    assert len(bids) == len(asks) == 5
    assert bids[0][0] < asks[0][0] and bids[0][0] > bids[1][0] and asks[1][0] > asks[0][0]


def test_marketable_and_resting_limit_orders_fill_and_move_the_account(market):
    market.set_price("AAPL", 100.00, size=500)  # bid 100.00, ask 100.01
    start = market.metrics(ACC)
    order, events = market.place(ACC, "aapl", "BUY", 100, "MARKET")
    assert statuses(events) == ["WORKING", "FILLED"]
    assert order.status == "FILLED" and order.average_price == 100.01 and order.symbol == "AAPL"
    [pos] = market.positions(ACC)
    assert (pos.symbol, pos.quantity, pos.cost_basis, pos.cost) == ("AAPL", 100, 100.01, pytest.approx(10001.0))
    after = market.metrics(ACC)
    assert after.cash == pytest.approx(start.cash - 10001.0)
    assert after.open_pl == pytest.approx(100 * (100.005 - 100.01))

    rest, events = market.place(ACC, "AAPL", "SELL", 100, "LIMIT", limit_price=101.0, tif="GTC")
    assert statuses(events) == ["WORKING"] and rest.status == "WORKING"
    events = market.set_price("AAPL", 100.50)
    assert statuses(events) == []
    assert market.metrics(ACC).open_pl == pytest.approx(100 * (100.505 - 100.01))
    events = market.set_price("AAPL", 101.20)
    assert statuses(events, rest.order_id) == ["FILLED"]
    assert market.order(rest.order_id).average_price == 101.20, "a crossed limit fills at the better touch"
    assert any(e.kind == "position" and e.position.quantity == 0 for e in events)
    assert market.positions(ACC) == []
    final = market.metrics(ACC)
    assert final.cash == pytest.approx(start.cash + 100 * (101.20 - 100.01))
    assert final.equity == final.cash and final.open_pl == 0
    assert [o.status for o in market.orders(ACC)] == ["FILLED", "FILLED"], "the complete order list stays"


def test_partial_fills_ioc_remainder_and_cancel(market):
    market.set_price("TSLA", 240.00, size=300)
    order, events = market.place(ACC, "TSLA", "BUY", 500, "LIMIT", limit_price=240.01, tif="IOC")
    assert statuses(events) == ["WORKING", "PARTIALLY_FILLED", "CANCELLED"]
    assert (order.filled_quantity, order.status) == (300, "CANCELLED")

    day, events = market.place(ACC, "TSLA", "BUY", 500, "MARKET")
    assert statuses(events) == ["WORKING", "PARTIALLY_FILLED"]
    events = market.set_price("TSLA", 240.10, size=300)
    assert statuses(events) == ["FILLED"]
    assert market.order(day.order_id).average_price == pytest.approx((300 * 240.01 + 200 * 240.11) / 500)
    assert market.positions(ACC)[0].quantity == 800

    resting, _ = market.place(ACC, "TSLA", "BUY", 10, "LIMIT", limit_price=200.0)
    events = market.cancel(ACC, resting.order_id)
    assert statuses(events) == ["CANCELLED"]
    with pytest.raises(MarketError):
        market.cancel(ACC, resting.order_id)
    with pytest.raises(MarketError):
        market.cancel("OTHER", day.order_id)


def test_stop_orders_trigger_at_their_price(market):
    market.set_price("NVDA", 120.00)
    stop, events = market.place(ACC, "NVDA", "BUY", 10, "STOP_MARKET", stop_price=121.0)
    assert statuses(events) == ["WORKING"]
    stop_limit, _ = market.place(ACC, "NVDA", "BUY", 10, "STOP_LIMIT", stop_price=121.0, limit_price=121.02)
    market.set_price("NVDA", 120.90)
    assert market.order(stop.order_id).status == "WORKING"
    market.set_price("NVDA", 121.05)  # ask 121.06: both trigger, the limit is not reached
    assert market.order(stop.order_id).status == "FILLED"
    assert market.order(stop.order_id).average_price == 121.06
    assert market.order(stop_limit.order_id).status == "WORKING"
    market.set_price("NVDA", 121.00)
    assert market.order(stop_limit.order_id).average_price == 121.01


@pytest.mark.parametrize("args, reason", [
    (("NOPE", "BUY", 1, "MARKET"), "Unknown symbol NOPE"),
    (("AAPL", "BUY", 0, "MARKET"), "Quantity must be greater than zero"),
    (("AAPL", "BUY", 1, "LIMIT"), "A limit price is required"),
    (("AAPL", "BUY", 1, "TRAILING"), "Unsupported order type TRAILING"),
    (("AAPL", "BUY", 5000, "MARKET"), "Insufficient buying power"),
    (("GME", "SELL", 100, "MARKET"), "GME is hard to borrow: short sale needs an accepted locate for 100 shares"),
])
def test_rejections_carry_their_reason(market, args, reason):
    market.set_price("AAPL", 100.0)
    order, events = market.place(ACC, *args)
    assert (order.status, order.reject_reason) == ("REJECTED", reason)
    assert statuses(events) == ["REJECTED"] and market.orders(ACC)[-1].status == "REJECTED"
    assert market.positions(ACC) == []


def test_buying_power_counts_working_orders(market):
    market.set_price("MSFT", 400.0)
    first, _ = market.place(ACC, "MSFT", "BUY", 400, "LIMIT", limit_price=390.0)  # 156000 notional, half reserved
    assert first.status == "WORKING"
    assert market.metrics(ACC).available_funds == pytest.approx(100000 - 78000)
    second, _ = market.place(ACC, "MSFT", "BUY", 200, "LIMIT", limit_price=390.0)
    assert second.reject_reason == "Insufficient buying power"
    pre = market.prospective(ACC, "MSFT", "BUY", 10, "LIMIT", limit_price=390.0)
    assert pre["funds_effect"] == pytest.approx(-1950.0) and pre["resulting_funds"] == pytest.approx(20050.0)


def test_locates_cover_hard_to_borrow_short_sales(market):
    market.set_price("GME", 25.0)
    loc, events = market.request_locate(ACC, "gme", 100)
    assert loc.status == "PENDING" and events[0].locate.symbol == "GME"
    [quoted] = market.quote_locate(loc.locate_id)
    assert (quoted.locate.status, quoted.locate.rate_per_share, quoted.locate.total_cost) == ("QUOTED", 0.05, 5.0)
    cash = market.metrics(ACC).cash
    market.accept_locate(ACC, loc.locate_id)
    assert market.located(ACC, "GME") == 100 and market.metrics(ACC).cash == cash - 5.0
    with pytest.raises(MarketError):
        market.decline_locate(ACC, loc.locate_id)

    short, events = market.place(ACC, "GME", "SELL", 60, "MARKET")
    assert short.status == "FILLED" and market.positions(ACC)[0].quantity == -60
    assert market.located(ACC, "GME") == 40
    over, _ = market.place(ACC, "GME", "SELL", 50, "MARKET")
    assert over.status == "REJECTED", "only 40 located shares are left"

    closed, events = market.close_position(ACC, "GME")
    assert closed.side == "BUY" and closed.status == "FILLED" and market.positions(ACC) == []
    assert (short.position_effect, closed.position_effect) == ("OPENING", "CLOSING")
    with pytest.raises(MarketError):
        market.close_position(ACC, "GME")

    other, _ = market.request_locate(ACC, "AMC", 10)
    market.quote_locate(other.locate_id)
    assert [e.locate.status for e in market.decline_locate(ACC, other.locate_id)] == ["DECLINED"]
    bad, _ = market.request_locate(ACC, "NOPE", 10)
    assert bad.status == "FAILED"


def test_flipping_a_position_resets_its_basis(market):
    market.set_price("AAPL", 100.0, size=1000)
    market.place(ACC, "AAPL", "BUY", 100, "MARKET")  # at 100.01
    market.set_price("AAPL", 110.0, size=1000)
    market.place(ACC, "AAPL", "SELL", 150, "MARKET")  # at 110.00: closes 100, opens 50 short (AAPL is easy to borrow)
    [pos] = market.positions(ACC)
    assert (pos.quantity, pos.cost_basis) == (-50, 110.0)
    assert pos.realized_pl == pytest.approx(100 * (110.0 - 100.01))
