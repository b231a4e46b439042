#!/usr/bin/python3
"""DXtrade web-server simulator for tests and the demo.

Serves the start page (csrf meta tag and cookies), the login, the account
switch and scripted REST answers, over plain http or over https with a
throwaway CA made at start. Every request is recorded (method, path, query,
headers in wire order, body) and can be read back with GET /__sim/record.

Usage: sim.py --port 0 --scenario NAME [--tls]
       sim.py --port 0 --market [--seed N] [--rate HZ] [--universe wide] [--scenario NAME] [--tls]

--market serves a live paper market (market.py over tools/paper-market): the
scenario's accounts become paper accounts (D1001 and D1002 with the default
scenario "demo"; the first starts with 100 AAPL, 20 TSLA and a quoted GME
locate), subscribed symbols move --rate times a second (default 5), orders
work and fill, and /__sim/market/... steers it in tests. --seed N repeats
every price and fill; without it each run differs. --universe wide lists six
more easy-to-borrow symbols (AMZN, GOOGL, META, NFLX, INTC, ORCL). By hand:
    /usr/bin/python3 tools/dxtrade-sim/sim.py --port 8800 --market --seed 1
then point a configuration at the printed URL (user demo, password demo,
allow_live = false), or run `bash scripts/demo.sh [COMMAND...]`, which does
all of this in a throwaway HOME.

The first stdout line is the bound base URL; with --tls the second line is
"ca_file=PATH", the CA certificate to trust (e.g. through SSL_CERT_FILE).

Scenarios are JSON files (scenarios/NAME.json or a path) merged over DEFAULTS.
A REST answer is scripted under "routes" as "METHOD /path" (query excluded)
mapped to one answer or a list of answers used in turn (the last one repeats);
a key "METHOD /path?k=v" is preferred when the request's query has k=v:
  {"status": 200, "body": <text or JSON>, "headers": [[name, value]],
   "cookies": [Set-Cookie values], "gzip": false, "redirect": "/other",
   "delay": 0.0, "push": [messages]}
The start page ("page") takes "delay" too. Placeholders (below) are filled in JSON bodies too. "push" lists messages to hand to the WebSocket side after answering: they are
queued per session (the session cookie's value) in app["pushes"], and strings
"${query.NAME}", "${account}" and "${now_ms}" inside them are filled in; a string
that is exactly one placeholder with ":int" before the closing brace becomes an
integer. GET /__sim/pushes shows the queues without draining them.
The WebSocket side (atmosphere.py, optional) registers its routes
through register(app, scenario, record) and drains app["pushes"].
"""

import argparse
import asyncio
import copy
import gzip
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from aiohttp import web

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIO_DIR = os.path.join(HERE, "scenarios")

DEFAULTS = {
    "user": "demo",
    "password": "demo",
    "csrf": "csrf-5f2c9a7e-demo",
    # Path prefix of the web application (base_url = origin + base_path).
    "base_path": "",
    "session_cookie": "JSESSIONID",
    "page": {
        "status": 200,
        "cookies": ["DXSESSIONPAGE=pg-1; Path=/; HttpOnly", "lang=en; Path=/; Max-Age=31536000"],
    },
    "login": {
        "cookies": ["JSESSIONID=sess-1; Path=/; Secure; HttpOnly", "DXSESSIONPAGE=pg-2; Path=/"],
        # Optional overrides: "status", "body" (replaces the judged answer).
    },
    "switch": {"status": 200, "body": "", "cookies": []},
    "accounts": [{"id": "D1001", "accountCode": "D1001", "paperMoney": True}],
    "routes": {},
}


def deep_merge(base, extra):
    out = copy.deepcopy(base)
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = deep_merge(out[key], value)
        else:
            out[key] = copy.deepcopy(value)
    return out


def load_scenario(name):
    path = name if (os.sep in name or name.endswith(".json")) else os.path.join(SCENARIO_DIR, name + ".json")
    with open(path, encoding="utf-8") as f:
        return deep_merge(DEFAULTS, json.load(f))


class Record:
    """Everything the simulator received, in arrival order."""

    def __init__(self):
        self.entries = []

    def add(self, entry):
        self.entries.append(entry)


