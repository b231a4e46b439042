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
  the reason, then its openOrder and orderStatus "Inactive".
- account: positions, all open orders, the account summary (with the
  $LEDGER:ALL P&L rows) and a P&L update for every change of an account
  that has a P&L subscription, all from the market.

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
  {"op": "disconnect"}                                         close every client connection
  {"op": "state"}                                              quotes, orders, positions, metrics
"""

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "paper-market"))
import paper_market  # noqa: E402
from walker import Walker  # noqa: E402

from fake_tws import UNSET_DOUBLE, Server, frame  # noqa: E402

ORDER_TYPES = {"MKT": "MARKET", "LMT": "LIMIT", "STP": "STOP_MARKET", "STP LMT": "STOP_LIMIT"}
TWS_ORDER_TYPES = {v: k for k, v in ORDER_TYPES.items()}
MARKET_MAKERS = ("NSDQ", "ARCA", "BATS", "EDGX", "IEX")
# Tick types
BID_SIZE, BID, ASK, ASK_SIZE, LAST, LAST_SIZE, VOLUME, CLOSE, LAST_TIMESTAMP, RT_VOLUME = 0, 1, 2, 3, 4, 5, 8, 9, 45, 48


def tws_status(order, fresh=False):
    """The paper market's order status as TWS names it."""
    if fresh:
        return "PreSubmitted"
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
        self.status_only = set()  # market ids of rejected orders told with orderStatus alone
        self.walker = Walker(self.market, rate, self.active_symbols, self.publish)
        self.exec_seq = 0
        self._realized = {}      # account -> P&L realized by positions already closed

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
                "perm_id": 100000 + order.order_id, "state": tws_status(order, fresh),
                "status": tws_status(order, fresh), "filled": _qty(filled),
                "remaining": _qty(order.quantity if fresh else order.remaining), "avg_fill_price": avg, "last_fill_price": avg}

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

    def on_fill(self, fill):
        owner = self.owner.get(fill.order_id)
        if owner is None:
            return
        c, tws_id, client_id = owner
        if c is None:
            return
        order = self.market.order(fill.order_id)
        inst = self.market.instrument(fill.symbol)
        self.exec_seq += 1
        exec_id = f"0000e0d5.{self.exec_seq:08x}.01.01"
        when = time.strftime("%Y%m%d  %H:%M:%S", time.gmtime(fill.time / 1000))
        f = [11]
        if self.version < 136:
            f.append(10)
        f += [-1, tws_id, inst.instrument_id, fill.symbol, "STK", "", 0.0, "", "", "SMART", "USD", fill.symbol,
              fill.symbol, exec_id, when, fill.account, inst.exchange, "BOT" if fill.side == "BUY" else "SLD",
              _qty(fill.quantity), fill.price, 100000 + fill.order_id, client_id, 0, _qty(order.filled_quantity),
              order.average_price or 0.0, "", "", ""]
        if self.version >= 103:
            f.append("")  # model code
        if self.version >= 136:
            f.append(1)  # last liquidity: added
        c.send(frame(f))
        commission = max(1.0, round(0.005 * fill.quantity, 2))
        c.send(frame([59, 1, exec_id, commission, "USD", UNSET_DOUBLE, UNSET_DOUBLE, 0]))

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
                   93: self.cancel_pnl, 9: self.contract_details, 81: self.matching_symbols}.get(msg_id)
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
        client_id = c.client_id
        if tws_id in self.used_order_ids(client_id):
            # An id the client used before, open or finished (modifying orders is not supported here).
            c.send(self.error(tws_id, 103, "Duplicate order id"))
            return
        account = named.get("account") or self.s["accounts"][0]
        order_type = ORDER_TYPES.get(named.get("order_type", ""), named.get("order_type", ""))
        lmt = _price(named.get("lmt_price"))
        aux = _price(named.get("aux_price"))
        (reason, with_open_order), self.next_reject = self.next_reject or (None, True), None
        if account not in self.market.accounts():
            reason = reason or f"Account {account} is not known"
        try:
            qty = float(named.get("total_quantity") or 0)
        except ValueError:
            qty = 0.0
        action = named.get("action", "")
        side = "BUY" if action == "BUY" else "SELL"
        order, events = self.market.place(account if account in self.market.accounts() else self.s["accounts"][0],
                                          named.get("symbol", ""), side, qty, order_type, limit_price=lmt,
                                          stop_price=aux, tif=named.get("tif", "DAY"), reject_reason=reason)
        self.owner[order.order_id] = (c, tws_id, client_id)
        self.by_tws_id[(client_id, tws_id)] = order.order_id
        if order.status == "REJECTED":
            c.send(self.error(tws_id, 201, f"Order rejected - reason:{order.reject_reason}"))
            if not with_open_order:
                self.status_only.add(order.order_id)
            self.on_order(order)
            return
        self.on_order(order, fresh=True)
        self.publish(events)

    def cancel_order(self, c, fields, named):
        tws_id = int(named["order_id"])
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
        for account in self.market.accounts():
            for order in self.market.orders(account):
                owner = self.owner.get(order.order_id)
                if order.final or owner is None:
                    continue
                o = self.tws_order(order, owner[0], owner[1], owner[2])
                c.send(self.open_order(o))
                c.send(self.order_status(o))
        c.send(frame([53, 1]))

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
        elif op == "order":
            return {"ok": True, "order_id": self.place_foreign(req), "state": self.state()}
        elif op == "disconnect":
            for c in list(self.conns.values()):
                asyncio.ensure_future(c.close())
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
                            "tws_order_id": self.owner[o.order_id][1] if o.order_id in self.owner else None}
                           for o in self.market.orders(account)]}
        return out


def _qty(q):
    return int(q) if float(q).is_integer() else q


def _price(text):
    if text in (None, "", UNSET_DOUBLE):
        return None
    try:
        return float(text)
    except ValueError:
        return None


def _money(v):
    return f"{v:.2f}" if isinstance(v, (int, float)) else v
