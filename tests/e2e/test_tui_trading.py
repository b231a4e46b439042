"""Hotkey orders from quorvane-tui as a trader sends them: the real program in a
tmux pane (test_tui.py's harness) against the DXtrade market simulator and the
fake TWS, checked from what the rig received.

Before a hotkey the market is paused and the touch set by hand, so the price a
ticket is built from is known to the cent. The quote stays fresh for 5 s after
it last changed, so each key follows its price within that time.
"""

import contextlib
import os
import re
import time

import pytest

from conftest import wait_until
from test_tui import WAIT, Pane, needs_keyring, pane  # noqa: F401 - fixture
from test_trading_ibkr import MarketTws, ibkr_config
from simulator import dxtrade_sim  # noqa: F401 - fixture

DEFAULT_HOTKEYS = [
    ("Shift+!", "limit_buy", 1, None),
    ("Shift+@", "limit_buy", 2, None),
    ("Alt+1", "limit_sell", 1, 0.05),
    ("Alt+2", "limit_sell", 2, 0.05),
    ("Shift+C", "close_half", None, None),
    ("Shift+X", "close_position", None, None),
]
# Listing any binding replaces the defaults, so they are listed again with:
# an exit that rests 3.00 above the bid, and offsets off the cent to show the
# rounding (buys down, sells up).
# Shift+S is the one sell that may open a short.
EXTRA_HOTKEYS = [
    ("Shift+E", "limit_sell", 10, -3.0),
    ("Shift+R", "limit_buy", 1, 0.037),
    ("Shift+T", "limit_sell", 1, 0.037),
    ("Shift+S", "limit_sell", 2, 0.05, True),
]


def hotkeys_toml(bindings):
    out = []
    for key, action, quantity, offset, *allow_short in bindings:
        out += ["[[hotkeys]]", f'key = "{key}"', f'action = "{action}"']
        if quantity is not None:
            out.append(f"quantity = {quantity}")
        if offset is not None:
            out.append(f"price_offset = {offset}")
        if allow_short:
            out.append("allow_short = true")
    return "\n".join(out)


HOTKEYS = hotkeys_toml(DEFAULT_HOTKEYS + EXTRA_HOTKEYS)
# The touch every test sets before a key: last 190.00, bid 189.90, ask 190.10.
BID, ASK = 189.90, 190.10


def bottom(text):
    return text.rstrip("\n").split("\n")[-1]


def notice(text):
    """The message line with the row above it, which a notice wider than the screen also takes."""
    return " ".join(line.rstrip() for line in text.rstrip("\n").split("\n")[-2:])


def answered(summary):
    """A probe: the order's answer is in the message log and the bottom line no longer says "Sending: "
    (it shows that only until the answer arrives, so a quick answer may leave no frame with it)."""
    line = re.compile(r"^[ >!]\d\d:\d\d:\d\d (ACK|REJECT|ERROR) +" + re.escape(summary[:40]), re.M)
    return lambda t: line.search(t) and not bottom(t).startswith("Sending: ")


class Screen:
    """quorvane-tui on the DXtrade market simulator (seed 1) with the hotkeys above."""

    def __init__(self, pane, dxtrade_sim, tmp_path, symbol, hotkeys=HOTKEYS, **size):
        self.sim = dxtrade_sim("demo", extra=["--market", "--seed", "1"])
        # Its own audit trail: the repeat guard reads it.
        self.p = pane(self.sim, [symbol], extra_config=hotkeys, env={"XDG_STATE_HOME": str(tmp_path / "state")},
                      **size)
        self.symbol = symbol
        self.p.wait_text("DXtrade D1001")
        self.p.wait_for(lambda t: " Connected " in t.split("\n")[0], "Connected")
        self.known = {o["orderId"] for o in self.sim.market()["orders"]}

    def arm(self):
        self.p.send("A")
        self.p.wait_for(lambda t: " ARMED " in t.split("\n")[0], "ARMED in the top bar")

    def set_touch(self, symbol=None, price=190.00, bid=BID, ask=ASK):
        """Pauses the market, sets the touch and waits until the screen shows it."""
        symbol = symbol or self.symbol
        self.sim.control("pause", {})
        self.sim.control("price", {"symbol": symbol, "price": price, "bid": bid, "ask": ask, "size": 1000})
        row = re.compile(rf"^[> ]{symbol} +{bid:.2f} +{ask:.2f} +{price:.2f} ", re.M)
        self.p.wait_for(row.search, f"{symbol} at {bid:.2f} / {ask:.2f}, last {price:.2f}")

    def new_orders(self):
        return [o for o in self.sim.market()["orders"] if o["orderId"] not in self.known]

    def position(self, symbol):
        return sum(p["quantity"] for p in self.sim.market()["positions"] if p["symbol"] == symbol)


