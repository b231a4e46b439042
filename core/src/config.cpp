/*
 * Loads the TOML configuration into a Config and writes it back. Config::load picks the path,
 * parses the text and hands the tree to parse_model, which checks types and ranges and fills in
 * defaults. A non-empty username and password found in the file then go to the keyring, after
 * which to_toml renders the remaining settings and write_file_atomically replaces the file.
 * Credentials aside, parse_model and to_toml mirror each other: a setting added to one must be
 * added to the other, or a rewrite drops it.
 */
#include "quorvane/utf8.h"
#include "quorvane/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "quorvane/format.h"
#include "quorvane/keyring.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Reads a whole file; the error text is the OS's ("No such file ... (os error 2)").
std::expected<std::string, std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any data arrives; that is no failure, so the read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, so the code of the failed read is saved first.
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

const char* type_name(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    default: return "date-time";
    }
}

// Typed readers for one key of a table. Each returns the error text that
// names the key on a type or range mismatch.
class TableReader {
public:
    // Keeps a reference to the table, so the parsed tree must outlive the reader. `where` is the
    // place named in error texts, such as [broker].
    TableReader(const toml::table& table, std::string where) : table_(table), where_(std::move(where)) {}

    // An absent key is a success holding nullopt; the error side is for a key that is present with
    // the wrong type. Callers that require the key test the optional and report missing().
    std::expected<std::optional<std::string>, std::string> text(std::string_view key) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (auto v = n->value<std::string>(); v && n->is_string()) return *v;
        return std::unexpected(mismatch(key, *n, "a string"));
    }

    std::expected<std::optional<bool>, std::string> boolean(std::string_view key) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (n->is_boolean()) return *n->value<bool>();
        return std::unexpected(mismatch(key, *n, "a boolean"));
    }

    // Both bounds are inclusive, and `what` is the type word shown in messages. With the i32
    // bounds, client_id = 3000000000 is above 2147483647 and gives the "invalid value" error
    // instead of a truncated number.
    std::expected<std::optional<std::int64_t>, std::string> integer(std::string_view key, std::int64_t lo,
                                                                     std::int64_t hi, const char* what) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (!n->is_integer()) return std::unexpected(mismatch(key, *n, what));
        const std::int64_t v = *n->value<std::int64_t>();
        if (v < lo || v > hi)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {} for key `{}` in {}", v, what,
                                               key, where_));
        return v;
    }

    std::expected<std::optional<double>, std::string> number(std::string_view key) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (n->is_floating_point()) return *n->value<double>();
        // TOML keeps 5 and 5.0 as different types, so a number written without a point is accepted
        // here and becomes 5.0.
        if (n->is_integer()) return static_cast<double>(*n->value<std::int64_t>());
        return std::unexpected(mismatch(key, *n, "a float"));
    }

    std::string missing(std::string_view key) const { return fmt::format("missing field `{}` in {}", key, where_); }

private:
    std::string mismatch(std::string_view key, const toml::node& n, const char* expected) const {
        return fmt::format("invalid type: {}, expected {} for key `{}` in {}", type_name(n), expected, key, where_);
    }

    const toml::table& table_;
    std::string where_;
};

// Evaluates a reader call, returns its error text from the enclosing function on failure, and
// otherwise moves the value into target. An absent key still assigns nullopt, so where a default
// must survive, read into a local optional first. The enclosing function must return a
// std::expected with a string error.
#define QV_TRY_FIELD(target, expr)                        \
    do {                                                  \
        auto qv_r = (expr);                               \
        if (!qv_r) return std::unexpected(qv_r.error());  \
        target = std::move(*qv_r);                        \
    } while (0)

// Gives nullptr when the key is absent and an error when it holds something other than a table.
// The pointer leads into root and is valid only while root lives.
std::expected<const toml::table*, std::string> sub_table(const toml::table& root, std::string_view key) {
    const toml::node* n = root.get(key);
    if (!n) return nullptr;
    if (!n->is_table()) return std::unexpected(fmt::format("invalid type: {}, expected a table for `{}`", type_name(*n), key));
    return n->as_table();
}

