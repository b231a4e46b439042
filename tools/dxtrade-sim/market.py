"""The simulator's market mode: a live paper account behind the DXtrade REST and push interfaces.

`register(app, scenario, seed, rate, universe)` (called by sim.py before its
catch-all route) keeps one paper market (tools/paper-market; `universe`
"default" or "wide") with an account per
scenario account and answers, for the server's current account:

- the three market-data subscriptions (instrument symbols + quotes, depth,
  time and sales; removals honoured). Subscribed symbols step `rate` times a
  second and are pushed as QUOTE / TRADE, LADDER (one book per subscribed model
  filter) and TIME_AND_SALE messages. Symbols nobody subscribed are never
  pushed; with no open channel and no working order nothing runs at all.
- the order pre-check, single orders, cancel and close. Every order change is
  pushed as ORDERS carrying the account's complete order list; fills push
  POSITIONS (complete list) and ACCOUNT_METRICS. A rejected order is answered
  200 with its id, shows REJECTED in ORDERS and comes with the trade-log
  MESSAGE that names the reason.
- symbol search and instrument details from the market's universe (the borrow
  flag in additionalFields), short locates (issue, quoted after a short delay
  at the symbol's rate, accept, decline) and the order-history request.

The push burst of a new channel (atmosphere.py) takes the account's metrics,
positions, orders, instruments and locates from here.

Test controls (JSON bodies; every answer is JSON):
  GET  /__sim/market/state               subscriptions, quotes, orders, positions, metrics, locates
  POST /__sim/market/price               {"symbol", "price", "bid"?, "ask"?, "size"?}: set the touch
  POST /__sim/market/pause | /resume     stop / restart the random walk
  POST /__sim/market/step                {"symbols"?: [...], "count"?: n}: step by hand (also while paused)
  POST /__sim/market/cancel              {"orderId", "reason"?}: the server cancels a working order
  POST /__sim/market/reject              {"orderId", "reason"}: the server rejects a working order;
                                         without "orderId": the next new order is rejected with "reason"
  POST /__sim/market/disconnect          {"code"?, "reason"?}: the server closes every push channel
  POST /__sim/market/drop-ack            {"place"?: false, "mode"?: "close"}: the next order request
                                         gets no answer: "close" drops the connection, "hang" holds it
                                         for 60 s; with "place" the order still reaches the market (its
                                         acknowledgement push is dropped too). "late" (with "seconds"?: 5):
                                         the order reaches the market at once and its answer comes that
                                         much later, as from a broker that acted and answered late
  POST /__sim/market/locate-delay        {"seconds"}: delay before a locate is quoted
  POST /__sim/market/before-cancel       {"fill": n}: the next cancel finds n shares of its order filled
                                         first (the touch set at the order's price for n shares), as
                                         when a fill and a cancel cross; a whole fill makes the cancel fail
  POST /__sim/market/drop-cancel         {"act"?: false, "mode"?: "close"}: the next cancel request gets
                                         no answer ("close" drops the connection, "hang" holds it 60 s);
                                         with "act" the order is cancelled all the same (and pushed)
  POST /__sim/market/carry               {"symbol", "quantity", "price", "account"?}: a position held
                                         since yesterday (signed quantity, bought at "price"), no order

Order types: MARKET, LIMIT, STOP_MARKET and STOP_LIMIT, as the server's order
entry takes them; any other type (a trailing stop) is rejected.
"""

import asyncio
import json
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "paper-market"))
from paper_market import UNIVERSES, Market, MarketError  # noqa: E402
from walker import Walker  # noqa: E402

STARTING_CASH = 100000.0
# The demo account starts with a small portfolio and one quoted locate so that
# a first `status` or `locate list` has something to show; every other
# account starts in cash.
STARTING_PORTFOLIO = (("AAPL", "BUY", 100), ("TSLA", "BUY", 20))
STARTING_LOCATE = ("GME", 100)
WIRE_STATUS = {"WORKING": "WORKING", "PARTIALLY_FILLED": "PARTIALLY_FILLED", "FILLED": "COMPLETED",
               "CANCELLED": "CANCELED", "REJECTED": "REJECTED", "EXPIRED": "EXPIRED"}
