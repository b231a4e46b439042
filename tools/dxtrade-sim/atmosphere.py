"""The simulator's Atmosphere WebSocket side.

`register(app, scenario, record)` (called by sim.py's app factory) adds:

- GET {base_path}/client/connector: the push channel. The first frame carries a
  fresh tracking id; then the state of the server's current account (the
  simulator's app["state"]["current_account"], which the account switch
  changes) is pushed as `length|json` pieces, one message per frame: accounts,
  metrics, positions, orders, instruments, routes, user settings and the
  short-locate lists. Messages that REST answers queued for the channel's
  session (app["pushes"], keyed by the session cookie) follow as they arrive;
  a queued {"close": {"code": ..., "reason": ...}} closes the channel instead.
  Pings, a server Close and a connection cut mid-frame are scripted per scenario. Every message received
  is recorded ("ws-rx" entries), as are channel openings and closings.
- PUT/GET {base_path}/api/users/settings: the REST form of the settings write.
- POST /__sim/ws/push (a JSON envelope or list): pushed on every open channel.
- POST /__sim/ws/close (JSON {"code": int, "reason": str}): the server closes
  every open channel.

A scenario's push data lives under its key "ws" (see PUSH_DEFAULTS); accounts
come from the scenario's "accounts". Data not given for an account is made up
from the account id.
"""

import asyncio
import copy
import json
import time
import uuid

from aiohttp import WSMsgType, web

def _metrics(equity):
    return {
        "availableFunds": equity * 0.8,
        "openPl": 125.5,
        "equity": equity,
        "initialMargin": 1500.0,
        "cashWithoutLoan": equity - 2000.25,
    }


def _positions(account_id):
    return [
        {"uid": "p1", "accountId": account_id, "positionKey": {"instrumentId": "1", "positionCode": "AAPL"},
         "quantity": 100.0, "cost": 17250.0, "costBasis": 172.5, "symbol": "AAPL"},
        {"uid": "p2", "accountId": account_id, "positionKey": {"instrumentId": "2", "positionCode": "TSLA"},
         "quantity": -20.0, "cost": -4800.0, "costBasis": 240.0},
    ]


def _orders(account_id):
    return [
        {"account": account_id, "orderId": 9001, "orderCode": "OC9001", "type": "LIMIT", "instrument": "MSFT",
         "status": "WORKING", "side": "BUY", "quantity": 50, "limitPrice": 410.25,
         "legs": [{"instrument": "MSFT", "positionEffect": "OPENING", "price": 410.25, "quantity": 50}],
         "createdTime": 1765800000000},
    ]


# Defaults of a scenario's "ws" part. Per-account data is keyed by account id.
PUSH_DEFAULTS = {
    "metrics": {},
    "positions": {},
    "orders": {},
    "instruments": [{"id": "1101", "symbol": "AAPL", "description": "Apple Inc.", "type": "STOCK",
                     "currency": "USD"}],
    # Default routes per account; None: every account gets {"STOCK": "DEMO_ROUTE"}.
    "routes": None,
    "settings": {},
    "locate_destinations": ["LOCA", "LOCB"],
    "locate_orders": [
        {"orderId": 77, "accountId": "D1001", "createdTime": 1765800000000, "state": "LOCATE_OFFER_RECEIVED",
         "symbol": "GME", "requestedQuantity": 100, "offerQuantity": 100, "offerPrice": 0.05, "totalPrice": 5.0,
         "provider": "LOCA", "expiresIn": 1765803600000},
    ],
    # Short-locate lists only on the first channel (a channel opened after an
    # account switch gets none).
    "locates_first_channel_only": False,
    # Push nothing after the tracking id.
    "silent": False,
    # Push the current account's ORDERS before ACCOUNTS (the client buffers them).
    "orders_first": False,
    # Seconds after opening at which the server closes the channel (None: never).
    "close_after": None,
    "close_code": 1000,
    "close_reason": "bye",
    # Seconds after opening at which a ping goes out (None: never).
    "ping_after": None,
    "ping_payload": "hb",
    # Cut the connection in the middle of a frame: "cut_frame" N sends only the
    # header and part of the payload of the N-th frame (0: the tracking-id
    # frame, 1: the first pushed envelope, ...) and drops the TCP connection
    # without a Close; "cut_after" does the same with a frame at that many
    # seconds after opening, once the burst is out.
    "cut_frame": None,
    "cut_after": None,
}


def push_config(scenario):
    """Defaults overlaid with the scenario's "ws" part."""
    cfg = copy.deepcopy(PUSH_DEFAULTS)
    cfg.update(copy.deepcopy(scenario.get("ws") or {}))
    return cfg


def frame(envelope):
    text = json.dumps(envelope, separators=(",", ":"))
    return f"{len(text)}|{text}"


def envelope(kind, body, account_id=None):
    env = {"type": kind, "body": body}
    if account_id is not None:
        env["accountId"] = account_id
    return env


