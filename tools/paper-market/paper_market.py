"""A paper stock market for the bundled broker rigs: no I/O, no threads, no clock of its own.

Both rigs (the DXtrade simulator and the fake TWS) keep one `Market` and turn
what it returns into their own wire messages. Everything that changes is
returned as a list of `Event`s, in the order it happened, so a rig pushes
exactly what a real server would push and a test can read the same list.

Universe
    `Instrument(symbol, description, instrument_id, price, easy_to_borrow,
    locate_rate, tick=0.01, exchange="NASDAQ")`; `DEFAULT_UNIVERSE` holds AAPL,
    MSFT, TSLA, NVDA (easy to borrow) and GME, AMC (hard to borrow).
    `WIDE_UNIVERSE` adds six more easy-to-borrow listings (AMZN, GOOGL, META,
    NFLX, INTC, ORCL) after those, for a screen with a dozen symbols moving;
    the first six start as they do in the default universe.

Market(seed=None, universe=DEFAULT_UNIVERSE, accounts={"PAPER1": 100000.0},
       clock=None, first_order_id=5001, margin_rate=0.5)
    `seed` makes every price, size and volume repeatable (None: random).
    `clock()` gives epoch milliseconds (default: the wall clock). Prices are
    kept as whole ticks internally, so bid < ask always holds by at least one
    tick and every price printed is a multiple of the tick.

Market data
    step(symbols=None, force=False) -> [Event]  one random-walk step for the
        given symbols (default: all); does nothing while paused unless
        `force`. Emits "quote" per symbol, "trade" when a print happened, then
        whatever the new prices fill or trigger ("order", "fill", "position",
        "account") and an "account" event for each account holding a stepped
        symbol (its open P&L moved).
    pause() / resume(); attribute `paused`.
    set_price(symbol, price, bid=None, ask=None, size=None) -> [Event]
        last = price, bid = `bid` or price, ask = `ask` or bid + one tick;
        `size` sets both touch sizes. Working orders are matched against it.
    quote(symbol) -> Quote   bid, ask, bid_size, ask_size, last, last_size,
        volume (day volume), mid, time (ms).
    depth(symbol, levels=5) -> ([(price, size)] bids best first, [(price, size)] asks best first)
    trades(symbol) -> [Trade]  the recent prints, oldest first (at most 50).
    instrument(symbol) -> Instrument or None (symbols are case-insensitive).

Orders (quantities are positive; the side says the direction)
    place(account, symbol, side, quantity, order_type, limit_price=None,
          stop_price=None, tif="DAY", order_id=None, tag=None, reject_reason=None,
          trail_amount=None, trail_percent=None) -> (Order, [Event])
        order_type: MARKET, LIMIT, STOP_MARKET, STOP_LIMIT, TRAILING_STOP; tif: DAY, GTC, IOC.
        A rejected order is still returned, with status REJECTED and
        `reject_reason`, and one "order" event. An accepted order first gives
        an "order" event with status WORKING, then its fills: a marketable
        order fills at the touch (buy at the ask, sell at the bid) up to the
        touch size; what is left rests (DAY/GTC) or is cancelled (IOC). A
        resting limit fills when a later step or set_price crosses it; a stop
        triggers when the touch reaches its stop price and then trades as a
        market (STOP_MARKET) or limit (STOP_LIMIT) order. A TRAILING_STOP
        (one of `trail_amount` or `trail_percent`) keeps its stop_price that far
        behind the best touch seen since it was placed (a sell below the highest
        bid, a buy above the lowest ask, on the tick) and then trades as a
        market order. `order_id` lets a
        rig whose clients choose ids (TWS) use theirs; otherwise ids count up
        from `first_order_id`. `chain_id` equals the order id. `tag` is kept
        with the order (a client's request id). `reject_reason` makes the
        market refuse the order with that reason (a rig's injected rejection).
        Rejections, checked in this order: unknown order type or time in
        force, unknown symbol, quantity not positive, missing limit or stop
        price, a short sale of a hard-to-borrow symbol not covered by accepted
        locates, buying power exceeded.
    prospective(account, symbol, side, quantity, order_type, limit_price=None,
                stop_price=None) -> dict: available_funds, resulting_funds,
        funds_effect (negative when the order uses funds), buying_power.
    cancel(account, order_id, reason=None) -> [Event]  cancels the remainder;
        MarketError when the order is unknown to the account or already final.
    modify(account, order_id, quantity=None, limit_price=None, stop_price=None,
           trail_amount=None, trail_percent=None) -> [Event]  changes a working
        order in place (same id, version + 1) and matches it at once against
        the touch; MarketError when it is unknown or final, a price it does not
        carry is given, or the quantity is not above what is filled.
    reject(account, order_id, reason) -> [Event]  a server-side rejection of a working order.
    close_position(account, symbol, tif="DAY") -> (Order, [Event])  a market
        order for the whole position; MarketError when there is none.
    end_of_day() -> [Event]  DAY orders still working expire (status EXPIRED).
    orders(account) -> [Order]  every order of the account, oldest first
        (working and final: the complete list a server reports).
    order(order_id) -> Order or None.

Account
    fills(account) -> [Fill]  every fill of the account, oldest first. Fill: fill_id,
        order_id, account, symbol, side, quantity, price, time (ms), realized_pl
        (what the fill realized against the position's average cost; 0 when it
        only opened or added).
    carry(account, symbol, quantity, cost_basis, days=1) -> [Event]  a position
        held from before today (opened `days` ago, signed quantity, bought or
        sold at `cost_basis`, cash moved accordingly) without any order or
        fill: what an account carries into the day. MarketError for an
        unknown symbol or one already held.
    positions(account) -> [Position]  open positions, oldest first; a position
        reaching zero disappears. Position: symbol, quantity (signed), cost_basis
        (average opening price), cost (quantity * cost_basis), realized_pl.
    metrics(account) -> Metrics: cash, equity (cash + marked positions),
        open_pl, gross_value, initial_margin, maintenance_margin, reserved
        (margin held by working opening orders), available_funds (equity -
        initial margin - reserved), buying_power (available / margin_rate).
        Positions are marked at the mid price.
    add_account(account, cash); accounts() -> [str].

Short locates
    request_locate(account, symbol, quantity) -> (Locate, [Event])  PENDING, or
        FAILED at once for an unknown symbol or a quantity below one.
    quote_locate(locate_id) -> [Event]  the provider's answer (the rig calls it
        after its delay): QUOTED with available_quantity, rate_per_share (the
        instrument's locate_rate), total_cost and expires_ms (ten minutes on).
    accept_locate(account, locate_id) -> [Event]  ACCEPTED; its shares become
        available to short that symbol and the cost is taken from cash.
    decline_locate(account, locate_id) -> [Event]  DECLINED.
    Both raise MarketError unless the locate belongs to the account and is QUOTED.
    locates(account) -> [Locate]; located(account, symbol) -> shares still available to short.

Event(kind, account=None, symbol=None, order=None, fill=None, position=None,
      locate=None, quote=None, trade=None)
    kind is one of "quote", "trade", "order", "fill", "position", "account",
    "locate". `order`, `position`, `locate` are snapshots (copies) taken when
    the event happened; a "position" event whose position has quantity 0 means
    the position is gone.

Order statuses: WORKING, PARTIALLY_FILLED, FILLED, CANCELLED, REJECTED, EXPIRED.
Locate statuses: PENDING, QUOTED, ACCEPTED, DECLINED, EXPIRED, FAILED.
"""

