// The audit trail: one JSON line per intent and per outcome, appended with a
// single write on an O_APPEND descriptor and flushed to disk.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "quorvane/config.h"
#include "quorvane/trading.h"
#include "quorvane/utf8.h"

namespace quorvane::trading {
namespace {

namespace fs = std::filesystem;

// "<time>-<8 hex digits>". The digits come from the kernel's random source:
// an id needs nothing of a cryptographic library, whose start-up costs
// milliseconds before an order goes out. Should the kernel refuse, a count
// and the process id keep ids of one millisecond apart.
std::string new_id(std::int64_t now) {
    std::uint32_t bits = 0;
    ssize_t got = 0;
    do {
        got = ::getrandom(&bits, sizeof bits, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof bits)) {
        static std::atomic<std::uint32_t> count{0};
        bits = (static_cast<std::uint32_t>(::getpid()) << 16) ^ count.fetch_add(1);
    }
    return fmt::format("{}-{:08x}", now, bits);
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
    if (auto state = xdg_base_dir("XDG_STATE_HOME")) return (fs::path(*state) / "quorvane" / "audit.jsonl").string();
    const char* home = std::getenv("HOME");
    if (home == nullptr || !*home || !utf8::valid(home))
        return fail(Error::config("Cannot determine home directory"));
    return (fs::path(home) / ".local" / "state" / "quorvane" / "audit.jsonl").string();
}

Result<std::string> audit_path(const std::optional<std::string>& configured) {
    if (configured) return *configured;
    return default_audit_path();
}

AuditTrail::AuditTrail(std::string path, Clock now) : path_(std::move(path)), now_(std::move(now)) {}

namespace {

Error open_error(const std::string& path, int err) {
    if (err == ELOOP)
        return Error::io(fmt::format("{} is a symbolic link; the audit trail must be a regular file", path));
    return Error::io(fmt::format("cannot open {}: {} (os error {})", path, std::strerror(err), err));
}

// The trail opened for appending, never through a symbolic link: created
// 0600 when missing; an existing file must be a regular file and keeps its
// mode (only a file this call created has its mode set).
Result<int> open_trail(const std::string& path) {
    constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    const bool created = fd >= 0;
    // O_NONBLOCK: a FIFO in its place must not hang the order; it is refused below.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags | O_NONBLOCK);
    if (fd < 0) return fail(open_error(path, errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(Error::io(fmt::format("{} is not a regular file; the audit trail must be one", path)));
    }
    if (created) (void)::fchmod(fd, 0600);
    return fd;
}

Error os_error(const char* what, const std::string& path, int err) {
    return Error::io(fmt::format("cannot {} {}: {} (os error {})", what, path, std::strerror(err), err));
}

}  // namespace

Result<void> AuditTrail::append(const std::function<nlohmann::ordered_json(std::int64_t now_ms)>& line,
                                const Guard& guard) {
    if (auto r = make_private_dirs(fs::path(path_).parent_path()); !r) return r;
    const auto opened = open_trail(path_);
    if (!opened) return fail(opened.error());
    const int fd = *opened;
    // Held for the whole append, so the guard decides on what the file holds,
    // the time is that of the write, and the cut back below removes only our bytes.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    const std::int64_t now = now_();
    if (guard) {
        if (auto refusal = guard(now)) {
            ::close(fd);
            return fail(Error::io(std::move(*refusal)).with_cause(Error::Cause::Invalid));
        }
    }
    std::string text = line(now).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(os_error("read the size of", path_, err));
    }
    const off_t before = st.st_size;
    // A line torn by an earlier crash gets its line break first, so this line
    // starts a line of its own.
    char last = '\n';
    if (before > 0 && ::pread(fd, &last, 1, before - 1) == 1 && last != '\n') text.insert(0, 1, '\n');
    ssize_t n = 0;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    const int write_err = errno;
    const bool whole = n == static_cast<ssize_t>(text.size());
    const bool synced = whole && ::fsync(fd) == 0;
    const int sync_err = errno;
    if (!synced) {
        // A failed append leaves the file as it was: no torn line for the
        // next line to be glued onto, and no line for an action not taken.
        (void)::ftruncate(fd, before);
        (void)::fsync(fd);
    }
    ::close(fd);
    if (!whole)
        return fail(n < 0 ? os_error("write", path_, write_err)
                          : Error::io(fmt::format("cannot write {}: short write", path_)));
    if (!synced) return fail(os_error("flush", path_, sync_err));
    return {};
}

namespace {

// What every line starts with: when, which line, and where it went.
nlohmann::ordered_json line_head(std::int64_t now, const char* event, const std::string& id, const Venue& venue) {
    nlohmann::ordered_json line;
    line["time"] = epoch_ms_to_iso_ms(now);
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
                                       const nlohmann::ordered_json& fields, const Guard& guard) {
    std::string id;
    auto r = append(
        [&](std::int64_t now) {
            id = new_id(now);
            nlohmann::ordered_json line = line_head(now, "intent", id, venue);
            line["command"] = command;
            for (const auto& [k, v] : fields.items()) line[k] = v;
            return line;
        },
        guard);
    if (!r) return fail(r.error());
    return id;
}

Result<void> AuditTrail::outcome(const std::string& intent_id, const Venue& venue, const std::string& outcome,
                                 const nlohmann::ordered_json& details) {
    return append([&](std::int64_t now) {
        nlohmann::ordered_json line = line_head(now, "outcome", intent_id, venue);
        line["outcome"] = outcome;
        for (const auto& [k, v] : details.items()) line[k] = v;
        return line;
    });
}

namespace {

// Every line this trail writes starts so.
constexpr std::string_view kLineStart = R"({"time":)";

// Calls `take` with each JSON object of `text`, one per line. A line that does
// not parse (torn by a crash, or one that another line was glued onto
// without a line break) is skipped up to the next start of a line of ours
// within it, so the line glued on is still read.
void for_each_line(std::string_view text, const std::function<void(const nlohmann::json&)>& take) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty()) {
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object()) {
                take(value);
                break;
            }
            const std::size_t next = line.find(kLineStart, 1);
            if (next == std::string_view::npos) break;
            line.remove_prefix(next);
        }
    }
}

}  // namespace

