/*
 * Turns a command line into one command run and its exit status. Parser declares the command tree,
 * and its callbacks fill a single Args while CLI11 parses. run then refuses what can be judged
 * from the arguments alone, hands agent commands over before a configuration is loaded, and looks
 * for an answer in a fixed order: the agent's state, the agent's broker session, and last a
 * connection of its own. The first way ends in report_state and the other two in dispatch, which
 * itself uses report_state for the commands that just show state. Which way a command may take is
 * decided by small predicates over Command, so a new command has to be placed in them as well as
 * in dispatch.
 */
#include "app.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "agent_client.h"
#include "exit_status.h"
#include "fills.h"
#include "history.h"
#include "json_reports.h"
#include "lookup.h"
#include "positions.h"
#include "quorvane/agent_broker.h"
#include "quorvane/agent_protocol.h"
#include "quorvane/config.h"
#include "quorvane/connect.h"
#include "reports.h"
#include "trade.h"

namespace quorvane::cli {
namespace {

// The predicates below (renders_state, runs_on_agent_session, sends, asks_to_confirm) answer false
// by default, so a new value left out of them connects directly and is not held back while the
// agent's stream is down. dispatch has no default case, which lets a compiler warn about a value
// missing there.
enum class Command {
    Status, Positions, Orders, Accounts, ProbeHistory, OrderHistory, Lookup,
    LocateDestinations, LocateList, LocateRequest, LocateAccept, LocateDecline,
    Buy, Sell, Short, Cancel, Close, Quote, Agent, Modify, Flatten, Fills,
};

// One flat record for all commands: the parser writes the fields of the command given and the rest
// keep their defaults. Optionals tell an option that was not given from one with a value. Since
// command starts as Status, run has to rule out a missing subcommand before it goes by this field.
struct Args {
    std::optional<std::string> config;
    std::optional<std::string> broker;
    OutputMode mode;
    Command command = Command::Status;
    HistoryArgs history;
    FillsArgs fills;
    // Shared by lookup, quote and flatten. Lookup stores the words as typed, while the other two
    // store what trading::parse_symbol made of them. Empty means all positions for flatten; the
    // other two require at least one.
    std::vector<std::string> symbols;
    std::string locate_symbol;
    // The locate quantity as typed. The parser checks just its form, and run converts it into
    // quantity once parsing is over.
    std::string quantity_text;
    std::int64_t quantity = 0;
    std::optional<std::string> destination;
    std::string locate_id;
    bool orders_long = false;
    bool positions_long = false;
    // Trading commands.
    OrderArgs order;
    // Shared by the commands that go through changes_account. They can bind the same fields
    // because the parser admits one subcommand per run.
    TradeOptions trade;
    std::vector<std::string> order_ids;
    bool cancel_all = false;
    std::optional<std::string> cancel_symbol;
    // How much to close: a number of shares or half, which the parser keeps from being given
    // together. The symbol and the trail of a close are kept in order, as for the trading
    // commands.
    std::optional<std::int64_t> close_quantity;
    bool close_half = false;
    bool watch = false;
    std::optional<double> max_fee;
    ModifyArgs modify;
    bool no_agent = false;
    AgentAction agent_action = AgentAction::Status;
};

// What --version prints (and -V), without the line break.
std::string version_text() { return fmt::format("quorvane-cli {} ({})", QUORVANE_VERSION, QUORVANE_REVISION); }

// Validators: CLI11 reports a non-empty text as a usage error (status 2).
template <typename Parse>
CLI::Validator checked(Parse parse, const char* name) {
    // Wraps a parser that returns a value or a refusal: an empty string tells CLI11 that the text
    // is good, and the refusal's message becomes the usage error. CLI11 validates an option before
    // it runs its callback, so the callbacks below parse the same text again and dereference the
    // result without a test. That holds as long as check and callback use the same parser.
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            auto r = parse(text);
            return r ? std::string() : r.error().message;
        },
        "", name);
}