import copy
import dataclasses
import random
import time
from dataclasses import dataclass, field

ORDER_TYPES = ("MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT", "TRAILING_STOP")
TIMES_IN_FORCE = ("DAY", "GTC", "IOC")
FINAL_STATUSES = ("FILLED", "CANCELLED", "REJECTED", "EXPIRED")
_EPS = 1e-9
_TRADES_KEPT = 50


class MarketError(Exception):
    """A request the market refuses (unknown order, wrong state, no position)."""


@dataclass
class Instrument:
    symbol: str
    description: str
    instrument_id: int
    price: float
    easy_to_borrow: bool
    locate_rate: float
    tick: float = 0.01
    exchange: str = "NASDAQ"


DEFAULT_UNIVERSE = (
    Instrument("AAPL", "Apple Inc.", 1101, 190.00, True, 0.01),
    Instrument("MSFT", "Microsoft Corporation", 1102, 410.00, True, 0.01),
    Instrument("TSLA", "Tesla, Inc.", 1103, 240.00, True, 0.02),
    Instrument("NVDA", "NVIDIA Corporation", 1104, 120.00, True, 0.01),
    Instrument("GME", "GameStop Corp.", 1201, 25.00, False, 0.05, exchange="NYSE"),
    Instrument("AMC", "AMC Entertainment Holdings, Inc.", 1202, 4.50, False, 0.03, exchange="NYSE"),
)
WIDE_UNIVERSE = DEFAULT_UNIVERSE + (
    Instrument("AMZN", "Amazon.com, Inc.", 1105, 180.00, True, 0.01),
    Instrument("GOOGL", "Alphabet Inc.", 1106, 170.00, True, 0.01),
    Instrument("META", "Meta Platforms, Inc.", 1107, 500.00, True, 0.01),
    Instrument("NFLX", "Netflix, Inc.", 1108, 620.00, True, 0.01),
    Instrument("INTC", "Intel Corporation", 1109, 30.00, True, 0.01),
    Instrument("ORCL", "Oracle Corporation", 1110, 125.00, True, 0.01, exchange="NYSE"),
)
UNIVERSES = {"default": DEFAULT_UNIVERSE, "wide": WIDE_UNIVERSE}


