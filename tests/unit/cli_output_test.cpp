// Plain output against a hostile broker: its texts reach the terminal only in
// printable form, while data formats and documents keep them as they came.
#include <gtest/gtest.h>

#include "output.h"
#include "reports.h"

namespace quorvane::cli {
namespace {

AppState state_with(const std::string& symbol, const std::string& type, const std::string& status) {
    AppState state;
    Order o;
    o.instrument = symbol;
    o.side = "BUY";
    o.order_type = type;
    o.status = status;
    o.order_id = "1";
    o.order_chain_id = "1";
    state.orders = {o};
    Position p;
    p.symbol = symbol;
    p.quantity = 5;
    state.positions = {p};
    Account a;
    a.id = status;
    state.accounts = {a};
    state.current_account = a;
    return state;
}

TEST(PlainOutput, BrokerTextCannotSteerTheTerminal) {
    // ESC sequences (clear screen, window title), a bell, a right-to-left override.
    const AppState hostile = state_with("AA\x1b[2J", "LIMIT\x07", "NEW\xE2\x80\xAE" "WEN\x1b]0;t\x07");
    const AppState shown = state_with("AA?[2J", "LIMIT?", "NEW?WEN?]0;t?");
    for (auto render : {+[](const AppState& s) { return render_orders_long(s, true); }, &render_positions,
                        &render_orders, &render_accounts, &render_status}) {
        CapturingConsole console;
        const Output out(console);
        out.result(render(hostile));
        out.notice(render(hostile));
        EXPECT_EQ(console.stdout_text, render(shown)) << "one '?' per character: the columns keep their width";
        EXPECT_EQ(console.stderr_text, render(shown));
        // Text without such characters is written as it was.
        CapturingConsole plain;
        Output(plain).result(render(shown));
        EXPECT_EQ(plain.stdout_text, render(shown));
    }

    // Data formats and documents are not plain text: written as rendered.
    CapturingConsole console;
    Output(console).data("AA\x1b[2J,\"a\r\nb\"\n");
    EXPECT_EQ(console.stdout_text, "AA\x1b[2J,\"a\r\nb\"\n");
    CapturingConsole json;
    const Output doc(json, {.json = true});
    doc.document(json::Value{{"status", "NEW\xE2\x80\xAE"}});
    doc.fail(ErrorKind::Broker, "rejected: \xE2\x80\xAE\n");
    EXPECT_EQ(json.stdout_text, "{\"status\":\"NEW\xE2\x80\xAE\"}\n");
    EXPECT_NE(json.stderr_text.find("rejected: \xE2\x80\xAE"), std::string::npos) << json.stderr_text;
}

}  // namespace
}  // namespace quorvane::cli