def cut_mid_frame(request, text):
    """Writes the header and the first half of a text frame carrying `text`,
    then closes the TCP connection: the peer sees a frame that never ends."""
    data = text.encode("utf-8")
    n = len(data)
    if n < 126:
        header = bytes([0x81, n])
    else:
        header = bytes([0x81, 126, n >> 8, n & 0xFF]) if n < 65536 else bytes([0x81, 127]) + n.to_bytes(8, "big")
    transport = request.transport
    if transport is not None:
        transport.write(header + data[: max(1, n // 2)])
        transport.close()


def _record(record, entry):
    entry.setdefault("time", time.time())
    record.add(entry)


class AtmosphereState:
    """Server-side push state shared by all channels of one simulator."""

    def __init__(self, app, scenario, record):
        self.app = app
        self.scenario = scenario
        self.cfg = push_config(scenario)
        self.record = record
        self.settings = dict(self.cfg["settings"])
        self.channels = set()
        self.channel_count = 0
        # Server-initiated closes in progress: ws -> Event set once the Close is sent.
        self.closing = {}

    async def server_close(self, ws, code, reason):
        """Closes `ws` from another task; the channel's handler waits for it to finish."""
        done = self.closing.setdefault(ws, asyncio.Event())
        try:
            await ws.close(code=code, message=reason.encode())
        finally:
            done.set()

    @property
    def current_account(self):
        return self.app["state"].get("current_account")

    def account(self, account_id):
        for acc in self.scenario.get("accounts") or []:
            if acc.get("id") == account_id:
                return acc
        return None

    def routes(self):
        if self.cfg["routes"] is not None:
            return self.cfg["routes"]
        return {acc["id"]: {"STOCK": "DEMO_ROUTE"} for acc in self.scenario.get("accounts") or []}

    def burst(self, channel_index):
        """The envelopes pushed after the tracking id, for the current account."""
        cfg = self.cfg
        if cfg["silent"]:
            return []
        cur = self.current_account
        accounts = self.scenario.get("accounts") or []
        market = self.app.get("market")
        out = []
        if cur and market is None:
            orders = envelope("ORDERS", cfg["orders"].get(cur, _orders(cur)), cur)
            if cfg["orders_first"]:
                out.append(orders)
        out.append(envelope("ACCOUNTS", {"currentAccount": self.account(cur) if cur else None,
                                         "availableAccounts": accounts}))
        if cur and market is not None:
            out += market.burst(cur)
        elif cur:
            out.append(envelope("ACCOUNT_METRICS", {"allMetrics": cfg["metrics"].get(cur, _metrics(25000.0))}, cur))
            out.append(envelope("POSITIONS", cfg["positions"].get(cur, _positions(cur)), cur))
            if not cfg["orders_first"]:
                out.append(orders)
        out.append(envelope("INSTRUMENTS", market.instruments() if market is not None else cfg["instruments"]))
        out.append(envelope("CMEG_DEFAULT_BROKERAGE_ROUTING", {"defaultRoutes": self.routes()}))
        out.append(envelope("USER_SETTINGS", {"settings": self.settings}))
        if channel_index == 1 or not cfg["locates_first_channel_only"]:
            out.append(envelope("SHORT_LOCATE_DESTINATIONS", {"destinationCodes": cfg["locate_destinations"]}))
            out.append(envelope("SHORT_LOCATE_ORDER",
                                market.locate_orders(cur) if market is not None else cfg["locate_orders"]))
        return out

    async def broadcast(self, envelopes):
        for ws in list(self.channels):
            for env in envelopes:
                try:
                    await ws.send_str(frame(env))
                except (ConnectionError, RuntimeError):
                    pass


async def _connector(request):
    app = request.app
    state = app["atmosphere"]
    cfg = state.cfg
    ws = web.WebSocketResponse(autoping=False, max_msg_size=16 << 20)
    await ws.prepare(request)
    state.channel_count += 1
    index = state.channel_count
    session = request.cookies.get(state.scenario.get("session_cookie", "JSESSIONID"), "anonymous")
    tracking_id = str(uuid.uuid4())
    _record(state.record, {"kind": "ws-open", "channel": index, "tracking_id": tracking_id,
                           "account": state.current_account})
    state.channels.add(ws)

    async def pushes():
        # Messages queued by REST answers for this session, as they arrive. An
        # entry {"close": {"code": int, "reason": str}} closes the channel there.
        while not ws.closed:
            for env in await app["pushes"].wait(session, 0.5):
                if isinstance(env, dict) and set(env) == {"close"}:
                    _record(state.record, {"kind": "ws-server-close", "channel": index})
                    await state.server_close(ws, int(env["close"].get("code", 1000)),
                                             str(env["close"].get("reason", "bye")))
                    return
                await ws.send_str(frame(env))

    async def scripted():
        started = time.monotonic()
        if cfg["ping_after"] is not None:
            await asyncio.sleep(cfg["ping_after"])
            await ws.ping(cfg["ping_payload"].encode())
        if cfg["cut_after"] is not None:
            await asyncio.sleep(max(0.0, cfg["cut_after"] - (time.monotonic() - started)))
            _record(state.record, {"kind": "ws-cut", "channel": index})
            cut_mid_frame(request, frame(envelope("ACCOUNTS", {"currentAccount": None, "availableAccounts": []})))
            return
        if cfg["close_after"] is not None:
            await asyncio.sleep(max(0.0, cfg["close_after"] - (time.monotonic() - started)))
            _record(state.record, {"kind": "ws-server-close", "channel": index})
            await state.server_close(ws, cfg["close_code"], cfg["close_reason"])

    tasks = []
    try:
        texts = [f"36|{tracking_id}|"] + [frame(env) for env in state.burst(index)]
        for i, text in enumerate(texts):
            if cfg["cut_frame"] is not None and i == cfg["cut_frame"]:
                _record(state.record, {"kind": "ws-cut", "channel": index})
                cut_mid_frame(request, text)
                return ws
            await ws.send_str(text)
        if app.get("market") is not None:
            app["market"].kick()
        tasks = [asyncio.ensure_future(scripted()), asyncio.ensure_future(pushes())]
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                _record(state.record, {"kind": "ws-rx", "channel": index, "opcode": "Text", "data": msg.data})
                await _on_text(state, ws, msg.data)
            elif msg.type == WSMsgType.BINARY:
                _record(state.record, {"kind": "ws-rx", "channel": index, "opcode": "Binary", "len": len(msg.data)})
            elif msg.type == WSMsgType.PING:
                _record(state.record, {"kind": "ws-rx", "channel": index, "opcode": "Ping"})
                await ws.pong(msg.data)
            elif msg.type == WSMsgType.PONG:
                _record(state.record, {"kind": "ws-rx", "channel": index, "opcode": "Pong",
                                       "data": msg.data.decode("utf-8", "replace")})
    except (ConnectionError, RuntimeError):
        pass
    finally:
        # A close started by another task must finish before this handler
        # returns, or the answer's end would close the channel without its reason.
        if ws in state.closing:
            try:
                await asyncio.wait_for(state.closing.pop(ws).wait(), 5)
            except asyncio.TimeoutError:
                pass
        for task in tasks:
            task.cancel()
        state.channels.discard(ws)
        _record(state.record, {"kind": "ws-closed", "channel": index, "code": ws.close_code})
    return ws


async def _on_text(state, ws, text):
    try:
        message = json.loads(text)
    except ValueError:
        return
    if isinstance(message, dict) and message.get("type") == "SAVE_USER_SETTINGS":
        settings = (message.get("body") or {}).get("settings") or {}
        state.settings.update({k: v for k, v in settings.items() if isinstance(v, str)})
        await ws.send_str(frame(envelope("USER_SETTINGS", {"settings": state.settings})))


async def _put_settings(request):
    state = request.app["atmosphere"]
    try:
        settings = json.loads(await request.text()).get("settings") or {}
    except (ValueError, AttributeError):
        return web.json_response({"error": "bad settings body"}, status=400)
    state.settings.update({k: v for k, v in settings.items() if isinstance(v, str)})
    await state.broadcast([envelope("USER_SETTINGS", {"settings": state.settings})])
    return web.json_response({"settings": state.settings})


async def _get_settings(request):
    return web.json_response({"settings": request.app["atmosphere"].settings})


async def _push(request):
    envelopes = await request.json()
    await request.app["atmosphere"].broadcast(envelopes if isinstance(envelopes, list) else [envelopes])
    return web.json_response({"channels": len(request.app["atmosphere"].channels)})


async def _close(request):
    try:
        close_args = await request.json()
    except ValueError:
        close_args = {}
    state = request.app["atmosphere"]
    closed = 0
    for ws in list(state.channels):
        await state.server_close(ws, int(close_args.get("code", 1000)), str(close_args.get("reason", "bye")))
        closed += 1
    return web.json_response({"closed": closed})


async def _close_all(app):
    for ws in list(app["atmosphere"].channels):
        await ws.close(code=1001, message=b"shutdown")


def register(app, scenario, record):
    """Adds the push channel, the settings routes and the test hooks to the simulator's app."""
    app["atmosphere"] = AtmosphereState(app, scenario, record)
    base = scenario.get("base_path", "").rstrip("/")
    app.router.add_get(base + "/client/connector", _connector)
    app.router.add_put(base + "/api/users/settings", _put_settings)
    app.router.add_get(base + "/api/users/settings", _get_settings)
    app.router.add_post("/__sim/ws/push", _push)
    app.router.add_post("/__sim/ws/close", _close)
    app.on_shutdown.append(_close_all)
    return app["atmosphere"]