class PushQueues:
    """Messages waiting to be pushed, per session key."""

    def __init__(self):
        self._queues = {}
        self._event = asyncio.Event()

    def put(self, session, messages):
        self._queues.setdefault(session, []).extend(messages)
        self._event.set()

    def peek(self):
        return {session: list(messages) for session, messages in self._queues.items()}

    def drain(self, session):
        return self._queues.pop(session, [])

    async def wait(self, session, timeout):
        """The session's queued messages, waiting up to `timeout` seconds for some."""
        deadline = time.monotonic() + timeout
        while not self._queues.get(session):
            left = deadline - time.monotonic()
            if left <= 0:
                return []
            self._event.clear()
            try:
                await asyncio.wait_for(self._event.wait(), left)
            except asyncio.TimeoutError:
                return []
        return self.drain(session)


def session_key(request, scenario):
    return request.cookies.get(scenario["session_cookie"], "anonymous")


_PLACEHOLDER = re.compile(r"\$\{([^}:]+)(:int)?\}")


def fill(value, context):
    if isinstance(value, dict):
        return {k: fill(v, context) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, context) for v in value]
    if isinstance(value, str):
        whole = _PLACEHOLDER.fullmatch(value)
        if whole and whole.group(2):
            try:
                return int(context.get(whole.group(1), "0"))
            except ValueError:
                return 0
        return _PLACEHOLDER.sub(lambda m: str(context.get(m.group(1), "")), value)
    return value


def make_response(reply):
    status = reply.get("status", 200)
    if "redirect" in reply:
        resp = web.Response(status=reply.get("status", 302))
        resp.headers["Location"] = reply["redirect"]
    else:
        body = reply.get("body", "")
        content_type = reply.get("content_type")
        if not isinstance(body, str):
            body = json.dumps(body)
            content_type = content_type or "application/json"
        data = body.encode("utf-8")
        resp = web.Response(status=status, body=data if not reply.get("gzip") else gzip.compress(data))
        resp.headers["Content-Type"] = content_type or "text/plain; charset=utf-8"
        if reply.get("gzip"):
            resp.headers["Content-Encoding"] = "gzip"
    for name, value in reply.get("headers", []):
        resp.headers.add(name, value)
    for cookie in reply.get("cookies", []):
        resp.headers.add("Set-Cookie", cookie)
    return resp


def start_page(csrf):
    return (
        "<!DOCTYPE html>\n<html><head>\n<meta charset=\"utf-8\">\n"
        f"<meta name=\"csrf\" content=\"{csrf}\">\n"
        "<title>Web Trader</title>\n</head><body><div id=\"app\"></div></body></html>\n"
    )