LOCATE_UPDATE_STATUS = {"PENDING": "PENDING", "QUOTED": "QUOTED", "ACCEPTED": "ACCEPTED",
                        "DECLINED": "DECLINED", "EXPIRED": "EXPIRED", "FAILED": "FAILED"}
LOCATE_ORDER_STATE = {"PENDING": "PRICE_INQUIRED", "QUOTED": "LOCATE_OFFER_RECEIVED",
                      "ACCEPTED": "LOCATE_OFFER_ACCEPTED", "DECLINED": "DECLINED", "EXPIRED": "EXPIRED",
                      "FAILED": "REJECTED"}
DEPTH_FILTERS = ("ORDER", "COMPOSITE_REGIONAL")
WIRE_ORDER_TYPES = ("MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT")
DEPTH_LEVELS = 10  # the paper market's whole book: a tall screen shows them all
EXCHANGES = ("NSDQ", "ARCA", "BATS", "EDGX", "NYSE")


def _env(kind, body, account=None):
    env = {"type": kind, "body": body}
    if account is not None:
        env["accountId"] = account
    return env


def _num(value):
    """A JSON number for a price that may be missing."""
    return None if value is None else float(value)


def _wire_id(locate_id):
    """The locate id on the wire: its number ("SL-7001" -> "7001")."""
    return locate_id.rsplit("-", 1)[-1]


