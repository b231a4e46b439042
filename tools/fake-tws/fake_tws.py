#!/usr/bin/env python3
"""A fake TWS / IB Gateway for tests: speaks the TWS API socket protocol for
the messages the IBKR adapter uses, plays a JSON scenario, and records every
decoded client message as one JSON line.

    fake_tws.py --scenario s.json --port 0 --record rec.jsonl
    fake_tws.py --market --seed 7 --rate 5 --port 4002      (a live paper market; see market.py)

Listens on 127.0.0.1 only. Prints "LISTENING <port>" once ready (port 0 picks
a free port); market mode prints "LISTENING <port> CONTROL <control port>".
Standard library only (asyncio), plus tools/paper-market in market mode.
"""
import argparse
import asyncio
import datetime
import json
import struct
import sys
from zoneinfo import ZoneInfo

UNSET_DOUBLE = "1.7976931348623157E308"
UNSET_INT = "2147483647"
MAX_MSG = 0xFFFFFF

NOTICES = [
    (2104, "Market data farm connection is OK:usfarm"),
    (2106, "HMDS data farm connection is OK:ushmds"),
    (2158, "Sec-def data farm connection is OK:secdefnj"),
]

# Client message ids and the names of their leading fields, for the record.
CLIENT_LAYOUTS = {
    71: ("startApi", ["version", "client_id", "optional_capabilities"]),
    17: ("reqManagedAccts", ["version"]),
    62: ("reqAccountSummary", ["version", "req_id", "group", "tags"]),
    63: ("cancelAccountSummary", ["version", "req_id"]),
    61: ("reqPositions", ["version"]),
    64: ("cancelPositions", ["version"]),
    16: ("reqAllOpenOrders", ["version"]),
    92: ("reqPnL", ["req_id", "account", "model_code"]),
    93: ("cancelPnL", ["req_id"]),
    4: ("cancelOrder", ["version", "order_id", "manual_order_cancel_time"]),
    9: ("reqContractDetails", ["version", "req_id", "con_id", "symbol", "sec_type", "last_trade_date", "strike",
                               "right", "multiplier", "exchange", "primary_exchange", "currency", "local_symbol",
                               "trading_class", "include_expired", "sec_id_type", "sec_id", "issuer_id"]),
    81: ("reqMatchingSymbols", ["req_id", "pattern"]),
    3: ("placeOrder", ["order_id", "con_id", "symbol", "sec_type", "last_trade_date", "strike", "right",
                       "multiplier", "exchange", "primary_exchange", "currency", "local_symbol", "trading_class",
                       "sec_id_type", "sec_id", "action", "total_quantity", "order_type", "lmt_price", "aux_price",
                       "tif", "oca_group", "account"]),
    8: ("reqIds", ["version", "num_ids"]),
    1: ("reqMktData", ["version", "req_id", "con_id", "symbol", "sec_type"]),
    2: ("cancelMktData", ["version", "req_id"]),
    10: ("reqMktDepth", ["version", "req_id", "con_id", "symbol", "sec_type"]),
    11: ("cancelMktDepth", ["version", "req_id"]),
    97: ("reqTickByTickData", ["req_id", "con_id", "symbol", "sec_type"]),
    98: ("cancelTickByTickData", ["req_id"]),
    7: ("reqExecutions", ["version", "req_id", "client_id", "account", "time", "symbol", "sec_type", "exchange",
                          "side"]),
    99: ("reqCompletedOrders", ["api_only"]),
}


def order_extras(fields, version):
    """The placeOrder fields after the account that linked and trailing orders use, by name.
    `fields` starts with the message id; the layout is that of the negotiated version."""
    at = 1 if version >= 145 else 2  # the order id's field
    oca_type = at + 41 + (1 if version < 177 else 0) + (1 if version >= 103 else 0) + 3
    names = {"transmit": at + 26, "parent_id": at + 27, "oca_type": oca_type, "trail_stop_price": oca_type + 22,
             "trailing_percent": oca_type + 23}
    return {k: fields[i] for k, i in names.items() if i < len(fields)}


