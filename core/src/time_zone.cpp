/*
 * Turns the system's TZif time zone files into lookup tables and answers questions about UTC and
 * local times from them. Zone::parse reads the binary data through Reader, then hands the trailing
 * rule text to FooterParser and expands the resulting Footer into ordinary transitions, so every
 * lookup is a binary search over one sorted list. Times past the expanded years are first moved
 * back by whole 400-year cycles. locate parses a zone on first use and keeps the result in a
 * mutex-guarded map; current works out the machine's zone name and passes it to locate.
 */
#include "quorvane/time_zone.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace quorvane::tz {
namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
constexpr std::size_t kMaxFileBytes = 1 << 20;  // real zone files are a few KiB
constexpr std::int64_t kDay = 86400;
// 400 Gregorian years are exactly 146,097 days, so a calendar rule repeats.
constexpr std::int64_t kCycle = 146097 * kDay;
// 400 years for one full cycle, plus a partly covered first year and a last year that serves only
// as margin. With a last table transition in 2007, the rule is expanded for 2007 to 2408.
constexpr int kRuleYears = 402;  // the footer's rule expanded from the last transition's year

// Days since 1970-01-01, negative before it.
std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}
        .time_since_epoch()
        .count();
}

// floor rather than truncating division, so that second -1 falls in 1969 and not in 1970.
int year_of(std::int64_t utc) {
    using namespace std::chrono;
    const auto day = floor<days>(sys_seconds{seconds{utc}});
    return static_cast<int>(year_month_day{day}.year());
}

