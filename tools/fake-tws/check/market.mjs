// Developer check (not run in CI) of the fake TWS's market mode with a
// published TWS API client from npm: subscribe, read ticks, depth and prints,
// place a resting limit and a marketable order, see the fill with its
// execution and commission, cancel the resting one, and an unknown symbol.
// Usage: node market.mjs PORT   (fake_tws.py --market --server-version 100 or 176)
import { IBApi, EventName } from "@stoqey/ib";

const port = Number(process.argv[2] ?? 4002);
const ib = new IBApi({ host: "127.0.0.1", port, clientId: 3200 });
const log = (...a) => console.log(...a);
const counts = { tickPrice: 0, tickSize: 0, depth: 0, prints: 0 };
const done = new Set();
const need = ["ticks", "depth", "prints", "working", "filled", "execution", "commission", "cancelled", "position",
  "unknown"];
let decodeErrors = 0;
const finish = (what) => {
  if (done.has(what)) return;
  done.add(what);
  log("done:", what);
  if (need.every((n) => done.has(n))) {
    log("ALL DONE", JSON.stringify(counts), "decode errors:", decodeErrors);
    ib.disconnect();
    process.exit(decodeErrors === 0 ? 0 : 1);
  }
};
setTimeout(() => { log("TIMEOUT; done:", [...done].join(","), JSON.stringify(counts)); process.exit(1); }, 20000);

const AAPL = { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" };
let restingId, marketId, lastBid;

ib.on(EventName.error, (err, code, reqId) => {
  log("error", { code, reqId, message: err?.message });
  if (reqId === 9105 && code === 200) finish("unknown");
  if (code === 505 || /decod|parse/i.test(err?.message ?? "")) decodeErrors++;
});
ib.on(EventName.connected, () => log("connected, server version", ib.serverVersion));
ib.on(EventName.nextValidId, (id) => {
  log("nextValidId", id);
  restingId = id;
  marketId = id + 1;
  ib.reqMktData(9101, AAPL, ib.serverVersion >= 137 ? "" : "233", false, false);
  ib.reqMktDepth(9102, AAPL, 5, ib.serverVersion >= 146, []);
  if (ib.serverVersion >= 137) ib.reqTickByTickData(9103, AAPL, "AllLast", 0, false);
  ib.reqMktData(9105, { ...AAPL, symbol: "ZZZZ" }, "", false, false);
});
ib.on(EventName.tickPrice, (reqId, tickType, price) => {
  counts.tickPrice++;
  if (tickType === 1) lastBid = price;
  if (counts.tickPrice === 1) log("tickPrice", { reqId, tickType, price });
  if (counts.tickPrice >= 6) finish("ticks");
  // Once a bid is known: a buy limit far below it rests, a market buy fills.
  if (lastBid && restingId !== undefined && !done.has("placed")) {
    done.add("placed");
    ib.placeOrder(restingId, AAPL, { action: "BUY", totalQuantity: 10, orderType: "LMT",
      lmtPrice: Math.round(lastBid * 0.5 * 100) / 100, tif: "GTC", transmit: true });
    ib.placeOrder(marketId, AAPL, { action: "BUY", totalQuantity: 100, orderType: "MKT", tif: "DAY", transmit: true });
  }
});
ib.on(EventName.tickSize, () => { counts.tickSize++; });
ib.on(EventName.tickString, (reqId, tickType, value) => {
  if (tickType === 48) { counts.prints++; if (counts.prints === 1) log("rtVolume", value); if (counts.prints >= 2) finish("prints"); }
});
const onDepth = (kind) => (reqId, position, ...rest) => {
  counts.depth++;
  if (counts.depth === 1) log(kind, { reqId, position, rest });
  if (counts.depth >= 10) finish("depth");
};
ib.on(EventName.updateMktDepth, onDepth("updateMktDepth"));
ib.on(EventName.updateMktDepthL2, onDepth("updateMktDepthL2"));
ib.on(EventName.tickByTickAllLast, (reqId, tickType, time, price, size, attrib, exchange) => {
  counts.prints++;
  if (counts.prints === 1) log("tickByTickAllLast", { reqId, tickType, time, price, size, exchange });
  if (counts.prints >= 2) finish("prints");
});
ib.on(EventName.openOrder, (orderId, contract, order, state) =>
  log("openOrder", { orderId, symbol: contract.symbol, type: order.orderType, lmt: order.lmtPrice, status: state.status }));
ib.on(EventName.orderStatus, (orderId, status, filled, remaining, avgFillPrice) => {
  log("orderStatus", { orderId, status, filled, remaining, avgFillPrice });
  if (orderId === restingId && status === "Submitted" && !done.has("working")) {
    finish("working");
    ib.cancelOrder(restingId);
  }
  if (orderId === restingId && status === "Cancelled") finish("cancelled");
  if (orderId === marketId && status === "Filled" && remaining === 0 && avgFillPrice > 0) {
    finish("filled");
    ib.reqPositions();
  }
});
ib.on(EventName.execDetails, (reqId, contract, exec) => {
  log("execDetails", { reqId, symbol: contract.symbol, orderId: exec.orderId, side: exec.side, shares: exec.shares,
    price: exec.price, cumQty: exec.cumQty, avgPrice: exec.avgPrice });
  finish("execution");
});
ib.on(EventName.commissionReport, (r) => { log("commissionReport", r); finish("commission"); });
ib.on(EventName.position, (account, contract, pos, avgCost) => {
  log("position", { account, symbol: contract.symbol, pos, avgCost });
  if (contract.symbol === "AAPL" && pos > 0) finish("position");
});
ib.on(EventName.positionEnd, () => ib.cancelPositions());
ib.connect();