class MarketSim:
    """The market and its subscriptions; not thread-safe (runs on the simulator's event loop)."""

    def __init__(self, app, scenario, seed, rate, universe="default"):
        self.app = app
        self.scenario = scenario
        self.rate = max(0.1, float(rate))
        accounts = [acc["id"] for acc in scenario.get("accounts") or []]
        self.market = Market(seed=seed, universe=UNIVERSES[universe],
                             accounts={acc: STARTING_CASH for acc in accounts})
        if accounts:
            for symbol, side, quantity in STARTING_PORTFOLIO:
                self.market.place(accounts[0], symbol, side, quantity, "MARKET")
            locate, _ = self.market.request_locate(accounts[0], *STARTING_LOCATE)
            self.market.quote_locate(locate.locate_id)
        self.quotes = set()
        self.depth = {}  # symbol -> set of model filters
        self.tas = set()
        self.instrument_subs = set()
        self.walker = Walker(self.market, self.rate, self.active_symbols, self.publish)
        self.locate_delay = 0.3
        self.reject_next = None
        self.drop_next = None
        self.before_cancel = None
        self.drop_cancel = None
        self.tasks = set()  # one-shot background tasks, referenced until done

    def later(self, coro):
        """Runs `coro` in the background, keeping it referenced until it ends."""
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    # ---- the account as the server shows it -----------------------------------------

    @property
    def current(self):
        return self.app["state"].get("current_account")

    def _known(self, account):
        return account in self.market.accounts()

    def order_json(self, o):
        wire = {"account": o.account, "orderId": o.order_id, "orderCode": str(o.order_id),
                "orderChainId": o.chain_id, "version": o.version, "type": o.order_type,
                "instrument": o.symbol, "status": WIRE_STATUS.get(o.status, o.status), "finalStatus": o.final,
                "side": o.side, "tif": o.tif, "timeInForce": o.tif, "quantity": o.quantity,
                "filledQuantity": o.filled_quantity, "remainingQuantity": o.remaining,
                "createdTime": o.created_ms, "modifiedTime": o.modified_ms}
        if o.tag:
            wire["clientOrderId"] = o.tag
        if o.limit_price is not None:
            wire["limitPrice"] = float(o.limit_price)
        if o.stop_price is not None:
            wire["stopPrice"] = float(o.stop_price)
        if o.average_price is not None:
            wire["averagePrice"] = o.average_price
        if o.last_fill_ms is not None:
            wire["lastFillTime"] = o.last_fill_ms
        if o.reject_reason:
            wire["rejectReason"] = o.reject_reason
        leg = {"instrument": o.symbol, "positionEffect": o.position_effect, "quantity": o.quantity,
               "filledQuantity": o.filled_quantity, "remainingQuantity": o.remaining}
        if o.limit_price is not None:
            leg["price"] = float(o.limit_price)
        if o.average_price is not None:
            leg["averagePrice"] = o.average_price
        wire["legs"] = [leg]
        return wire

    def orders_env(self, account, snapshot=None, live_between=None):
        """ORDERS with the account's complete list; `snapshot` stands in for its own order;
        `live_between` (from, to in ms) keeps the orders created by `to` and changed since `from`."""
        orders = self.market.orders(account)
        if snapshot is not None:
            orders = [snapshot if o.order_id == snapshot.order_id else o for o in orders]
        if live_between is not None:
            start, end = live_between
            orders = [o for o in orders if o.created_ms <= end and o.modified_ms >= start]
        return _env("ORDERS", [self.order_json(o) for o in orders], account)

    def positions_env(self, account):
        body = []
        for p in self.market.positions(account):
            inst = self.market.instrument(p.symbol)
            body.append({"uid": f"{account}-{p.symbol}", "accountId": account,
                         "positionKey": {"instrumentId": str(inst.instrument_id), "positionCode": p.symbol},
                         "quantity": p.quantity, "cost": round(p.cost, 6), "costBasis": round(p.cost_basis, 6),
                         "openCost": round(p.cost, 6), "time": p.opened_ms, "modifiedTime": p.modified_ms,
                         "symbol": p.symbol})
        return _env("POSITIONS", body, account)

    def metrics_env(self, account):
        m = self.market.metrics(account)
        return _env("ACCOUNT_METRICS", {"allMetrics": {
            "availableFunds": m.available_funds, "openPl": m.open_pl, "equity": m.equity,
            "initialMargin": m.initial_margin, "maintenanceMargin": m.maintenance_margin,
            "netLiquidation": m.equity, "cashWithoutLoan": m.cash, "stockBuyingPower": m.buying_power}}, account)

    def instrument_json(self, symbol):
        inst = self.market.instrument(symbol)
        return {"id": str(inst.instrument_id), "symbol": inst.symbol, "description": inst.description,
                "type": "STOCK", "currency": "USD", "currencyPrecision": 2, "precision": 2,
                "quantityIncrement": 1.0, "priceIncrement": inst.tick, "lotSize": 1.0, "multiplier": 1.0,
                "open": True, "additionalFields": {"EASY_TO_BORROW": "true" if inst.easy_to_borrow else "false"}}

    def locate_order_json(self, loc):
        return {"orderId": int(_wire_id(loc.locate_id)), "accountId": loc.account, "accountCode": loc.account,
                "createdTime": loc.created_ms, "state": LOCATE_ORDER_STATE[loc.status], "symbol": loc.symbol,
                "requestedQuantity": loc.requested_quantity, "offerQuantity": loc.available_quantity or 0,
                "offerPrice": float(loc.rate_per_share or 0), "totalPrice": float(loc.total_cost or 0),
                "provider": "LOCA", "expiresIn": loc.expires_ms or 0}

    def locate_update_env(self, loc):
        body = {"id": _wire_id(loc.locate_id), "symbol": loc.symbol, "requestedQuantity": loc.requested_quantity,
                "status": LOCATE_UPDATE_STATUS[loc.status], "createdTime": loc.created_ms}
        if loc.available_quantity is not None:
            body.update(availableQuantity=loc.available_quantity, ratePerShare=float(loc.rate_per_share),
                        totalCost=float(loc.total_cost), expirationTime=loc.expires_ms)
        if loc.reason:
            body["message"] = loc.reason
        return _env("SHORT_LOCATE_UPDATE", body, loc.account)

    def burst(self, account):
        """The account part of a new channel's first frames (ACCOUNT_METRICS, POSITIONS, ORDERS)."""
        if not self._known(account):
            return []
        return [self.metrics_env(account), self.positions_env(account), self.orders_env(account)]

    def instruments(self):
        return [self.instrument_json(s) for s in self.market.symbols()]

    def locate_orders(self, account):
        return [self.locate_order_json(loc) for loc in self.market.locates(account)] if self._known(account) else []

    # ---- market data ----------------------------------------------------------------

    def quote_env(self, q):
        return _env("QUOTE", [{"symbol": q.symbol, "bid": q.bid, "ask": q.ask, "markPrice": q.last, "date": q.time}])

    def trade_env(self, t, volume):
        return _env("TRADE", [{"symbol": t.symbol, "last": t.price, "volume": volume, "quantity": t.size,
                               "time": t.time, "lastDirection": 1 if t.aggressor == "BUY" else -1}])

    def tas_env(self, symbol, trades):
        return _env("TIME_AND_SALE", [{"symbol": symbol, "list": [
            {"time": t.time, "exchangeCode": EXCHANGES[t.trade_id % len(EXCHANGES)], "price": t.price,
             "size": float(t.size), "type": "TRADE"} for t in trades]}])

    def ladder_env(self, symbol):
        bids, asks = self.market.depth(symbol, DEPTH_LEVELS)

        def levels(side):
            return [{"price": price, "size": size, "marketMakerTOs": [
                {"exchangeCode": EXCHANGES[i % len(EXCHANGES)], "size": size}]} for i, (price, size) in enumerate(side)]

        return _env("LADDER", [{"orderBookSymbol": {"symbol": symbol, "modelFilter": f},
                                "bids": levels(bids), "asks": levels(asks)}
                               for f in DEPTH_FILTERS if f in self.depth.get(symbol, ())])

    def active_symbols(self):
        """Symbols the walk steps: those subscribed while a channel listens, and those with working orders."""
        symbols = set()
        if self.app["atmosphere"].channels:
            symbols |= self.quotes | self.tas | set(self.depth)
        for account in self.market.accounts():
            symbols |= {o.symbol for o in self.market.orders(account) if not o.final}
        return sorted(symbols)

    def kick(self):
        """Starts the walk when there is something to step; it stops by itself when there is not."""
        self.walker.kick()

    async def publish(self, events, drop_order=None):
        """Pushes what `events` changed, in order: ORDERS per order change, then positions and
        balances once per account. `drop_order` is an order id whose pushes are left out."""
        out = []
        positions = []
        accounts = []
        for e in events:
            if e.kind == "quote" and e.symbol in self.quotes:
                out.append(self.quote_env(e.quote))
            elif e.kind == "trade":
                if e.symbol in self.quotes:
                    out.append(self.trade_env(e.trade, self.market.quote(e.symbol).volume))
                if e.symbol in self.tas:
                    out.append(self.tas_env(e.symbol, [e.trade]))
            elif e.kind == "order" and e.order.order_id != drop_order:
                out.append(self.orders_env(e.account, e.order))
                if e.order.status == "REJECTED":
                    out.append(_env("MESSAGE", [{"messageCategory": "TRADE_LOG", "parametersTO": {
                        "orderStatus": "REJECTED", "rejectReason": e.order.reject_reason, "symbol": e.order.symbol,
                        "orderKey": str(e.order.order_id)}}], e.account))
            elif e.kind == "position" and e.account not in positions:
                positions.append(e.account)
            elif e.kind == "account" and e.account not in accounts:
                accounts.append(e.account)
            elif e.kind == "locate":
                out.append(self.locate_update_env(e.locate))
        for symbol in sorted({e.symbol for e in events if e.kind == "quote"}):
            if symbol in self.depth:
                out.append(self.ladder_env(symbol))
        out += [self.positions_env(a) for a in positions]
        out += [self.metrics_env(a) for a in accounts if self._known(a)]
        if out:
            await self.app["atmosphere"].broadcast(out)
        self.kick()


