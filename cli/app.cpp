#include "app.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "history.h"
#include "lookup.h"
#include "quorvane/config.h"
#include "quorvane/connect.h"
#include "reports.h"

namespace quorvane::cli {
namespace {

enum class Command {
    Status, Positions, Orders, Accounts, ProbeHistory, OrderHistory, Lookup,
    LocateDestinations, LocateList, LocateRequest, LocateAccept, LocateDecline,
};

struct Args {
    std::optional<std::string> config;
    std::optional<std::string> broker;
    Command command = Command::Status;
    HistoryArgs history;
    std::vector<std::string> symbols;
    std::string locate_symbol;
    std::string quantity_text;
    std::int64_t quantity = 0;
    std::optional<std::string> destination;
    std::string locate_id;
};

// QUANTITY: a signed 64-bit decimal integer with an optional "+". Values
// starting with a hyphen are taken for options, as with every other argument.
std::optional<std::int64_t> parse_quantity(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string check_quantity(const std::string& text) {
    if (!text.empty() && text[0] == '-') return "unexpected argument '" + text + "' found";
    if (!parse_quantity(text)) return "invalid value '" + text + "' for QUANTITY: expected a signed 64-bit integer";
    return "";
}

struct Parser {
    CLI::App app{"Quorvane Trader CLI", "quorvane-cli"};
    CLI::App* locate = nullptr;
    Args args;

    Parser() {
        app.set_version_flag("-V,--version", fmt::format("quorvane-cli {} ({})", QUORVANE_VERSION, QUORVANE_REVISION));
        app.add_option_function<std::string>("-c,--config", [this](const std::string& v) { args.config = v; },
                                             "Path to config file")
            ->type_name("CONFIG");
        app.add_option_function<std::string>("-b,--broker", [this](const std::string& v) { args.broker = v; },
                                             "Override broker type (dxtrade or ibkr)")
            ->type_name("BROKER");
        app.require_subcommand(0, 1);

        simple("status", "Connect and show account status", Command::Status);
        simple("positions", "Connect and show open positions", Command::Positions);
        simple("orders", "Connect and show pending orders", Command::Orders);
        simple("accounts", "Show accounts", Command::Accounts);
        simple("probe-history", "Probe trade journal and trade history endpoints (dumps raw JSON)",
               Command::ProbeHistory);

        auto* hist = simple("order-history", "Dump order history for a date range", Command::OrderHistory);
        hist->add_option_function<std::string>("-a,--account", [this](const std::string& v) { args.history.account = v; },
                                               "Account ID (if omitted, uses the default from config)")
            ->type_name("ACCOUNT");
        hist->add_option_function<std::string>("-f,--from", [this](const std::string& v) { args.history.from = v; },
                                               "Start date (YYYY-MM-DD). Defaults to today")
            ->type_name("FROM");
        hist->add_option_function<std::string>("-t,--to", [this](const std::string& v) { args.history.to = v; },
                                               "End date (YYYY-MM-DD). Defaults to today")
            ->type_name("TO");
        hist->add_option("-o,--output", args.history.output, "Output format: table (default), csv, json")
            ->type_name("OUTPUT")
            ->capture_default_str();

        auto* lookup = simple("lookup", "Look up a symbol and show instrument info (including ETB/HTB borrow status)",
                              Command::Lookup);
        lookup->add_option("SYMBOLS", args.symbols, "Symbol(s) to look up")->required();

        locate = app.add_subcommand("locate", "Short locate operations");
        locate->require_subcommand(0, 1);
        sub(locate, "destinations", "Show available short locate destinations", Command::LocateDestinations);
        sub(locate, "list", "Show current short locate requests", Command::LocateList);
        auto* request = sub(locate, "request", "Request a short locate quote", Command::LocateRequest);
        request->add_option("SYMBOL", args.locate_symbol, "Symbol to locate")->required();
        request->add_option("QUANTITY", args.quantity_text, "Quantity of shares")
            ->required()
            ->check(CLI::Validator(check_quantity, ""));
        request
            ->add_option_function<std::string>(
                "-d,--destination", [this](const std::string& v) { args.destination = v; },
                "Destination (use 'locate destinations' to see options). If omitted, uses first available")
            ->type_name("DESTINATION");
        auto* accept = sub(locate, "accept", "Accept a quoted short locate", Command::LocateAccept);
        accept->add_option("LOCATE_ID", args.locate_id, "Locate request ID")->required();
        auto* decline = sub(locate, "decline", "Decline a quoted short locate", Command::LocateDecline);
        decline->add_option("LOCATE_ID", args.locate_id, "Locate request ID")->required();
    }

    CLI::App* simple(const char* name, const char* help, Command command) { return sub(&app, name, help, command); }

    CLI::App* sub(CLI::App* parent, const char* name, const char* help, Command command) {
        auto* s = parent->add_subcommand(name, help);
        s->parse_complete_callback([this, command] { args.command = command; });
        return s;
    }
};

int dispatch(Command command, const Args& args, BrokerSession& session, Console& console) {
    switch (command) {
    case Command::Status: console.out(render_status(session.state)); return 0;
    case Command::Positions: console.out(render_positions(session.state)); return 0;
    case Command::Orders: console.out(render_orders(session.state)); return 0;
    case Command::Accounts: console.out(render_accounts(session.state)); return 0;
    case Command::ProbeHistory: return run_probe_history(session, console);
    case Command::OrderHistory: return run_order_history(session, args.history, console);
    case Command::Lookup: return run_lookup(session, args.symbols, console);
    case Command::LocateDestinations: console.out(render_locate_destinations(session.state)); return 0;
    case Command::LocateList: console.out(render_locate_list(session.state)); return 0;
    case Command::LocateRequest:
        return run_locate_request(session, args.locate_symbol, args.quantity, args.destination, console);
    case Command::LocateAccept: return run_locate_accept(session, args.locate_id, console);
    case Command::LocateDecline: return run_locate_decline(session, args.locate_id, console);
    }
    return 0;
}

}  // namespace

int run(int argc, char** argv, Console& console) {
    Parser parser;
    if (argc <= 1) {
        // Nothing asked: show what can be asked, as a usage error.
        console.err(parser.app.help());
        return 2;
    }
    try {
        parser.app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = parser.app.exit(e, out, err);
        console.out(out.str());
        console.err(err.str());
        return code == 0 ? 0 : 2;
    }
    if (parser.app.get_subcommands().empty()) {
        console.err(parser.app.help());
        return 2;
    }
    if (parser.locate->parsed() && parser.locate->get_subcommands().empty()) {
        console.err(parser.locate->help());
        return 2;
    }
    Args& args = parser.args;
    if (args.command == Command::LocateRequest) args.quantity = parse_quantity(args.quantity_text).value_or(0);

    auto config = Config::load(args.config);
    if (!config) {
        console.err(fmt::format("Error loading config: {}\n", config.error().display()));
        return 1;
    }
    if (args.broker) {
        const auto type = parse_broker_type(*args.broker);
        if (!type) {
            console.err(fmt::format("Unknown broker type '{}' (expected: dxtrade, ibkr)\n", *args.broker));
            return 1;
        }
        config->broker.broker_type = *type;
    }
    console.err(fmt::format("Connecting to {} ({})...\n", config->broker.base_url,
                            debug_text(config->broker.broker_type)));
    auto session = quorvane::connect(*config);
    if (!session) {
        console.err(fmt::format("Connection failed: {}\n", session.error().display()));
        return 1;
    }
    return dispatch(args.command, args, *session, console);
}

void run_and_exit(int argc, char** argv) {
    StdConsole console;
    const int status = run(argc, argv, console);
    std::fflush(stdout);
    std::fflush(stderr);
    // Stream threads are detached and may still run: skip static destructors
    // so nothing they use is torn down under them.
    std::_Exit(status);
}

}  // namespace quorvane::cli