// Builds the Config section by section and stops at the first error. Of the sections only [broker]
// is required, and in it only base_url. Keys that are not read here are ignored rather than
// reported, so a misspelt optional key acts as if it were absent.
std::expected<Config, std::string> parse_model(const toml::table& root) {
    Config cfg;
    const toml::node* broker_node = root.get("broker");
    if (!broker_node) return std::unexpected(std::string("missing field `broker`"));
    if (!broker_node->is_table())
        return std::unexpected(fmt::format("invalid type: {}, expected a table for `broker`", type_name(*broker_node)));
    {
        TableReader r(*broker_node->as_table(), "[broker]");
        std::optional<std::string> type_text;
        QV_TRY_FIELD(type_text, r.text("broker_type"));
        // An absent broker_type keeps the value Config starts with; an unrecognised one is an
        // error rather than a silent fallback to another broker.
        if (type_text) {
            if (auto type = parse_broker_type(*type_text)) cfg.broker.broker_type = *type;
            else
                return std::unexpected(fmt::format(
                    "unknown variant `{}`, expected `dxtrade` or `ibkr` for key `broker_type` in [broker]", *type_text));
        }
        std::optional<std::string> base_url;
        QV_TRY_FIELD(base_url, r.text("base_url"));
        if (!base_url) return std::unexpected(r.missing("base_url"));
        cfg.broker.base_url = std::move(*base_url);
        QV_TRY_FIELD(cfg.broker.gateway_address, r.text("gateway_address"));
        std::optional<std::int64_t> client_id;
        QV_TRY_FIELD(client_id, r.integer("client_id", std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max(), "i32"));
        if (client_id) cfg.broker.client_id = static_cast<std::int32_t>(*client_id);
        QV_TRY_FIELD(cfg.broker.username, r.text("username"));
        QV_TRY_FIELD(cfg.broker.password, r.text("password"));
    }
    const toml::table* account = nullptr;
    QV_TRY_FIELD(account, sub_table(root, "account"));
    if (account) {
        TableReader r(*account, "[account]");
        QV_TRY_FIELD(cfg.account.id, r.text("id"));
        std::optional<bool> allow_live;
        QV_TRY_FIELD(allow_live, r.boolean("allow_live"));
        cfg.account.allow_live = allow_live.value_or(false);
    }
    const toml::table* tui = nullptr;
    QV_TRY_FIELD(tui, sub_table(root, "tui"));
    if (tui) {
        TableReader r(*tui, "[tui]");
        std::optional<std::int64_t> refresh;
        QV_TRY_FIELD(refresh, r.integer("refresh_ms", 0, std::numeric_limits<std::int64_t>::max(), "u64"));
        // TOML integers are signed 64-bit, so the value tops out at 9223372036854775807 and the
        // cast cannot change it. A [tui] table without refresh_ms gives 100.
        cfg.tui.refresh_ms = refresh ? static_cast<std::uint64_t>(*refresh) : 100;
        QV_TRY_FIELD(cfg.tui.debug_log, r.text("debug_log"));
        std::optional<bool> confirm_live;
        QV_TRY_FIELD(confirm_live, r.boolean("confirm_live"));
        // An absent key means true, unlike allow_live; to_toml relies on this when it leaves the
        // key out.
        cfg.tui.confirm_live = confirm_live.value_or(true);
        std::optional<std::int64_t> client_id;
        QV_TRY_FIELD(client_id, r.integer("client_id", std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max(), "i32"));
        if (client_id) cfg.tui.client_id = static_cast<std::int32_t>(*client_id);
        const toml::table* keys = nullptr;
        QV_TRY_FIELD(keys, sub_table(*tui, "keys"));
        if (keys) {
            TableReader k(*keys, "[tui.keys]");
            TuiKeys& out = cfg.tui.keys;
            for (auto [name, field] : {std::pair{"tick_toward", &out.tick_toward}, {"tick_away", &out.tick_away},
                                       {"change_price", &out.change_price},
                                       {"change_quantity", &out.change_quantity}, {"flatten", &out.flatten}}) {
                // Goes through a local optional so that a key missing from the file leaves the
                // built-in binding in place.
                std::optional<std::string> text;
                QV_TRY_FIELD(text, k.text(name));
                if (text) *field = std::move(*text);
            }
        }
    }
    const toml::table* trading = nullptr;
    QV_TRY_FIELD(trading, sub_table(root, "trading"));
    if (trading) {
        TableReader r(*trading, "[trading]");
        QV_TRY_FIELD(cfg.trading.max_order_value, r.number("max_order_value"));
        QV_TRY_FIELD(cfg.trading.max_order_quantity,
                     r.integer("max_order_quantity", 0, std::numeric_limits<std::int64_t>::max(), "u64"));
        // TOML allows nan and inf as floats, so both can reach this point. A nan limit would make
        // every "greater than" test against it false, hence the finite check. 0 is accepted, -1 is
        // refused.
        if (cfg.trading.max_order_value && !(std::isfinite(*cfg.trading.max_order_value) && *cfg.trading.max_order_value >= 0))
            return std::unexpected(std::string(
                "invalid value: `max_order_value` in [trading] must be a finite number, 0 or more"));
    }
    // The defaults apply only when the key is absent. An empty array, `hotkeys = []`, yields no
    // bindings at all.
    if (const toml::node* hk = root.get("hotkeys")) {
        const toml::array* arr = hk->as_array();
        if (!arr) return std::unexpected(fmt::format("invalid type: {}, expected an array of tables for `hotkeys`", type_name(*hk)));
        for (std::size_t i = 0; i < arr->size(); ++i) {
            const toml::table* t = (*arr)[i].as_table();
            if (!t) return std::unexpected(fmt::format("invalid type: {}, expected a table for `hotkeys[{}]`", type_name((*arr)[i]), i));
            // Entries count from 1 in these messages, while the type error above uses the array
            // index: a second entry without `key` is named "[[hotkeys]] entry 2", but one that is
            // not a table is named hotkeys[1].
            TableReader r(*t, fmt::format("[[hotkeys]] entry {}", i + 1));
            HotkeyBinding b;
            std::optional<std::string> key, action;
            QV_TRY_FIELD(key, r.text("key"));
            if (!key) return std::unexpected(r.missing("key"));
            QV_TRY_FIELD(action, r.text("action"));
            if (!action) return std::unexpected(r.missing("action"));
            b.key = std::move(*key);
            b.action = std::move(*action);
            QV_TRY_FIELD(b.quantity, r.number("quantity"));
            QV_TRY_FIELD(b.price_offset, r.number("price_offset"));
            std::optional<bool> allow_short;
            QV_TRY_FIELD(allow_short, r.boolean("allow_short"));
            b.allow_short = allow_short.value_or(false);
            QV_TRY_FIELD(b.stop_loss_offset, r.number("stop_loss_offset"));
            QV_TRY_FIELD(b.take_profit_offset, r.number("take_profit_offset"));
            cfg.hotkeys.push_back(std::move(b));
        }
    } else {
        cfg.hotkeys = default_hotkeys();
    }
    if (const toml::node* theme = root.get("theme")) {
        if (!theme->is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string for `theme`", type_name(*theme)));
        cfg.theme = *theme->value<std::string>();
    }
    return cfg;
}

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
            else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// TOML spells these special values as bare words, for which JSON has no number syntax, so they are
// handled before the JSON formatter is reached.
std::string toml_float(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return fmtx::json_f64(v);
}

// Moves the plain-text credentials into the keyring and rewrites the file
// without them. Any failure leaves the file as it was.
void migrate_credentials(const Config& cfg, const std::string& loaded_path, std::string username,
                         std::string password) {
    // The password is tried only once the username is stored, and the file is rewritten only if
    // both succeeded. Otherwise the credentials could leave the file without a complete copy in
    // the keyring.
    const bool stored = keyring::store("username", username).has_value() && keyring::store("password", password).has_value();
    std::fill(username.begin(), username.end(), '\0');
    std::fill(password.begin(), password.end(), '\0');
    if (!stored) return;
    std::string target = loaded_path;
    if (target.empty() || !utf8::valid(target)) {
        auto def = default_config_path();
        if (!def) return;
        target = *def;
    }
    const auto text = to_toml(cfg);
    if (!text) return;
    (void)write_file_atomically(target, *text);
}

}  // namespace