def _symbols(items):
    """Upper-cased known symbols of a subscription list (plain texts or depth entries)."""
    out = []
    for item in items or []:
        symbol = item.get("symbol") if isinstance(item, dict) else item
        if isinstance(symbol, str):
            out.append(symbol.upper())
    return out


async def _json_body(request):
    try:
        body = json.loads(await request.text() or "{}")
    except ValueError:
        return {}
    return body if isinstance(body, dict) else {}


def _error(status, message):
    return web.json_response({"status": "FAILED", "message": message}, status=status)


def register(app, scenario, seed=None, rate=5.0, universe="default"):
    """Adds the market routes and controls to the simulator's app; returns the MarketSim."""
    sim = MarketSim(app, scenario, seed, rate, universe)
    app["market"] = sim
    market = sim.market
    base = scenario.get("base_path", "").rstrip("/")

    def known(symbols):
        return [s for s in symbols if market.instrument(s) is not None]

    async def subscribe_instruments(request):
        added = known(_symbols((await _json_body(request)).get("instruments")))
        sim.instrument_subs |= set(added)
        if added:
            await sim.app["atmosphere"].broadcast([_env("INSTRUMENTS", [sim.instrument_json(s) for s in added])])
        return web.Response(text="")

    def symbol_feed(subscribed, snapshot):
        """A subscription of plain symbols: `subscribed` follows the adds and removals, and
        every added symbol is pushed at once with `snapshot(symbol)`."""
        async def handler(request):
            body = await _json_body(request)
            added = known(_symbols(body.get("symbolsToAdd")))
            subscribed.update(added)
            subscribed.difference_update(_symbols(body.get("symbolsToRemove")))
            await sim.app["atmosphere"].broadcast([snapshot(s) for s in added])
            sim.kick()
            return web.Response(text="")
        return handler

    async def marketdepth(request):
        body = await _json_body(request)
        added = []
        for item in body.get("symbolsToAdd") or []:
            if isinstance(item, dict) and market.instrument(str(item.get("symbol"))):
                symbol = str(item["symbol"]).upper()
                sim.depth.setdefault(symbol, set()).add(str(item.get("modelFilter", "ORDER")))
                added.append(symbol)
        for item in body.get("symbolsToRemove") or []:
            if isinstance(item, dict) and isinstance(item.get("symbol"), str):
                symbol = item["symbol"].upper()
                sim.depth.get(symbol, set()).discard(str(item.get("modelFilter", "ORDER")))
                if not sim.depth.get(symbol):
                    sim.depth.pop(symbol, None)
        await sim.app["atmosphere"].broadcast([sim.ladder_env(s) for s in dict.fromkeys(added)])
        sim.kick()
        return web.Response(text="")

    def order_args(body):
        legs = body.get("legs") if isinstance(body.get("legs"), list) else []
        leg = legs[0] if legs and isinstance(legs[0], dict) else {}
        quantity = body.get("quantity")
        quantity = abs(float(quantity)) if isinstance(quantity, (int, float)) else 0.0
        return dict(symbol=str(leg.get("symbol", "")), side=str(body.get("orderSide", "")), quantity=quantity,
                    order_type=str(body.get("orderType", "")), limit_price=_num(body.get("limitPrice")),
                    stop_price=_num(body.get("stopPrice")))

    def order_account(body):
        account = body.get("accountId") or sim.current
        return account if sim._known(account) else None

    async def precheck(request):
        body = await _json_body(request)
        account = order_account(body)
        if account is None:
            return _error(400, "Unknown account")
        pre = market.prospective(account, **order_args(body))
        return web.json_response({"resultingBP": pre["resulting_funds"], "estimatedBPEffect": pre["funds_effect"],
                                  "metrics": {"potentialDayTrader": False}})

    async def single(request):
        body = await _json_body(request)
        account = order_account(body)
        drop, sim.drop_next = sim.drop_next, None
        if account is None:
            return _error(400, "Unknown account")
        args = order_args(body)
        tif = str(body.get("timeInForce", "DAY"))
        if drop is not None and drop.get("mode") == "late":
            order, events = market.place(account, tif=tif, tag=body.get("requestId"), **args)
            await sim.publish(events)
            await asyncio.sleep(drop["seconds"])
            return web.json_response({"orderId": order.order_id, "orderChainId": order.chain_id})
        if drop is not None and not drop.get("place"):
            return await _no_answer(request, drop)
        reason, sim.reject_next = sim.reject_next, None
        if args["order_type"] not in WIRE_ORDER_TYPES:
            reason = reason or f"Unsupported order type {args['order_type']}"
        order, events = market.place(account, tif=tif, tag=body.get("requestId"), reject_reason=reason, **args)
        if drop is not None:
            await sim.publish(events, drop_order=order.order_id)
            return await _no_answer(request, drop)
        await sim.publish(events)
        return web.json_response({"orderId": order.order_id, "orderChainId": order.chain_id})

    async def cancel(request):
        account = request.query.get("accountId") or sim.current
        before, sim.before_cancel = sim.before_cancel, None
        drop, sim.drop_cancel = sim.drop_cancel, None
        if before is not None:
            await fill_first(request.query.get("orderChainId", ""), float(before.get("fill", 0)))
        if drop is not None and not drop.get("act"):
            return await _no_answer(request, drop)
        try:
            events = market.cancel(account, request.query.get("orderChainId", ""))
        except MarketError as e:
            return _error(400, str(e))
        await sim.publish(events)
        if drop is not None:
            return await _no_answer(request, drop)
        return web.Response(text="")

    async def fill_first(order_id, quantity):
        """Fills `quantity` shares of a working order at its own price, as a crossing trade would."""
        order = market.order(order_id)
        if order is None or order.final or quantity <= 0:
            return
        price = order.limit_price if order.limit_price is not None else order.stop_price
        if price is None:
            price = market.quote(order.symbol).last
        if order.side == "BUY":
            events = market.set_price(order.symbol, price, bid=price - market.instrument(order.symbol).tick,
                                      ask=price, size=quantity)
        else:
            events = market.set_price(order.symbol, price, bid=price, size=quantity)
        await sim.publish(events)

    async def close(request):
        key = (await _json_body(request)).get("positionKey") or {}
        account = key.get("accountId") or sim.current
        symbol = key.get("symbol") or key.get("positionCode") or ""
        try:
            order, events = market.close_position(account, symbol)
        except MarketError as e:
            return _error(400, str(e))
        await sim.publish(events)
        return web.json_response({"orderId": order.order_id, "orderChainId": order.chain_id})

    async def suggest(request):
        text = request.query.get("text", "").upper()
        found = [s for s in market.symbols() if text and (s.startswith(text) or text in
                                                           market.instrument(s).description.upper())]
        return web.json_response({"root": {"suggests": [
            {"id": market.instrument(s).instrument_id, "name": s, "description": market.instrument(s).description,
             "type": "STOCK", "exchange": market.instrument(s).exchange, "tickSize": market.instrument(s).tick}
            for s in found]}})

    async def info(request):
        symbol = request.query.get("symbol", "")
        if market.instrument(symbol) is None:
            return web.Response(status=404, text=f"Instrument {symbol} not found")
        return web.json_response(sim.instrument_json(symbol))

    def locate_account(request):
        account = request.query.get("accountId") or sim.current
        return account if sim._known(account) else None

    def locate_id(text):
        return text if text.startswith("SL-") else "SL-" + text

    async def locate_issue(request):
        account = locate_account(request)
        if account is None:
            return _error(400, "Unknown account")
        try:
            quantity = int(request.query.get("quantity", "0"))
        except ValueError:
            quantity = 0
        loc, _ = market.request_locate(account, request.query.get("symbol", ""), quantity)
        if loc.status == "FAILED":
            return web.json_response({"status": "FAILED", "message": loc.reason})

        async def quote_later():
            await asyncio.sleep(sim.locate_delay)
            await sim.publish(market.quote_locate(loc.locate_id))

        sim.later(quote_later())
        return web.json_response({"status": "OK", "id": _wire_id(loc.locate_id)})

    def locate_answer(op):
        async def handler(request):
            account = locate_account(request)
            if account is None:
                return _error(400, "Unknown account")
            key = "shortLocateOrderId" if op == "accept" else "locateId"
            try:
                action = market.accept_locate if op == "accept" else market.decline_locate
                events = action(account, locate_id(request.query.get(key, "")))
            except MarketError as e:
                return _error(400, str(e))
            await sim.publish(events)
            return web.json_response({"status": "OK"})
        return handler

    async def history(request):
        def ms(key, default):
            try:
                return int(request.query.get(key, default))
            except ValueError:
                return default
        if sim.current and sim._known(sim.current):
            window = (ms("from", 0), ms("to", 2 ** 62))
            await sim.app["atmosphere"].broadcast([sim.orders_env(sim.current, live_between=window)])
        return web.Response(text="")

    # ---- test controls ---------------------------------------------------------------

    async def ctl_state(request):
        account = request.query.get("account") or sim.current
        return web.json_response({
            "account": account, "paused": market.paused, "walking": sim.walker.running,
            "subscriptions": {"quotes": sorted(sim.quotes), "depth": {s: sorted(f) for s, f in sim.depth.items()},
                              "timeandsale": sorted(sim.tas), "instruments": sorted(sim.instrument_subs)},
            "quotes": {s: vars(market.quote(s)) for s in market.symbols()},
            "orders": [sim.order_json(o) for o in market.orders(account)] if sim._known(account) else [],
            "positions": sim.positions_env(account)["body"] if sim._known(account) else [],
            "metrics": sim.metrics_env(account)["body"]["allMetrics"] if sim._known(account) else None,
            "locates": sim.locate_orders(account)})

    async def ctl_price(request):
        body = await _json_body(request)
        try:
            events = market.set_price(str(body.get("symbol", "")), float(body["price"]), bid=_num(body.get("bid")),
                                      ask=_num(body.get("ask")), size=body.get("size"))
        except (KeyError, TypeError, ValueError, MarketError) as e:
            return _error(400, f"bad price request: {e}")
        await sim.publish(events)
        return web.json_response(vars(market.quote(str(body["symbol"]))))

    async def ctl_pause(request):
        market.pause()
        return web.json_response({"paused": True})

    async def ctl_resume(request):
        market.resume()
        sim.kick()
        return web.json_response({"paused": False})

    async def ctl_step(request):
        body = await _json_body(request)
        symbols = body.get("symbols") or sim.active_symbols()
        for _ in range(max(1, min(int(body.get("count", 1)), 1000))):
            await sim.publish(market.step(symbols, force=True))
        return web.json_response({s: vars(market.quote(s)) for s in symbols if market.instrument(s)})

    async def server_ends(order_id, action):
        """A server-side end of a working order: `action(account, order_id)` on the order's own account."""
        order = market.order(order_id)
        try:
            events = action(order.account if order else "", order_id)
        except MarketError as e:
            return _error(400, str(e))
        await sim.publish(events)
        return web.json_response({"ok": True})

    async def ctl_cancel(request):
        body = await _json_body(request)
        return await server_ends(body.get("orderId"), lambda acc, oid: market.cancel(acc, oid, body.get("reason")))

    async def ctl_reject(request):
        body = await _json_body(request)
        reason = str(body.get("reason") or "Rejected by the server")
        if body.get("orderId") is None:
            sim.reject_next = reason
            return web.json_response({"ok": True, "next": True})
        return await server_ends(body.get("orderId"), lambda acc, oid: market.reject(acc, oid, reason))

    async def ctl_disconnect(request):
        body = await _json_body(request)
        state = sim.app["atmosphere"]
        channels = list(state.channels)
        # Closed in the background: a close waits for the peer's answer, which
        # must not hold up this answer.
        for ws in channels:
            sim.later(state.server_close(ws, int(body.get("code", 1001)), str(body.get("reason", "going away"))))
        return web.json_response({"closed": len(channels)})

    async def ctl_drop_ack(request):
        body = await _json_body(request)
        sim.drop_next = {"place": bool(body.get("place", False)), "mode": str(body.get("mode", "close")),
                         "seconds": max(0.0, min(float(body.get("seconds", 5)), 60.0))}
        return web.json_response({"ok": True})

    async def ctl_before_cancel(request):
        sim.before_cancel = {"fill": float((await _json_body(request)).get("fill", 0))}
        return web.json_response({"ok": True})

    async def ctl_drop_cancel(request):
        body = await _json_body(request)
        sim.drop_cancel = {"act": bool(body.get("act", False)), "mode": str(body.get("mode", "close"))}
        return web.json_response({"ok": True})

    async def ctl_carry(request):
        body = await _json_body(request)
        account = body.get("account") or sim.current
        try:
            events = market.carry(account, str(body.get("symbol", "")), float(body["quantity"]), float(body["price"]))
        except (KeyError, TypeError, ValueError, MarketError) as e:
            return _error(400, f"bad carry request: {e}")
        await sim.publish(events)
        return web.json_response({"positions": sim.positions_env(account)["body"]})

    async def ctl_locate_delay(request):
        sim.locate_delay = max(0.0, min(float((await _json_body(request)).get("seconds", 0.3)), 60.0))
        return web.json_response({"seconds": sim.locate_delay})

    routes = [
        ("PUT", "/api/instruments/subscribeInstrumentSymbols", subscribe_instruments),
        ("PUT", "/api/marketdata", symbol_feed(sim.quotes, lambda s: sim.quote_env(market.quote(s)))),
        ("PUT", "/api/marketdepth", marketdepth),
        ("PUT", "/api/timeandsale", symbol_feed(sim.tas, lambda s: sim.tas_env(s, market.trades(s)[-10:]))),
        ("POST", "/api/prospectiveMetrics/orders/single", precheck),
        ("POST", "/api/orders/single", single),
        ("DELETE", "/api/orders/cancel", cancel),
        ("POST", "/api/positions/close", close),
        ("GET", "/api/suggest/multiasset", suggest),
        ("GET", "/api/instruments/info", info),
        ("POST", "/api/shortlocate/issue", locate_issue),
        ("POST", "/api/shortlocate/accept", locate_answer("accept")),
        ("POST", "/api/shortlocate/decline", locate_answer("decline")),
        ("POST", "/api/orders/historyToOrders", history),
    ]
    for method, path, handler in routes:
        app.router.add_route(method, base + path, handler)
    controls = [
        ("GET", "state", ctl_state), ("POST", "price", ctl_price), ("POST", "pause", ctl_pause),
        ("POST", "resume", ctl_resume), ("POST", "step", ctl_step), ("POST", "cancel", ctl_cancel),
        ("POST", "reject", ctl_reject), ("POST", "disconnect", ctl_disconnect), ("POST", "drop-ack", ctl_drop_ack),
        ("POST", "locate-delay", ctl_locate_delay), ("POST", "before-cancel", ctl_before_cancel),
        ("POST", "drop-cancel", ctl_drop_cancel), ("POST", "carry", ctl_carry),
    ]
    for method, name, handler in controls:
        app.router.add_route(method, "/__sim/market/" + name, handler)
    return sim


async def _no_answer(request, drop):
    """Leaves an order request without an answer: the connection drops, or hangs for a minute."""
    if drop.get("mode") == "hang":
        await asyncio.sleep(60)
    elif request.transport is not None:
        request.transport.abort()
    raise asyncio.CancelledError()
