// Developer check (not run in CI) of the fake TWS's record of the day with a
// published TWS API client from npm: a position carried in, a market sale of
// part of it and a market buy, then the executions request (each execution
// with its commission report, then the end), every message decoded without
// an error. Completed orders are not checked here: @stoqey/ib 1.6.10 reads
// them without the FA profile field that servers send
// below version 177 (it tests the message version, which completed orders
// do not have), so it runs out of fields on every one.
// Usage: node records.mjs PORT CONTROL_PORT   (fake_tws.py --market --server-version 127 or 176)
import net from "node:net";
import { IBApi, EventName } from "@stoqey/ib";

const [port, controlPort] = [Number(process.argv[2] ?? 4002), Number(process.argv[3])];
const log = (...a) => console.log(...a);
const control = (op) => new Promise((resolve, reject) => {
  const s = net.connect(controlPort, "127.0.0.1", () => s.write(JSON.stringify(op) + "\n"));
  s.on("data", (d) => { s.end(); resolve(JSON.parse(d.toString())); });
  s.on("error", reject);
});
await control({ op: "pause" });
await control({ op: "carry", symbol: "AAPL", quantity: 100, price: 180 });
await control({ op: "price", symbol: "AAPL", price: 190, bid: 189.99, ask: 190.01, size: 500 });

const ib = new IBApi({ host: "127.0.0.1", port, clientId: 3300 });
let decodeErrors = 0;
const executions = [], commissions = [];
let filled = 0;
setTimeout(() => { log("TIMEOUT", { executions: executions.length, commissions: commissions.length }); process.exit(1); },
  20000);
ib.on(EventName.error, (err, code, reqId) => {
  log("error", { code, reqId, message: err?.message });
  if (code === 505 || /decod|parse/i.test(err?.message ?? "")) decodeErrors++;
});
const AAPL = { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" };
ib.on(EventName.nextValidId, (id) => {
  ib.placeOrder(id, AAPL, { action: "SELL", totalQuantity: 60, orderType: "MKT", tif: "DAY", transmit: true });
  ib.placeOrder(id + 1, AAPL, { action: "BUY", totalQuantity: 10, orderType: "MKT", tif: "DAY", transmit: true });
});
ib.on(EventName.orderStatus, (orderId, status) => {
  if (status !== "Filled" || ++filled !== 2) return;
  ib.reqExecutions(9201, { acctCode: "DU1234567" });
});
ib.on(EventName.execDetails, (reqId, contract, e) => {
  log("execDetails", { reqId, symbol: contract.symbol, execId: e.execId, side: e.side, shares: e.shares,
    price: e.price, time: e.time, permId: e.permId, orderId: e.orderId });
  if (reqId === 9201) executions.push(e);
});
ib.on(EventName.commissionReport, (c) => {
  log("commissionReport", c);
  commissions.push(c);
});
ib.on(EventName.execDetailsEnd, (reqId) => {
  log("execDetailsEnd", reqId);
  if (executions.length !== 2) { log("FAIL: executions", executions.length); process.exit(1); }
  // The commission reports of the answer may follow its end marker.
  setTimeout(finish, 500);
});
function finish() {
  // Two live reports and two answering the request: every execution has one.
  const ok = commissions.length === 4 && decodeErrors === 0;
  log(ok ? "ALL DONE" : "FAIL", { executions: executions.length, commissions: commissions.length,
    decodeErrors, serverVersion: ib.serverVersion });
  ib.disconnect();
  process.exit(ok ? 0 : 1);
}
ib.connect();