def shape(order):
    return (order["side"], order["quantity"], order["type"], order.get("limitPrice"), order["status"])


def wait_orders(screen, expected):
    """The orders sent since start-up once they are as `expected` (the last check's list on failure)."""
    seen = []

    def probe():
        seen[:] = [shape(o) for o in screen.new_orders()]
        return seen == expected

    deadline = time.monotonic() + WAIT
    while not probe():
        if time.monotonic() > deadline:
            pytest.fail(f"orders sent: {seen}, expected {expected}\n{screen.p.capture()}")
        time.sleep(0.1)


# (the symbol in focus, whether Shift+E first rests an exit SELL 10 LMT at bid
# + 3.00, the key pressed once the touch is set, the summary the screen
# reports, the orders the market received (side, quantity, type, limit,
# status), the position afterwards). The demo account holds 100 AAPL.
HOTKEY_CASES = [
    pytest.param("AAPL", False, "!", "BUY 1 AAPL LMT 190.10 (ask 190.10 + 0.00)",
                 [("BUY", 1, "LIMIT", 190.10, "COMPLETED")], 101, id="Shift+!-limit-buy-1"),
    pytest.param("AAPL", False, "@", "BUY 2 AAPL LMT 190.10 (ask 190.10 + 0.00)",
                 [("BUY", 2, "LIMIT", 190.10, "COMPLETED")], 102, id="Shift+@-limit-buy-2"),
    pytest.param("AAPL", False, "M-1", "SELL 1 AAPL LMT 189.85 (bid 189.90 - 0.05)",
                 [("SELL", 1, "LIMIT", 189.85, "COMPLETED")], 99, id="Alt+1-sell-from-a-long"),
    pytest.param("MSFT", False, "S", "SHORT 2 MSFT LMT 189.85 (bid 189.90 - 0.05)",
                 [("SELL", 2, "LIMIT", 189.85, "COMPLETED")], -2, id="allow_short-sell-shorts-when-flat"),
    pytest.param("AAPL", False, "R", "BUY 1 AAPL LMT 190.13 (ask 190.10 + 0.037)",
                 [("BUY", 1, "LIMIT", 190.13, "COMPLETED")], 101, id="buy-offset-rounds-down"),
    pytest.param("AAPL", False, "T", "SELL 1 AAPL LMT 189.87 (bid 189.90 - 0.037)",
                 [("SELL", 1, "LIMIT", 189.87, "COMPLETED")], 99, id="sell-offset-rounds-up"),
    pytest.param("AAPL", True, "C", "CLOSE HALF: SELL 45 AAPL LMT 189.85 (bid 189.90 - 0.05)",
                 [("SELL", 10, "LIMIT", 192.90, "WORKING"), ("SELL", 45, "LIMIT", 189.85, "COMPLETED")], 55,
                 id="Shift+C-close-half-less-the-working-exit"),
    pytest.param("AAPL", True, "X", "CLOSE AAPL: cancel 1 exit, then SELL 100 MKT",
                 [("SELL", 10, "LIMIT", 192.90, "CANCELED"), ("SELL", 100, "MARKET", None, "COMPLETED")], 0,
                 id="Shift+X-close-position-cancels-the-exit-first"),
]


@needs_keyring
@pytest.mark.parametrize("symbol,exit_first,key,summary,orders,position_after", HOTKEY_CASES)
def test_an_armed_hotkey_sends_its_order(pane, dxtrade_sim, tmp_path, symbol, exit_first, key, summary, orders,
                                         position_after):
    s = Screen(pane, dxtrade_sim, tmp_path, symbol)
    s.arm()
    s.set_touch()
    if exit_first:
        s.p.send("E")
        wait_orders(s, [("SELL", 10, "LIMIT", 192.90, "WORKING")])
        s.p.wait_for(lambda t: "192.9" in t, "the exit in the orders pane")
        s.set_touch(price=190.01)  # fresh again, same touch
    s.p.send(key)
    s.p.wait_for(answered(summary), f"the answer to {summary}")
    wait_orders(s, orders)
    wait_until(lambda: s.position(symbol) == position_after, f"{symbol} position {position_after}")
    sent = s.new_orders()
    if sent[0]["status"] == "CANCELED":  # the close went out only once the exit was cancelled
        assert sent[0]["modifiedTime"] <= sent[1]["createdTime"], sent