// Big-endian fields of a TZif file, with bounds kept.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool ok() const { return ok_; }
    std::size_t left() const { return text_.size() - at_; }
    // Failure is sticky: after one short read all later reads return empty, so a caller can make a
    // run of reads and test ok() once. Comparing n with left() avoids the overflow that at_ + n
    // could have.
    std::string_view take(std::size_t n) {
        if (!ok_ || n > left()) {
            ok_ = false;
            return {};
        }
        const auto out = text_.substr(at_, n);
        at_ += n;
        return out;
    }
    // Gives 0 when the bytes are not there, which looks like a real zero; only ok() tells them
    // apart.
    std::uint64_t unsigned_of(std::size_t bytes) {
        std::uint64_t v = 0;
        for (const char c : take(bytes)) v = v << 8 | static_cast<unsigned char>(c);
        return v;
    }
    // Sign-extends a field of 1 to 7 bytes by flipping its sign bit and subtracting it again: FF
    // FF FF FF becomes 0x7FFFFFFF - 0x80000000 = -1. Eight bytes already fill the result and are
    // just cast.
    std::int64_t signed_of(std::size_t bytes) {
        const std::uint64_t v = unsigned_of(bytes);
        if (bytes == 8) return static_cast<std::int64_t>(v);
        const std::uint64_t sign = std::uint64_t{1} << (bytes * 8 - 1);
        return static_cast<std::int64_t>(v ^ sign) - static_cast<std::int64_t>(sign);
    }
    std::string_view rest() { return take(left()); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Declared in the order the header stores them, which read_header follows.
struct Counts {
    std::uint32_t isut, isstd, leap, time, type, chars;
};

// Returns the version byte, which is NUL for a version 1 file, or nullopt if the header is short
// or its counts are out of range.
std::optional<char> read_header(Reader& in, Counts& counts) {
    if (in.take(4) != "TZif") return std::nullopt;
    const std::string_view version = in.take(1);
    in.take(15);
    counts.isut = static_cast<std::uint32_t>(in.unsigned_of(4));
    counts.isstd = static_cast<std::uint32_t>(in.unsigned_of(4));
    counts.leap = static_cast<std::uint32_t>(in.unsigned_of(4));
    counts.time = static_cast<std::uint32_t>(in.unsigned_of(4));
    counts.type = static_cast<std::uint32_t>(in.unsigned_of(4));
    counts.chars = static_cast<std::uint32_t>(in.unsigned_of(4));
    if (!in.ok()) return std::nullopt;
    // The caps bound what parse allocates from these counts. At least one type must exist because
    // lookups before the first transition use type 0, and 256 is all that a one-byte type index
    // can reach.
    if (counts.type == 0 || counts.type > 256 || counts.chars == 0 || counts.time > 100000 || counts.chars > 4096 ||
        (counts.isut != 0 && counts.isut != counts.type) || (counts.isstd != 0 && counts.isstd != counts.type))
        return std::nullopt;
    return version.empty() ? '\0' : version[0];
}

// One date of a POSIX TZ rule: Jn (1-365, February 29 never counted), n
// (0-365) or Mm.w.d, and the local time of day it takes effect.
struct RuleDate {
    enum class Form { Julian, ZeroBased, MonthWeekDay } form = Form::MonthWeekDay;
    // n serves the Julian and ZeroBased forms, the other three serve MonthWeekDay. Weekday 0 is
    // Sunday.
    int n = 0, month = 0, week = 0, weekday = 0;
    // Seconds after local midnight; 02:00 applies when the rule gives no time.
    std::int64_t time = 2 * 3600;

    // The day the rule falls on in the given year, as a count from 1970-01-01 in the local
    // calendar.
    std::int64_t local_day(int year) const {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        const std::int64_t jan1 = days_from_civil(year, 1, 1);
        switch (form) {
        // Day 60 is March 1 in every year, so from there on a leap year needs one day more to step
        // over February 29.
        case Form::Julian: return jan1 + n - 1 + (leap && n >= 60 ? 1 : 0);
        case Form::ZeroBased: return jan1 + n;
        case Form::MonthWeekDay: break;
        }
        const std::int64_t first = days_from_civil(year, static_cast<unsigned>(month), 1);
        // Adding 11 (4 for Thursday plus 7) keeps the sum positive for days before 1970, where %
        // gives a negative remainder.
        const int first_weekday = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
        // For M3.2.0 in 2024, March 1 is a Friday (5), so the first Sunday is 2 days on, March 3,
        // and week 2 gives March 10.
        std::int64_t day = first + (weekday - first_weekday + 7) % 7 + (week - 1) * 7;
        // Week 5 can run past the month. M10.5.0 in 2024 first lands on November 3 and is then
        // pulled back to October 27.
        const std::int64_t next_month = month == 12 ? days_from_civil(year + 1, 1, 1)
                                                    : days_from_civil(year, static_cast<unsigned>(month + 1), 1);
        while (day >= next_month) day -= 7;  // week 5: the last such weekday
        return day;
    }
};

struct Footer {
    std::string std_name;
    std::int64_t std_offset = 0;  // seconds east of UTC
    struct Dst {
        std::string name;
        // The full offset east of UTC while daylight time is in force, not the amount added to
        // standard time.
        std::int64_t offset = 0;
        // start is read on the standard clock and end on the daylight clock, each being the clock
        // in force just before the change.
        RuleDate start, end;
    };
    std::optional<Dst> dst;
};

// A POSIX TZ string as a TZif footer holds it (RFC 8536 section 3.3).
class FooterParser {
public:
    explicit FooterParser(std::string_view s) : s_(s) {}

    // Accepts the string only if all of it is consumed. "EST5EDT,M3.2.0,M11.1.0" yields a standard
    // offset of -18000 and a daylight offset of -14400.
    std::optional<Footer> parse() {
        Footer f;
        if (!name(f.std_name)) return std::nullopt;
        const auto std_west = offset(24);
        if (!std_west) return std::nullopt;
        // POSIX counts offsets west of Greenwich as positive, the reverse of what Footer stores.
        f.std_offset = -*std_west;
        if (done()) return f;
        Footer::Dst dst;
        if (!name(dst.name)) return std::nullopt;
        // Daylight time is one hour ahead of standard unless the string gives its own offset.
        dst.offset = f.std_offset + 3600;
        if (!done() && peek() != ',') {
            const auto dst_west = offset(24);
            if (!dst_west) return std::nullopt;
            dst.offset = -*dst_west;
        }
        // A zone with daylight time but no rule is not one a zone file holds.
        if (!eat(',') || !rule_date(dst.start) || !eat(',') || !rule_date(dst.end) || !done()) return std::nullopt;
        f.dst = std::move(dst);
        return f;
    }

private:
    bool done() const { return at_ == s_.size(); }
    // NUL at the end matches neither a letter nor a digit, so the scanning loops stop there
    // without their own bounds check.
    char peek() const { return done() ? '\0' : s_[at_]; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    static bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // A name is either a run of letters or, if it needs digits or signs, bracketed as in <+03>.
    bool name(std::string& out) {
        const std::size_t start = at_;
        if (eat('<')) {
            while (!done() && peek() != '>') ++at_;
            if (!eat('>')) return false;
            // at_ is already past the '>', so the length drops both brackets: for "<+03>" it is 5
            // - 0 - 2 = 3.
            out = std::string(s_.substr(start + 1, at_ - start - 2));
        } else {
            while (alpha(peek())) ++at_;
            out = std::string(s_.substr(start, at_ - start));
        }
        // A bare name needs three letters, while a bracketed one only has to be non-empty.
        return out.size() >= 3 || (!out.empty() && s_[start] == '<');
    }

    std::optional<std::int64_t> number(int max) {
        if (!digit(peek())) return std::nullopt;
        std::int64_t v = 0;
        while (digit(peek())) {
            v = v * 10 + (s_[at_++] - '0');
            // Checked after each digit, so a long run of digits is refused before v can overflow.
            if (v > max) return std::nullopt;
        }
        return v;
    }

    // [+-]hh[:mm[:ss]] in seconds, hours at most `max_hours`.
    std::optional<std::int64_t> offset(int max_hours) {
        const bool negative = eat('-');
        if (!negative) eat('+');
        const auto h = number(max_hours);
        if (!h) return std::nullopt;
        std::int64_t total = *h * 3600;
        if (eat(':')) {
            const auto m = number(59);
            if (!m) return std::nullopt;
            total += *m * 60;
            if (eat(':')) {
                const auto sec = number(59);
                if (!sec) return std::nullopt;
                total += *sec;
            }
        }
        // The sign covers the minutes and seconds too: "-2:30" is -9000, not -5400.
        return negative ? -total : total;
    }

    bool rule_date(RuleDate& d) {
        if (eat('J')) {
            const auto n = number(365);
            if (!n || *n < 1) return false;
            d.form = RuleDate::Form::Julian;
            d.n = static_cast<int>(*n);
        } else if (eat('M')) {
            const auto m = number(12);
            if (!m || *m < 1 || !eat('.')) return false;
            const auto w = number(5);
            if (!w || *w < 1 || !eat('.')) return false;
            const auto wd = number(6);
            if (!wd) return false;
            d.form = RuleDate::Form::MonthWeekDay;
            d.month = static_cast<int>(*m);
            d.week = static_cast<int>(*w);
            d.weekday = static_cast<int>(*wd);
        } else {
            const auto n = number(365);
            if (!n) return false;
            d.form = RuleDate::Form::ZeroBased;
            d.n = static_cast<int>(*n);
        }
        // The time may be negative or exceed a day, moving the change to a neighbouring date:
        // "/-1" means 23:00 on the day before.
        if (eat('/')) {
            const auto t = offset(167);  // RFC 8536 allows -167 to 167 hours
            if (!t) return false;
            d.time = *t;
        }
        return true;
    }

    std::string_view s_;
    std::size_t at_ = 0;
};

// Must pass before a name is joined to kZoneDir, since names can come from callers or from system
// files.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '+' || c == '-' || c == '/' || c == '.';
        if (!ok) return false;
    }
    // No component may climb out of the zone directory or name a hidden file.
    std::size_t start = 0;
    // Walks the parts between slashes. "America/New_York" gives [0, 7) and [8, 16), then start
    // becomes 17 and the loop ends. A doubled slash shows up as an empty part.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part.front() == '.') return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than allowed, so an oversized file can be told from one of exactly the maximum
    // size.
    std::string text(kMaxFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kMaxFileBytes) return std::nullopt;
    text.resize(got);
    return text;
}

}  // namespace

