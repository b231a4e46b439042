// Developer check (not run in CI) of the fake TWS's order life with a
// published TWS API client from npm: a bracket sent as TWS takes it (the
// parent and first child held, the last child transmitting, the children
// linked by parentId and one OCA group) read back through the client's own
// openOrder decoder; a modification of the parent under the same id; a
// trailing stop by percent with the trail stop price it reports; and the
// parent's cancel taking the waiting children with it.
// Usage: node life.mjs PORT   (fake_tws.py --market --server-version 176)
import { IBApi, EventName } from "@stoqey/ib";

const port = Number(process.argv[2] ?? 4002);
const ib = new IBApi({ host: "127.0.0.1", port, clientId: 3300 });
const log = (...a) => console.log(...a);
const done = new Set();
const need = ["linked", "modified", "trailing", "children cancelled"];
let decodeErrors = 0;
const finish = (what) => {
  if (done.has(what)) return;
  done.add(what);
  log("done:", what);
  if (need.every((n) => done.has(n))) {
    log("ALL DONE; decode errors:", decodeErrors);
    ib.disconnect();
    process.exit(decodeErrors === 0 ? 0 : 1);
  }
};
setTimeout(() => { log("TIMEOUT; done:", [...done].join(",")); process.exit(1); }, 20000);

const AAPL = { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" };
let parent, stopLoss, takeProfit, trail;
const cancelled = new Set();

ib.on(EventName.error, (err, code, reqId) => {
  log("error", { code, reqId, message: err?.message });
  if (code === 505 || /decod|parse/i.test(err?.message ?? "")) decodeErrors++;
});
ib.on(EventName.nextValidId, (id) => {
  if (parent !== undefined) return;
  [parent, stopLoss, takeProfit, trail] = [id, id + 1, id + 2, id + 3];
  const group = `check-${parent}`;
  ib.placeOrder(parent, AAPL, { action: "BUY", totalQuantity: 10, orderType: "LMT", lmtPrice: 50, tif: "GTC",
    transmit: false });
  ib.placeOrder(stopLoss, AAPL, { action: "SELL", totalQuantity: 10, orderType: "STP", auxPrice: 45, tif: "GTC",
    parentId: parent, ocaGroup: group, ocaType: 2, transmit: false });
  ib.placeOrder(takeProfit, AAPL, { action: "SELL", totalQuantity: 10, orderType: "LMT", lmtPrice: 60, tif: "GTC",
    parentId: parent, ocaGroup: group, ocaType: 2, transmit: true });
  ib.placeOrder(trail, AAPL, { action: "BUY", totalQuantity: 5, orderType: "TRAIL", trailingPercent: 1, tif: "GTC",
    transmit: true });
});
ib.on(EventName.openOrder, (orderId, contract, order, state) => {
  log("openOrder", { orderId, type: order.orderType, lmt: order.lmtPrice, aux: order.auxPrice, parentId: order.parentId,
    ocaGroup: order.ocaGroup, ocaType: order.ocaType, trailingPercent: order.trailingPercent,
    trailStopPrice: order.trailStopPrice, status: state.status });
  if (orderId === takeProfit && order.parentId === parent && order.ocaGroup === `check-${parent}` &&
      order.ocaType === 2 && !done.has("linked")) {
    finish("linked");
    ib.placeOrder(parent, AAPL, { action: "BUY", totalQuantity: 10, orderType: "LMT", lmtPrice: 51, tif: "GTC",
      transmit: true });
  }
  if (orderId === parent && order.lmtPrice === 51 && !done.has("modified")) {
    finish("modified");
    ib.cancelOrder(parent);
  }
  if (orderId === trail && order.orderType === "TRAIL" && order.trailingPercent === 1 && order.trailStopPrice > 0)
    finish("trailing");
});
ib.on(EventName.orderStatus, (orderId, status) => {
  if (status !== "Cancelled") return;
  cancelled.add(orderId);
  if (cancelled.has(stopLoss) && cancelled.has(takeProfit)) finish("children cancelled");
});
ib.connect();
