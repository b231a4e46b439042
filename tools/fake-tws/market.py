"""The fake TWS's market mode: a live paper account behind the TWS API.

`MarketServer` (fake_tws.py --market) keeps one paper market
(tools/paper-market) with the scenario's accounts and answers, at the
negotiated server version:

- market data: reqMktData (the previous close, bid, ask, last with their sizes, volume, the last
  trade's time; generic tick 233 adds the RT-volume prints), reqMktDepth (the
  book as inserts, then updates, inserts and deletes as it changes; L2 rows
  with market makers for a SMART-depth request), reqTickByTickData "AllLast"
  / "Last" prints, and their cancels. An unknown symbol gets error 200, a
  symbol listed in the scenario's `not_subscribed` error 354.
- orders: placeOrder answers openOrder and orderStatus (PreSubmitted, then
  Submitted; Filled with filled / remaining / avgFillPrice, partial fills in
  between), execDetails and commissionReport per fill, Cancelled on cancel
  (plus the informational error 202); a rejected order gets error 201 with
  the reason, then its openOrder and orderStatus "Inactive". MKT, LMT, STP
  and STP LMT (the stop in auxPrice) and TRAIL (the trailing amount in
  auxPrice or a trailingPercent; openOrder reports the trail stop price as
  it moves); a stop shows PreSubmitted until its trigger.
- modifications: a placeOrder with the id of one of the client's working
  orders changes it in place (same id; openOrder and orderStatus carry the
  new values); a filled order gets error 104, another ended one 103, a
  different symbol, side or type 105, a change the market refuses (a
  quantity not above what is filled) 201 with the order left as it was.
- linked orders: an order sent with transmit false is held, silently, until
  an order of its group transmits: a child (parentId) with transmit true
  sends its parent and siblings too. Children show PreSubmitted and stay out
  of the market until their parent fills, then work for what it filled
  (growing with later fills); a cancelled parent that filled nothing takes
  its children with it. A fill of an OCA group member cancels the rest of its
  group (ocaType 1) or reduces each of them by the fill (2, 3), cancelling
  one reduced to nothing.
- account: positions, all open orders, the account summary (with the
  $LEDGER:ALL P&L rows) and a P&L update for every change of an account
  that has a P&L subscription, all from the market.
- the day's record: reqExecutions answers every fill of the orders placed
  here (the account's, when the filter names one) with its commission report
  (commission max($1, $0.005 a share); realized P&L on closing fills, net of
  the commission), then execDetailsEnd; reqCompletedOrders (servers from 150)
  answers every order that ended, then completedOrdersEnd. Execution ids are
  stable, so a request names the same executions the live stream did.

Subscribed symbols and those with working orders step `rate` times a
second; with no subscription and no working order nothing runs at all.

Control port (loopback; one JSON object a line in, one JSON answer a line out):
  {"op": "price", "symbol", "price", "bid"?, "ask"?, "size"?}  set the touch
  {"op": "pause"} / {"op": "resume"}                           stop / restart the walk
  {"op": "step", "symbols"?: [...], "count"?: n}               step by hand (also while paused)
  {"op": "reject", "reason", "order_id"?, "open_order"?}      reject a working order (TWS id), or
                                                               without "order_id" the next new order;
                                                               "open_order": false sends error 201 and
                                                               the Inactive orderStatus without an openOrder
  {"op": "order", "symbol", "side", "quantity", "limit_price"?, "client_id"?, "account"?}
                                                               a working order of the rig's own (another
                                                               client, by default TWS itself: client 0);
                                                               listed to every client, cancelled by none
  {"op": "refuse_modify", "reason"}                            the next modification gets error 201, the order unchanged
  {"op": "silent_modify"}                                      the next modification is read and never answered
  {"op": "disconnect"}                                         close every client connection
  {"op": "carry", "symbol", "quantity", "price", "account"?}  a position held since yesterday (signed
                                                               quantity at cost "price"), no order
  {"op": "state"}                                              quotes, orders, positions, metrics
"""

import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "paper-market"))
import paper_market  # noqa: E402
from walker import Walker  # noqa: E402

from fake_tws import UNSET_DOUBLE, Server, frame, tws_time  # noqa: E402

ORDER_TYPES = {"MKT": "MARKET", "LMT": "LIMIT", "STP": "STOP_MARKET", "STP LMT": "STOP_LIMIT", "TRAIL": "TRAILING_STOP"}
STOP_TYPES = ("STOP_MARKET", "STOP_LIMIT", "TRAILING_STOP")
TWS_ORDER_TYPES = {v: k for k, v in ORDER_TYPES.items()}
MARKET_MAKERS = ("NSDQ", "ARCA", "BATS", "EDGX", "IEX")
# Tick types
BID_SIZE, BID, ASK, ASK_SIZE, LAST, LAST_SIZE, VOLUME, CLOSE, LAST_TIMESTAMP, RT_VOLUME = 0, 1, 2, 3, 4, 5, 8, 9, 45, 48


def tws_status(order, fresh=False):
    """The paper market's order status as TWS names it."""
    if fresh:
        return "PreSubmitted"
    if order.status in ("WORKING", "PARTIALLY_FILLED") and order.order_type in STOP_TYPES and not order.triggered:
        return "PreSubmitted"  # TWS holds a stop until it triggers
    return {"WORKING": "Submitted", "PARTIALLY_FILLED": "Submitted", "FILLED": "Filled",
            "CANCELLED": "Cancelled", "EXPIRED": "Cancelled", "REJECTED": "Inactive"}[order.status]