@needs_keyring
def test_unarmed_tickets_old_tickets_and_the_repeat_press(pane, dxtrade_sim, tmp_path):
    s = Screen(pane, dxtrade_sim, tmp_path, "AAPL")
    s.set_touch()
    order = ("BUY", 1, "LIMIT", 190.10, "COMPLETED")
    ticket = "TICKET BUY 1 AAPL LMT 190.10 (ask 190.10 + 0.00)  -- Enter sends, Esc drops"

    # Esc drops the ticket: nothing reaches the market.
    s.p.send("!")
    s.p.wait_for(lambda t: bottom(t).startswith(ticket), "the ticket")
    s.p.send("Escape")
    s.p.wait_for(lambda t: bottom(t).startswith("Ticket dropped; nothing sent"), "the dropped ticket")
    # A ticket left open for more than 10 s is refused: its price is old. The
    # test waits that time out.
    s.set_touch(price=190.02)
    s.p.send("!")
    s.p.wait_for(lambda t: bottom(t).startswith(ticket), "the ticket")
    time.sleep(10.5)
    s.p.send("Enter")
    s.p.wait_for(lambda t: re.search(r"BUY 1 AAPL LMT 190\.10 \(ask 190\.10 \+ 0\.00\): not sent: the ticket is "
                                     r"1\d\.\d s old; press the key again for a fresh price$", notice(t)),
                 "the old ticket refused")
    # Enter sends a fresh one.
    s.set_touch(price=190.01)
    s.p.send("!")
    s.p.wait_for(lambda t: bottom(t).startswith(ticket), "the ticket again")
    assert s.new_orders() == []
    s.p.send("Enter")
    wait_orders(s, [order])

    # The same order within 10 s, armed: the first press only warns, the second sends.
    s.arm()
    s.set_touch(price=190.00)
    s.p.send("!")
    s.p.wait_for(lambda t: notice(t).endswith("Same order again (BUY 1 AAPL LMT 190.10 (ask 190.10 + 0.00)): "
                                              "press Shift+! once more to go on"), "the repeat warning")
    assert len(s.new_orders()) == 1
    s.p.send("!")
    s.p.wait_for(answered("BUY 1 AAPL LMT 190.10 (ask 190.10 + 0.00)"), "the repeat sent")
    wait_orders(s, [order, order])


@needs_keyring
def test_a_rejection_and_the_screens_own_refusals(pane, dxtrade_sim, tmp_path):
    # Wide enough for the whole refusal on the bottom line.
    s = Screen(pane, dxtrade_sim, tmp_path, "AAPL", width=140, height=30)
    s.arm()

    # The market rejects: the log names the reason.
    s.set_touch()
    s.sim.control("reject", {"reason": "margin call"})
    s.p.send("!")
    s.p.wait_for(lambda t: re.search(r"REJECT +.*rejected: margin call", t),
                 "the rejection and its reason in the log")
    wait_orders(s, [("BUY", 1, "LIMIT", 190.10, "REJECTED")])

    # A symbol the market does not know is said so and never becomes a row.
    s.p.send("/", "ZZZQ", "Enter")
    s.p.wait_for(lambda t: bottom(t).startswith("ZZZQ: unknown symbol; not added"), "the unknown symbol")
    assert not re.search(r"^[ >*]ZZZQ ", s.p.capture(), re.M)

    # A short of hard-to-borrow GME without an accepted locate never leaves the screen.
    s.p.send("/", "GME", "Enter")
    s.set_touch("GME", price=25.00, bid=24.95, ask=25.05)
    # A sell key without allow_short never opens a short.
    s.p.send("M-1")
    s.p.wait_for(lambda t: "Alt+1 limit_sell GME: no long position in GME to sell; the key does not short "
                           "(allow_short = true on its binding lets it); nothing sent" in notice(t),
                 "the no-short refusal")
    s.p.send("S")
    s.p.wait_for(lambda t: notice(t).endswith("Shift+S limit_sell GME: Cannot short 2 GME: it is hard to borrow and "
                                              "accepted locates cover 0 shares; nothing sent"),
                 "the hard-to-borrow refusal")

    # A quote that has not changed for more than 5 s is stale. Nothing marks
    # that moment, so the test waits it out.
    time.sleep(5.5)
    s.p.send("!")
    s.p.wait_for(lambda t: re.match(r"Shift\+! limit_buy GME: quote is \d+\.\d s old; nothing sent$",
                                    bottom(t).rstrip()), "the stale-quote refusal")
    assert len(s.new_orders()) == 1