// Builds a zone from the bytes of one file, or returns nullopt if any part is malformed; no
// partial zone gets out.
std::optional<Zone> Zone::parse(std::string name, std::string_view tzif) {
    Reader in(tzif);
    Counts counts{};
    const auto version = read_header(in, counts);
    if (!version) return std::nullopt;
    std::size_t time_bytes = 4;
    if (*version >= '2') {
        // Skip the 32-bit data; the 64-bit header and data follow.
        in.take(std::size_t{counts.time} * 5 + std::size_t{counts.type} * 6 + counts.chars +
                std::size_t{counts.leap} * 8 + counts.isstd + counts.isut);
        if (!read_header(in, counts)) return std::nullopt;
        time_bytes = 8;
    }
    if (counts.leap != 0) return std::nullopt;  // leap-second ("right/") zones are not served

    Zone zone;
    zone.name_ = std::move(name);
    std::vector<std::int64_t> times(counts.time);
    // Reads past the end give zeros here and in the loops below; the ok() tests after them reject
    // the file.
    for (auto& t : times) t = in.signed_of(time_bytes);
    std::vector<std::uint32_t> indices(counts.time);
    for (auto& i : indices) i = static_cast<std::uint32_t>(in.unsigned_of(1));
    for (std::uint32_t k = 0; k < counts.type; ++k) {
        const auto offset = in.signed_of(4);
        const auto dst = in.unsigned_of(1);
        const auto abbreviation = in.unsigned_of(1);
        // Keeping offsets strictly under two days is also what lets resolve search only two days
        // to each side.
        if (offset <= -86400 * 2 || offset >= 86400 * 2 || dst > 1 || abbreviation >= counts.chars) return std::nullopt;
        zone.types_.push_back({static_cast<std::int32_t>(offset), dst == 1, static_cast<std::uint32_t>(abbreviation)});
    }
    zone.abbreviations_ = std::string(in.take(counts.chars));
    // ok() goes first because a failed read leaves the string empty, and back() needs a character.
    // The final NUL ensures that every abbreviation index checked above starts a terminated name.
    if (!in.ok() || zone.abbreviations_.back() != '\0') return std::nullopt;
    in.take(std::size_t{counts.isstd} + counts.isut);
    if (!in.ok()) return std::nullopt;
    for (std::uint32_t k = 0; k < counts.time; ++k) {
        // Strictly increasing times are what the binary search in index_at relies on.
        if (indices[k] >= counts.type || (k > 0 && times[k] <= times[k - 1])) return std::nullopt;
        zone.transitions_.push_back({times[k], indices[k]});
    }

    std::optional<Footer> footer;
    if (*version >= '2') {
        const std::string_view rest = in.rest();
        if (rest.size() < 2 || rest.front() != '\n') return std::nullopt;
        const auto end = rest.find('\n', 1);
        if (end == std::string_view::npos) return std::nullopt;
        // The text between the two newlines; when empty, the zone has no rule and its last type
        // stays in force.
        const std::string_view text = rest.substr(1, end - 1);
        if (!text.empty()) {
            footer = FooterParser(text).parse();
            if (!footer) return std::nullopt;
        }
    }
    if (!footer || !footer->dst) {
        // A rule without daylight time changes nothing after the last
        // transition (zic writes its type there); none at all when there is
        // no transition either.
        if (footer && zone.transitions_.empty()) {
            zone.types_.clear();
            zone.types_.push_back({static_cast<std::int32_t>(footer->std_offset), false, 0});
            zone.abbreviations_ = footer->std_name + '\0';
        }
        return zone;
    }

    // The rule's two local time types, shared with the table's where equal.
    const auto type_of = [&zone](std::int64_t offset, bool dst, const std::string& abbreviation) {
        for (std::uint32_t k = 0; k < zone.types_.size(); ++k) {
            const auto& t = zone.types_[k];
            if (t.offset == offset && t.dst == dst && zone.period(k).abbreviation == abbreviation) return k;
        }
        // The new name's index is the string's size before the append, so this has to come before
        // the two lines that add the name.
        zone.types_.push_back({static_cast<std::int32_t>(offset), dst,
                               static_cast<std::uint32_t>(zone.abbreviations_.size())});
        zone.abbreviations_ += abbreviation;
        zone.abbreviations_ += '\0';
        return static_cast<std::uint32_t>(zone.types_.size() - 1);
    };
    const auto& dst = *footer->dst;
    const std::uint32_t std_type = type_of(footer->std_offset, false, footer->std_name);
    const std::uint32_t dst_type = type_of(dst.offset, true, dst.name);

    // With an empty table nothing is at or before INT64_MIN, so no rule transition is skipped
    // below.
    const std::int64_t last = zone.transitions_.empty() ? INT64_MIN : zone.transitions_.back().at;
    const int first_year = zone.transitions_.empty() ? 1970 : year_of(last);
    std::vector<Transition> rule;
    for (int year = first_year; year < first_year + kRuleYears; ++year) {
        // Local time minus the offset in force before the change gives UTC. For New York in 2024,
        // 02:00 on March 10 is 07:00 UTC, and the end at 02:00 on November 3 is 06:00 UTC.
        rule.push_back({dst.start.local_day(year) * kDay + dst.start.time - footer->std_offset, dst_type});
        rule.push_back({dst.end.local_day(year) * kDay + dst.end.time - dst.offset, std_type});
    }
    // Needed where daylight time spans the new year, since its end then comes before its start
    // within a year. Stability keeps a year's end ahead of the next year's start when both fall on
    // the same instant.
    std::stable_sort(rule.begin(), rule.end(), [](const Transition& a, const Transition& b) { return a.at < b.at; });
    for (const auto& t : rule) {
        // The file's own table takes precedence up to and including its last transition.
        if (t.at <= last) continue;
        // Of two changes at one instant the later entry wins. With the next check, a rule such as
        // "EST5EDT,0/0,J365/25", whose end meets the next start, collapses into unbroken daylight
        // time.
        if (!zone.transitions_.empty() && zone.transitions_.back().at == t.at) zone.transitions_.pop_back();
        if (!zone.transitions_.empty() && zone.transitions_.back().type == t.type) continue;
        zone.transitions_.push_back(t);
    }
    // January 1 of the last expanded year. For 2007 this is 2408, so the window fold maps into
    // starts at 2008, after every table transition, and 2408 remains as margin for resolve's look
    // ahead.
    zone.fold_end_ = days_from_civil(first_year + kRuleYears - 1, 1, 1) * kDay;
    return zone;
}

