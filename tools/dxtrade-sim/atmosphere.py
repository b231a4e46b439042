"""The simulator's Atmosphere WebSocket side.

`register(app, scenario, record)` adds:

- GET /client/connector: the push channel. The first frame carries a fresh
  tracking id; then the scenario's state for the server's current account is
  pushed as `length|json` pieces (one message per frame): accounts, metrics,
  positions, orders, instruments, routes, user settings and short-locate lists.
  Pings and a server Close are scripted per scenario. Every handshake and every
  message received is recorded.
- PUT/GET /api/users/settings: the REST form of the settings write (recorded
  by the simulator's request log like every other request).
- POST /__sim/ws/push  (JSON list of envelopes): pushed on every open channel.
- POST /__sim/ws/close (JSON {"code": int, "reason": str}): the server closes
  every open channel.

Push data lives in the scenario under the key "ws" (see PUSH_DEFAULTS);
`WS_SCENARIOS` holds the named push scripts the tests use. REST handlers of the
simulator may queue pushes by appending envelopes to app["ws_outbox"]
(a list); they are delivered on the open channels within 100 ms.
"""

import asyncio
import copy
import json
import time
import uuid

from aiohttp import WSMsgType, web

PAPER_ACCOUNT = {
    "id": "D1001",
    "accountCode": "DEMO1001",
    "paperMoney": True,
    "cashType": "MARGIN",
    "tradeAssetTypes": ["STOCK", "OPTION"],
    "currency": "USD",
}

SECOND_ACCOUNT = {
    "id": "D2002",
    "accountCode": "DEMO2002",
    "paperMoney": True,
    "cashType": "CASH",
    "tradeAssetTypes": ["STOCK"],
    "currency": "USD",
}

LIVE_ACCOUNT = {
    "id": "L3003",
    "accountCode": "LIVE3003",
    "paperMoney": False,
    "cashType": "MARGIN",
    "tradeAssetTypes": ["STOCK"],
    "currency": "USD",
}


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
    "accounts": [PAPER_ACCOUNT],
    "current_account": "D1001",
    "metrics": {"D1001": _metrics(25000.0)},
    "positions": {"D1001": _positions("D1001")},
    "orders": {"D1001": _orders("D1001")},
    "instruments": [{"id": "1", "symbol": "AAPL", "description": "Apple Inc.", "type": "STOCK", "currency": "USD"}],
    "routes": {"D1001": {"STOCK": "DEMO_ROUTE"}},
    "settings": {},
    "locate_destinations": ["LOCA", "LOCB"],
    "locate_orders": [
        {"orderId": 77, "accountId": "D1001", "createdTime": 1765800000000, "state": "LOCATE_OFFER_RECEIVED",
         "symbol": "GME", "requestedQuantity": 100, "offerQuantity": 100, "offerPrice": 0.05, "totalPrice": 5.0,
         "provider": "LOCA", "expiresIn": 1765803600000},
    ],
    # Short-locate lists only on the first channel of the process (a second
    # channel after an account switch gets none, as the real server does).
    "locates_first_channel_only": False,
    # Seconds after which the server closes the channel: None = never.
    "close_after": None,
    "close_code": 1000,
    "close_reason": "bye",
    # Push nothing at all on the channel (the tracking id still goes out).
    "silent": False,
    # Seconds after the burst at which a ping goes out (None = never).
    "ping_after": None,
    "ping_payload": "hb",
}

WS_SCENARIOS = {
    "demo": {},
    "no-account": {"accounts": [], "current_account": None, "metrics": {}, "positions": {}, "orders": {},
                   "routes": {}},
    "second-account": {
        "accounts": [PAPER_ACCOUNT, SECOND_ACCOUNT],
        "current_account": "D1001",
        "metrics": {"D1001": _metrics(25000.0), "D2002": _metrics(5000.0)},
        "positions": {"D1001": _positions("D1001"), "D2002": []},
        "orders": {"D1001": _orders("D1001"), "D2002": []},
        "routes": {"D1001": {"STOCK": "DEMO_ROUTE"}, "D2002": {"STOCK": "SECOND_ROUTE"}},
        "locates_first_channel_only": True,
    },
    "live": {
        "accounts": [LIVE_ACCOUNT],
        "current_account": "L3003",
        "metrics": {"L3003": _metrics(100000.0)},
        "positions": {"L3003": []},
        "orders": {"L3003": []},
        "routes": {},
    },
    "route-set": {"settings": {"DEFAULT_ORDER_ROUTE_D1001 STOCK": "USER_ROUTE"}},
    "wrong-password": {},
    "close-during-drain": {"silent": True, "close_after": 0.5, "close_code": 1000, "close_reason": "bye"},
}


def push_config(scenario):
    """The scenario's push settings: defaults, then the named script, then the scenario's own "ws" part."""
    cfg = copy.deepcopy(PUSH_DEFAULTS)
    name = scenario.get("name") if isinstance(scenario, dict) else None
    cfg.update(copy.deepcopy(WS_SCENARIOS.get(name or "demo", {})))
    if isinstance(scenario, dict) and isinstance(scenario.get("ws"), dict):
        cfg.update(copy.deepcopy(scenario["ws"]))
    return cfg


def frame(envelope):
    text = json.dumps(envelope, separators=(",", ":"))
    return f"{len(text)}|{text}"


def envelope(kind, body, account_id=None):
    env = {"type": kind, "body": body}
    if account_id is not None:
        env["accountId"] = account_id
    return env