@needs_keyring
def test_the_screen_refuses_what_the_command_line_refuses(pane, dxtrade_sim, tmp_path):
    # 100 AAPL long: a resting exit of 60 counts as filled, so a second sell of
    # 60 is refused with the reason the command line gives.
    keys = hotkeys_toml([("Shift+F", "limit_sell", 60, -3.0), ("Shift+E", "limit_sell", 60, 0.05)])
    s = Screen(pane, dxtrade_sim, tmp_path, "AAPL", hotkeys=keys, width=160, height=30)
    s.arm()
    s.set_touch()
    s.p.send("F")
    wait_orders(s, [("SELL", 60, "LIMIT", 192.90, "WORKING")])
    s.p.wait_for(lambda t: "192.9" in t, "the exit in the orders pane")
    s.set_touch(price=190.01)  # fresh again, same touch
    s.p.send("E")
    s.p.wait_for(lambda t: "Shift+E limit_sell AAPL: Cannot sell 60 AAPL: the long position is 100 shares, 60 of "
                           "them already working to sell, and sell never turns it short; nothing sent" in notice(t),
                 "the no-flip refusal")
    assert len(s.new_orders()) == 1


# ---- IBKR through the fake TWS ------------------------------------------------------------------

@pytest.fixture
def tws(tmp_path):
    fake = MarketTws(tmp_path)
    yield fake
    fake.stop()


def ibkr_pane(tmp_path, home, fake, args, extra_config="", **size):
    config = ibkr_config(home, fake, "config.toml", allow_live=False, extra=extra_config)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_") and k not in ("TMUX", "NO_COLOR")}
    env.update(HOME=str(home), XDG_STATE_HOME=str(tmp_path / "state"))
    return Pane(tmp_path, env, ["--config", config, *args], **size)


def touch(p, fake, last, bid=100.0, ask=100.02):
    """Sets AAPL's touch at the fake and waits until the screen shows it."""
    fake.control(op="price", symbol="AAPL", price=last, bid=bid, ask=ask, size=1000)
    shown = " +".join(re.escape(f"{v:.2f}") for v in (bid, ask, last))
    p.wait_for(re.compile(rf"^>AAPL +{shown} ", re.M).search, f"the touch at {last}")


@contextlib.contextmanager
def ibkr_long_with_a_resting_sell(tmp_path, home, tws, more_keys=()):
    """The IBKR screen (160x40) on AAPL, armed, the market paused: Shift+B bought 100 at 100.02 and Shift+F's
    sell of 60 rests at 103.00 (the bid + 3.00), both at the fake. `more_keys` are bound after those two; the
    screen is closed when the block ends."""
    keys = hotkeys_toml([("Shift+B", "limit_buy", 100, None), ("Shift+F", "limit_sell", 60, -3.0), *more_keys])
    p = ibkr_pane(tmp_path, home, tws, [], extra_config="\n" + keys + "\n", width=160, height=40)
    try:
        p.wait_text("IBKR DU1234567")
        p.send("/", "aapl", "Enter")
        p.send("A")
        p.wait_for(lambda t: " ARMED " in t.split("\n")[0], "ARMED")
        tws.control(op="pause")
        touch(p, tws, 100.00)
        p.send("B")
        p.wait_for(lambda t: re.search(r"FILL +BUY 100 AAPL @ 100\.02", t), "the buy's fill")
        touch(p, tws, 100.01)
        p.send("F")
        p.wait_for(lambda t: re.search(r"ACK +SELL 60 AAPL LMT 103\.00", t), "the resting sell")
        wait_until(lambda: len(placed_orders(tws)) == 2, "the sell at the fake")
        yield p
    finally:
        p.close()


def placed_orders(fake):
    return [l["named"] for l in fake.records("placeOrder")]