// The name runs to the next NUL: with "LMT\0EST\0" an index of 4 gives EST. The type index is not
// checked here.
Period Zone::period(std::uint32_t type) const {
    const Type& t = types_[type];
    return {t.offset, t.dst, std::string_view(abbreviations_.c_str() + t.abbreviation)};
}

// The amount to subtract from t to bring it into the expanded years, 0 if it is there already or
// the zone has no rule. The cycle is also exactly 20871 weeks, so weekdays line up.
std::int64_t Zone::fold(std::int64_t t) const {
    if (!fold_end_ || t < *fold_end_) return 0;
    // Into [fold_end - cycle, fold_end): whole years the rule covers.
    const std::int64_t cycles = (t - (*fold_end_ - kCycle)) / kCycle;
    return cycles * kCycle;
}

// Index of the last transition at or before utc, or -1 before the first. A transition is in force
// from its own second.
std::ptrdiff_t Zone::index_at(std::int64_t utc) const {
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), utc,
                                        [](std::int64_t t, const Transition& x) { return t < x.at; });
    return std::distance(transitions_.begin(), after) - 1;
}

Period Zone::at(std::int64_t utc) const {
    const std::int64_t shift = fold(utc);
    const auto i = index_at(utc - shift);
    // Before the first transition the first type is in force (RFC 8536).
    return period(i < 0 ? 0 : transitions_[static_cast<std::size_t>(i)].type);
}

