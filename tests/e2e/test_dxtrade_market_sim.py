"""The simulator's market mode on the wire: what it pushes, when, and what its controls do."""

import asyncio
import json
import time
import urllib.error
import urllib.request

import aiohttp

from simulator import dxtrade_sim  # noqa: F401 - fixture

WAIT = 10.0


def market_sim(dxtrade_sim, seed=5, rate=20):
    return dxtrade_sim("demo", extra=["--market", "--seed", str(seed), "--rate", str(rate)])


class Channel:
    """One push channel and the REST calls of the same session, inside one event loop."""

    def __init__(self, sim):
        self.sim = sim
        self.envelopes = []
        self.ended = None  # the message that ended the channel (a Close carries its code as data)

    async def __aenter__(self):
        self.http = aiohttp.ClientSession(cookies={"JSESSIONID": "sess-1"})
        self.ws = await self.http.ws_connect(self.sim.url + "/client/connector")
        return self

    async def after_burst(self):
        """Reads the channel's first pushes (they end with the locate list); how many there were."""
        assert await self.until(of_type("SHORT_LOCATE_ORDER")), "the burst ends with the locate list"
        return len(self.envelopes)

    async def __aexit__(self, *exc):
        await self.ws.close()
        await self.http.close()

    async def rest(self, method, path, body=None):
        data = body if isinstance(body, (str, bytes)) or body is None else json.dumps(body, separators=(",", ":"))
        async with self.http.request(method, self.sim.url + path, data=data) as response:
            return response.status, await response.text()

    async def control(self, name, body=None):
        """A market control sent from this loop (a blocking call could stall a close handshake)."""
        origin = self.sim.url.split("/", 3)
        async with self.http.post(f"{origin[0]}//{origin[2]}/__sim/market/{name}", json=body or {}) as response:
            return await response.json()

    async def until(self, match, timeout=WAIT):
        """Reads pushed envelopes (kept in self.envelopes) until `match(envelope)`; that envelope, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                msg = await asyncio.wait_for(self.ws.receive(), deadline - time.monotonic())
            except asyncio.TimeoutError:
                return None
            if msg.type != aiohttp.WSMsgType.TEXT:
                self.ended = msg
                return None
            length, _, text = msg.data.partition("|")
            if not length.isdigit() or text.count("|") == 1:  # the tracking-id frame
                continue
            env = json.loads(text)
            self.envelopes.append(env)
            if match(env):
                return env
        return None

    async def quiet_for(self, seconds):
        """The envelopes pushed in the next `seconds`."""
        start = len(self.envelopes)
        await self.until(lambda env: False, timeout=seconds)
        return self.envelopes[start:]


def of_type(kind, symbol=None):
    def match(env):
        if env["type"] != kind:
            return False
        return symbol is None or any(item.get("symbol") == symbol or
                                     (item.get("orderBookSymbol") or {}).get("symbol") == symbol
                                     for item in env["body"])
    return match


def run(coro):
    return asyncio.run(coro)


def order_payload(symbol, side, quantity, order_type="MARKET", limit=None, tif="DAY"):
    payload = {"accountId": "D1001", "legs": [{"positionEffect": "OPENING", "ratioQuantity": 1, "symbol": symbol}],
               "orderSide": side, "orderType": order_type, "quantity": quantity if side == "BUY" else -quantity,
               "requestId": "gwt-uid-4242-trk", "timeInForce": tif}
    if limit is not None:
        payload["limitPrice"] = limit
    return json.dumps(payload, separators=(",", ":"), sort_keys=True)


def test_only_subscribed_symbols_are_pushed_and_removal_stops_them(dxtrade_sim):
    sim = market_sim(dxtrade_sim)

    async def session():
        async with Channel(sim) as ch:
            await ch.after_burst()
            assert not [e for e in await ch.quiet_for(0.5) if e["type"] in ("QUOTE", "TRADE", "LADDER")]
            assert sim.market()["walking"] is False

            await ch.rest("PUT", "/api/instruments/subscribeInstrumentSymbols", {"instruments": ["AAPL"]})
            await ch.rest("PUT", "/api/marketdata", {"symbolsToAdd": ["AAPL"], "symbolsToRemove": []})
            await ch.rest("PUT", "/api/marketdepth", {"symbolsToAdd": [
                {"modelFilter": "ORDER", "symbol": "MSFT"}, {"modelFilter": "COMPOSITE_REGIONAL", "symbol": "MSFT"}],
                "symbolsToRemove": []})
            await ch.rest("PUT", "/api/timeandsale", {"symbolsToAdd": ["TSLA"], "symbolsToRemove": []})
            quotes = set()
            while len(quotes) < 3:
                env = await ch.until(of_type("QUOTE", "AAPL"))
                assert env, "AAPL quotes keep coming"
                q = env["body"][0]
                assert q["ask"] > q["bid"] and isinstance(q["date"], int)
                quotes.add((q["bid"], q["ask"]))
            ladder = await ch.until(of_type("LADDER", "MSFT"))
            assert [b["orderBookSymbol"]["modelFilter"] for b in ladder["body"]] == ["ORDER", "COMPOSITE_REGIONAL"]
            assert len(ladder["body"][0]["bids"]) == 10 and ladder["body"][0]["bids"][0]["price"] < \
                ladder["body"][0]["asks"][0]["price"]
            tas = await ch.until(of_type("TIME_AND_SALE", "TSLA"))
            assert tas["body"][0]["list"] and isinstance(tas["body"][0]["list"][0]["time"], int)
            pushed = {item.get("symbol") or item["orderBookSymbol"]["symbol"]
                      for e in ch.envelopes if e["type"] in ("QUOTE", "TRADE", "LADDER", "TIME_AND_SALE")
                      for item in e["body"]}
            assert pushed <= {"AAPL", "MSFT", "TSLA"}
            assert not [e for e in ch.envelopes if e["type"] == "QUOTE" and e["body"][0]["symbol"] != "AAPL"]

            await ch.rest("PUT", "/api/marketdata", {"symbolsToAdd": [], "symbolsToRemove": ["AAPL"]})
            await ch.rest("PUT", "/api/marketdepth", {"symbolsToAdd": [], "symbolsToRemove": [
                {"modelFilter": "ORDER", "symbol": "MSFT"}, {"modelFilter": "COMPOSITE_REGIONAL", "symbol": "MSFT"}]})
            await ch.rest("PUT", "/api/timeandsale", {"symbolsToAdd": [], "symbolsToRemove": ["TSLA"]})
            await ch.quiet_for(0.3)  # what was already on its way
            assert not [e for e in await ch.quiet_for(0.6) if e["type"] in ("QUOTE", "TRADE", "LADDER",
                                                                           "TIME_AND_SALE")]
            assert sim.market()["walking"] is False, "nothing subscribed, nothing working: the walk stops"

    run(session())


def test_orders_push_the_complete_list_and_rejections_their_reason(dxtrade_sim):
    sim = market_sim(dxtrade_sim)
    sim.control("pause")
    sim.control("price", {"symbol": "NVDA", "price": 120.0, "size": 1000})

    async def session():
        async with Channel(sim) as ch:
            burst = await ch.until(of_type("ORDERS"))
            starting = len(burst["body"])
            assert starting == 2 and {o["status"] for o in burst["body"]} == {"COMPLETED"}

            status, answer = await ch.rest("POST", "/api/orders/single",
                                           order_payload("NVDA", "BUY", 10, "LIMIT", 110.0, "GTC"))
            resting = json.loads(answer)["orderId"]
            env = await ch.until(of_type("ORDERS"))
            assert status == 200 and len(env["body"]) == starting + 1
            assert env["body"][-1]["orderId"] == resting and env["body"][-1]["status"] == "WORKING"

            _, answer = await ch.rest("POST", "/api/orders/single", order_payload("NVDA", "BUY", 5))
            filled = json.loads(answer)["orderId"]
            seen = []
            while "COMPLETED" not in seen:
                env = await ch.until(of_type("ORDERS"))
                assert env and len(env["body"]) == starting + 2
                seen.append(env["body"][-1]["status"])
            assert seen == ["WORKING", "COMPLETED"]
            assert env["body"][-1]["averagePrice"] == 120.01 and env["body"][-2]["status"] == "WORKING"
            positions = await ch.until(of_type("POSITIONS"))
            assert {p["symbol"]: p["quantity"] for p in positions["body"]}["NVDA"] == 5
            assert await ch.until(of_type("ACCOUNT_METRICS"))

            await ch.control("cancel", {"orderId": resting, "reason": "Cancelled by the desk"})
            env = await ch.until(of_type("ORDERS"))
            assert env["body"][-2]["status"] == "CANCELED" and env["body"][-2]["finalStatus"] is True

            _, answer = await ch.rest("POST", "/api/orders/single", order_payload("NOPE", "BUY", 1))
            env = await ch.until(of_type("ORDERS"))
            assert env["body"][-1]["status"] == "REJECTED" and env["body"][-1]["rejectReason"] == "Unknown symbol NOPE"
            log = await ch.until(of_type("MESSAGE"))
            assert log["body"][0]["parametersTO"] == {"orderStatus": "REJECTED", "rejectReason": "Unknown symbol NOPE",
                                                     "symbol": "NOPE", "orderKey": str(json.loads(answer)["orderId"])}

            await ch.control("reject", {"reason": "Route closed"})
            await ch.rest("POST", "/api/orders/single", order_payload("NVDA", "BUY", 1))
            env = await ch.until(of_type("ORDERS"))
            assert (env["body"][-1]["status"], env["body"][-1]["rejectReason"]) == ("REJECTED", "Route closed")

            _, answer = await ch.rest("POST", "/api/orders/single", order_payload("NVDA", "BUY", 1, "LIMIT", 100.0))
            working = json.loads(answer)["orderId"]
            await ch.until(of_type("ORDERS"))
            await ch.control("reject", {"orderId": working, "reason": "Halted"})
            env = await ch.until(of_type("ORDERS"))
            assert (env["body"][-1]["orderId"], env["body"][-1]["status"], env["body"][-1]["rejectReason"]) == \
                (working, "REJECTED", "Halted")
            assert (await ch.until(of_type("MESSAGE")))["body"][0]["parametersTO"]["rejectReason"] == "Halted"

            status, _ = await ch.rest("DELETE", f"/api/orders/cancel?accountId=D1001&orderChainId={filled}")
            assert status == 400, "a filled order cannot be cancelled"

    run(session())
    posted = [r["body"] for r in sim.http_requests() if r["path"] == "/api/orders/single"]
    assert posted[1] == order_payload("NVDA", "BUY", 5), "the record keeps each order body byte for byte"


def test_dropped_acknowledgement_leaves_no_answer_and_no_push(dxtrade_sim):
    sim = market_sim(dxtrade_sim)
    sim.control("pause")

    async def session():
        async with Channel(sim) as ch:
            burst = await ch.after_burst()
            await ch.control("drop-ack", {})
            try:
                status, _ = await ch.rest("POST", "/api/orders/single", order_payload("AAPL", "BUY", 1))
            except aiohttp.ClientError:
                status = None
            assert status is None, "the connection drops without an answer"
            assert not [e for e in await ch.quiet_for(0.5) if e["type"] == "ORDERS"]
            assert len(sim.market()["orders"]) == 2, "the order never reached the market"

            await ch.control("drop-ack", {"place": True})
            try:
                await ch.rest("POST", "/api/orders/single", order_payload("AAPL", "BUY", 1))
            except aiohttp.ClientError:
                pass
            assert len(sim.market()["orders"]) == 3, "this time it did, silently"

            await ch.control("disconnect", {"code": 1011, "reason": "maintenance"})
            await ch.until(lambda e: False)  # reads up to the Close
            assert ch.ended.type == aiohttp.WSMsgType.CLOSE and ch.ended.data == 1011
            assert not [e for e in ch.envelopes[burst:] if e["type"] == "ORDERS"], "no acknowledgement was pushed"

    run(session())


def test_locate_is_quoted_after_a_delay_and_covers_a_short_sale(dxtrade_sim):
    sim = market_sim(dxtrade_sim)
    sim.control("pause")

    async def session():
        async with Channel(sim) as ch:
            await ch.after_burst()
            status, answer = await ch.rest("POST", "/api/shortlocate/issue?accountId=D1001&symbol=GME&quantity=100")
            assert status == 200 and json.loads(answer)["status"] == "OK"
            quoted = await ch.until(of_type("SHORT_LOCATE_UPDATE"))
            body = quoted["body"]
            assert (body["status"], body["availableQuantity"], body["ratePerShare"], body["totalCost"]) == \
                ("QUOTED", 100, 0.05, 5.0)
            status, _ = await ch.rest("POST", f"/api/shortlocate/accept?accountId=D1001&shortLocateOrderId={body['id']}")
            assert status == 200
            assert (await ch.until(of_type("SHORT_LOCATE_UPDATE")))["body"]["status"] == "ACCEPTED"
            status, answer = await ch.rest("POST", f"/api/shortlocate/decline?accountId=D1001&locateId={body['id']}")
            assert status == 400 and "ACCEPTED" in json.loads(answer)["message"]

            await ch.rest("POST", "/api/orders/single", order_payload("GME", "SELL", 100))
            env = await ch.until(lambda e: e["type"] == "ORDERS" and e["body"][-1]["status"] in ("COMPLETED",
                                                                                              "REJECTED"))
            assert env["body"][-1]["status"] == "COMPLETED"
            positions = await ch.until(of_type("POSITIONS"))
            assert {p["symbol"]: p["quantity"] for p in positions["body"]}["GME"] == -100
            status, _ = await ch.rest("POST", "/api/positions/close",
                                      {"positionKey": {"accountId": "D1001", "positionCode": "GME", "symbol": "GME"},
                                       "requestId": "gwt-uid-1000-x"})
            assert status == 200
            positions = await ch.until(of_type("POSITIONS"))
            assert "GME" not in {p["symbol"] for p in positions["body"]}

    run(session())


def test_idle_market_is_not_walking(dxtrade_sim):
    sim = market_sim(dxtrade_sim)
    state = sim.market()
    assert state["walking"] is False and state["subscriptions"]["quotes"] == []
    try:
        urllib.request.urlopen(urllib.request.Request(sim.url + "/__sim/market/price", data=b"{}"), timeout=10)
        raise AssertionError("a price without a symbol is refused")
    except urllib.error.HTTPError as error:
        assert error.code == 400