std::optional<std::int64_t> AuditTrail::last_sent(const Venue& venue, const std::string& signature,
                                                  RepeatMatch match) const {
    return latest_intent(-1, venue, signature, match);
}

std::optional<std::uint64_t> AuditTrail::mark() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::uint64_t{0};
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    struct stat st{};
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return sized ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::optional<std::int64_t> AuditTrail::sent_since(std::uint64_t mark, const Venue& venue, const std::string& signature,
                                                   RepeatMatch match) const {
    return latest_intent(static_cast<std::streamoff>(mark), venue, signature, match);
}

// The latest matching intent of the lines from `from` (a line boundary; -1,
// or past the end of a trail since replaced: the newest kRecentTailBytes).
std::optional<std::int64_t> AuditTrail::latest_intent(std::streamoff from, const Venue& venue,
                                                      const std::string& signature, RepeatMatch match) const {
    std::ifstream in(path_, std::ios::binary);
    std::optional<std::int64_t> last;
    // Lines are appended in time order, so the newest are at the end: only
    // the tail is read, and the line it starts inside is skipped.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return last;
    bool at_line = from >= 0 && from <= size;
    if (!at_line) from = 0;
    if (size - from > kRecentTailBytes) {
        from = size - kRecentTailBytes;
        at_line = false;
    }
    std::string text(static_cast<std::size_t>(size - from), '\0');
    in.seekg(from);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string_view tail = text;
    if (from > 0 && !at_line) {
        const std::size_t first = tail.find('\n');
        tail.remove_prefix(first == std::string_view::npos ? tail.size() : first + 1);
    }
    // A member of another type than a text (a damaged line) counts as absent.
    auto text_of = [](const nlohmann::json& line, const char* key) {
        const auto it = line.find(key);
        return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for_each_line(tail, [&](const nlohmann::json& line) {
        if (text_of(line, "event") != "intent") return;
        if (text_of(line, "broker") != venue.broker || text_of(line, "account") != venue.account) return;
        if (!same_order(text_of(line, "signature"), signature, match)) return;
        const auto t = line.find("time_ms");
        if (t != line.end() && t->is_number_integer())
            last = std::max(last.value_or(t->get<std::int64_t>()), t->get<std::int64_t>());
    });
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
    if (plan.intent.trail) {
        f[plan.intent.trail->percent ? "trail_percent" : "trail_amount"] = plan.intent.trail->value;
    }
    f["time_in_force"] = to_text(plan.request.time_in_force);
    f["position_effect"] = plan.request.position_effect ? nlohmann::ordered_json(to_text(*plan.request.position_effect))
                                                        : nullptr;
    f["estimated_value"] = plan.estimated_value ? nlohmann::ordered_json(*plan.estimated_value) : nullptr;
    f["forced"] = plan.intent.force;
    f["signature"] = signature(plan);
    return f;
}

nlohmann::ordered_json close_audit_fields(const ClosePlan& plan) {
    auto fields = audit_fields(plan.order);
    fields["whole_position"] = plan.whole_position;
    return fields;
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