// Tries the offset of every nearby period on the local reading and counts those in which the
// resulting instant really lies: one is the normal case, two a repeated hour, none a skipped one.
LocalInfo Zone::resolve(std::int64_t local) const {
    const std::int64_t shift = fold(local);
    const std::int64_t l = local - shift;
    // Index -1 stands for the time before the first transition and uses type 0, as at() does.
    const auto type_of = [this](std::ptrdiff_t i) { return i < 0 ? 0u : transitions_[static_cast<std::size_t>(i)].type; };
    const auto start_of = [this](std::ptrdiff_t i) {
        return i < 0 ? INT64_MIN : transitions_[static_cast<std::size_t>(i)].at;
    };
    const auto end_of = [this](std::ptrdiff_t i) {
        const auto next = static_cast<std::size_t>(i + 1);
        return next < transitions_.size() ? transitions_[next].at : INT64_MAX;
    };
    // Offsets are under a day either way, so every period in which the clock
    // reads `l` contains an instant within two days of it.
    const std::ptrdiff_t lo = index_at(l - 2 * kDay), hi = index_at(l + 2 * kDay);
    std::array<std::ptrdiff_t, 2> found{};
    int count = 0;
    std::ptrdiff_t before_gap = lo;
    for (std::ptrdiff_t i = lo; i <= hi; ++i) {
        const std::int64_t offset = types_[type_of(i)].offset;
        const std::int64_t utc = l - offset;
        // In New York on 2024-11-03, 01:30 is 05:30 UTC by EDT and 06:30 UTC by EST; the change is
        // at 06:00, so both count. Ascending order puts the earlier instant first.
        if (utc >= start_of(i) && utc < end_of(i) && count < 2) found[static_cast<std::size_t>(count++)] = i;
        // Keeps the last period whose local start is not after l. For 02:30 on 2024-03-10 that is
        // EST, as EDT starts at 03:00 on the clock. Testing i < 0 first avoids adding an offset to
        // INT64_MIN.
        if (i < 0 || start_of(i) + offset <= l) before_gap = i;
    }
    LocalInfo info;
    if (count == 1) {
        info.first = period(type_of(found[0]));
        return info;
    }
    if (count == 2) {
        info.kind = LocalInfo::Kind::Ambiguous;
        info.first = period(type_of(found[0]));
        info.second = period(type_of(found[1]));
        return info;
    }
    info.kind = LocalInfo::Kind::Nonexistent;
    info.first = period(type_of(before_gap));
    info.second = period(type_of(before_gap + 1));
    // Adding shift back returns the instant to the caller's own year.
    info.transition = end_of(before_gap) + shift;
    return info;
}

