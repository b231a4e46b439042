// The configuration file model and its loader. Plain values; not shared
// between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/error.h"

namespace quorvane {

enum class BrokerType { Dxtrade, Ibkr };

// "Dxtrade" / "Ibkr", as printed in the connecting line.
const char* debug_text(BrokerType type);
// "dxtrade" / "ibkr": the broker's name in the file and on the command line.
const char* broker_type_name(BrokerType type);
// The broker named exactly (case-sensitive) "dxtrade" or "ibkr"; none otherwise.
std::optional<BrokerType> parse_broker_type(std::string_view name);

// The TWS API client id of the commands and the agent when none is configured.
inline constexpr std::int32_t kDefaultClientId = 2001;

struct BrokerConfig {
    BrokerType broker_type = BrokerType::Dxtrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<std::int32_t> client_id;
    // Plain-text credentials are only read to be moved into the keyring; a
    // loaded Config never holds them.
    std::optional<std::string> username;
    std::optional<std::string> password;
    // In-memory credentials a caller may set after loading; never read from or
    // written to the file.
    std::optional<std::string> session_username;
    std::optional<std::string> session_password;
};

// How one connect goes about it, beyond the configuration.
struct ConnectOptions {
    // IBKR: connect with exactly the configured client id (default 2001)
    // rather than a fresh one for every connect of the process. A session
    // that reconnects uses it so the orders it placed stay its own.
    bool same_client_id = false;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;
};

// quorvane-tui's keys for the order selected in its orders pane and for the
// whole account ([tui.keys]), as key texts like those of [[hotkeys]]; an
// empty text leaves the action without a key.
struct TuiKeys {
    std::string tick_toward = "+";      // the order's price one tick nearer the market
    std::string tick_away = "-";        // and one tick further from it
    std::string change_price = "p";     // a new price, typed
    std::string change_quantity = "s";  // a new quantity (shares), typed
    std::string flatten = "Ctrl+F";     // cancel every order, then close every position (confirmed)

    friend bool operator==(const TuiKeys&, const TuiKeys&) = default;
};

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
    // quorvane-tui asks before arming hotkeys on a live account.
    bool confirm_live = true;
    // IBKR: the client id of quorvane-tui's own connection (when no agent
    // serves it); none: screen_client_id's default.
    std::optional<std::int32_t> client_id;
    TuiKeys keys;
};

// Order limits of the trading commands; an order above either is refused
// before anything is sent. Both optional.
struct TradingConfig {
    std::optional<double> max_order_value;             // quantity times price, account currency
    std::optional<std::int64_t> max_order_quantity;  // shares

    friend bool operator==(const TradingConfig&, const TradingConfig&) = default;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;
    // A sell key opens or adds to a short only when its binding says so.
    bool allow_short = false;
    // A bracket: the entry's exits at these distances from its price (a
    // buy's stop-loss below and take-profit above, a sell's the other way).
    std::optional<double> stop_loss_offset;
    std::optional<double> take_profit_offset;

    friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

std::vector<HotkeyBinding> default_hotkeys();

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    TradingConfig trading;
    std::vector<HotkeyBinding> hotkeys;
    std::optional<std::string> theme;

    // Loads `path`, or the default path when absent. Moves plain-text
    // credentials found in the file into the keyring and rewrites the file
    // without them (atomically; silently skipped when anything fails).
    // Errors are Config errors with the user-facing message.
    static Result<Config> load(const std::optional<std::string>& path);
};

// The client id quorvane-tui connects to TWS with by itself: [tui] client_id,
// else the one after [broker] client_id (wrapping), so the screen never takes
// the id the agent and the commands use.
std::int32_t screen_client_id(const Config& config);

// $XDG_CONFIG_HOME/quorvane/config.toml when that variable is usable (see
// xdg_base_dir), else $HOME/.config/quorvane/config.toml, or the Config error
// "Cannot determine home directory".
Result<std::string> default_config_path();

// The XDG base directory `variable` names ("XDG_CONFIG_HOME", "XDG_STATE_HOME")
// when it is set, non-empty, valid UTF-8 and absolute; none otherwise (the
// caller then uses its place under $HOME, as the XDG rules say).
std::optional<std::string> xdg_base_dir(const char* variable);

// The pretty TOML form written back by the credential migration (no credentials).
// Fails only for a refresh_ms beyond the signed 64-bit range.
std::optional<std::string> to_toml(const Config& config);

// Writes `contents` to `path` through a temporary file beside it and a rename,
// keeping the existing file's mode; creates missing parent directories. A
// `path` that is a symbolic link is resolved: its target is rewritten in the
// target's directory and the link is left as it is.
Result<void> write_file_atomically(const std::string& path, const std::string& contents);

}  // namespace quorvane