// QUANTITY: a signed 64-bit decimal integer with an optional "+". Values
// starting with a hyphen are taken for options, as with every other argument.
std::optional<std::int64_t> parse_quantity(std::string_view text) {
    // from_chars does not accept a leading plus, so it is taken off first: "+5" gives 5.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be consumed: "12x" stops at the x and gives nothing, and so does a
    // number beyond 64 bits, which from_chars reports as an error. Empty text, or a lone plus, is
    // refused as well.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Returns the usage error, or an empty text when the value is good. A leading hyphen gets the
// wording for an unknown argument, so "-5" is reported as unexpected, while "abc" is reported as
// an invalid value. Zero passes here; check_locate_quantity judges the range later, in run.
std::string check_quantity(const std::string& text) {
    if (!text.empty() && text[0] == '-') return "unexpected argument '" + text + "' found";
    if (!parse_quantity(text)) return "invalid value '" + text + "' for QUANTITY: expected a signed 64-bit integer";
    return "";
}

// Declares options whose callbacks hold this object's address and whose plain options write
// straight into args. A Parser must therefore stay where it was built, and outlive the parse and
// the use of args. The kept subcommand pointers belong to app.
struct Parser {
    CLI::App app{"Quorvane Trader CLI", "quorvane-cli"};
    CLI::App* locate = nullptr;
    CLI::App* orders_cmd = nullptr;
    CLI::App* agent = nullptr;
    Args args;

    Parser() {
        app.set_version_flag("-V,--version", version_text());
        // A callback is used rather than a bound variable where the field is optional, so that an
        // option not given leaves it empty.
        app.add_option_function<std::string>("-c,--config", [this](const std::string& v) { args.config = v; },
                                             "Path to config file")
            ->type_name("CONFIG");
        app.add_option_function<std::string>("-b,--broker", [this](const std::string& v) { args.broker = v; },
                                             "Override broker type (dxtrade or ibkr)")
            ->type_name("BROKER");
        // The order-history and fills commands declare the same flag again for use after their
        // name; all three set this one field.
        app.add_flag_callback("--json", [this] { args.mode.json = true; },
                              "Write the result as one JSON document on stdout, a failure as a JSON object on stderr");
        app.add_flag_callback("-q,--quiet", [this] { args.mode.quiet = true; },
                              "No progress or diagnostic lines on stderr, only errors and outcomes");
        app.add_flag("--no-agent", args.no_agent,
                     "Connect directly even when a running agent serves this configuration "
                     "(also QUORVANE_NO_AGENT=1)");
        // Zero subcommands pass the parser on purpose: run notices the gap itself and answers with
        // the whole help text under the usage status.
        app.require_subcommand(0, 1);
        app.footer(kExitStatusTable);

        simple("status", "Connect and show account status", Command::Status);
        auto* positions = simple("positions", "Connect and show open positions", Command::Positions);
        positions->add_flag("-l,--long", args.positions_long,
                            "Also show each position's last price, market value and open P&L, and their totals "
                            "(waits up to 5 s for the quotes)");
        orders_cmd = simple("orders", "Connect and show pending orders", Command::Orders);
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
        hist->add_flag_callback("--json", [this] { args.mode.json = true; }, "The same as the global --json");

        auto* lookup = simple("lookup", "Look up a symbol and show instrument info (including ETB/HTB borrow status)",
                              Command::Lookup);
        lookup->add_option("SYMBOLS", args.symbols, "Symbol(s) to look up")->required();

        // Created without sub(), because locate has no command of its own; its subcommands set
        // one. "locate" alone would leave command at Status, which is why the pointer is kept and
        // run checks that a subcommand followed.
        locate = app.add_subcommand("locate", "Short locate operations");
        locate->require_subcommand(0, 1);
        sub(locate, "destinations", "Show available short locate destinations", Command::LocateDestinations);
        sub(locate, "list", "Show current short locate requests", Command::LocateList);
        auto* request = sub(locate, "request", "Request a short locate quote", Command::LocateRequest);
        request->add_option("SYMBOL", args.locate_symbol, "Symbol to locate")->required();
        // Checked as text here and converted in run, so the option can be bound to a plain string.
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
        // Belongs to accept alone, where it caps the quoted cost; decline passes no limit on.
        accept->add_option_function<std::string>(
                  "--max-fee", [this](const std::string& v) { args.max_fee = *trading::parse_price(v, "fee"); },
                  "Refuse, without sending, when the quoted total cost is above AMOUNT (or unknown)")
            ->type_name("AMOUNT")
            ->check(checked([](const std::string& v) { return trading::parse_price(v, "fee"); }, "AMOUNT"));
        // No --force for the two locate answers, hence false. They share the dry-run, confirmation
        // and wait options with the orders.
        changes_account(accept, false);
        changes_account(decline, false);

        orders_cmd->add_flag("-l,--long", args.orders_long,
                             "Also show the order id and (DXtrade) the chain id that cancel takes");

        // The last argument decides whether --trail is offered. Buy and sell can reduce a
        // position, so a trailing stop can protect one; short opens or adds to one and gets none.
        order_command("buy", "Buy shares: open or add to a long position, or reduce a short", trading::Action::Buy,
                      Command::Buy, true);
        order_command("sell", "Sell shares of a long position (never turns it short)", trading::Action::Sell,
                      Command::Sell, true);
        order_command("short", "Sell short: open or add to a short position (checks borrow first)",
                      trading::Action::Short, Command::Short, false);

        auto* cancel = simple("cancel", "Cancel working orders and wait for each to show cancelled", Command::Cancel);
        auto* ids = cancel->add_option("ORDER_ID", args.order_ids, "Order id or (DXtrade) chain id, see 'orders --long'");
        auto* all = cancel->add_flag("--all", args.cancel_all, "Cancel every working order");
        // Needs --all, so "cancel --symbol X" alone is a usage error. Ids and --all exclude each
        // other. Giving neither is something the parser lets through, and run refuses it with a
        // message of its own.
        cancel->add_option_function<std::string>(
                  "--symbol", [this](const std::string& v) { args.cancel_symbol = *trading::parse_symbol(v); },
                  "With --all: only the orders of SYMBOL")
            ->type_name("SYMBOL")
            ->needs(all)
            ->check(checked(trading::parse_symbol, "SYMBOL"));
        ids->excludes(all);
        changes_account(cancel, false);

        auto* close = simple("close", "Flatten a position or part of it", Command::Close);
        // Stored in the order's symbol, from where dispatch hands it to run_close.
        close->add_option_function<std::string>("SYMBOL", [this](const std::string& v) { args.order.symbol = *trading::parse_symbol(v); },
                                                "Symbol of the position")
            ->required()
            ->check(checked(trading::parse_symbol, "SYMBOL"));
        auto* part = close->add_option_function<std::string>(
                              "--quantity", [this](const std::string& v) { args.close_quantity = *trading::parse_quantity(v); },
                              "Close only N shares")
                         ->type_name("N")
                         ->check(checked(trading::parse_quantity, "N"));
        // With neither --quantity nor --half, run_close receives an empty quantity and false,
        // which stands for the whole position.
        close->add_flag("--half", args.close_half, "Close half of the position (rounded down)")->excludes(part);
        changes_account(close, true);

        close->add_option_function<std::string>(
                 "--trail", [this](const std::string& v) { args.order.trail = *trading::parse_trail(v); },
                 "Close through a trailing stop that follows the market by AMOUNT, or by PCT% of the price")
            ->type_name("AMOUNT|PCT%")
            ->check(checked(trading::parse_trail, "AMOUNT|PCT%"));

        auto* modify = simple("modify", "Change a working order's limit, stop or quantity", Command::Modify);
        modify->add_option("ORDER_ID", args.modify.order_id, "Order id or (DXtrade) chain id, see 'orders --long'")
            ->required();
        // Only the values given are set, so run_modify can tell a price to change from one to
        // leave alone.
        modify->add_option_function<std::string>(
                  "--limit", [this](const std::string& v) { args.modify.limit_price = *trading::parse_price(v, "limit price"); },
                  "New limit price")
            ->type_name("PRICE")
            ->check(checked([](const std::string& v) { return trading::parse_price(v, "limit price"); }, "PRICE"));
        modify->add_option_function<std::string>(
                  "--stop", [this](const std::string& v) { args.modify.stop_price = *trading::parse_price(v, "stop price"); },
                  "New stop price")
            ->type_name("PRICE")
            ->check(checked([](const std::string& v) { return trading::parse_price(v, "stop price"); }, "PRICE"));
        modify->add_option_function<std::string>(
                  "--quantity", [this](const std::string& v) { args.modify.quantity = *trading::parse_quantity(v); },
                  "New quantity of the whole order (filled shares included)")
            ->type_name("N")
            ->check(checked(trading::parse_quantity, "N"));
        changes_account(modify, true);

        auto* flatten = simple("flatten",
                               "Cancel every working order, then close every position (of the SYMBOLs, else all)",
                               Command::Flatten);
        flatten->add_option_function<std::vector<std::string>>(
                   "SYMBOL",
                   [this](const std::vector<std::string>& v) {
                       // The validator has looked at each word on its own before this callback
                       // gets the whole list, so each parse here has a value. quote below does the
                       // same.
                       for (const auto& s : v) args.symbols.push_back(*trading::parse_symbol(s));
                   },
                   "Only these symbols")
            ->check(checked(trading::parse_symbol, "SYMBOL"));
        // Flatten has its own help for --force, since here it overrides the repeat guard for the
        // closes.
        changes_account(flatten, true, "Send the closes even when the repeat guard refuses");

        auto* quote = simple("quote", "Show bid, ask, sizes and last of symbols (top of book)", Command::Quote);
        quote->add_option_function<std::vector<std::string>>(
                  "SYMBOLS",
                  [this](const std::vector<std::string>& v) {
                      for (const auto& s : v) args.symbols.push_back(*trading::parse_symbol(s));
                  },
                  "Symbol(s) to quote")
            ->required()
            ->check(checked(trading::parse_symbol, "SYMBOL"));
        quote->add_flag("-w,--watch", args.watch, "Print one line per change until Ctrl-C");

        auto* fills = simple("fills", "Show the fills of a date range and what they made: realized P&L (FIFO), "
                             "commissions", Command::Fills);
        fills->add_option_function<std::string>("-f,--from", [this](const std::string& v) { args.fills.from = v; },
                                                "Start date (YYYY-MM-DD). Defaults to today")
            ->type_name("FROM");
        fills->add_option_function<std::string>("-t,--to", [this](const std::string& v) { args.fills.to = v; },
                                                "End date (YYYY-MM-DD). Defaults to now")
            ->type_name("TO");
        fills->add_option("-o,--output", args.fills.output, "Output format: table (default), csv")
            ->type_name("OUTPUT")
            ->capture_default_str();
        fills->add_option("SYMBOLS", args.fills.symbols, "Only these symbols");
        fills->add_flag_callback("--json", [this] { args.mode.json = true; }, "The same as the global --json");

        agent = simple("agent", "Start, stop or show the agent that keeps one broker connection for every command",
                       Command::Agent);
        // Exactly one action is required, so "agent" alone is turned away by the parser itself,
        // unlike "locate" alone.
        agent->require_subcommand(1, 1);
        // The action's callback sets agent_action and nothing else, as the agent command itself
        // sets Command::Agent. The value is captured by copy because the callback runs long after
        // this lambda has returned.
        const auto action = [this](const char* name, const char* help, AgentAction a) {
            agent->add_subcommand(name, help)->parse_complete_callback([this, a] { args.agent_action = a; });
        };
        action("start", "Start an agent for this configuration in the background; returns once it answers (at once, exit 0, "
               "when one already serves it)",
               AgentAction::Start);
        action("stop", "Stop the running agent", AgentAction::Stop);
        action("status", "Show whether an agent runs, what it serves, since when, its stream and the brackets it holds", AgentAction::Status);
    }

    // --dry-run, --yes and --wait (and --force for orders and closes), with
    // one meaning on every command that changes the account.
    void changes_account(CLI::App* cmd, bool force,
                         const char* force_help = "Send even when the repeat guard, the price guard or the borrow "
                                                  "check refuses") {
        // These write into the one args.trade whatever the command, so a default changed there
        // changes it for each command that calls this function.
        cmd->add_flag("--dry-run", args.trade.dry_run, "Show the preview and the exact request; send nothing");
        cmd->add_flag("-y,--yes", args.trade.yes, "Send without asking for confirmation");
        cmd->add_option_function<std::string>(
               "--wait",
               [this](const std::string& v) {
                   // Seconds become whole milliseconds and a smaller rest is cut off: "2.5" gives
                   // 2500. The text has passed checked(parse_wait), so the dereference has a
                   // value.
                   args.trade.wait = std::chrono::milliseconds(static_cast<std::int64_t>(*parse_wait(v) * 1000));
                   // Records that the option was typed, so an explicit "--wait 10" can be told
                   // from the default of the same length.
                   args.trade.wait_given = true;
               },
               "Seconds to follow the order's status and fills (default 10; without --wait an order that "
               "rests on the book returns once acknowledged)")
            ->type_name("SECONDS")
            ->check(checked(parse_wait, "SECONDS"));
        if (force)
            cmd->add_flag("--force", args.trade.force, force_help);
    }

    // Reuses the price parser for a decimal number, with "wait" as the name of the value, and adds
    // an upper limit of one hour. 3600 passes and 3600.5 is refused.
    static std::expected<double, trading::Refusal> parse_wait(const std::string& v) {
        auto r = trading::parse_price(v, "wait");
        if (r && *r > 3600) return std::unexpected(trading::Refusal{trading::Refusal::Kind::Usage, "--wait is at most 3600 seconds"});
        return r;
    }

    // `trails`: the command takes --trail (it can protect a position: sell, buy to cover).
    void order_command(const char* name, const char* help, trading::Action action, Command command, bool trails) {
        auto* cmd = simple(name, help, command);
        // CLI11 keeps one parse-complete callback per subcommand, so this replaces the one set
        // through simple(). It therefore has to set the command again besides the action.
        cmd->parse_complete_callback([this, command, action] {
            args.command = command;
            args.order.action = action;
        });
        cmd->add_option_function<std::string>("SYMBOL", [this](const std::string& v) { args.order.symbol = *trading::parse_symbol(v); },
                                              "Symbol to trade")
            ->required()
            ->check(checked(trading::parse_symbol, "SYMBOL"));
        cmd->add_option_function<std::string>(
               "QUANTITY", [this](const std::string& v) { args.order.quantity = *trading::parse_quantity(v); },
               "Number of shares (a positive whole number)")
            ->required()
            ->check(checked(trading::parse_quantity, "QUANTITY"));
        cmd->add_option_function<std::string>(
               "--limit", [this](const std::string& v) { args.order.limit_price = *trading::parse_price(v, "limit price"); },
               "Limit price (a LIMIT order; with --stop a STOP_LIMIT order)")
            ->type_name("PRICE")
            ->check(checked([](const std::string& v) { return trading::parse_price(v, "limit price"); }, "PRICE"));
        cmd->add_option_function<std::string>(
               "--stop", [this](const std::string& v) { args.order.stop_price = *trading::parse_price(v, "stop price"); },
               "Stop price (a STOP_MARKET order; with --limit a STOP_LIMIT order)")
            ->type_name("PRICE")
            ->check(checked([](const std::string& v) { return trading::parse_price(v, "stop price"); }, "PRICE"));
        cmd->add_option_function<std::string>(
               "--tif", [this](const std::string& v) { args.order.time_in_force = *trading::parse_tif(v); },
               "Time in force: day (default), gtc or ioc")
            ->type_name("TIF")
            ->check(checked(trading::parse_tif, "TIF"));
        auto* stop_loss = cmd->add_option_function<std::string>(
                                 "--stop-loss",
                                 [this](const std::string& v) { args.order.stop_loss = *trading::parse_price(v, "stop-loss price"); },
                                 "With --take-profit: a bracket, whose stop-loss exit at PRICE protects what fills")
                              ->type_name("PRICE")
                              ->check(checked([](const std::string& v) { return trading::parse_price(v, "stop-loss price"); },
                                              "PRICE"));
        auto* take_profit = cmd->add_option_function<std::string>(
                                   "--take-profit",
                                   [this](const std::string& v) { args.order.take_profit = *trading::parse_price(v, "take-profit price"); },
                                   "With --stop-loss: a bracket, whose take-profit exit at PRICE takes the gain "
                                   "(one exit cancels the other)")
                                ->type_name("PRICE")
                                ->check(checked([](const std::string& v) { return trading::parse_price(v, "take-profit price"); },
                                                "PRICE"));
        // Each needs the other, so one exit price alone is a usage error and a bracket has both
        // exits or none.
        stop_loss->needs(take_profit);
        take_profit->needs(stop_loss);
        if (trails) {
            auto* trail = cmd->add_option_function<std::string>(
                                 "--trail", [this](const std::string& v) { args.order.trail = *trading::parse_trail(v); },
                                 "A trailing stop that follows the market by AMOUNT, or by PCT% of the price "
                                 "(protects a position: sells a long, buys back a short)")
                              ->type_name("AMOUNT|PCT%")
                              ->check(checked(trading::parse_trail, "AMOUNT|PCT%"));
            // A trailing stop is an order type of its own, so it cannot be combined with bracket
            // exits or with a limit or stop price. --limit and --stop are looked up by name and
            // must have been added above, as get_option throws for an unknown name.
            trail->excludes(stop_loss)->excludes(take_profit);
            trail->excludes(cmd->get_option("--limit"))->excludes(cmd->get_option("--stop"));
        }
        changes_account(cmd, true);
    }

    CLI::App* simple(const char* name, const char* help, Command command) { return sub(&app, name, help, command); }

    CLI::App* sub(CLI::App* parent, const char* name, const char* help, Command command) {
        auto* s = parent->add_subcommand(name, help);
        // Runs once this subcommand has been parsed, and so names the command to execute.
        // order_command overrides it; for the agent command a nested subcommand adds its action.
        s->parse_complete_callback([this, command] { args.command = command; });
        return s;
    }
};

// The commands whose whole answer is the state: an agent can answer them.
bool renders_state(const Args& args) {
    // report_from_agent uses this to decide whether to ask the agent for its state, and dispatch
    // to choose report_state. Positions qualify in the short form only, because the long form also
    // waits for quotes, which a stored state does not supply.
    switch (args.command) {
    case Command::Status:
    case Command::Orders:
    case Command::Accounts:
    case Command::LocateDestinations:
    case Command::LocateList: return true;
    case Command::Positions: return !args.positions_long;
    default: return false;
    }
}

// Renders a state-only report: the plain text or the document. `stale`: set
// when the state is the agent's last one while its stream is down.
int report_state(const Args& args, const AppState& state, const Capabilities& caps, const Output& out,
                 const json::Value& stale = {}, const std::vector<trading::BracketListing>& brackets = {}) {
    // Pairs the two renderers of one report and picks by output mode, so the cases below just name
    // them. A non-null stale becomes an extra field of the document; in plain mode the warning has
    // already gone out through report_from_agent.
    const auto report = [&](std::string (*plain)(const AppState&), json::Value (*doc)(const AppState&)) {
        if (out.json()) {
            json::Value d = doc(state);
            if (!stale.is_null()) d["stale"] = stale;
            out.document(d);
        } else {
            out.result(plain(state));
        }
        return kExitDone;
    };
    switch (args.command) {
    case Command::Status: return report(render_status, json::status_document);
    case Command::Positions: return report(render_positions, json::positions_document);
    case Command::Orders:
        // The brackets the agent holds follow the table, only when there are any.
        if (out.json()) {
            // Orders do not use the helper above, since they add the held brackets and have two
            // table forms. The heldBrackets field appears only when there are some, so without an
            // agent the document has no such field.
            json::Value d = json::orders_document(state);
            if (!brackets.empty()) {
                d["heldBrackets"] = json::Value::array();
                for (const auto& b : brackets) d["heldBrackets"].push_back(trading::listing_to_json(b));
            }
            if (!stale.is_null()) d["stale"] = stale;
            out.document(d);
            return kExitDone;
        }
        // The broker's capabilities matter in the long table alone, where they tell whether orders
        // are cancelled by chain id.
        out.result((args.orders_long ? render_orders_long(state, caps.cancel_by_chain_id) : render_orders(state)) +
                   render_held_brackets(brackets));
        return kExitDone;
    case Command::Accounts: return report(render_accounts, json::accounts_document);
    case Command::LocateDestinations: return report(render_locate_destinations, json::locate_destinations_document);
    case Command::LocateList: return report(render_locate_list, json::locate_list_document);
    default: return kExitUsage;
    }
}

// A state report answered by the agent; nothing when no agent serves this
// configuration (the caller connects).
std::optional<int> report_from_agent(const Args& args, const Config& config, const Output& out) {
    // Tested before the socket is touched, so --no-agent, the environment setting or a command
    // that needs more than state costs no connection attempt.
    if (args.no_agent || !agent::allowed_by_environment() || !renders_state(args)) return std::nullopt;
    auto warm = state_from_agent(config, out);
    if (!warm) return std::nullopt;
    json::Value stale;
    // An outage does not withhold the answer: the last known state is shown and marked. JSON
    // carries the mark inside the document, with 2500 ms as an ageSeconds of 2.5; plain output
    // gets a separate notice, so the report itself stays unchanged.
    if (warm->down_for_ms) {
        if (out.json()) {
            stale = json::Value::object();
            stale["ageSeconds"] = static_cast<double>(*warm->down_for_ms) / 1000.0;
            stale["reason"] = warm->down_detail;
        } else {
            out.notice(stale_warning(*warm));
        }
    }
    return report_state(args, warm->state, warm->capabilities, out, stale, warm->brackets);
}

// The commands that run on a broker session the agent can lend: its state,
// stream and operations. Order history stays on a connection of its own (its
// records arrive on the stream of the connection that asked for them).
bool runs_on_agent_session(const Args& args) {
    // Short positions are missing here because report_from_agent has already tried them. If that
    // gave nothing, the command goes on to a direct connection rather than asking the agent a
    // second time.
    switch (args.command) {
    case Command::Buy:
    case Command::Sell:
    case Command::Short:
    case Command::Cancel:
    case Command::Close:
    case Command::Quote:
    case Command::Lookup:
    case Command::Fills:
    case Command::LocateRequest:
    case Command::LocateAccept:
    case Command::LocateDecline:
    case Command::Modify:
    case Command::Flatten: return true;
    case Command::Positions: return args.positions_long;
    default: return false;
    }
}

// Commands that send something to the broker: refused while the agent that
// serves this configuration has its stream down, as on the screen.
bool sends(Command command) {
    // Looked at in run_through_agent alone, to choose between refusing and connecting directly
    // when the agent's stream is down. Commands that just read may take the direct way.
    switch (command) {
    case Command::Buy:
    case Command::Sell:
    case Command::Short:
    case Command::Cancel:
    case Command::Close:
    case Command::LocateRequest:
    case Command::LocateAccept:
    case Command::LocateDecline:
    case Command::Modify:
    case Command::Flatten: return true;
    default: return false;
    }
}

// Commands that show a preview and ask before they send (unless --yes).
bool asks_to_confirm(Command command) {
    switch (command) {
    case Command::Buy:
    case Command::Sell:
    case Command::Short:
    case Command::Cancel:
    case Command::Close: return true;
    default: return false;
    }
}

// Declared ahead because run_through_agent hands its session to dispatch, which is defined after
// it.
int dispatch(Command command, const Args& args, const Config& config, BrokerSession& session, const Output& out);

// Runs the command on the agent's session when an agent serves this
// configuration; nothing when the command should connect on its own.
std::optional<int> run_through_agent(const Args& args, const Config& config, const Output& out) {
    if (args.no_agent || !agent::allowed_by_environment() || !runs_on_agent_session(args)) return std::nullopt;
    auto attached = agent::attach(config);
    if (attached) {
        // The session is part of attached, which therefore has to live until dispatch returns;
        // dispatch gets a reference to it.
        out.progress(fmt::format("Through the agent (pid {}) on {}\n", attached->pid, attached->socket.string()));
        return dispatch(args.command, args, config, attached->session, out);
    }
    using Why = agent::AttachFailure::Why;
    const auto& failure = attached.error();
    // A sending command ends here with status 1 instead of falling back to its own connection, so
    // nothing goes to the broker past an agent that has lost its stream. A reading command gets a
    // progress line and then connects directly.
    if (failure.why == Why::StreamDown && sends(args.command))
        return out.fail(ErrorKind::Connection,
                        fmt::format("Refused: {}; nothing is sent until it is back. Nothing was sent.\n",
                                    failure.message),
                        1);
    // Other reasons pass without a line, and the direct connection follows as if no agent had been
    // considered.
    if (failure.why == Why::Unusable || failure.why == Why::StreamDown)
        out.progress(fmt::format("Not using the agent: {}\n", failure.message));
    return std::nullopt;
}

int dispatch(Command command, const Args& args, const Config& config, BrokerSession& session, const Output& out) {
    // Comes first so that the state-only commands share one renderer, whether the state came from
    // the agent or from this session. No brackets or stale mark are passed on this way. It also
    // means that Positions reaches the switch in its long form only.
    if (renders_state(args)) return report_state(args, session.state, session.handle->capabilities(), out);
    switch (command) {
    case Command::Status:
    case Command::Orders:
    case Command::Accounts:
    case Command::LocateDestinations:
    case Command::LocateList: return kExitUsage;  // answered above
    case Command::Positions: return run_positions_long(session, out);
    case Command::Agent: return kExitUsage;  // never connects
    case Command::ProbeHistory: return run_probe_history(session, out);
    case Command::OrderHistory: return run_order_history(session, args.history, out);
    case Command::Lookup: return run_lookup(session, args.symbols, out);
    case Command::LocateRequest:
        return run_locate_request(session, args.locate_symbol, args.quantity, args.destination, out);
    case Command::LocateAccept:
        // One function handles both answers to a quoted locate: true accepts, with the optional
        // fee limit, and false declines.
        return run_locate_answer(session, args.locate_id, true, args.max_fee, args.trade, out);
    case Command::LocateDecline:
        return run_locate_answer(session, args.locate_id, false, std::nullopt, args.trade, out);
    case Command::Buy:
    case Command::Sell:
    case Command::Short: return run_order(session, config.trading, args.order, args.trade, out);
    case Command::Cancel:
        return run_cancel(session, args.order_ids, args.cancel_all, args.cancel_symbol, args.trade, out);
    case Command::Close:
        // Close takes its symbol and trail out of the order arguments, where the parser stored
        // them, and its amount from the two close fields.
        return run_close(session, config.trading, args.order.symbol, args.close_quantity, args.close_half,
                         args.trade, out, args.order.trail);
    case Command::Quote: return run_quote(session, args.symbols, args.watch, out);
    case Command::Modify: return run_modify(session, config.trading, args.modify, args.trade, out);
    case Command::Flatten: return run_flatten(session, config.trading, args.symbols, args.trade, out);
    case Command::Fills: return run_fills(session, args.fills, out);
    }
    return kExitDone;
}

// Whether --json is on the command line at all: a usage error found before the
// parser reached it is still reported as JSON.
bool json_requested(int argc, char** argv) {
    // A plain scan of the words, used for errors that come up before args.mode can be relied on.
    // It stops at "--", after which words are no longer options. Abbreviations and the values of
    // other options are not considered: the word has to match exactly, wherever it stands.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return false;
        if (arg == "--json") return true;
    }
    return false;
}

}  // namespace

