// The audit trail: one JSON line per intent and per outcome, appended with a
// single write on an O_APPEND descriptor and flushed to disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "quorvane/trading.h"
#include "quorvane/utf8.h"

namespace quorvane::trading {
namespace {

namespace fs = std::filesystem;

std::string iso_ms(std::int64_t ms) {
    const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const std::string base = epoch_ms_to_iso(secs * 1000);
    if (base.empty()) return base;
    return fmt::format("{}.{:03}Z", base.substr(0, base.size() - 1), ms - secs * 1000);
}

std::string new_id(std::int64_t now) {
    unsigned char bytes[4] = {};
    (void)RAND_bytes(bytes, sizeof bytes);
    return fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", now, bytes[0], bytes[1], bytes[2], bytes[3]);
}

Result<void> make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return {};
    if (auto parent = dir.parent_path(); parent != dir) {
        if (auto r = make_private_dirs(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(Error::io(fmt::format("cannot create {}: {} (os error {})", dir.string(), std::strerror(errno), errno)));
    return {};
}

}  // namespace

Result<std::string> default_audit_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state && utf8::valid(state) && fs::path(state).is_absolute())
        return (fs::path(state) / "quorvane" / "audit.jsonl").string();
    const char* home = std::getenv("HOME");
    if (home == nullptr || !*home || !utf8::valid(home))
        return fail(Error::config("Cannot determine home directory"));
    return (fs::path(home) / ".local" / "state" / "quorvane" / "audit.jsonl").string();
}

AuditTrail::AuditTrail(std::string path, Clock now) : path_(std::move(path)), now_(std::move(now)) {}

Result<void> AuditTrail::append(const nlohmann::ordered_json& line) {
    if (auto r = make_private_dirs(fs::path(path_).parent_path()); !r) return r;
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(Error::io(fmt::format("cannot open {}: {} (os error {})", path_, std::strerror(errno), errno)));
    // An existing file keeps nobody else's read access.
    (void)::fchmod(fd, 0600);
    ssize_t n = 0;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    const int write_err = errno;
    const bool whole = n == static_cast<ssize_t>(text.size());
    const bool synced = whole && ::fsync(fd) == 0;
    const int sync_err = errno;
    ::close(fd);
    if (!whole)
        return fail(Error::io(n < 0 ? fmt::format("cannot write {}: {} (os error {})", path_,
                                                  std::strerror(write_err), write_err)
                                    : fmt::format("cannot write {}: short write", path_)));
    if (!synced)
        return fail(Error::io(fmt::format("cannot flush {}: {} (os error {})", path_, std::strerror(sync_err), sync_err)));
    return {};
}

namespace {

// What every line starts with: when, which line, and where it went.
nlohmann::ordered_json line_head(std::int64_t now, const char* event, const std::string& id, const Venue& venue) {
    nlohmann::ordered_json line;
    line["time"] = iso_ms(now);
    line["time_ms"] = now;
    line["event"] = event;
    line["id"] = id;
    line["broker"] = venue.broker;
    line["account"] = venue.account;
    line["mode"] = venue.paper ? "Paper" : "Live";
    return line;
}

}  // namespace

Result<std::string> AuditTrail::intent(const Venue& venue, const std::string& command,
                                       const nlohmann::ordered_json& fields) {
    const std::int64_t now = now_();
    const std::string id = new_id(now);
    nlohmann::ordered_json line = line_head(now, "intent", id, venue);
    line["command"] = command;
    for (const auto& [k, v] : fields.items()) line[k] = v;
    if (auto r = append(line); !r) return fail(r.error());
    return id;
}

Result<void> AuditTrail::outcome(const std::string& intent_id, const Venue& venue, const std::string& outcome,
                                 const nlohmann::ordered_json& details) {
    nlohmann::ordered_json line = line_head(now_(), "outcome", intent_id, venue);
    line["outcome"] = outcome;
    for (const auto& [k, v] : details.items()) line[k] = v;
    return append(line);
}

std::optional<std::int64_t> AuditTrail::last_sent(const Venue& venue, const std::string& signature,
                                                  RepeatMatch match) const {
    std::ifstream in(path_, std::ios::binary);
    std::optional<std::int64_t> last;
    std::string text;
    // Lines are appended in time order, so the newest are at the end: only
    // the tail is read, and the line it starts inside is skipped.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size > kRecentTailBytes) {
        in.seekg(size - kRecentTailBytes);
        std::getline(in, text);
    } else {
        in.seekg(0);
    }
    while (std::getline(in, text)) {
        const auto line = nlohmann::json::parse(text, nullptr, false);
        if (!line.is_object() || line.value("event", "") != "intent") continue;
        if (line.value("broker", "") != venue.broker || line.value("account", "") != venue.account) continue;
        if (!same_order(line.value("signature", ""), signature, match)) continue;
        const auto t = line.find("time_ms");
        if (t != line.end() && t->is_number_integer()) last = std::max(last.value_or(t->get<std::int64_t>()),
                                                                       t->get<std::int64_t>());
    }
    return last;
}

nlohmann::ordered_json audit_fields(const OrderPlan& plan) {
    nlohmann::ordered_json f;
    f["symbol"] = plan.intent.symbol;
    f["side"] = to_text(plan.request.side);
    f["action"] = plan.intent.action == Action::Buy ? "buy" : plan.intent.action == Action::Sell ? "sell" : "short";
    f["quantity"] = plan.intent.quantity;
    f["type"] = to_text(plan.request.type);
    f["limit_price"] = plan.intent.limit_price ? nlohmann::ordered_json(*plan.intent.limit_price) : nullptr;
    f["stop_price"] = plan.intent.stop_price ? nlohmann::ordered_json(*plan.intent.stop_price) : nullptr;
    f["time_in_force"] = to_text(plan.request.time_in_force);
    f["position_effect"] = plan.request.position_effect ? nlohmann::ordered_json(to_text(*plan.request.position_effect))
                                                        : nullptr;
    f["estimated_value"] = plan.estimated_value ? nlohmann::ordered_json(*plan.estimated_value) : nullptr;
    f["forced"] = plan.intent.force;
    f["signature"] = signature(plan);
    return f;
}

nlohmann::ordered_json cancel_audit_fields(const Order& order) {
    nlohmann::ordered_json fields;
    fields["order_id"] = order.order_id.value_or("?");
    fields["order_chain_id"] = order.order_chain_id ? nlohmann::ordered_json(*order.order_chain_id) : nullptr;
    fields["symbol"] = order.instrument.value_or("");
    fields["side"] = order.side.value_or("");
    fields["quantity"] = order.quantity ? nlohmann::ordered_json(*order.quantity) : nullptr;
    return fields;
}

}  // namespace quorvane::trading