class Conn:
    """One client connection's subscriptions."""

    def __init__(self, send, close):
        self.send, self.close = send, close
        self.client_id = None
        self.mkt = {}     # req id -> {"symbol", "generic", "sent": {tick: value}}
        self.depth = {}   # req id -> {"symbol", "rows", "smart", "bids", "asks"}
        self.ticks = {}   # req id -> (symbol, tick type number)
        self.pnl = {}     # req id -> account


class MarketServer(Server):
    def __init__(self, scenario, recorder, seed=None, rate=5.0):
        super().__init__(scenario, recorder)
        accounts = scenario.get("accounts") or ["DU1234567"]
        scenario["accounts"] = accounts
        cash = float(scenario.get("cash", 100000.0))
        self.market = paper_market.Market(seed=seed, accounts={a: cash for a in accounts})
        self.rate = rate
        self.conns = {}          # send function -> Conn
        self.owner = {}          # market order id -> (Conn, TWS order id, client id)
        self.by_tws_id = {}      # (client id, TWS order id) -> market order id
        self.next_reject = None  # (reason, with its openOrder) for the next new order
        self.modify_answer = None  # "silent" or ("refuse", reason) for the next modification
        self.status_only = set()  # market ids of rejected orders told with orderStatus alone
        self.walker = Walker(self.market, rate, self.active_symbols, self.publish)
        self._realized = {}      # account -> P&L realized by positions already closed
        self.links = {}          # market order id -> {"oca_group", "oca_type", "parent_id"}
        self.held = {}           # (client id, TWS id) -> (Conn, placeOrder fields): sent with transmit false
        self.children = {}       # (client id, parent TWS id) -> [child]: {"key", "conn", "named", "market_id"}
        self.ended_children = set()  # (client id, TWS id) of children that ended before reaching the market

    # ---- connections ------------------------------------------------------------------

    def connection_opened(self, send, close):
        self.conns[send] = Conn(send, close)

    def connection_closed(self, send):
        self.conns.pop(send, None)

    def conn(self, send):
        return self.conns[send]

    # ---- the walk ---------------------------------------------------------------------

    def active_symbols(self):
        symbols = set()
        for c in self.conns.values():
            symbols |= {s["symbol"] for s in c.mkt.values()} | {s["symbol"] for s in c.depth.values()}
            symbols |= {sym for sym, _ in c.ticks.values()}
        for account in self.market.accounts():
            symbols |= {o.symbol for o in self.market.orders(account) if not o.final}
        return sorted(symbols)

    def kick(self):
        """Starts the walk when there is something to step; it ends by itself when there is not."""
        self.walker.kick()

    # ---- market events -> TWS messages ------------------------------------------------

    def publish(self, events):
        self.publish_only(events)
        more = self.react(events)
        if more:
            self.publish(more)

    def publish_only(self, events):
        accounts = []
        for e in events:
            if e.kind == "quote":
                self.on_quote(e.symbol)
            elif e.kind == "trade":
                self.on_trade(e.trade)
            elif e.kind == "order":
                self.on_order(e.order)
            elif e.kind == "fill":
                self.on_fill(e.fill)
            elif e.kind == "position" and e.position.quantity == 0:
                self._realized[e.account] = self._realized.get(e.account, 0.0) + e.position.realized_pl
            elif e.kind == "account" and e.account not in accounts:
                accounts.append(e.account)
        for account in accounts:
            for c in self.conns.values():
                for req_id, acc in c.pnl.items():
                    if acc == account:
                        c.send(self.pnl_frame(req_id, account))

    def tick_price(self, req_id, tick, price, size):
        return frame([1, 6, req_id, tick, price, size, 0])

    def on_quote(self, symbol):
        q = self.market.quote(symbol)
        for c in self.conns.values():
            for req_id, sub in c.mkt.items():
                if sub["symbol"] == symbol:
                    self.send_top(c, req_id, sub, q)
            for req_id, sub in c.depth.items():
                if sub["symbol"] == symbol:
                    self.send_depth(c, req_id, sub)

    def send_top(self, c, req_id, sub, q):
        """Bid, ask, last and volume ticks for what changed since the last ones sent."""
        sent = sub["sent"]
        for tick, size_tick, price, size in ((BID, BID_SIZE, q.bid, q.bid_size), (ASK, ASK_SIZE, q.ask, q.ask_size),
                                             (LAST, LAST_SIZE, q.last, q.last_size)):
            if sent.get(tick) != price:
                c.send(self.tick_price(req_id, tick, price, size))
            elif sent.get(size_tick) != size:
                c.send(frame([2, 6, req_id, size_tick, size]))
            sent[tick], sent[size_tick] = price, size
        if sent.get(VOLUME) != q.volume:
            c.send(frame([2, 6, req_id, VOLUME, q.volume]))
            sent[VOLUME] = q.volume

    def send_depth(self, c, req_id, sub):
        """The book's changes as row operations: updates in place, inserts past the old end,
        deletes from the end (highest position first)."""
        bids, asks = self.market.depth(sub["symbol"], sub["rows"])
        for side, new, key in ((1, bids, "bids"), (0, asks, "asks")):
            old = sub[key]
            for pos, (price, size) in enumerate(new):
                if pos >= len(old):
                    self.depth_row(c, req_id, sub, pos, 0, side, price, size)
                elif old[pos] != (price, size):
                    self.depth_row(c, req_id, sub, pos, 1, side, price, size)
            for pos in range(len(old) - 1, len(new) - 1, -1):
                self.depth_row(c, req_id, sub, pos, 2, side, old[pos][0], 0)
            sub[key] = list(new)

    def depth_row(self, c, req_id, sub, pos, op, side, price, size):
        if sub["smart"]:
            f = [13, 1, req_id, pos, MARKET_MAKERS[pos % len(MARKET_MAKERS)], op, side, price, size]
            if self.version >= 146:
                f.append(1)
            c.send(frame(f))
        else:
            c.send(frame([12, 1, req_id, pos, op, side, price, size]))

    def on_trade(self, t):
        q = self.market.quote(t.symbol)
        for c in self.conns.values():
            for req_id, sub in c.mkt.items():
                if sub["symbol"] != t.symbol:
                    continue
                sub["sent"][LAST], sub["sent"][LAST_SIZE] = t.price, t.size
                c.send(self.tick_price(req_id, LAST, t.price, t.size))
                c.send(frame([46, 6, req_id, LAST_TIMESTAMP, str(t.time // 1000)]))
                if "233" in sub["generic"].split(","):
                    c.send(frame([46, 6, req_id, RT_VOLUME,
                                  f"{t.price};{t.size};{t.time};{q.volume};{t.price};false"]))
            for req_id, (symbol, kind) in c.ticks.items():
                if symbol == t.symbol:
                    c.send(frame([99, req_id, kind, t.time // 1000, t.price, t.size, 0,
                                  self.market.instrument(symbol).exchange, ""]))

    def tws_order(self, order, conn_id, tws_id, client_id, fresh=False):
        """The dict Server.open_order / order_status read. `fresh`: the order as TWS
        first reports it, PreSubmitted with nothing filled (its fills follow)."""
        inst = self.market.instrument(order.symbol)
        filled = 0 if fresh else order.filled_quantity
        avg = 0.0 if fresh else (order.average_price or 0.0)
        return {"order_id": tws_id, "symbol": order.symbol, "con_id": inst.instrument_id if inst else 0,
                "action": order.side, "quantity": _qty(order.quantity),
                "order_type": TWS_ORDER_TYPES.get(order.order_type, order.order_type),
                "lmt_price": order.limit_price if order.limit_price is not None else 0.0,
                "aux_price": order.stop_price if order.stop_price is not None else 0.0,
                "tif": order.tif, "account": order.account, "client_id": client_id,
                **self.link_fields(order),
                "perm_id": 100000 + order.order_id, "state": tws_status(order, fresh),
                "status": tws_status(order, fresh), "filled": _qty(filled),
                "remaining": _qty(order.quantity if fresh else order.remaining), "avg_fill_price": avg, "last_fill_price": avg}

    def link_fields(self, order):
        """A market order's links and trail as the openOrder fields carry them."""
        f = dict(self.links.get(order.order_id, {}))
        if order.order_type == "TRAILING_STOP":
            f["aux_price"] = order.trail_amount if order.trail_amount is not None else UNSET_DOUBLE
            f["trailing_percent"] = order.trail_percent if order.trail_percent is not None else UNSET_DOUBLE
            f["trail_stop_price"] = order.stop_price if order.stop_price is not None else UNSET_DOUBLE
        return f

    # ---- linked orders: brackets and OCA groups ---------------------------------------

    def react(self, events):
        """What fills and ends of linked orders set off: children activated or
        grown by their parent's fills, group members reduced or cancelled by a
        member's fill, unfilled children cancelled with their parent."""
        out = []
        for e in events:
            if e.kind == "fill":
                out += self.parent_filled(e.fill)
                out += self.oca_filled(e.fill)
            elif e.kind == "order" and e.order.final and e.order.filled_quantity == 0:
                self.parent_ended(e.order)
        return out

    def key_of(self, market_id):
        owner = self.owner.get(market_id)
        return (owner[2], owner[1]) if owner else None

    def parent_filled(self, fill):
        out = []
        for kid in self.children.get(self.key_of(fill.order_id), []):
            if kid["market_id"] is None:
                out += self.activate(kid, fill.quantity)
            else:
                order = self.market.order(kid["market_id"])
                if not order.final:
                    out += self.market.modify(order.account, order.order_id, quantity=order.quantity + fill.quantity)
        return out

    def oca_filled(self, fill):
        link = self.links.get(fill.order_id)
        if not link or not link.get("oca_group"):
            return []
        owner = self.owner[fill.order_id]
        out = []
        for market_id, other in self.links.items():
            if market_id == fill.order_id or other.get("oca_group") != link["oca_group"]:
                continue
            if self.owner[market_id][2] != owner[2]:
                continue
            order = self.market.order(market_id)
            if order.final:
                continue
            left = order.quantity - fill.quantity
            if link.get("oca_type", 0) == 1 or left <= order.filled_quantity + 1e-9:
                out += self.market.cancel(order.account, market_id, "OCA group member filled")
            else:
                out += self.market.modify(order.account, market_id, quantity=left)
        return out

    def parent_ended(self, order):
        key = self.key_of(order.order_id)
        for kid in self.children.pop(key, []) if key else []:
            if kid["market_id"] is None:
                self.ended_children.add(kid["key"])
                o = self.child_order(kid, "Cancelled")
                kid["conn"].send(self.open_order(o))
                kid["conn"].send(self.order_status(o))

    def activate(self, kid, quantity):
        """Puts a child into the market for `quantity` shares (what its parent filled)."""
        c, named = kid["conn"], kid["named"]
        order, events = self.place_in_market(c, named, int(named["order_id"]), quantity=quantity)
        kid["market_id"] = order.order_id
        return events

    def child_order(self, kid, status):
        """The dict open_order / order_status read for a child not yet in the market."""
        named = kid["named"]
        qty = _number(named.get("total_quantity"))
        return {"order_id": int(named["order_id"]), "symbol": named.get("symbol", ""), "action": named.get("action", ""),
                "quantity": _qty(qty), "order_type": named.get("order_type", ""),
                "lmt_price": _price(named.get("lmt_price")) or 0.0, "aux_price": _price(named.get("aux_price")) or 0.0,
                "tif": named.get("tif", "DAY"), "account": named.get("account", ""), "client_id": kid["key"][0],
                "perm_id": 200000 + int(named["order_id"]), "state": status, "status": status, "filled": 0,
                "remaining": _qty(qty), "parent_id": int(named.get("parent_id") or 0),
                "oca_group": named.get("oca_group", ""), "oca_type": int(named.get("oca_type") or 0)}

    def find_child(self, key):
        for kids in self.children.values():
            for kid in kids:
                if kid["key"] == key:
                    return kid
        return None

    def on_order(self, order, fresh=False):
        owner = self.owner.get(order.order_id)
        if owner is None:
            return
        c, tws_id, client_id = owner
        if c is None:
            return  # another client's order: its updates go to that client alone
        o = self.tws_order(order, c, tws_id, client_id, fresh)
        if order.order_id not in self.status_only:
            c.send(self.open_order(o))
        c.send(self.order_status(o))

    def exec_of(self, fill):
        """A market fill as TWS reports its execution (with its commission and realized P&L); the id
        is the fill's own, so every report of it names the same execution."""
        _, tws_id, client_id = self.owner[fill.order_id]
        order = self.market.order(fill.order_id)
        inst = self.market.instrument(fill.symbol)
        commission = max(1.0, round(0.005 * fill.quantity, 2))
        return {"exec_id": f"0000e0d5.{fill.fill_id:08x}.01.01", "order_id": tws_id, "symbol": fill.symbol,
                "con_id": inst.instrument_id, "side": "BOT" if fill.side == "BUY" else "SLD",
                "shares": _qty(fill.quantity), "price": fill.price, "time": tws_time(fill.time),
                "account": fill.account, "exchange": inst.exchange, "perm_id": 100000 + fill.order_id,
                "client_id": client_id, "cum_qty": _qty(order.filled_quantity),
                "avg_price": order.average_price or 0.0, "commission": commission,
                "realized": round(fill.realized_pl - commission, 2) if fill.realized_pl else None}

    def on_fill(self, fill):
        owner = self.owner.get(fill.order_id)
        if owner is None:
            return
        if owner[0] is None:
            return
        e = self.exec_of(fill)
        owner[0].send(self.execution(-1, e))
        owner[0].send(self.commission_report(e["exec_id"], e["commission"], e["realized"]))

    def pnl_frame(self, req_id, account):
        m = self.market.metrics(account)
        realized = self.realized(account)
        f = [94, req_id, round(m.open_pl + realized, 2)]
        if self.version >= 129:
            f.append(round(m.open_pl, 2))
        if self.version >= 135:
            f.append(round(realized, 2))
        return frame(f)

    def realized(self, account):
        return self._realized.get(account, 0.0) + sum(p.realized_pl for p in self.market.positions(account))

    # ---- requests ---------------------------------------------------------------------

    async def on_start(self, send, client_id):
        self.conn(send).client_id = client_id
        return await super().on_start(send, client_id)

    async def on_request(self, msg_id, fields, named, send, live_summaries, close):
        c = self.conn(send)
        handler = {1: self.req_mkt_data, 2: self.cancel_mkt_data, 10: self.req_mkt_depth, 11: self.cancel_mkt_depth,
                   97: self.req_tick_by_tick, 98: self.cancel_tick_by_tick, 3: self.place_order, 4: self.cancel_order,
                   16: self.all_open_orders, 61: self.positions, 62: self.account_summary, 92: self.req_pnl,
                   93: self.cancel_pnl, 9: self.contract_details, 81: self.matching_symbols,
                   7: self.req_executions, 99: self.req_completed_orders}.get(msg_id)
        if msg_id == 62:
            self.account_summary(c, fields, named, live_summaries)
        elif handler:
            handler(c, fields, named)
        else:
            await super().on_request(msg_id, fields, named, send, live_summaries, close)
        self.kick()

    def known(self, c, req_id, symbol):
        """Error 200 / 354 for a symbol the market cannot serve; True when it can."""
        if self.market.instrument(symbol) is None:
            c.send(self.error(req_id, 200, "No security definition has been found for the request"))
            return False
        if symbol.upper() in [s.upper() for s in self.s.get("not_subscribed", [])]:
            c.send(self.error(req_id, 354, "Requested market data is not subscribed. Delayed market data is not "
                                           "enabled."))
            return False
        return True

    def req_mkt_data(self, c, fields, named):
        # [1, version, req id, con id, symbol, sec type, expiry, strike, right, multiplier, exchange,
        #  primary exchange, currency, local symbol, trading class, (delta-neutral), generic ticks, snapshot, ...]
        req_id, symbol = int(fields[2]), fields[4].upper()
        if not self.known(c, req_id, symbol):
            return
        generic = fields[16] if len(fields) > 16 else ""
        sub = {"symbol": symbol, "generic": generic, "sent": {}}
        c.mkt[req_id] = sub
        c.send(frame([58, 1, req_id, 1]))  # market data type: real-time
        # The previous close, once per request as TWS sends it: the instrument's listed price.
        c.send(self.tick_price(req_id, CLOSE, self.market.instrument(symbol).price, 0))
        self.send_top(c, req_id, sub, self.market.quote(symbol))

    def cancel_mkt_data(self, c, fields, named):
        c.mkt.pop(int(fields[2]), None)

    def req_mkt_depth(self, c, fields, named):
        # [10, version, req id, con id, symbol, sec type, expiry, strike, right, multiplier, exchange,
        #  (primary exchange from 149), currency, local symbol, trading class, rows, (smart from 146), options]
        req_id, symbol = int(fields[2]), fields[4].upper()
        if not self.known(c, req_id, symbol):
            return
        rows_at = 15 if self.version >= 149 else 14
        rows = int(fields[rows_at]) if len(fields) > rows_at and fields[rows_at] else 5
        smart = self.version >= 146 and len(fields) > rows_at + 1 and fields[rows_at + 1] == "1"
        sub = {"symbol": symbol, "rows": max(1, min(rows, 10)), "smart": smart, "bids": [], "asks": []}
        c.depth[req_id] = sub
        self.send_depth(c, req_id, sub)

    def cancel_mkt_depth(self, c, fields, named):
        c.depth.pop(int(fields[2]), None)

    def req_tick_by_tick(self, c, fields, named):
        # [97, req id, con id, symbol, sec type, expiry, strike, right, multiplier, exchange,
        #  primary exchange, currency, local symbol, trading class, tick type, (count, ignore size from 140)]
        req_id, symbol = int(fields[1]), fields[3].upper()
        if not self.known(c, req_id, symbol):
            return
        kind = {"Last": 1, "AllLast": 2}.get(fields[14] if len(fields) > 14 else "")
        if kind is None:
            c.send(self.error(req_id, 10190, "Unsupported tick-by-tick type in this fake"))
            return
        c.ticks[req_id] = (symbol, kind)

    def cancel_tick_by_tick(self, c, fields, named):
        c.ticks.pop(int(fields[1]), None)

    def own_open_orders(self, send, client_id):
        """Also the client id's working orders from earlier connections, whose
        updates now go to this connection."""
        out = super().own_open_orders(send, client_id)
        c = self.conn(send)
        for market_id, (_, tws_id, cid) in list(self.owner.items()):
            order = self.market.order(market_id)
            if cid == client_id and not order.final:
                self.owner[market_id] = (c, tws_id, cid)
                out.append(self.tws_order(order, c, tws_id, cid))
        return out

    def used_order_ids(self, client_id):
        return super().used_order_ids(client_id) | {tid for cid, tid in self.by_tws_id if cid == client_id}

    def place_order(self, c, fields, named):
        tws_id = int(named["order_id"])
        key = (c.client_id, tws_id)
        if key in self.by_tws_id or key in self.held or self.find_child(key) or key in self.ended_children:
            self.modify_order(c, named, key)
            return
        if tws_id in super().used_order_ids(c.client_id):
            c.send(self.error(tws_id, 103, "Duplicate order id"))
            return
        if named.get("transmit", "1") == "0":
            self.held[key] = (c, named)  # waits for an order of its group that transmits
            return
        parent = int(named.get("parent_id") or 0)
        if not parent:
            self.place_in_market(c, named, tws_id, publish=True)
            self.attach_held(c, tws_id)
            return
        pkey = (c.client_id, parent)
        if pkey in self.held:
            _, pnamed = self.held.pop(pkey)
            self.place_in_market(c, pnamed, parent, publish=True)
        elif pkey not in self.by_tws_id:
            c.send(self.error(tws_id, 201, "Order rejected - reason:The parent order is not known"))
            return
        self.held[key] = (c, named)
        self.attach_held(c, parent)

    def attach_held(self, c, parent):
        """The held children of `parent` wait on it now: PreSubmitted, out of the market
        (in the market at once for what the parent already filled)."""
        pkey = (c.client_id, parent)
        for key, (conn, named) in list(self.held.items()):
            if key[0] != c.client_id or int(named.get("parent_id") or 0) != parent:
                continue
            del self.held[key]
            kid = {"key": key, "conn": conn, "named": named, "market_id": None}
            self.children.setdefault(pkey, []).append(kid)
            o = self.child_order(kid, "PreSubmitted")
            conn.send(self.open_order(o))
            conn.send(self.order_status(o))
            parent_order = self.market.order(self.by_tws_id.get(pkey, -1))
            if parent_order is not None and parent_order.filled_quantity > 0:
                self.publish(self.activate(kid, parent_order.filled_quantity))

    def place_in_market(self, c, named, tws_id, quantity=None, publish=False):
        """Sends one order to the paper market under `tws_id`; returns (order, events)."""
        client_id = c.client_id
        account = named.get("account") or self.s["accounts"][0]
        order_type = ORDER_TYPES.get(named.get("order_type", ""), named.get("order_type", ""))
        lmt = _price(named.get("lmt_price"))
        aux = _price(named.get("aux_price"))
        trail_amount = trail_percent = None
        if order_type == "TRAILING_STOP":
            trail_amount, aux = aux, None
            trail_percent = _price(named.get("trailing_percent"))
        (reason, with_open_order), self.next_reject = self.next_reject or (None, True), None
        if account not in self.market.accounts():
            reason = reason or f"Account {account} is not known"
        qty = quantity if quantity is not None else _number(named.get("total_quantity"))
        action = named.get("action", "")
        side = "BUY" if action == "BUY" else "SELL"
        order, events = self.market.place(account if account in self.market.accounts() else self.s["accounts"][0],
                                          named.get("symbol", ""), side, qty, order_type, limit_price=lmt,
                                          stop_price=aux, tif=named.get("tif", "DAY"), reject_reason=reason,
                                          trail_amount=trail_amount, trail_percent=trail_percent)
        self.owner[order.order_id] = (c, tws_id, client_id)
        self.by_tws_id[(client_id, tws_id)] = order.order_id
        if named.get("oca_group") or int(named.get("parent_id") or 0):
            self.links[order.order_id] = {"oca_group": named.get("oca_group", ""),
                                          "oca_type": int(named.get("oca_type") or 0),
                                          "parent_id": int(named.get("parent_id") or 0)}
        if order.status == "REJECTED":
            c.send(self.error(tws_id, 201, f"Order rejected - reason:{order.reject_reason}"))
            if not with_open_order:
                self.status_only.add(order.order_id)
            self.on_order(order)
            return order, []
        self.on_order(order, fresh=True)
        if publish:
            self.publish(events)
            return order, []
        return order, events

    def modify_order(self, c, named, key):
        """A placeOrder naming an order the client already has: changed in place."""
        tws_id = key[1]
        if key in self.held:
            self.held[key] = (c, named)
            return
        if key in self.ended_children:
            c.send(self.error(tws_id, 103, "Duplicate order id"))
            return
        kid = self.find_child(key)
        if kid is not None and kid["market_id"] is None:
            kid["named"] = {**kid["named"], **{k: named[k] for k in ("total_quantity", "lmt_price", "aux_price")
                                               if k in named}}
            o = self.child_order(kid, "PreSubmitted")
            c.send(self.open_order(o))
            c.send(self.order_status(o))
            return
        answer, self.modify_answer = self.modify_answer, None
        if answer == "silent":
            return
        if answer is not None:
            c.send(self.error(tws_id, 201, f"Order rejected - reason:{answer[1]}"))
            return
        market_id = self.by_tws_id[key]
        order = self.market.order(market_id)
        if order.final:
            if order.status == "FILLED":
                c.send(self.error(tws_id, 104, "Can't modify a filled order."))
            else:
                c.send(self.error(tws_id, 103, "Duplicate order id"))
            return
        order_type = ORDER_TYPES.get(named.get("order_type", ""), named.get("order_type", ""))
        side = "BUY" if named.get("action") == "BUY" else "SELL"
        if named.get("symbol", "").upper() != order.symbol or side != order.side or order_type != order.order_type:
            c.send(self.error(tws_id, 105, "Order being modified does not match original order."))
            return
        qty = _number(named.get("total_quantity"))
        changes = {"quantity": qty if qty != order.quantity else None}
        if order_type in ("LIMIT", "STOP_LIMIT"):
            changes["limit_price"] = _price(named.get("lmt_price"))
        if order_type in ("STOP_MARKET", "STOP_LIMIT"):
            changes["stop_price"] = _price(named.get("aux_price"))
        if order_type == "TRAILING_STOP":
            changes["trail_amount"] = _price(named.get("aux_price"))
            changes["trail_percent"] = _price(named.get("trailing_percent"))
        try:
            events = self.market.modify(order.account, market_id, **changes)
        except paper_market.MarketError as e:
            c.send(self.error(tws_id, 201, f"Order rejected - reason:{e}"))
            return
        self.publish(events)

    def cancel_order(self, c, fields, named):
        tws_id = int(named["order_id"])
        key = (c.client_id, tws_id)
        kid = self.find_child(key)
        if kid is not None and kid["market_id"] is None:
            for kids in self.children.values():
                if kid in kids:
                    kids.remove(kid)
            self.ended_children.add(key)
            o = self.child_order(kid, "Cancelled")
            c.send(self.open_order(o))
            c.send(self.order_status(o))
            c.send(self.error(tws_id, 202, "Order Canceled - reason:"))
            return
        if key in self.ended_children:
            c.send(self.error(tws_id, 10148, f"OrderId {tws_id} that needs to be cancelled cannot be cancelled, "
                                             f"state: Cancelled."))
            return
        market_id = self.by_tws_id.get((c.client_id, tws_id))
        order = self.market.order(market_id) if market_id is not None else None
        if order is None:
            c.send(self.error(tws_id, 10147, f"OrderId {tws_id} that needs to be cancelled is not found."))
            return
        if order.final:
            c.send(self.error(tws_id, 10148, f"OrderId {tws_id} that needs to be cancelled cannot be cancelled, "
                                             f"state: {tws_status(order)}."))
            return
        events = self.market.cancel(order.account, market_id)
        self.publish(events)
        c.send(self.error(tws_id, 202, "Order Canceled - reason:"))

    def all_open_orders(self, c, fields, named):
        for kids in self.children.values():
            for kid in kids:
                if kid["market_id"] is None and kid["key"][0] == c.client_id:
                    o = self.child_order(kid, "PreSubmitted")
                    c.send(self.open_order(o))
                    c.send(self.order_status(o))
        for account in self.market.accounts():
            for order in self.market.orders(account):
                owner = self.owner.get(order.order_id)
                if order.final or owner is None:
                    continue
                o = self.tws_order(order, owner[0], owner[1], owner[2])
                c.send(self.open_order(o))
                c.send(self.order_status(o))
        c.send(frame([53, 1]))

    def req_executions(self, c, fields, named):
        account = named.get("account", "")
        executions = [self.exec_of(f) for a in self.market.accounts() if not account or a == account
                      for f in self.market.fills(a) if f.order_id in self.owner]
        executions.sort(key=lambda e: e["exec_id"])
        self.send_executions(c.send, int(named["req_id"]), executions)

    def req_completed_orders(self, c, fields, named):
        orders = []
        for account in self.market.accounts():
            for order in self.market.orders(account):
                if not order.final or order.order_id not in self.owner:
                    continue
                o = self.tws_order(order, *self.owner[order.order_id])
                o.update(completed_time=tws_time(order.modified_ms),
                         completed_status={"FILLED": "Filled", "CANCELLED": "Cancelled by Trader",
                                           "EXPIRED": "Cancelled", "REJECTED": "Rejected"}[order.status])
                if order.order_type == "MARKET":
                    o["lmt_price"] = UNSET_DOUBLE
                orders.append(o)
        self.send_completed_orders(c.send, orders)

    def positions(self, c, fields, named):
        for account in self.market.accounts():
            for p in self.market.positions(account):
                inst = self.market.instrument(p.symbol)
                c.send(self.position({"account": account, "con_id": inst.instrument_id, "symbol": p.symbol,
                                      "exchange": inst.exchange, "position": _qty(p.quantity),
                                      "avg_cost": round(p.cost_basis, 6)}))
        c.send(frame([62, 1]))

    def summary_rows(self, account):
        m = self.market.metrics(account)
        rows = [("AccountType", "INDIVIDUAL", ""), ("NetLiquidation", m.equity, "USD"),
                ("TotalCashValue", m.cash, "USD"), ("EquityWithLoanValue", m.equity, "USD"),
                ("GrossPositionValue", m.gross_value, "USD"), ("InitMarginReq", m.initial_margin, "USD"),
                ("MaintMarginReq", m.maintenance_margin, "USD"), ("AvailableFunds", m.available_funds, "USD"),
                ("BuyingPower", m.buying_power, "USD")]
        ledger = [("UnrealizedPnL", m.open_pl), ("RealizedPnL", self.realized(account))]
        return [(tag, _money(v), cur, False) for tag, v, cur in rows] + \
               [(tag, _money(v), cur, True) for tag, v in ledger for cur in ("BASE", "USD")]

    def account_summary(self, c, fields, named, live_summaries):
        req_id = int(named["req_id"])
        if len(live_summaries) >= 2:
            c.send(self.error(req_id, 322, "Error processing request.-'bW' : cause - "
                                           "Maximum number of account summary requests exceeded"))
            return
        live_summaries.add(req_id)
        tags = named.get("tags", "").split(",")
        for account in self.market.accounts():
            for tag, value, cur, ledger in self.summary_rows(account):
                if (ledger and "$LEDGER:ALL" in tags) or (not ledger and tag in tags):
                    c.send(frame([63, 1, req_id, account, tag, value, cur]))
        c.send(frame([64, 1, req_id]))

    def req_pnl(self, c, fields, named):
        req_id, account = int(named["req_id"]), named.get("account", "")
        c.pnl[req_id] = account
        if account in self.market.accounts():
            c.send(self.pnl_frame(req_id, account))

    def cancel_pnl(self, c, fields, named):
        c.pnl.pop(int(named["req_id"]), None)

    def contract_details(self, c, fields, named):
        req_id = int(named["req_id"])
        inst = self.market.instrument(named.get("symbol", ""))
        if inst is None:
            c.send(self.error(req_id, 200, "No security definition has been found for the request"))
            return
        c.send(self.contract_data(req_id, {"symbol": inst.symbol, "con_id": inst.instrument_id,
                                           "min_tick": inst.tick, "long_name": inst.description,
                                           "primary_exchange": inst.exchange,
                                           "trading_hours": "20261215:0930-20261215:1600"}))
        c.send(frame([52, 1, req_id]))

    def matching_symbols(self, c, fields, named):
        req_id = int(named["req_id"])
        pattern = named.get("pattern", "").upper()
        found = [self.market.instrument(s) for s in self.market.symbols() if s.startswith(pattern)]
        f = [79, req_id, len(found)]
        for inst in found:
            f += [inst.instrument_id, inst.symbol, "STK", inst.exchange, "USD", 0]
            if self.version >= 176:
                f += [inst.description, ""]
        c.send(frame(f))

    # ---- control port -----------------------------------------------------------------

    async def control(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    answer = self.control_op(json.loads(line))
                except (paper_market.MarketError, KeyError, ValueError, TypeError) as e:
                    answer = {"ok": False, "error": str(e)}
                writer.write((json.dumps(answer) + "\n").encode())
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    def control_op(self, req):
        op = req["op"]
        if op == "price":
            self.publish(self.market.set_price(req["symbol"], float(req["price"]), req.get("bid"), req.get("ask"),
                                               req.get("size")))
        elif op == "pause":
            self.market.pause()
        elif op == "resume":
            self.market.resume()
            self.kick()
        elif op == "step":
            for _ in range(int(req.get("count", 1))):
                self.publish(self.market.step(req.get("symbols") or self.active_symbols(), force=True))
        elif op == "reject":
            with_open_order = bool(req.get("open_order", True))
            if req.get("order_id") is None:
                self.next_reject = (req["reason"], with_open_order)
            else:
                self.reject_working(int(req["order_id"]), req["reason"], with_open_order)
        elif op == "refuse_modify":
            self.modify_answer = ("refuse", str(req["reason"]))
        elif op == "silent_modify":
            self.modify_answer = "silent"
        elif op == "order":
            return {"ok": True, "order_id": self.place_foreign(req), "state": self.state()}
        elif op == "disconnect":
            for c in list(self.conns.values()):
                asyncio.ensure_future(c.close())
        elif op == "carry":
            account = req.get("account") or self.s["accounts"][0]
            self.publish(self.market.carry(account, req["symbol"], float(req["quantity"]), float(req["price"])))
        elif op != "state":
            return {"ok": False, "error": f"unknown op {op}"}
        return {"ok": True, "state": self.state()}

    def place_foreign(self, req):
        """A working limit order placed by another client (`client_id`, default 0: TWS itself); its TWS id."""
        client_id = int(req.get("client_id", 0))
        account = req.get("account") or self.s["accounts"][0]
        # TWS's order ids count per client; the rig's own are kept far above the
        # ids the test clients count up from, so no two open orders share one.
        tws_id = max([900000] + [tid + 1 for cid, tid in self.by_tws_id if cid == client_id])
        limit = req.get("limit_price")
        order, events = self.market.place(account, req["symbol"], req["side"], float(req["quantity"]),
                                          "LIMIT" if limit is not None else "MARKET",
                                          limit_price=float(limit) if limit is not None else None)
        if order.status == "REJECTED":
            raise paper_market.MarketError(f"the market rejected the order: {order.reject_reason}")
        self.owner[order.order_id] = (None, tws_id, client_id)
        self.by_tws_id[(client_id, tws_id)] = order.order_id
        self.publish(events)
        self.kick()
        return tws_id

    def reject_working(self, tws_id, reason, with_open_order=True):
        for market_id, (c, tid, _) in self.owner.items():
            order = self.market.order(market_id)
            if tid == tws_id and not order.final:
                if c is not None:
                    c.send(self.error(tws_id, 201, f"Order rejected - reason:{reason}"))
                if not with_open_order:
                    self.status_only.add(market_id)
                self.publish(self.market.reject(order.account, market_id, reason))
                return
        raise paper_market.MarketError(f"no working order {tws_id}")

    def state(self):
        out = {"paused": self.market.paused, "walking": self.walker.running,
               "quotes": {s: vars(self.market.quote(s)) for s in self.market.symbols()}, "accounts": {}}
        for account in self.market.accounts():
            out["accounts"][account] = {
                "metrics": vars(self.market.metrics(account)),
                "positions": [vars(p) for p in self.market.positions(account)],
                "orders": [{**{k: v for k, v in vars(o).items()},
                            "tws_order_id": self.owner[o.order_id][1] if o.order_id in self.owner else None,
                            **self.links.get(o.order_id, {})}
                           for o in self.market.orders(account)]}
        # Children waiting for their parent's fill, and orders held untransmitted.
        out["waiting"] = [{"tws_order_id": kid["key"][1], "parent_id": parent[1],
                           "oca_group": kid["named"].get("oca_group", "")}
                          for parent, kids in self.children.items() for kid in kids if kid["market_id"] is None]
        out["held"] = [key[1] for key in self.held]
        return out


def _qty(q):
    return int(q) if float(q).is_integer() else q


def _number(text):
    try:
        return float(text or 0)
    except ValueError:
        return 0.0


def _price(text):
    if text in (None, "", UNSET_DOUBLE):
        return None
    try:
        return float(text)
    except ValueError:
        return None


def _money(v):
    return f"{v:.2f}" if isinstance(v, (int, float)) else v
