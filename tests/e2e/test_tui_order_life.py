"""The screen's order keys as a trader uses them, in a tmux pane (test_tui.py's
harness) on both rigs: a working order moved one tick (IBKR: the same order
id sent again; DXtrade: the cancel on the wire before the new order), and
flatten (the list before the y, the cancels before the closes, the report in
the message log), checked from what the rig received.
"""

import re

from conftest import wait_until
from test_tui import needs_keyring, pane  # noqa: F401 - fixture
from test_tui_trading import (DEFAULT_HOTKEYS, Screen, hotkeys_toml, ibkr_long_with_a_resting_sell,  # noqa: F401
                              placed_orders, tws, wait_orders)
from test_trading_dxtrade import wire as dxtrade_wire
from test_trading_ibkr import position
from simulator import dxtrade_sim  # noqa: F401 - fixture

# Shift+E rests a sell of 10 at the bid + 3.00.
HOTKEYS = hotkeys_toml(DEFAULT_HOTKEYS + [("Shift+E", "limit_sell", 10, -3.0)])


def orders_pane(p):
    p.send("Tab", "Tab")
    p.wait_for(lambda t: re.search(r"^>ORDERS", t, re.M), "the orders pane")


def wire(sim):
    """The order, cancel and close requests in the order the simulator received them; an order as its limit and
    quantity."""
    return [("order", what.get("limitPrice"), abs(what["quantity"])) if kind == "order" else (kind, what)
            for kind, what in dxtrade_wire(sim)]


@needs_keyring
def test_dxtrade_a_tick_is_cancel_then_new_and_flatten_empties_the_account(pane, dxtrade_sim, tmp_path):
    s = Screen(pane, dxtrade_sim, tmp_path, "AAPL", hotkeys=HOTKEYS, width=160, height=40)
    s.arm()
    s.set_touch()
    s.p.send("E")
    wait_orders(s, [("SELL", 10, "LIMIT", 192.90, "WORKING")])
    old = s.new_orders()[0]["orderId"]
    s.p.wait_for(lambda t: "192.90" in t, "the sell in the orders pane")
    orders_pane(s.p)

    # + moves the sell a tick towards the market: cancel, then the new order once the old one ended.
    s.p.send("+")
    wait_orders(s, [("SELL", 10, "LIMIT", 192.90, "CANCELED"), ("SELL", 10, "LIMIT", 192.89, "WORKING")])
    sent = wire(s.sim)
    assert sent[-2:] == [("cancel", f"accountId=D1001&orderChainId={old}"), ("order", 192.89, 10)], sent
    # The log leads with the result (the pane cuts long lines).
    text = s.p.wait_for(lambda t: re.search(rf"ACK +order {old} cancelled; the new order of 10 at 192\.89", t),
                        "the change answered in the log")
    assert re.search(rf"INFO +cancel of order {old} sent; the new order follows", text), text

    # Flatten lists everything before anything happens; y does it.
    new = s.new_orders()[1]["orderId"]
    s.p.send("C-f")
    listed = s.p.wait_for(lambda t: " Flatten " in t and "y flattens" in t, "the flatten list")
    for line in (f"cancel order {new}: SELL 10 AAPL LIMIT 192.89", "close AAPL: SELL 100", "close TSLA: SELL 20"):
        assert line in listed, listed
    before = len(wire(s.sim))
    s.p.send("y")
    s.p.wait_for(lambda t: "flatten finished: 3 done, 0 not done, 0 unknown" in t, "the flatten report")
    kinds = [w[0] for w in wire(s.sim)[before:]]
    assert kinds == ["cancel", "close", "close"], kinds
    wait_until(lambda: s.position("AAPL") == 0 and s.position("TSLA") == 0, "no position left")
    assert not [o for o in s.sim.market()["orders"] if o["status"] == "WORKING"]
    report = s.p.capture()
    assert re.search(rf"flatten: done cancel order {new} \(AAPL SELL\)", report), report


def test_ibkr_a_tick_is_the_same_order_changed_and_flatten_empties_the_account(tmp_path, home, tws):
    with ibkr_long_with_a_resting_sell(tmp_path, home, tws) as p:
        sell = placed_orders(tws)[1]["order_id"]
        orders_pane(p)

        # - moves the sell a tick away from the market: the same order, its limit changed in place.
        p.send("-")
        p.wait_for(lambda t: f"order {sell} modified: limit 103.00 -> 103.01" in t, "the change answered")
        changed = wait_until(lambda: len(placed_orders(tws)) == 3 and placed_orders(tws)[2], "the change at the fake")
        assert (changed["order_id"], changed["lmt_price"], changed["total_quantity"]) == (sell, "103.01", "60"), changed

        p.send("C-f")
        listed = p.wait_for(lambda t: " Flatten " in t and "y flattens" in t, "the flatten list")
        assert re.search(rf"cancel order {sell}: SELL 60 AAPL \S+ 103\.01", listed), listed
        assert "close AAPL: SELL 100 (a market order)" in listed, listed
        p.send("y")
        p.wait_for(lambda t: "flatten finished: 2 done, 0 not done, 0 unknown" in t, "the flatten report")
        wait_until(lambda: position(tws, "AAPL") == 0, "AAPL flat")
        kinds = [(l["type"], l["named"].get("order_id")) for l in tws.records("cancelOrder", "placeOrder")]
        assert kinds[-2][0] == "cancelOrder" and kinds[-2][1] == sell, kinds
        last = placed_orders(tws)[-1]
        assert (last["action"], last["order_type"], last["total_quantity"]) == ("SELL", "MKT", "100"), last