@dataclass
class Quote:
    symbol: str
    bid: float
    ask: float
    bid_size: int
    ask_size: int
    last: float
    last_size: int
    volume: int
    time: int

    @property
    def mid(self):
        return (self.bid + self.ask) / 2


@dataclass
class Trade:
    trade_id: int
    symbol: str
    price: float
    size: int
    aggressor: str  # "BUY" at the ask, "SELL" at the bid
    time: int


@dataclass
class Fill:
    fill_id: int
    order_id: int
    account: str
    symbol: str
    side: str
    quantity: float
    price: float
    time: int
    realized_pl: float = 0.0


@dataclass
class Order:
    order_id: int
    chain_id: int
    account: str
    symbol: str
    side: str
    quantity: float
    order_type: str
    limit_price: float = None
    stop_price: float = None
    tif: str = "DAY"
    status: str = "WORKING"
    filled_quantity: float = 0.0
    average_price: float = None
    reject_reason: str = None
    created_ms: int = 0
    modified_ms: int = 0
    last_fill_ms: int = None
    triggered: bool = False
    version: int = 1
    tag: str = None
    position_effect: str = "OPENING"  # "CLOSING" when the order only reduces a position
    trail_amount: float = None
    trail_percent: float = None

    @property
    def remaining(self):
        return 0.0 if self.status in FINAL_STATUSES else max(0.0, self.quantity - self.filled_quantity)

    @property
    def final(self):
        return self.status in FINAL_STATUSES


@dataclass
class Position:
    symbol: str
    quantity: float
    cost_basis: float
    opened_ms: int
    modified_ms: int
    realized_pl: float = 0.0

    @property
    def cost(self):
        return self.quantity * self.cost_basis


@dataclass
class Metrics:
    cash: float
    equity: float
    open_pl: float
    gross_value: float
    initial_margin: float
    maintenance_margin: float
    reserved: float
    available_funds: float
    buying_power: float


@dataclass
class Locate:
    locate_id: str
    account: str
    symbol: str
    requested_quantity: int
    status: str
    created_ms: int
    available_quantity: int = None
    rate_per_share: float = None
    total_cost: float = None
    expires_ms: int = None
    reason: str = None


@dataclass
class Event:
    kind: str
    account: str = None
    symbol: str = None
    order: Order = None
    fill: Fill = None
    position: Position = None
    locate: Locate = None
    quote: Quote = None
    trade: Trade = None


@dataclass
class _Book:
    """One symbol's market, in whole ticks."""
    instrument: Instrument
    bid: int
    ask: int
    bid_size: int
    ask_size: int
    last: int
    last_size: int
    volume: int
    time: int
    depth_sizes: list = field(default_factory=list)  # [(bid size, ask size)] per level below the touch
    trades: list = field(default_factory=list)


@dataclass
class _Account:
    cash: float
    positions: dict = field(default_factory=dict)  # symbol -> Position, in opening order
    located: dict = field(default_factory=dict)  # symbol -> shares available to short
    fills: list = field(default_factory=list)  # every Fill, oldest first