def make_app(scenario, market_args=None):
    """The simulator's app; with `market_args` ({"seed", "rate", "universe"?}) the market mode answers the
    trading, market-data, lookup and locate requests (scripted routes answer the rest)."""
    app = web.Application()
    record = Record()
    app["scenario"] = scenario
    app["record"] = record
    app["pushes"] = PushQueues()
    # Mutable session state (an aiohttp app's own items are frozen once it runs).
    state = {"current_account": (scenario.get("accounts") or [{}])[0].get("id")}
    app["state"] = state
    base = scenario["base_path"].rstrip("/")
    route_calls = {}

    @web.middleware
    async def record_requests(request, handler):
        if not request.path.startswith("/__sim/"):
            body = await request.read()
            record.add({
                "kind": "http",
                "method": request.method,
                "path": request.path,
                "query": request.rel_url.raw_query_string,
                "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
                "body": body.decode("utf-8", errors="replace"),
            })
        return await handler(request)

    app.middlewares.append(record_requests)

    def context_of(request):
        context = {"query." + k: v for k, v in request.query.items()}
        context["account"] = state["current_account"] or ""
        context["now_ms"] = str(int(time.time() * 1000))
        return context

    async def answer(request, reply):
        if reply.get("delay"):
            await asyncio.sleep(min(float(reply["delay"]), 60.0))
        context = context_of(request)
        if reply.get("push"):
            app["pushes"].put(session_key(request, scenario), fill(reply["push"], context))
        if "body" in reply and not isinstance(reply["body"], str):
            reply = dict(reply, body=fill(reply["body"], context))
        return make_response(reply)

    async def page(request):
        reply = dict(scenario["page"])
        reply.setdefault("body", start_page(scenario["csrf"]))
        reply.setdefault("content_type", "text/html; charset=utf-8")
        return await answer(request, reply)

    async def login(request):
        reply = dict(scenario["login"])
        if "body" not in reply:
            try:
                creds = json.loads(await request.text())
            except ValueError:
                creds = None
            ok = (isinstance(creds, dict) and creds.get("username") == scenario["user"]
                  and creds.get("password") == scenario["password"])
            if ok:
                reply["body"] = {"loginInfoTO": {"successful": True, "userLogin": scenario["user"]}}
            else:
                reply["body"] = {"loginInfoTO": {"reason": "INVALID_CREDENTIALS", "successful": False}}
                reply["cookies"] = []
        return await answer(request, reply)

    async def switch(request):
        reply = scenario["switch"]
        if reply.get("status", 200) < 400:
            state["current_account"] = request.query.get("accountId")
        return await answer(request, reply)

    async def dispatch(request):
        path = request.path
        if base and path.startswith(base):
            path = path[len(base):] or "/"
        if request.method == "GET" and path in ("/", ""):
            return await page(request)
        key = f"{request.method} {path}"
        if key == "POST /api/auth/login" and key not in scenario["routes"]:
            return await login(request)
        if key == "POST /api/accounts/switch" and key not in scenario["routes"]:
            return await switch(request)
        answers = None
        for route_key, route_answers in scenario["routes"].items():
            # "METHOD /path?k=v&..." matches when every listed query value matches.
            route_base, sep, wanted = route_key.partition("?")
            if sep and route_base == key and all(request.query.get(k) == v for k, v in
                                                 (p.partition("=")[::2] for p in wanted.split("&"))):
                key, answers = route_key, route_answers
                break
        if answers is None:
            answers = scenario["routes"].get(key)
        if answers is None:
            return web.Response(status=404, text=f"no scripted answer for {key}")
        if isinstance(answers, list):
            n = route_calls.get(key, 0)
            route_calls[key] = n + 1
            reply = answers[min(n, len(answers) - 1)]
        else:
            reply = answers
        return await answer(request, reply)

    async def get_record(request):
        return web.json_response(record.entries)

    async def reset_record(request):
        record.entries.clear()
        return web.json_response({"ok": True})

    async def get_pushes(request):
        return web.json_response(app["pushes"].peek())

    async def get_state(request):
        return web.json_response(state)

    try:
        sys.path.insert(0, HERE)
        import atmosphere  # noqa: PLC0415 - optional WebSocket side
    except ImportError:
        atmosphere = None
    if atmosphere is not None:
        atmosphere.register(app, scenario, record)
    if market_args is not None:
        import market  # noqa: PLC0415 - the market mode only
        market.register(app, scenario, **market_args)

    app.router.add_get("/__sim/record", get_record)
    app.router.add_post("/__sim/reset", reset_record)
    app.router.add_get("/__sim/state", get_state)
    app.router.add_get("/__sim/pushes", get_pushes)
    app.router.add_route("*", "/{tail:.*}", dispatch)
    return app


def make_certificates(directory):
    """A throwaway CA and a server certificate for 127.0.0.1 / localhost signed by it."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True, timeout=60)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=dxtrade-sim test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "server.ext"), "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return os.path.join(directory, "ca.pem"), os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")


async def serve(args):
    scenario = load_scenario(args.scenario)
    market_args = {"seed": args.seed, "rate": args.rate, "universe": args.universe}
    app = make_app(scenario, market_args if args.market else None)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()

    ssl_context = None
    cert_dir = None
    ca_file = None
    if args.tls:
        cert_dir = tempfile.mkdtemp(prefix="dxtrade-sim-")
        ca_file, cert, key = make_certificates(cert_dir)
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_context.load_cert_chain(cert, key)

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    site = web.SockSite(runner, sock, ssl_context=ssl_context)
    await site.start()
    port = sock.getsockname()[1]
    scheme = "https" if args.tls else "http"
    print(f"{scheme}://{args.host}:{port}{scenario['base_path'].rstrip('/')}", flush=True)
    if ca_file:
        print(f"ca_file={ca_file}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()
    if cert_dir:
        shutil.rmtree(cert_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\nThe first stdout line")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--scenario", default="demo")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--market", action="store_true", help="a live paper market (see market.py)")
    parser.add_argument("--seed", type=int, default=None, help="market mode: repeatable prices and fills")
    parser.add_argument("--rate", type=float, default=5.0, help="market mode: updates a second per symbol")
    parser.add_argument("--universe", choices=("default", "wide"), default="default",
                        help="market mode: the listed symbols (wide: six more easy-to-borrow ones)")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