// A repeated time gives its first occurrence and a skipped one the instant of the jump, so 02:30
// in New York on 2024-03-10 becomes 07:00 UTC.
std::int64_t Zone::to_utc_earliest(std::int64_t local) const {
    const LocalInfo info = resolve(local);
    if (info.kind == LocalInfo::Kind::Nonexistent) return info.transition;
    return local - info.first.offset;
}

// Returns null for a name that is malformed, missing or unparsable. Entries are never erased and
// each Zone has its own allocation, so returned pointers stay valid until the static map is
// destroyed at exit.
const Zone* locate(std::string_view name) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<const Zone>, std::less<>> loaded;  // null: not installed
    if (!valid_name(name)) return nullptr;
    // Held while the file is read too, so each name is loaded once and other callers wait
    // meanwhile.
    const std::lock_guard lock(mutex);
    if (const auto it = loaded.find(name); it != loaded.end()) return it->second.get();
    std::unique_ptr<const Zone> zone;
    if (const auto text = read_file(std::string(kZoneDir) + std::string(name))) {
        if (auto parsed = Zone::parse(std::string(name), *text)) zone = std::make_unique<const Zone>(std::move(*parsed));
    }
    // Failures are stored as null as well, so a zone installed later is not seen by a process that
    // has already asked for it.
    return loaded.emplace(std::string(name), std::move(zone)).first->second.get();
}

// Looks the name up afresh on each call, so a changed system setting is noticed; only the parsed
// zones are cached.
const Zone* current() {
    struct stat sb{};
    if (lstat("/etc/localtime", &sb) == 0 && S_ISLNK(sb.st_mode)) {
        // The link's final target names the zone: ".../zoneinfo/America/New_York".
        char* resolved = realpath("/etc/localtime", nullptr);
        if (resolved == nullptr) return nullptr;
        const std::string path(resolved);
        // realpath allocated the buffer because it was given null, so it is freed once copied.
        std::free(resolved);
        const auto at = path.rfind("zoneinfo");
        if (at == std::string::npos) return nullptr;
        // Searching for the slash from the match onward also accepts a directory whose name merely
        // begins with "zoneinfo". Only the part after it is used; the data itself comes from
        // kZoneDir.
        const auto slash = path.find('/', at);
        if (slash == std::string::npos) return nullptr;
        return locate(std::string_view(path).substr(slash + 1));
    }
    // Reached only when /etc/localtime is not a symbolic link. The first line must be the bare
    // name, as valid_name refuses spaces.
    std::ifstream file("/etc/timezone");
    std::string line;
    if (file && std::getline(file, line) && !line.empty()) return locate(line);
    return nullptr;
}

}  // namespace quorvane::tz