const char* debug_text(BrokerType type) { return type == BrokerType::Ibkr ? "Ibkr" : "Dxtrade"; }

// These spellings must match parse_broker_type, since to_toml writes them and the next load reads
// them back. A new BrokerType needs its own case here, or it is written as dxtrade.
const char* broker_type_name(BrokerType type) { return type == BrokerType::Ibkr ? "ibkr" : "dxtrade"; }

std::optional<BrokerType> parse_broker_type(std::string_view name) {
    if (name == "dxtrade") return BrokerType::Dxtrade;
    if (name == "ibkr") return BrokerType::Ibkr;
    return std::nullopt;
}

// Used when the file has no `hotkeys` key. to_toml writes these out like any other binding, so
// once a file has been rewritten they stand in it explicitly and later changes to this list no
// longer reach it.
std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

// A variable that is unset, empty, not UTF-8 or not an absolute path counts as absent, and the
// caller falls back. A relative value would make the result depend on the current directory.
std::optional<std::string> xdg_base_dir(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0' || !utf8::valid(value) || !fs::path(value).is_absolute()) return std::nullopt;
    return std::string(value);
}

Result<std::string> default_config_path() {
    if (auto base = xdg_base_dir("XDG_CONFIG_HOME")) return (fs::path(*base) / "quorvane" / "config.toml").string();
    const char* home = std::getenv("HOME");
    if (home == nullptr || !utf8::valid(home)) return fail(Error::config("Cannot determine home directory"));
    return (fs::path(home) / ".config" / "quorvane" / "config.toml").string();
}