def test_ibkr_paper_screen_quotes_an_order_a_drop_and_a_resize(tmp_path, home, tws):
    p = ibkr_pane(tmp_path, home, tws, [], width=120, height=40)
    try:
        p.wait_text("IBKR DU1234567")
        assert re.match(r"^ IBKR DU1234567  PAPER   UNARMED  Connected ", p.lines()[0]), p.lines()[0]
        p.send("/", "aapl", "Enter")
        quote = re.compile(r"^>AAPL +(\d+\.\d\d) +(\d+\.\d\d) +(\d+\.\d\d) ", re.M)
        p.wait_for(quote.search, "a quote for AAPL")
        # TWS sends the previous close (the fake: the listed 190.00): CHG is last less it.
        changed = re.compile(r"^>AAPL +\d+\.\d\d +\d+\.\d\d +(\d+\.\d\d) +([-+ ]\d+\.\d\d) ", re.M)
        text = p.wait_for(changed.search, "the change on the day")
        assert " CHG " in text.split("\n")[2], text
        last, change = (float(v) for v in changed.search(text).groups())
        assert abs(change - (last - 190.00)) < 0.005, text
        p.wait_for(lambda t: re.search(r"^ +\d+\.\d\d +[\d,]+ +\d +\d+\.\d\d +[\d,]+ +\d", t, re.M), "a level 2 row")
        p.wait_for(lambda t: re.search(r"\d\d:\d\d:\d\d +\d+\.\d\d +[\d,]+ +[A-Z]+ +(ASK|BID|MID)?$", t, re.M),
                   "a print")

        # An armed Shift+@ at a set touch reaches TWS as a limit order.
        p.send("A")
        p.wait_for(lambda t: " ARMED " in t.split("\n")[0], "ARMED")
        tws.control(op="pause")
        tws.control(op="price", symbol="AAPL", price=100.0, bid=100.0, ask=100.02, size=1000)
        p.wait_for(re.compile(r"^>AAPL +100\.00 +100\.02 ", re.M).search, "the set touch")
        p.send("@")
        p.wait_for(answered("BUY 2 AAPL LMT 100.02 (ask 100.02 + 0.00)"), "Sent")
        placed = wait_until(lambda: placed_orders(tws), "a placeOrder at the fake")
        assert len(placed) == 1, placed
        order = placed[0]
        assert (order["symbol"], order["action"], float(order["total_quantity"]), order["order_type"],
                float(order["lmt_price"])) == ("AAPL", "BUY", 2.0, "LMT", 100.02), order
        p.wait_for(lambda t: re.search(r"FILL +BUY 2 AAPL @ 100\.02", t), "the fill in the log")

        # A drop, a reconnect, quotes moving again.
        tws.control(op="resume")
        tws.control(op="disconnect")
        p.wait_for(lambda t: re.search(r"connection lost \(.+\); reconnecting", t), "the connection lost line")
        p.wait_text("reconnected: quotes, depth and prints subscribed again")
        p.wait_for(lambda t: " Connected " in t.split("\n")[0], "Connected again")
        moved = p.wait_for(quote.search, "a quote after the reconnect")
        before = quote.search(moved).group(0)
        p.wait_for(lambda t: quote.search(t) and quote.search(t).group(0) != before, "the quote moving again")

        # Down to 80x24 and back: every pane still in its place, nothing past the edge.
        for width, height in ((80, 24), (120, 40)):
            p.tmux("resize-window", "-t", "t", "-x", str(width), "-y", str(height))
            text = p.wait_for(lambda t: len(t.rstrip("\n").split("\n")) == height and
                              t.split("\n")[2].startswith(">WATCH"), f"the layout at {width}x{height}")
            lines = text.rstrip("\n").split("\n")
            assert all(len(l) <= width for l in lines), text
            assert lines[0].startswith(" IBKR DU1234567  PAPER   ARMED "), lines[0]
            assert quote.search(text), text
            for header in ("L2 BID", "T&S TIME", " POSITIONS ", " ORDERS ", " MESSAGES "):
                assert header in text, (header, text)
    finally:
        p.close()


def test_ibkr_screen_refuses_what_the_command_line_refuses(tmp_path, home, tws):
    # A long of 100, an exit of 60 resting: a second sell of 60 is refused with
    # the reason the command line gives on the same account.
    with ibkr_long_with_a_resting_sell(tmp_path, home, tws, [("Shift+E", "limit_sell", 60, 0.05)]) as p:
        time.sleep(1)  # the exit's open-order report reaches the screen's state
        touch(p, tws, 100.00)
        p.send("E")
        p.wait_for(lambda t: "Shift+E limit_sell AAPL: Cannot sell 60 AAPL: the long position is 100 shares, 60 of "
                             "them already working to sell, and sell never turns it short; nothing sent" in notice(t),
                   "the no-flip refusal")
        assert len(placed_orders(tws)) == 2