class Market:
    def __init__(self, seed=None, universe=DEFAULT_UNIVERSE, accounts=None, clock=None,
                 first_order_id=5001, margin_rate=0.5):
        self.rng = random.Random(seed)
        self.clock = clock or (lambda: int(time.time() * 1000))
        self.margin_rate = margin_rate
        self.paused = False
        self._books = {}
        for inst in universe:
            inst = copy.copy(inst)
            mid = round(inst.price / inst.tick)
            spread = self.rng.randint(1, 3)
            bid = mid - spread // 2
            book = _Book(inst, bid=bid, ask=bid + spread, bid_size=self._size(), ask_size=self._size(),
                         last=mid, last_size=self._size(), volume=self.rng.randint(200, 5000) * 1000,
                         time=self.clock())
            book.depth_sizes = [(self._size(), self._size()) for _ in range(9)]
            self._books[inst.symbol] = book
        self._accounts = {}
        for account, cash in (accounts if accounts is not None else {"PAPER1": 100000.0}).items():
            self.add_account(account, cash)
        self._orders = {}  # order id -> Order, in placement order
        self._locates = {}  # locate id -> Locate
        self._next_order_id = first_order_id
        self._next_fill_id = 1
        self._next_trade_id = 1
        self._next_locate_id = 7001

    # ---- universe and market data -------------------------------------------------

    def _size(self):
        return self.rng.randint(1, 10) * 100

    def _book(self, symbol):
        return self._books.get((symbol or "").upper())

    def instrument(self, symbol):
        book = self._book(symbol)
        return copy.copy(book.instrument) if book else None

    def symbols(self):
        return list(self._books)

    def _px(self, book, ticks):
        return round(ticks * book.instrument.tick, 6)

    def quote(self, symbol):
        book = self._book(symbol)
        if book is None:
            raise MarketError(f"Unknown symbol {symbol}")
        return Quote(book.instrument.symbol, self._px(book, book.bid), self._px(book, book.ask), book.bid_size,
                     book.ask_size, self._px(book, book.last), book.last_size, book.volume, book.time)

    def depth(self, symbol, levels=5):
        book = self._book(symbol)
        if book is None:
            raise MarketError(f"Unknown symbol {symbol}")
        levels = max(1, min(levels, len(book.depth_sizes) + 1))
        sizes = [(book.bid_size, book.ask_size)] + book.depth_sizes[: levels - 1]
        bids = [(self._px(book, book.bid - i), sizes[i][0]) for i in range(levels) if book.bid - i > 0]
        asks = [(self._px(book, book.ask + i), sizes[i][1]) for i in range(levels)]
        return bids, asks

    def trades(self, symbol):
        book = self._book(symbol)
        return list(book.trades) if book else []

    def pause(self):
        self.paused = True

    def resume(self):
        self.paused = False

    def _print(self, book, ticks, size, aggressor, now):
        trade = Trade(self._next_trade_id, book.instrument.symbol, self._px(book, ticks), int(size), aggressor, now)
        self._next_trade_id += 1
        book.last, book.last_size, book.volume = ticks, int(size), book.volume + int(size)
        book.trades.append(trade)
        del book.trades[:-_TRADES_KEPT]
        return Event("trade", symbol=trade.symbol, trade=trade)

    def step(self, symbols=None, force=False):
        if self.paused and not force:
            return []
        events = []
        now = self.clock()
        stepped = []
        for symbol in (symbols if symbols is not None else list(self._books)):
            book = self._book(symbol)
            if book is None:
                continue
            stepped.append(book.instrument.symbol)
            # The mid moves by a few ticks at most; the spread is one to three ticks.
            mid2 = book.bid + book.ask + 2 * self.rng.choice((-2, -1, -1, 0, 0, 0, 1, 1, 2))
            spread = self.rng.choice((1, 1, 2, 3))
            bid = max(1, (mid2 - spread) // 2)
            book.bid, book.ask = bid, bid + spread
            book.bid_size, book.ask_size = self._size(), self._size()
            book.depth_sizes[self.rng.randrange(len(book.depth_sizes))] = (self._size(), self._size())
            book.time = now
            events.append(Event("quote", symbol=book.instrument.symbol, quote=self.quote(book.instrument.symbol)))
            if self.rng.random() < 0.6:
                aggressor = self.rng.choice(("BUY", "SELL"))
                events.append(self._print(book, book.ask if aggressor == "BUY" else book.bid,
                                          self.rng.randint(1, 5) * 100, aggressor, now))
        events += self._match_symbols(stepped, now)
        events += self._marks_moved(stepped, events)
        return events

    def set_price(self, symbol, price, bid=None, ask=None, size=None):
        book = self._book(symbol)
        if book is None:
            raise MarketError(f"Unknown symbol {symbol}")
        tick = book.instrument.tick
        last = round(price / tick)
        book.bid = round(bid / tick) if bid is not None else last
        book.ask = round(ask / tick) if ask is not None else book.bid + 1
        if book.ask <= book.bid:
            book.ask = book.bid + 1
        if size is not None:
            book.bid_size = book.ask_size = int(size)
        now = self.clock()
        book.last, book.time = last, now
        events = [Event("quote", symbol=book.instrument.symbol, quote=self.quote(symbol))]
        events += self._match_symbols([book.instrument.symbol], now)
        events += self._marks_moved([book.instrument.symbol], events)
        return events

    def _marks_moved(self, symbols, events):
        """An "account" event for every account holding one of `symbols` not already reported."""
        reported = {e.account for e in events if e.kind == "account"}
        out = []
        for account, acc in self._accounts.items():
            if account not in reported and any(s in acc.positions for s in symbols):
                out.append(Event("account", account=account))
        return out

    # ---- accounts -----------------------------------------------------------------

    def add_account(self, account, cash):
        self._accounts[account] = _Account(cash=float(cash))

    def accounts(self):
        return list(self._accounts)

    def _account(self, account):
        acc = self._accounts.get(account)
        if acc is None:
            raise MarketError(f"Unknown account {account}")
        return acc

    def positions(self, account):
        return [copy.copy(p) for p in self._account(account).positions.values()]

    def fills(self, account):
        return [copy.copy(f) for f in self._account(account).fills]

    def carry(self, account, symbol, quantity, cost_basis, days=1):
        acc = self._account(account)
        book = self._book(symbol)
        if book is None:
            raise MarketError(f"Unknown symbol {symbol}")
        symbol = book.instrument.symbol
        if symbol in acc.positions:
            raise MarketError(f"{symbol} is already held")
        if not quantity:
            raise MarketError("Quantity must not be zero")
        opened = self.clock() - int(days) * 24 * 3600 * 1000
        acc.positions[symbol] = Position(symbol, float(quantity), float(cost_basis), opened, opened)
        acc.cash -= float(quantity) * float(cost_basis)
        return [Event("position", account=account, symbol=symbol, position=copy.copy(acc.positions[symbol])),
                Event("account", account=account)]

    def _mark(self, symbol):
        book = self._books[symbol]
        return self._px(book, book.bid + book.ask) / 2

    def _opening_quantity(self, account, symbol, side, quantity):
        """The part of an order that opens or increases a position (the rest closes one)."""
        pos = self._account(account).positions.get(symbol)
        held = pos.quantity if pos else 0.0
        closing = min(quantity, max(0.0, -held)) if side == "BUY" else min(quantity, max(0.0, held))
        return quantity - closing

    def _order_price(self, order_type, side, book, limit_price, stop_price):
        if order_type in ("LIMIT", "STOP_LIMIT") and limit_price is not None:
            return float(limit_price)
        if order_type in ("STOP_MARKET", "TRAILING_STOP") and stop_price is not None:
            return float(stop_price)
        return self._px(book, book.ask if side == "BUY" else book.bid)

    def metrics(self, account):
        acc = self._account(account)
        value = open_pl = gross = 0.0
        for pos in acc.positions.values():
            mark = self._mark(pos.symbol)
            value += pos.quantity * mark
            gross += abs(pos.quantity) * mark
            open_pl += pos.quantity * (mark - pos.cost_basis)
        reserved = 0.0
        for order in self._orders.values():
            if order.account == account and not order.final:
                book = self._books[order.symbol]
                opening = self._opening_quantity(account, order.symbol, order.side, order.remaining)
                price = self._order_price(order.order_type, order.side, book, order.limit_price, order.stop_price)
                reserved += opening * price * self.margin_rate
        equity = acc.cash + value
        initial = gross * self.margin_rate
        available = equity - initial - reserved
        return Metrics(cash=round(acc.cash, 2), equity=round(equity, 2), open_pl=round(open_pl, 2),
                       gross_value=round(gross, 2), initial_margin=round(initial, 2),
                       maintenance_margin=round(gross * self.margin_rate / 2, 2), reserved=round(reserved, 2),
                       available_funds=round(available, 2), buying_power=round(available / self.margin_rate, 2))

    # ---- orders -------------------------------------------------------------------

    def orders(self, account):
        return [copy.copy(o) for o in self._orders.values() if o.account == account]

    def order(self, order_id):
        order = self._orders.get(_int_id(order_id))
        return copy.copy(order) if order else None

    def _snapshot(self, order):
        return Event("order", account=order.account, symbol=order.symbol, order=copy.copy(order))

    def _located_free(self, account, symbol, exclude=None):
        """Located shares not yet promised to working sell orders of the symbol."""
        held = self._account(account).located.get(symbol, 0)
        promised = sum(o.remaining for o in self._orders.values()
                       if o.account == account and o.symbol == symbol and o.side == "SELL" and not o.final
                       and o is not exclude)
        return held - promised

    def _check(self, account, symbol, side, quantity, order_type, limit_price, stop_price, tif,
               trail_amount=None, trail_percent=None):
        """The rejection reason of an order, or None when it may be accepted."""
        if order_type not in ORDER_TYPES:
            return f"Unsupported order type {order_type}"
        if tif not in TIMES_IN_FORCE:
            return f"Unsupported time in force {tif}"
        if side not in ("BUY", "SELL"):
            return f"Unsupported side {side}"
        book = self._book(symbol)
        if book is None:
            return f"Unknown symbol {symbol}"
        if not quantity or quantity <= 0:
            return "Quantity must be greater than zero"
        if order_type in ("LIMIT", "STOP_LIMIT") and (limit_price is None or limit_price <= 0):
            return "A limit price is required"
        if order_type in ("STOP_MARKET", "STOP_LIMIT") and (stop_price is None or stop_price <= 0):
            return "A stop price is required"
        if order_type == "TRAILING_STOP":
            amount_ok = trail_amount is not None and trail_amount > 0
            percent_ok = trail_percent is not None and 0 < trail_percent < 100
            if amount_ok == percent_ok or (trail_amount is not None and trail_percent is not None):
                return "A trailing stop needs one trail: an amount or a percent below 100"
        symbol = book.instrument.symbol
        opening = self._opening_quantity(account, symbol, side, quantity)
        if side == "SELL" and opening > 0 and not book.instrument.easy_to_borrow:
            if self._located_free(account, symbol) < opening - _EPS:
                return f"{symbol} is hard to borrow: short sale needs an accepted locate for {opening:g} shares"
        price = self._order_price(order_type, side, book, limit_price, stop_price)
        if opening * price * self.margin_rate > self.metrics(account).available_funds + _EPS:
            return "Insufficient buying power"
        return None

    def prospective(self, account, symbol, side, quantity, order_type, limit_price=None, stop_price=None):
        before = self.metrics(account)
        book = self._book(symbol)
        effect = 0.0
        if book is not None and quantity and quantity > 0:
            opening = self._opening_quantity(account, book.instrument.symbol, side, quantity)
            effect = -opening * self._order_price(order_type, side, book, limit_price, stop_price) * self.margin_rate
        return {"available_funds": before.available_funds, "resulting_funds": round(before.available_funds + effect, 2),
                "funds_effect": round(effect, 4), "buying_power": before.buying_power}

    def place(self, account, symbol, side, quantity, order_type, limit_price=None, stop_price=None, tif="DAY",
              order_id=None, tag=None, reject_reason=None, trail_amount=None, trail_percent=None):
        self._account(account)
        side, order_type, tif = (side or "").upper(), (order_type or "").upper(), (tif or "").upper()
        now = self.clock()
        if order_id is None:
            order_id = self._next_order_id
        order_id = _int_id(order_id)
        self._next_order_id = max(self._next_order_id, order_id + 1)
        book = self._book(symbol)
        order = Order(order_id=order_id, chain_id=order_id, account=account,
                      symbol=book.instrument.symbol if book else (symbol or ""), side=side,
                      quantity=float(quantity or 0), order_type=order_type,
                      limit_price=limit_price if order_type in ("LIMIT", "STOP_LIMIT") else None,
                      stop_price=stop_price if order_type in ("STOP_MARKET", "STOP_LIMIT") else None,
                      tif=tif, created_ms=now, modified_ms=now, tag=tag)
        if order_type == "TRAILING_STOP":
            order.trail_amount, order.trail_percent = trail_amount, trail_percent
        reason = reject_reason or self._check(account, symbol, side, quantity, order_type, limit_price, stop_price,
                                              tif, trail_amount, trail_percent)
        if reason is not None:
            order.status, order.reject_reason = "REJECTED", reason
            self._orders[order_id] = order
            return copy.copy(order), [self._snapshot(order)]
        if self._opening_quantity(account, order.symbol, side, order.quantity) <= _EPS:
            order.position_effect = "CLOSING"
        if order_type == "TRAILING_STOP":
            self._trail(order)
        self._orders[order_id] = order
        events = [self._snapshot(order), Event("account", account=account)]
        events += self._match(order, now)
        if order.tif == "IOC" and not order.final:
            events += self._finish(order, "CANCELLED", now)
        return copy.copy(order), events

    def _touch(self, book, side):
        return (book.ask, book.ask_size) if side == "BUY" else (book.bid, book.bid_size)

    def _match(self, order, now):
        """Fills `order` as far as the current touch allows."""
        if order.final:
            return []
        book = self._books[order.symbol]
        touch, size = self._touch(book, order.side)
        price = self._px(book, touch)
        moved = []
        if order.order_type == "TRAILING_STOP" and not order.triggered and self._trail(order):
            order.modified_ms = now
            order.version += 1
            moved = [self._snapshot(order)]
        if order.order_type in ("STOP_MARKET", "STOP_LIMIT", "TRAILING_STOP") and not order.triggered:
            reached = price >= order.stop_price - _EPS if order.side == "BUY" else price <= order.stop_price + _EPS
            if not reached:
                return moved
            order.triggered = True
        if order.order_type in ("LIMIT", "STOP_LIMIT"):
            crossed = price <= order.limit_price + _EPS if order.side == "BUY" else price >= order.limit_price - _EPS
            if not crossed:
                return []
        quantity = min(order.remaining, float(size))
        if quantity <= 0:
            return moved
        return moved + self._fill(order, quantity, touch, now)

    def _trail(self, order):
        """Moves a trailing stop's stop_price up behind the bid (a sell) or down behind the ask (a buy);
        True when it moved."""
        book = self._books[order.symbol]
        touch = self._px(book, book.bid if order.side == "SELL" else book.ask)
        offset = order.trail_amount if order.trail_amount is not None else touch * order.trail_percent / 100
        tick = book.instrument.tick
        if order.side == "SELL":
            stop = round(int((touch - offset) / tick + _EPS) * tick, 6)
            if order.stop_price is None or stop > order.stop_price + _EPS:
                order.stop_price = stop
                return True
        else:
            ticks = (touch + offset) / tick
            stop = round((int(ticks) + (0 if abs(ticks - round(ticks)) < _EPS else 1)) * tick, 6)
            if order.stop_price is None or stop < order.stop_price - _EPS:
                order.stop_price = stop
                return True
        return False

    def _fill(self, order, quantity, touch, now):
        book = self._books[order.symbol]
        price = self._px(book, touch)
        acc = self._accounts[order.account]
        fill = Fill(self._next_fill_id, order.order_id, order.account, order.symbol, order.side, quantity, price, now)
        self._next_fill_id += 1
        total = (order.average_price or 0.0) * order.filled_quantity + price * quantity
        order.filled_quantity += quantity
        order.average_price = round(total / order.filled_quantity, 6)
        order.status = "FILLED" if order.filled_quantity >= order.quantity - _EPS else "PARTIALLY_FILLED"
        order.modified_ms = order.last_fill_ms = now
        order.version += 1
        # Short shares of a hard-to-borrow symbol use up located shares.
        signed = quantity if order.side == "BUY" else -quantity
        if order.side == "SELL" and not book.instrument.easy_to_borrow:
            opening = self._opening_quantity(order.account, order.symbol, "SELL", quantity)
            if opening > 0:
                acc.located[order.symbol] = max(0, acc.located.get(order.symbol, 0) - int(round(opening)))
        acc.cash -= signed * price
        pos = acc.positions.get(order.symbol)
        if pos is None:
            pos = Position(order.symbol, 0.0, price, now, now)
            acc.positions[order.symbol] = pos
        held = pos.quantity
        if held == 0 or (held > 0) == (signed > 0):
            pos.cost_basis = (held * pos.cost_basis + signed * price) / (held + signed)
        else:
            closed = min(abs(held), abs(signed))
            fill.realized_pl = round(closed * (price - pos.cost_basis) * (1 if held > 0 else -1), 6)
            pos.realized_pl += fill.realized_pl
            if abs(signed) > abs(held):
                pos.cost_basis = price
        acc.fills.append(copy.copy(fill))
        pos.quantity = held + signed
        pos.modified_ms = now
        if abs(pos.quantity) < _EPS:
            pos.quantity = 0.0
            del acc.positions[order.symbol]
        events = [self._snapshot(order), Event("fill", account=order.account, symbol=order.symbol, fill=fill),
                  Event("position", account=order.account, symbol=order.symbol, position=copy.copy(pos))]
        events.append(self._print(book, touch, quantity, order.side, now))
        events.append(Event("account", account=order.account))
        return events

    def _match_symbols(self, symbols, now):
        events = []
        for order in list(self._orders.values()):
            if order.symbol in symbols and not order.final:
                events += self._match(order, now)
        return events

    def _finish(self, order, status, now, reason=None):
        order.status = status
        if reason is not None:
            order.reject_reason = reason
        order.modified_ms = now
        order.version += 1
        return [self._snapshot(order), Event("account", account=order.account)]

    def _working(self, account, order_id):
        order = self._orders.get(_int_id(order_id))
        if order is None or order.account != account:
            raise MarketError(f"Unknown order {order_id}")
        if order.final:
            raise MarketError(f"Order {order_id} is already {order.status}")
        return order

    def cancel(self, account, order_id, reason=None):
        return self._finish(self._working(account, order_id), "CANCELLED", self.clock(), reason)

    def modify(self, account, order_id, quantity=None, limit_price=None, stop_price=None, trail_amount=None,
               trail_percent=None):
        order = self._working(account, order_id)
        if limit_price is not None and order.order_type not in ("LIMIT", "STOP_LIMIT"):
            raise MarketError(f"Order {order_id} is a {order.order_type} order: it has no limit price")
        if stop_price is not None and order.order_type not in ("STOP_MARKET", "STOP_LIMIT"):
            raise MarketError(f"Order {order_id} is a {order.order_type} order: it has no stop price")
        if (trail_amount is not None or trail_percent is not None) and order.order_type != "TRAILING_STOP":
            raise MarketError(f"Order {order_id} is a {order.order_type} order: it has no trail")
        if quantity is not None and float(quantity) <= order.filled_quantity + _EPS:
            raise MarketError(f"Order {order_id} has filled {order.filled_quantity:g}: the quantity must be above it")
        if quantity is not None:
            order.quantity = float(quantity)
        if limit_price is not None:
            order.limit_price = float(limit_price)
        if stop_price is not None:
            order.stop_price = float(stop_price)
        if trail_amount is not None or trail_percent is not None:
            order.trail_amount, order.trail_percent, order.stop_price = trail_amount, trail_percent, None
            self._trail(order)
        now = self.clock()
        order.modified_ms = now
        order.version += 1
        return [self._snapshot(order), Event("account", account=order.account)] + self._match(order, now)

    def reject(self, account, order_id, reason):
        return self._finish(self._working(account, order_id), "REJECTED", self.clock(), reason)

    def end_of_day(self):
        now = self.clock()
        events = []
        for order in self._orders.values():
            if not order.final and order.tif == "DAY":
                events += self._finish(order, "EXPIRED", now)
        return events

    def close_position(self, account, symbol, tif="DAY"):
        book = self._book(symbol)
        pos = self._account(account).positions.get(book.instrument.symbol) if book else None
        if pos is None:
            raise MarketError(f"No position in {symbol}")
        side = "SELL" if pos.quantity > 0 else "BUY"
        return self.place(account, pos.symbol, side, abs(pos.quantity), "MARKET", tif=tif)

    # ---- short locates -------------------------------------------------------------

    def locates(self, account):
        return [copy.copy(loc) for loc in self._locates.values() if loc.account == account]

    def located(self, account, symbol):
        return self._account(account).located.get((symbol or "").upper(), 0)

    def _locate_event(self, loc):
        return Event("locate", account=loc.account, symbol=loc.symbol, locate=copy.copy(loc))

    def request_locate(self, account, symbol, quantity):
        self._account(account)
        book = self._book(symbol)
        loc = Locate(f"SL-{self._next_locate_id}", account, book.instrument.symbol if book else (symbol or ""),
                     int(quantity or 0), "PENDING", self.clock())
        self._next_locate_id += 1
        if book is None:
            loc.status, loc.reason = "FAILED", f"Unknown symbol {symbol}"
        elif loc.requested_quantity < 1:
            loc.status, loc.reason = "FAILED", "Quantity must be greater than zero"
        self._locates[loc.locate_id] = loc
        return copy.copy(loc), [self._locate_event(loc)]

    def quote_locate(self, locate_id):
        loc = self._locates.get(locate_id)
        if loc is None or loc.status != "PENDING":
            return []
        inst = self._books[loc.symbol].instrument
        loc.status = "QUOTED"
        loc.available_quantity = loc.requested_quantity
        loc.rate_per_share = inst.locate_rate
        loc.total_cost = round(loc.requested_quantity * inst.locate_rate, 2)
        loc.expires_ms = self.clock() + 10 * 60 * 1000
        return [self._locate_event(loc)]

    def _quoted(self, account, locate_id):
        loc = self._locates.get(locate_id)
        if loc is None or loc.account != account:
            raise MarketError(f"Unknown locate {locate_id}")
        if loc.status != "QUOTED":
            raise MarketError(f"Locate {locate_id} is {loc.status}, not QUOTED")
        return loc

    def accept_locate(self, account, locate_id):
        loc = self._quoted(account, locate_id)
        loc.status = "ACCEPTED"
        acc = self._accounts[account]
        acc.located[loc.symbol] = acc.located.get(loc.symbol, 0) + loc.available_quantity
        acc.cash -= loc.total_cost
        return [self._locate_event(loc), Event("account", account=account)]

    def decline_locate(self, account, locate_id):
        loc = self._quoted(account, locate_id)
        loc.status = "DECLINED"
        return [self._locate_event(loc)]


def _int_id(order_id):
    try:
        return int(order_id)
    except (TypeError, ValueError):
        return -1


def as_dict(record):
    """A plain dict of any record above (for JSON control answers and debugging)."""
    return dataclasses.asdict(record)