// An explicit path is used as given, with no fallback to the default location. The returned Config
// never carries the username or password, whether or not they could be moved to the keyring.
Result<Config> Config::load(const std::optional<std::string>& path_arg) {
    std::string path;
    if (path_arg) {
        path = *path_arg;
    } else {
        auto def = default_config_path();
        if (!def) return fail(def.error());
        path = *def;
    }
    struct stat st{};
    // Checked apart from the read so that a missing file gets the hint about the example config
    // instead of a bare OS error.
    if (::stat(path.c_str(), &st) != 0)
        return fail(Error::config(fmt::format("Config file not found: {}. Copy config.example.toml to {}", path, path)));
    auto text = read_file(path);
    if (!text) return fail(Error::config(fmt::format("Failed to read {}: {}", path, text.error())));
    if (!utf8::valid(*text))
        return fail(Error::config(fmt::format("Failed to read {}: stream did not contain valid UTF-8", path)));

    toml::table root;
    try {
        root = toml::parse(*text, path);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return fail(Error::config(fmt::format("Failed to parse {}: {} at line {}, column {}", path, e.description(),
                                              where.line, where.column)));
    }
    auto model = parse_model(root);
    if (!model) return fail(Error::config(fmt::format("Failed to parse {}: {}", path, model.error())));

    Config cfg = std::move(*model);
    // Taken out of cfg before anything else uses it. The migration needs both values present and
    // non-empty; a lone username is dropped from cfg and the file stays as it is.
    std::optional<std::string> username = std::exchange(cfg.broker.username, std::nullopt);
    std::optional<std::string> password = std::exchange(cfg.broker.password, std::nullopt);
    if (username && password && !username->empty() && !password->empty())
        migrate_credentials(cfg, path, std::move(*username), std::move(*password));
    return cfg;
}

std::int32_t screen_client_id(const Config& config) {
    if (config.tui.client_id) return *config.tui.client_id;
    // An unset screen id becomes the broker's id plus one, so the two differ. The sum is done
    // unsigned because signed overflow is undefined: 2147483647 wraps to -2147483648.
    const auto base = static_cast<std::uint32_t>(config.broker.client_id.value_or(kDefaultClientId));
    return static_cast<std::int32_t>(base + 1u);
}

