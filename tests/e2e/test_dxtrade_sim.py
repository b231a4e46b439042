"""The simulator's own behaviour that the adapter's tests rely on."""

import json
import ssl
import urllib.error
import urllib.request

from simulator import dxtrade_sim  # noqa: F401 - fixture


def fetch(sim, path, method="GET", body=None, headers=None):
    context = ssl.create_default_context(cafile=sim.ca_file) if sim.ca_file else None
    request = urllib.request.Request(sim.url + path, method=method, data=body, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10, context=context) as response:
            return response.status, response.headers, response.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read().decode("utf-8")


def test_start_page_login_and_record_over_tls(dxtrade_sim):
    sim = dxtrade_sim("demo", tls=True)
    assert sim.url.startswith("https://127.0.0.1:")
    status, headers, page = fetch(sim, "/")
    assert status == 200
    assert '<meta name="csrf" content="csrf-5f2c9a7e-demo">' in page
    assert len(headers.get_all("Set-Cookie")) == 2

    body = json.dumps({"password": "demo", "username": "demo"}).encode()
    status, headers, answer = fetch(sim, "/api/auth/login", "POST", body, {"X-Test": "1"})
    assert json.loads(answer)["loginInfoTO"]["successful"] is True
    assert any(c.startswith("JSESSIONID=") for c in headers.get_all("Set-Cookie"))

    status, _, answer = fetch(sim, "/api/auth/login", "POST", b'{"password":"x","username":"demo"}')
    assert json.loads(answer) == {"loginInfoTO": {"reason": "INVALID_CREDENTIALS", "successful": False}}

    login = [r for r in sim.http_requests() if r["path"] == "/api/auth/login"][0]
    assert login["method"] == "POST" and json.loads(login["body"]) == {"password": "demo", "username": "demo"}
    names = [name for name, _ in login["headers"]]
    assert names.index("X-Test") > names.index("Host")


def test_query_specific_routes_and_pushes(dxtrade_sim):
    sim = dxtrade_sim("demo")
    _, _, gme = fetch(sim, "/api/instruments/info?symbol=GME&timezoneOffset=-300")
    _, _, aapl = fetch(sim, "/api/instruments/info?symbol=AAPL")
    assert json.loads(gme)["additionalFields"] == {"EASY_TO_BORROW": "false"}
    assert json.loads(aapl)["symbol"] == "AAPL"
    status, _, _ = fetch(sim, "/api/nothing")
    assert status == 404
    sim.reset()
    assert sim.record() == []


def test_account_switch_moves_current_account(dxtrade_sim):
    sim = dxtrade_sim("demo")
    assert sim.state()["current_account"] == "D1001"
    status, _, _ = fetch(sim, "/api/accounts/switch?accountId=D1002", "POST", b"")
    assert status == 200
    assert sim.state()["current_account"] == "D1002"