def _record(record, entry):
    entry.setdefault("time", time.time())
    if callable(record):
        record(entry)
    elif hasattr(record, "append"):
        record.append(entry)


class AtmosphereState:
    """Server-side push state shared by all channels of one simulator."""

    def __init__(self, scenario, record):
        self.cfg = push_config(scenario)
        self.record = record
        self.current_account = self.cfg["current_account"]
        self.settings = dict(self.cfg["settings"])
        self.channels = set()
        self.channel_count = 0

    def account(self, account_id):
        for acc in self.cfg["accounts"]:
            if acc["id"] == account_id:
                return acc
        return None

    def burst(self, channel_index):
        """The envelopes pushed after the tracking id, for the current account."""
        cfg = self.cfg
        if cfg["silent"]:
            return []
        cur = self.current_account
        out = [envelope("ACCOUNTS", {"currentAccount": self.account(cur) if cur else None,
                                     "availableAccounts": cfg["accounts"]})]
        if cur:
            if cur in cfg["metrics"]:
                out.append(envelope("ACCOUNT_METRICS", {"allMetrics": cfg["metrics"][cur]}, cur))
            out.append(envelope("POSITIONS", cfg["positions"].get(cur, []), cur))
            out.append(envelope("ORDERS", cfg["orders"].get(cur, []), cur))
        out.append(envelope("INSTRUMENTS", cfg["instruments"]))
        out.append(envelope("CMEG_DEFAULT_BROKERAGE_ROUTING", {"defaultRoutes": cfg["routes"]}))
        out.append(envelope("USER_SETTINGS", {"settings": self.settings}))
        if channel_index == 1 or not cfg["locates_first_channel_only"]:
            out.append(envelope("SHORT_LOCATE_DESTINATIONS", {"destinationCodes": cfg["locate_destinations"]}))
            out.append(envelope("SHORT_LOCATE_ORDER", cfg["locate_orders"]))
        return out

    def switched(self, account_id):
        """Called when the REST account switch names `account_id`."""
        if self.account(account_id) is not None:
            self.current_account = account_id

    async def broadcast(self, envelopes):
        for ws in list(self.channels):
            for env in envelopes:
                try:
                    await ws.send_str(frame(env))
                except (ConnectionError, RuntimeError):
                    pass


async def _connector(request):
    state = request.app["atmosphere"]
    ws = web.WebSocketResponse(autoping=False, max_msg_size=16 << 20)
    await ws.prepare(request)
    state.channel_count += 1
    index = state.channel_count
    _record(state.record, {
        "kind": "ws-handshake", "channel": index, "path": request.path, "query": request.query_string,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
    })
    state.channels.add(ws)
    tracking_id = str(uuid.uuid4())
    cfg = state.cfg
    try:
        await ws.send_str(f"36|{tracking_id}|")
        for env in state.burst(index):
            await ws.send_str(frame(env))

        async def scripted():
            started = time.monotonic()
            if cfg["ping_after"] is not None:
                await asyncio.sleep(cfg["ping_after"])
                await ws.ping(cfg["ping_payload"].encode())
            if cfg["close_after"] is not None:
                await asyncio.sleep(max(0.0, cfg["close_after"] - (time.monotonic() - started)))
                _record(state.record, {"kind": "ws-server-close", "channel": index})
                await ws.close(code=cfg["close_code"], message=cfg["close_reason"].encode())

        script = asyncio.ensure_future(scripted())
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
            elif msg.type == WSMsgType.CLOSE:
                _record(state.record, {"kind": "ws-rx", "channel": index, "opcode": "Close",
                                       "code": ws.close_code})
                break
        script.cancel()
    finally:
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
        body = json.loads(await request.text())
        settings = body.get("settings") or {}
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
        spec = await request.json()
    except ValueError:
        spec = {}
    state = request.app["atmosphere"]
    closed = 0
    for ws in list(state.channels):
        await ws.close(code=int(spec.get("code", 1000)), message=str(spec.get("reason", "bye")).encode())
        closed += 1
    return web.json_response({"closed": closed})


async def _deliver_outbox(app):
    """Delivers pushes that REST handlers queued in app["ws_outbox"]."""
    state = app["atmosphere"]
    while True:
        await asyncio.sleep(0.1)
        outbox = app.get("ws_outbox")
        if outbox and state.channels:
            pending = list(outbox)
            del outbox[:]
            await state.broadcast(pending)


async def _start_outbox(app):
    app["atmosphere_outbox_task"] = asyncio.ensure_future(_deliver_outbox(app))


async def _stop_outbox(app):
    app["atmosphere_outbox_task"].cancel()
    for ws in list(app["atmosphere"].channels):
        await ws.close(code=1001, message=b"shutdown")


def register(app, scenario, record):
    """Adds the push channel and its helper routes to the simulator's app."""
    app["atmosphere"] = AtmosphereState(scenario, record)
    if "ws_outbox" not in app:
        app["ws_outbox"] = []
    app.router.add_get("/client/connector", _connector)
    app.router.add_put("/api/users/settings", _put_settings)
    app.router.add_get("/api/users/settings", _get_settings)
    app.router.add_post("/__sim/ws/push", _push)
    app.router.add_post("/__sim/ws/close", _close)
    app.on_startup.append(_start_outbox)
    app.on_shutdown.append(_stop_outbox)
    return app["atmosphere"]


def account_switched(app, account_id):
    """Hook for the simulator's account-switch handler."""
    if "atmosphere" in app:
        app["atmosphere"].switched(account_id)