// Renders the settings as text that parse_model accepts, leaving out the username and password
// even if cfg holds them. Gives nullopt when refresh_ms exceeds the signed 64-bit range of a TOML
// integer.
std::optional<std::string> to_toml(const Config& cfg) {
    if (cfg.tui.refresh_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    std::string out;
    // A top-level key has to precede the first table header: after [broker] it would be read as
    // part of that table.
    if (cfg.theme) out += "theme = " + toml_string(*cfg.theme) + "\n\n";
    out += "[broker]\n";
    out += fmt::format("broker_type = \"{}\"\n", broker_type_name(cfg.broker.broker_type));
    out += "base_url = " + toml_string(cfg.broker.base_url) + "\n";
    if (cfg.broker.gateway_address) out += "gateway_address = " + toml_string(*cfg.broker.gateway_address) + "\n";
    if (cfg.broker.client_id) out += fmt::format("client_id = {}\n", *cfg.broker.client_id);
    out += "\n[account]\n";
    if (cfg.account.id) out += "id = " + toml_string(*cfg.account.id) + "\n";
    out += fmt::format("allow_live = {}\n", cfg.account.allow_live);
    out += "\n[tui]\n";
    out += fmt::format("refresh_ms = {}\n", cfg.tui.refresh_ms);
    if (cfg.tui.debug_log) out += "debug_log = " + toml_string(*cfg.tui.debug_log) + "\n";
    // Written only when it differs from the default, so a file that never set it is rewritten as before.
    if (!cfg.tui.confirm_live) out += "confirm_live = false\n";
    if (cfg.tui.client_id) out += fmt::format("client_id = {}\n", *cfg.tui.client_id);
    // Only the keys changed from their defaults, so a file that never set them is rewritten as before.
    const TuiKeys defaults;
    std::string keys;
    for (auto [name, value, fallback] :
         {std::tuple{"tick_toward", &cfg.tui.keys.tick_toward, &defaults.tick_toward},
          {"tick_away", &cfg.tui.keys.tick_away, &defaults.tick_away},
          {"change_price", &cfg.tui.keys.change_price, &defaults.change_price},
          {"change_quantity", &cfg.tui.keys.change_quantity, &defaults.change_quantity},
          {"flatten", &cfg.tui.keys.flatten, &defaults.flatten}})
        if (*value != *fallback) keys += fmt::format("{} = {}\n", name, toml_string(*value));
    // Comes after all plain [tui] keys, since a key written below this header would belong to
    // [tui.keys].
    if (!keys.empty()) out += "\n[tui.keys]\n" + keys;
    if (cfg.trading.max_order_value || cfg.trading.max_order_quantity) {
        out += "\n[trading]\n";
        if (cfg.trading.max_order_value) out += "max_order_value = " + toml_float(*cfg.trading.max_order_value) + "\n";
        if (cfg.trading.max_order_quantity)
            out += fmt::format("max_order_quantity = {}\n", *cfg.trading.max_order_quantity);
    }
    // Each [[hotkeys]] header appends one table to the array, so the bindings keep their order on
    // reload. allow_short is written only when true because parse_model takes an absent key as
    // false.
    for (const auto& h : cfg.hotkeys) {
        out += "\n[[hotkeys]]\n";
        out += "key = " + toml_string(h.key) + "\n";
        out += "action = " + toml_string(h.action) + "\n";
        if (h.quantity) out += "quantity = " + toml_float(*h.quantity) + "\n";
        if (h.price_offset) out += "price_offset = " + toml_float(*h.price_offset) + "\n";
        if (h.allow_short) out += "allow_short = true\n";
        if (h.stop_loss_offset) out += "stop_loss_offset = " + toml_float(*h.stop_loss_offset) + "\n";
        if (h.take_profit_offset) out += "take_profit_offset = " + toml_float(*h.take_profit_offset) + "\n";
    }
    return out;
}

// Writes a temporary file in full and then renames it over the target, so a reader finds either
// the whole old contents or the whole new ones. Up to the rename, a failure removes the temporary
// file and leaves the target alone.
Result<void> write_file_atomically(const std::string& link_or_path, const std::string& contents) {
    std::error_code ec;
    fs::path target(link_or_path);
    // A file kept as a symbolic link (dotfiles) is rewritten where the link
    // points, beside its target: the link stays a link, and no old copy of
    // the file remains at the target.
    if (fs::is_symlink(target, ec)) {
        // canonical() needs the final target to exist, so a dangling link ends in this error.
        target = fs::canonical(target, ec);
        if (ec) return fail(Error::io(fmt::format("cannot resolve the link {}: {}", link_or_path, ec.message())));
    }
    const std::string path = target.string();
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(Error::io(ec.message()));
    }
    mode_t mode = 0;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        // The rename puts a new file in place of the old one, so the old permission bits must be
        // carried over by hand.
        mode = st.st_mode & 07777;
    } else {
        // The umask can be read only by setting it, so the second call puts it back. With a mask
        // of 022, a new file gets 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // Placed in the target's own directory because rename() cannot cross file systems. mkstemp
    // replaces the X's in place, so tmp holds the real name afterwards.
    std::string tmp = path + ".tmp.XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return fail(Error::io(os_error_text(errno)));
    // The error code arrives as an argument, so close() and unlink() cannot overwrite it. Use this
    // only while fd is open: the failure paths from close() onward unlink by themselves, as a
    // second close could hit a descriptor number already reused.
    auto cleanup_fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(Error::io(os_error_text(err)));
    };
    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno and could repeat forever, so it is reported as EIO. A
        // short write merely advances p and lowers left.
        if (n <= 0) return cleanup_fail(n < 0 ? errno : EIO);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // mkstemp gives access to the owner alone, so the wanted mode is set here. fsync must precede
    // the rename, or a crash could leave the final name on data that never reached the disk.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return cleanup_fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(Error::io(os_error_text(err)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(Error::io(os_error_text(err)));
    }
    return {};
}

}  // namespace quorvane
