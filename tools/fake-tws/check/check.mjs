// Developer check (not run in CI): a published TWS API client from npm talks
// to the fake TWS, so the fake is checked against an implementation other
// than ours. Usage: node check.mjs PORT
import { IBApi, EventName } from "@stoqey/ib";

const port = Number(process.argv[2] ?? 4002);
const ib = new IBApi({ host: "127.0.0.1", port, clientId: 3100 });
const log = (...a) => console.log(...a);
const done = new Set();
const need = ["cancelled", "accounts", "summary", "positions", "openOrders", "contract", "unknownContract", "symbols"];
const finish = (what) => {
  done.add(what);
  if (need.every((n) => done.has(n))) {
    log("ALL DONE");
    ib.disconnect();
    process.exit(0);
  }
};
setTimeout(() => { log("TIMEOUT; done:", [...done].join(",")); process.exit(1); }, 15000);

ib.on(EventName.error, (err, code, reqId) => {
  log("error", { code, reqId, message: err?.message });
  if (reqId === 9002 && code === 200) finish("unknownContract");
});
ib.on(EventName.connected, () => log("connected, server version", ib.serverVersion));
ib.on(EventName.nextValidId, (id) => {
  log("nextValidId", id);
  ib.reqManagedAccts();
  ib.reqAccountSummary(9000, "All", "NetLiquidation,TotalCashValue,AccountType,$LEDGER:ALL");
  ib.reqPositions();
  ib.reqAllOpenOrders();
  ib.reqContractDetails(9001, { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" });
  ib.reqContractDetails(9002, { symbol: "ZZZZ", secType: "STK", exchange: "SMART", currency: "USD" });
  ib.reqMatchingSymbols(9003, "AAP");
  ib.placeOrder(id, { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" },
    { action: "BUY", totalQuantity: 10, orderType: "LMT", lmtPrice: 140.5, tif: "GTC", account: "DU1234567",
      transmit: true });
  ib.cancelOrder(id);
});
ib.on(EventName.managedAccounts, (a) => { log("managedAccounts", a); finish("accounts"); });
ib.on(EventName.accountSummary, (reqId, account, tag, value, currency) =>
  log("accountSummary", { reqId, account, tag, value, currency }));
ib.on(EventName.accountSummaryEnd, (reqId) => { log("accountSummaryEnd", reqId); ib.cancelAccountSummary(reqId); finish("summary"); });
ib.on(EventName.position, (account, contract, pos, avgCost) =>
  log("position", { account, conId: contract.conId, symbol: contract.symbol, pos, avgCost }));
ib.on(EventName.positionEnd, () => { log("positionEnd"); ib.cancelPositions(); finish("positions"); });
ib.on(EventName.openOrder, (orderId, contract, order, state) =>
  log("openOrder", { orderId, symbol: contract.symbol, action: order.action, qty: order.totalQuantity,
    type: order.orderType, lmt: order.lmtPrice, aux: order.auxPrice, tif: order.tif, account: order.account,
    status: state.status, usePriceMgmtAlgo: order.usePriceMgmtAlgo, autoCancelParent: order.autoCancelParent }));
ib.on(EventName.orderStatus, (orderId, status, filled, remaining, avgFillPrice) => {
  log("orderStatus", { orderId, status, filled, remaining, avgFillPrice });
  if (status === "Cancelled") finish("cancelled");
});
ib.on(EventName.openOrderEnd, () => { log("openOrderEnd"); finish("openOrders"); });
ib.on(EventName.contractDetails, (reqId, d) =>
  log("contractDetails", { reqId, conId: d.contract.conId, symbol: d.contract.symbol, longName: d.longName,
    primaryExchange: d.contract.primaryExchange, minTick: d.minTick, tradingHours: d.tradingHours,
    stockType: d.stockType, minSize: d.minSize, sizeIncrement: d.sizeIncrement }));
ib.on(EventName.contractDetailsEnd, (reqId) => { log("contractDetailsEnd", reqId); finish("contract"); });
ib.on(EventName.symbolSamples, (reqId, list) => {
  log("symbolSamples", reqId, JSON.stringify(list));
  finish("symbols");
});
ib.connect();