def fmt(v):
    """Formats a value the way TWS (Java) writes it."""
    if v is None:
        return ""
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, float):
        r = repr(v)
        if "e" in r:
            mant, exp = r.split("e")
            if "." not in mant:
                mant += ".0"
            return f"{mant}E{int(exp)}"
        return r
    return str(v)


def tws_time(epoch_ms, zone="US/Eastern"):
    """An instant as TWS writes execution and completion times: "yyyymmdd hh:mm:ss Zone"."""
    at = datetime.datetime.fromtimestamp(epoch_ms / 1000, ZoneInfo(zone))
    return at.strftime("%Y%m%d %H:%M:%S ") + zone


def frame(fields):
    body = b"".join(fmt(f).encode() + b"\0" for f in fields)
    return struct.pack(">I", len(body)) + body


class Recorder:
    def __init__(self, path):
        self.path = path

    def write(self, entry):
        if not self.path:
            return
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Server:
    def __init__(self, scenario, recorder):
        self.s = scenario
        self.rec = recorder
        self.version = int(scenario.get("server_version", 176))
        self.live_client_ids = set()
        self.conn_seq = 0
        self.first_order_id = int(scenario.get("next_valid_id", 1))
        self.orders = {int(o["order_id"]): dict(o) for o in scenario.get("open_orders", [])}
        self.open_order_lists = {}  # send function of a connection -> reqAllOpenOrders answered on it
        self.client_of = {}  # send function of a started connection -> its client id

    # ---- server -> client messages -------------------------------------------------

    def error(self, req_id, code, text):
        fields = [4, 2, req_id, code, text]
        if self.version >= 166:
            fields.append("")
        return frame(fields)

    def contract_fields(self, c):
        return [c.get("con_id", 0), c["symbol"], c.get("sec_type", "STK"), c.get("last_trade_date", ""),
                c.get("strike", 0.0), c.get("right", ""), c.get("multiplier", ""), c.get("exchange", "SMART"),
                c.get("currency", "USD"), c.get("local_symbol", c["symbol"]), c.get("trading_class", c["symbol"])]

    def open_order(self, o):
        v = self.version
        f = [5]
        if v < 145:
            f.append(v)
        f += [o["order_id"]] + self.contract_fields(o)
        f += [o.get("action", "BUY"), o.get("quantity", "0"), o.get("order_type", "LMT"),
              o.get("lmt_price", 0.0), o.get("aux_price", 0.0), o.get("tif", "DAY"), o.get("oca_group", ""),
              o.get("account", ""),
              "O", 0, "", o.get("client_id", 0), o.get("perm_id", 1000 + int(o["order_id"])), 0, 0, 0.0, "",
              ""]  # open/close .. shares allocation
        f += ["", "", ""] + ([""] if v < 177 else [])  # FA group, method, percentage, profile
        if v >= 103:
            f += [""]  # model code
        f += ["", "", UNSET_DOUBLE, ""]  # good-till date, rule 80A, percent offset, settling firm
        f += [0, "", -1]  # short-sale slot, designated location, exempt code
        f += [0]  # auction strategy
        f += [UNSET_DOUBLE, UNSET_DOUBLE, UNSET_DOUBLE]  # starting price, stock ref price, delta
        f += [UNSET_DOUBLE, UNSET_DOUBLE]  # stock range lower, upper
        f += [0, 0, 0, 0, UNSET_INT, o.get("oca_type", 3), 0, 0, UNSET_DOUBLE]  # display size .. NBBO price cap
        f += [o.get("parent_id", 0), 0]  # parent id, trigger method
        f += [UNSET_DOUBLE, UNSET_INT, "", UNSET_DOUBLE]  # volatility, type, delta-neutral type, aux
        f += [0, UNSET_INT]  # continuous update, reference price type
        f += [o.get("trail_stop_price", UNSET_DOUBLE), o.get("trailing_percent", UNSET_DOUBLE)]
        f += [UNSET_DOUBLE, UNSET_INT]  # basis points, type
        f += ["", 0, 0]  # combo legs description, legs, order legs
        f += [0]  # smart combo routing params
        f += [UNSET_INT, UNSET_INT, UNSET_DOUBLE]  # scale init, subs, price increment
        f += [""]  # hedge type
        f += [0, "", "", 0, 0]  # opt out SMART, clearing account, intent, not held, delta-neutral contract
        f += [""]  # algo strategy
        f += [0, 0]  # solicited, what-if
        f += [o.get("state", o.get("status", "Submitted"))]
        if v >= 142:
            f += [UNSET_DOUBLE] * 6
        f += [UNSET_DOUBLE] * 3 + [UNSET_DOUBLE, UNSET_DOUBLE, UNSET_DOUBLE, "", ""]  # margins, commissions, warning
        f += [0, 0]  # randomize size, price
        if v >= 102:
            f += [0]  # conditions
            # adjusted order type, trigger price, the trail stop price again, limit offset, adjusted prices
            f += ["None", UNSET_DOUBLE, o.get("trail_stop_price", UNSET_DOUBLE), UNSET_DOUBLE, UNSET_DOUBLE,
                  UNSET_DOUBLE, UNSET_DOUBLE, 0]
        if v >= 106:
            f += ["", "", ""]  # soft dollar tier
        if v >= 111:
            f += [UNSET_DOUBLE]  # cash quantity
        if v >= 141:
            f += [0]  # don't use auto price for hedge
        if v >= 145:
            f += [0]  # OMS container
        if v >= 148:
            f += [0]  # discretionary up to limit price
        if v >= 151:
            f += [0]
        if v >= 158:
            f += [UNSET_INT]
        if v >= 160:
            f += [UNSET_INT]
        if v >= 162:
            f += [0]
        if v >= 170:
            f += [UNSET_INT, UNSET_INT, UNSET_DOUBLE, UNSET_DOUBLE, UNSET_DOUBLE]
        return frame(f)

    def order_status(self, o, status=None):
        f = [3]
        if self.version < 131:
            f.append(6)  # message version: every field below is present
        f += [o["order_id"], status or o.get("status", "Submitted"), o.get("filled", "0"),
              o.get("remaining", o.get("quantity", "0")), o.get("avg_fill_price", 0.0),
              o.get("perm_id", 1000 + int(o["order_id"])), o.get("parent_id", 0), o.get("last_fill_price", 0.0),
              o.get("client_id", 0), ""]
        if self.version >= 131:
            f.append(UNSET_DOUBLE)
        return frame(f)

    def execution(self, req_id, e):
        """execDetails: `e` has exec_id, order_id, symbol, con_id, side ("BOT"/"SLD"), shares, price,
        time (text), account, exchange, perm_id, client_id, cum_qty, avg_price."""
        f = [11]
        if self.version < 136:
            f.append(10)
        f += [req_id, e["order_id"], e.get("con_id", 0), e["symbol"], "STK", "", 0.0, "", "", "SMART", "USD",
              e["symbol"], e["symbol"], e["exec_id"], e["time"], e["account"], e.get("exchange", "NASDAQ"),
              e["side"], e["shares"], e["price"], e.get("perm_id", 0), e.get("client_id", 0), 0,
              e.get("cum_qty", e["shares"]), e.get("avg_price", e["price"]), "", "", ""]
        if self.version >= 103:
            f.append("")  # model code
        if self.version >= 136:
            f.append(1)  # last liquidity: added
        return frame(f)

    def commission_report(self, exec_id, commission, realized=None):
        return frame([59, 1, exec_id, commission, "USD", UNSET_DOUBLE if realized is None else realized,
                      UNSET_DOUBLE, 0])

    def completed_order(self, o):
        """completedOrder (servers from 150): `o` has symbol, con_id, action, quantity, order_type,
        lmt_price, aux_price, tif, account, perm_id, status, filled, completed_time, completed_status."""
        v = self.version
        f = [101] + self.contract_fields(o)
        f += [o.get("action", "BUY"), o.get("quantity", "0"), o.get("order_type", "LMT"),
              o.get("lmt_price", UNSET_DOUBLE), o.get("aux_price", UNSET_DOUBLE), o.get("tif", "DAY"), "",
              o.get("account", ""), "O", 0, "", o.get("perm_id", 0), 0, 0, 0.0, ""]
        f += ["", "", ""] + ([""] if v < 177 else [])  # FA group, method, percentage, profile
        if v >= 103:
            f += [""]  # model code
        f += ["", "", UNSET_DOUBLE, ""]  # good-till date, rule 80A, percent offset, settling firm
        f += [0, "", -1]  # short-sale slot, designated location, exempt code
        f += [UNSET_DOUBLE, UNSET_DOUBLE, UNSET_DOUBLE]  # starting price, stock ref price, delta
        f += [UNSET_DOUBLE, UNSET_DOUBLE]  # stock range lower, upper
        f += [UNSET_INT, 0, 0, UNSET_INT, 3]  # display size, sweep, all-or-none, min qty, OCA type
        f += [0]  # trigger method
        f += [UNSET_DOUBLE, UNSET_INT, "", UNSET_DOUBLE]  # volatility, type, delta-neutral type, aux price
        f += [0, UNSET_INT]  # continuous update, reference price type
        f += [UNSET_DOUBLE, UNSET_DOUBLE]  # trail stop price, trailing percent
        f += ["", 0, 0]  # combo legs description, legs, order legs
        f += [0]  # smart combo routing params
        f += [UNSET_INT, UNSET_INT, UNSET_DOUBLE]  # scale init, subs, price increment
        f += [""]  # hedge type
        f += ["", ""]  # clearing account, intent
        f += [0, 0]  # not held, delta-neutral contract
        f += [""]  # algo strategy
        f += [0]  # solicited
        f += [o.get("status", "Filled")]
        f += [0, 0]  # randomize size, price
        if v >= 102:
            f += [0]  # conditions
        f += [UNSET_DOUBLE, UNSET_DOUBLE]  # trail stop price, limit price offset
        if v >= 111:
            f += [UNSET_DOUBLE]  # cash quantity
        if v >= 141:
            f += [0]  # don't use auto price for hedge
        if v >= 145:
            f += [0]  # OMS container
        f += ["", o.get("filled", "0"), 0, 0, "", 0, 0, 0]  # auto cancel date .. parent perm id
        f += [o.get("completed_time", ""), o.get("completed_status", "")]
        if v >= 170:
            f += [UNSET_INT, UNSET_INT, UNSET_DOUBLE, UNSET_DOUBLE, UNSET_DOUBLE]
        return frame(f)

    def send_executions(self, send, req_id, executions):
        """Each execution with its commission report, then the end marker, as TWS answers request 7."""
        for e in executions:
            send(self.execution(req_id, e))
            if e.get("commission") is not None:
                send(self.commission_report(e["exec_id"], e["commission"], e.get("realized")))
        send(frame([55, 1, req_id]))

    def send_completed_orders(self, send, orders):
        for o in orders:
            send(self.completed_order(o))
        send(frame([102]))

    def position(self, p):
        c = p
        return frame([61, 3, p["account"], c.get("con_id", 0), c["symbol"], c.get("sec_type", "STK"), "", 0.0, "",
                      "", c.get("exchange", "NASDAQ"), c.get("currency", "USD"), c["symbol"], c["symbol"],
                      p["position"], p.get("avg_cost", 0.0)])

    def contract_data(self, req_id, c):
        v = self.version
        f = [10]
        if v < 164:
            f.append(8)
        f += [req_id, c["symbol"], c.get("sec_type", "STK"), "", 0.0, "", c.get("exchange", "SMART"),
              c.get("currency", "USD"), c["symbol"], c.get("market_name", c["symbol"]), c["symbol"],
              c.get("con_id", 0), c.get("min_tick", 0.01)]
        if 110 <= v < 164:
            f.append(1)
        f += [c.get("multiplier", ""), "ACTIVETIM,ADJUST,ALERT,LMT,MKT,STP,STPLMT", "SMART,NASDAQ,NYSE", 1, 0,
              c.get("long_name", ""), c.get("primary_exchange", "NASDAQ"), "", c.get("industry", ""),
              c.get("category", ""), c.get("subcategory", ""), c.get("time_zone_id", "US/Eastern"),
              c.get("trading_hours", ""), c.get("liquid_hours", ""), "", UNSET_INT]
        f += [0]  # sec id list
        f += [1, "", ""]  # agg group, underlying symbol, sec type
        f += ["26,26"]  # market rule ids
        f += [""]  # real expiration date
        if v >= 152:
            f.append(c.get("stock_type", "COMMON"))
        if v == 163:
            f.append("0.0001")
        if v >= 164:
            f += ["0.0001", "0.0001", "100"]
        return frame(f)

    # ---- order ids --------------------------------------------------------------------

    def used_order_ids(self, client_id):
        """The order ids `client_id` has used (its orders, open or finished)."""
        return {oid for oid, o in self.orders.items() if int(o.get("client_id", -1)) == client_id}

    def own_open_orders(self, send, client_id):
        """The open orders TWS reports, unasked, to a client that connects with `client_id`."""
        return [o for o in self.orders.values() if int(o.get("client_id", -1)) == client_id]

    def next_valid_id(self, client_id):
        """As TWS: above every id the client has used, never below the scenario's `next_valid_id`."""
        return max([self.first_order_id] + [oid + 1 for oid in self.used_order_ids(client_id)])

    # ---- connection -----------------------------------------------------------------

    async def handle(self, reader, writer):
        self.conn_seq += 1
        conn = self.conn_seq
        client_id = None
        owns_id = False  # this connection holds client_id (a refused duplicate does not)
        live_summaries = set()
        state = {"closed": False}

        def send(data):
            if not state["closed"]:
                writer.write(data)

        async def close():
            state["closed"] = True
            try:
                await writer.drain()
            except ConnectionError:
                pass
            writer.close()

        try:
            head = await reader.readexactly(4)
            if head != b"API\0":
                self.rec.write({"conn": conn, "type": "bad_prefix", "bytes": head.hex()})
                await close()
                return
            (n,) = struct.unpack(">I", await reader.readexactly(4))
            versions = (await reader.readexactly(n)).decode()
            self.rec.write({"conn": conn, "type": "handshake", "versions": versions})
            if self.s.get("close_after_handshake"):
                await close()
                return
            send(frame([self.version, self.s.get("connection_time", "20261215 09:30:00 EST")]))
            self.connection_opened(send, close)
            while not state["closed"]:
                (n,) = struct.unpack(">I", await reader.readexactly(4))
                body = await reader.readexactly(n)
                fields = body.split(b"\0")
                if fields and fields[-1] == b"":
                    fields.pop()
                fields = [x.decode(errors="replace") for x in fields]
                msg_id = int(fields[0]) if fields and fields[0].lstrip("-").isdigit() else None
                name, names = CLIENT_LAYOUTS.get(msg_id, ("unknown", []))
                first = 1
                if msg_id == 3 and self.version < 145:
                    first = 2  # older servers get a message version before the order id
                named = {k: fields[i + first] for i, k in enumerate(names) if i + first < len(fields)}
                if msg_id == 3:
                    named.update(order_extras(fields, self.version))
                self.rec.write({"conn": conn, "type": name, "id": msg_id, "fields": fields, "named": named})
                if state.get("close_on_next"):
                    await close()
                    return
                if msg_id == 71:
                    client_id = int(named.get("client_id", "0"))
                    dup = client_id in self.live_client_ids or client_id in self.s.get("duplicate_client_ids", [])
                    if dup:
                        send(self.error(-1, 326, "Unable to connect as the client id is already in use. "
                                                  "Retry with a unique client id."))
                        await close()
                        return
                    self.live_client_ids.add(client_id)
                    owns_id = True
                    self.client_of[send] = client_id
                    if await self.on_start(send, client_id) == "close":
                        # Closed once the client's next message is read, so
                        # the close is a clean end of stream, not a reset for
                        # unread data.
                        state["close_on_next"] = True
                else:
                    await self.on_request(msg_id, fields, named, send, live_summaries, close)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.client_of.pop(send, None)
            self.connection_closed(send)
            # Only the owner's end frees its id: a refused duplicate leaving
            # must not let the next connection with that id in.
            if owns_id:
                self.live_client_ids.discard(client_id)
            self.rec.write({"conn": conn, "type": "closed"})
            if not state["closed"]:
                writer.close()

    def connection_opened(self, send, close):
        """A client finished the handshake (market mode keeps its subscriptions)."""

    def connection_closed(self, send):
        """The connection of `send` ended."""

    async def on_start(self, send, client_id):
        if self.s.get("oversized_after_start"):
            send(struct.pack(">I", 0x7FFFFFF0))
            return
        send(frame([15, 1, ",".join(self.s.get("accounts", []))]))
        send(frame([9, 1, self.next_valid_id(client_id)]))
        for o in self.own_open_orders(send, client_id):
            send(self.open_order(o))
            send(self.order_status(o))
        for code, text in NOTICES:
            send(self.error(-1, code, text))
        if self.s.get("raw_after_start"):
            send(bytes.fromhex(self.s["raw_after_start"]))
            if self.s.get("close_after_raw"):
                return "close"

    async def on_request(self, msg_id, fields, named, send, live_summaries, close):
        s = self.s
        if msg_id == 17:
            if s.get("close_on_managed_accounts"):
                await close()
                return
            send(frame([15, 1, s.get("managed_accounts_reply", ",".join(s.get("accounts", [])))]))
        elif msg_id == 62:
            req_id = int(named["req_id"])
            if len(live_summaries) >= 2:
                send(self.error(req_id, 322, "Error processing request.-'bW' : cause - "
                                             "Maximum number of account summary requests exceeded"))
                return
            live_summaries.add(req_id)
            tags = named.get("tags", "").split(",")
            for row in s.get("summary", []):
                ledger = row.get("ledger", False)
                if (ledger and "$LEDGER:ALL" in tags) or (not ledger and row["tag"] in tags):
                    send(frame([63, 1, req_id, row["account"], row["tag"], row["value"], row.get("currency", "")]))
            send(frame([64, 1, req_id]))
        elif msg_id == 63:
            live_summaries.discard(int(named["req_id"]))
        elif msg_id == 61:
            drop = s.get("drop_during_positions_after")
            for i, p in enumerate(s.get("positions", [])):
                if drop is not None and i == drop:
                    await close()
                    return
                if s.get("malformed_position") and i == 0:
                    send(frame([61, 3, p["account"], "not-a-number", p["symbol"]]))
                send(self.position(p))
            send(frame([62, 1]))
        elif msg_id == 16:
            for o in self.orders.values():
                if not o.get("status_first"):
                    send(self.open_order(o))
                if o.get("status") and not o.get("no_status"):
                    send(self.order_status(o))
                if o.get("status_first"):
                    send(self.open_order(o))
            self.open_order_lists[send] = self.open_order_lists.get(send, 0) + 1
            ends_after = s.get("open_orders_end_after")
            if ends_after is None or self.open_order_lists[send] <= ends_after:
                send(frame([53, 1]))
        elif msg_id == 92:
            req_id = int(named["req_id"])
            for u in s.get("pnl", []):
                f = [94, req_id, u.get("daily", 0.0)]
                if self.version >= 129:
                    f.append(u.get("unrealized", UNSET_DOUBLE))
                if self.version >= 135:
                    f.append(u.get("realized", UNSET_DOUBLE))
                send(frame(f))
        elif msg_id == 3:
            order_id = int(named["order_id"])
            client_id = self.client_of.get(send)
            if order_id in self.used_order_ids(client_id):
                send(self.error(order_id, 103, "Duplicate order id"))
                return
            o = {"order_id": order_id, "symbol": named.get("symbol", ""), "action": named.get("action", ""),
                 "quantity": named.get("total_quantity", "0"), "order_type": named.get("order_type", ""),
                 "lmt_price": float(named["lmt_price"]) if named.get("lmt_price") else 0.0,
                 "tif": named.get("tif", "DAY"), "account": named.get("account", ""), "status": "Submitted",
                 "client_id": client_id}
            self.orders[order_id] = o
            send(self.open_order(o))
            send(self.order_status(o))
        elif msg_id == 4:
            if s.get("close_on_cancel"):
                await close()
                return
            order_id = int(named["order_id"])
            o = self.orders.get(order_id)
            if o is None or o.get("foreign"):
                send(self.error(order_id, 10147, f"OrderId {order_id} that needs to be cancelled is not found."))
            elif o.get("status") in ("Filled", "Cancelled", "ApiCancelled", "Inactive"):
                send(self.error(order_id, 10148, f"OrderId {order_id} that needs to be cancelled cannot be "
                                                 f"cancelled, state: {o.get('status')}."))
            else:
                o["status"] = "Cancelled"
                send(self.order_status(o, "Cancelled"))
                send(self.error(order_id, 202, "Order Canceled - reason:"))
        elif msg_id == 9:
            req_id = int(named["req_id"])
            found = s.get("contracts", {}).get(named.get("symbol", ""))
            if not found:
                send(self.error(req_id, 200, "No security definition has been found for the request"))
                return
            for c in found:
                send(self.contract_data(req_id, c))
            send(frame([52, 1, req_id]))
        elif msg_id == 7:
            account = named.get("account", "")
            if s.get("executions_error"):
                err = s["executions_error"]
                send(self.error(int(named["req_id"]), err["code"], err["message"]))
                return
            self.send_executions(send, int(named["req_id"]), [e for e in s.get("executions", [])
                                                              if not account or e["account"] == account])
        elif msg_id == 99:
            self.send_completed_orders(send, s.get("completed_orders", []))
        elif msg_id == 81:
            req_id = int(named["req_id"])
            pattern = named.get("pattern", "").upper()
            matches = [m for m in s.get("symbols", []) if m["symbol"].upper().startswith(pattern)]
            f = [79, req_id, len(matches)]
            for m in matches:
                f += [m.get("con_id", 0), m["symbol"], m.get("sec_type", "STK"), m.get("primary_exchange", ""),
                      m.get("currency", "USD")]
                derivs = m.get("derivative_sec_types", [])
                f += [len(derivs)] + derivs
                if self.version >= 176:
                    f += [m.get("description", ""), m.get("issuer_id", "")]
            send(frame(f))


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scenario", help="scenario JSON (required unless --market)")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--record", default="")
    ap.add_argument("--market", action="store_true", help="a live paper market (see market.py)")
    ap.add_argument("--seed", type=int, default=None, help="market mode: repeatable prices and fills")
    ap.add_argument("--rate", type=float, default=5.0, help="market mode: steps a second per active symbol")
    ap.add_argument("--server-version", type=int, default=None, help="overrides the scenario's server version")
    ap.add_argument("--control-port", type=int, default=0, help="market mode: loopback control port (0 = free)")
    args = ap.parse_args()
    if not args.scenario and not args.market:
        ap.error("--scenario is required unless --market is given")
    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    if args.server_version is not None:
        scenario["server_version"] = args.server_version
    if args.market:
        from market import MarketServer
        server = MarketServer(scenario, Recorder(args.record), seed=args.seed, rate=args.rate)
    else:
        server = Server(scenario, Recorder(args.record))
    srv = await asyncio.start_server(server.handle, "127.0.0.1", args.port)
    port = srv.sockets[0].getsockname()[1]
    if args.market:
        ctl = await asyncio.start_server(server.control, "127.0.0.1", args.control_port)
        print(f"LISTENING {port} CONTROL {ctl.sockets[0].getsockname()[1]}", flush=True)
    else:
        print(f"LISTENING {port}", flush=True)
    async with srv:
        await srv.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