int run(int argc, char** argv, Console& console) {
    // The version alone is answered before the command tree is built, which is
    // most of such a run's work; in any other position the parser answers it,
    // with the same line.
    if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
        console.out(version_text() + "\n");
        return kExitDone;
    }
    Parser parser;
    // Serves the usage errors up to the end of parsing; after that, out takes over with the mode
    // that was really parsed.
    const Output usage_out(console, {.json = json_requested(argc, argv)});
    if (argc <= 1) {
        // Nothing asked: show what can be asked, as a usage error.
        return usage_out.fail(ErrorKind::Usage, parser.app.help(), kExitUsage);
    }
    try {
        parser.app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports help and version through the same exception type, with exit code 0, so a
        // caught error is not always a failure. Its text is collected in strings to go through the
        // console. For real errors CLI11's own code is dropped in favor of kExitUsage.
        std::ostringstream out, err;
        const int code = parser.app.exit(e, out, err);
        console.out(out.str());
        if (code == 0) {
            console.err(err.str());
            return kExitDone;
        }
        return usage_out.fail(ErrorKind::Usage, err.str(), kExitUsage);
    }
    // Options without a subcommand, such as "--json" alone, parse well and leave command at
    // Status. Without this check they would connect and show the account status.
    if (parser.app.get_subcommands().empty()) return usage_out.fail(ErrorKind::Usage, parser.app.help(), kExitUsage);
    if (parser.locate->parsed() && parser.locate->get_subcommands().empty())
        return usage_out.fail(ErrorKind::Usage, parser.locate->help(), kExitUsage);
    Args& parsed = parser.args;
    // The parser can exclude ids and --all from each other but does not ask for one of them, so an
    // empty cancel is caught here.
    if (parsed.command == Command::Cancel && parsed.order_ids.empty() && !parsed.cancel_all) {
        return usage_out.fail(ErrorKind::Usage, "cancel: give ORDER_ID... or --all\nRun with --help for more information.\n",
                              kExitUsage);
    }
    Args& args = parser.args;
    // Has to come before the locate check further down, which reads the converted number. The text
    // has already passed check_quantity; 0 is merely the fallback.
    if (args.command == Command::LocateRequest) args.quantity = parse_quantity(args.quantity_text).value_or(0);
    const Output out(console, args.mode);
    if (args.mode.quiet) console.silence_diagnostics();
    // Values the command line can be checked for without a broker are
    // refused here, before the configuration is read or anything connects.
    if (args.command == Command::OrderHistory) {
        if (auto range = check_history_args(args.history); !range)
            return out.fail(ErrorKind::Usage, range.error(), kExitUsage);
    }
    if (args.command == Command::Fills) {
        // The current time is passed in, as the range may end now when no --to is given.
        if (auto range = check_fills_args(args.fills, trading::system_now_ms()); !range)
            return out.fail(ErrorKind::Usage, range.error(), kExitUsage);
    }
    if (args.command == Command::LocateRequest) {
        if (auto refused = check_locate_quantity(args.quantity)) return out.fail(ErrorKind::Usage, *refused, kExitUsage);
    }
    if (asks_to_confirm(args.command)) {
        // Only the three order commands have order arguments to judge. Cancel and close pass null,
        // and just their trade options are looked at.
        const bool order = args.command == Command::Buy || args.command == Command::Sell || args.command == Command::Short;
        if (auto refused = refuse_before_connecting(order ? &args.order : nullptr, args.trade, out)) return *refused;
    }

    // Placed before the configuration is loaded, so "agent stop" works even with one that cannot
    // be read. Start and status receive the path and the broker override as typed.
    if (args.command == Command::Agent)
        return run_agent_command(args.agent_action, args.config, args.broker, out);

    auto config = Config::load(args.config);
    if (!config)
        return out.fail(ErrorKind::Config, fmt::format("Error loading config: {}\n", config.error().display()));
    if (args.broker) {
        const auto type = parse_broker_type(*args.broker);
        if (!type)
            return out.fail(ErrorKind::Usage,
                            fmt::format("Unknown broker type '{}' (expected: dxtrade, ibkr)\n", *args.broker));
        // Applied before either agent attempt, so the agent is compared with the configuration
        // including the override. An agent that serves the broker named in the file is not used by
        // mistake for another one.
        config->broker.broker_type = *type;
    }
    // The order goes from the cheapest way to the dearest: a stored state, a borrowed session,
    // then a new connection. An empty result means go on to the next way, while a value is the
    // final exit status, a refusal included, and must not be followed by another attempt.
    if (auto answered = report_from_agent(args, *config, out)) return *answered;
    if (auto answered = run_through_agent(args, *config, out)) return *answered;
    out.progress(fmt::format("Connecting to {} ({})...\n", config->broker.base_url,
                             debug_text(config->broker.broker_type)));
    auto session = quorvane::connect(*config);
    if (!session)
        return out.fail(connect_failure_kind(session.error()),
                        fmt::format("Connection failed: {}\n", session.error().display()));
    return dispatch(args.command, args, *config, *session, out);
}

void run_and_exit(int argc, char** argv) {
    StdConsole console;
    const int status = run(argc, argv, console);
    // _Exit does not flush stdio buffers, so output still held there would be lost, for instance
    // when stdout is a pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    // Static destructors are skipped: two kinds of thread may still run and
    // use what they would tear down (the diagnostic sink, the log file, the
    // transport). A command's stream thread is left running, detached:
    // stopping it would add its exit lines (and, for DXtrade, a Close frame)
    // to the command's output. A send whose outcome is unknown finishes
    // unobserved on its own detached thread.
    std::_Exit(status);
}

}  // namespace quorvane::cli
