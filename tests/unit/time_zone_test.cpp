// The zone-file reader against two independent readers of the same files:
// date/tz (Howard Hinnant's library, which uses the files' transitions only)
// over every transition a file lists, and the C library's localtime_r (which
// applies the file's closing rule as we do) beyond them.
#include "quorvane/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include <date/tz.h>

namespace quorvane::tz {
namespace {

// Zones with every kind of history: both hemispheres, half-hour and 45-minute
// offsets, 30-minute daylight saving, negative daylight saving, a day skipped
// (Apia, 2011), rules at hour 25 and -1 (Jerusalem, Nuuk), links and names of
// the old POSIX form.
const char* const kZones[] = {
    "America/New_York", "America/Chicago",   "America/Denver",    "America/Los_Angeles", "America/Phoenix",
    "US/Eastern",       "EST5EDT",           "Etc/UTC",           "Europe/London",       "Europe/Dublin",
    "Europe/Moscow",    "Asia/Tokyo",        "Asia/Kolkata",      "Australia/Sydney",    "Australia/Lord_Howe",
    "Pacific/Chatham",  "America/St_Johns",  "America/Sao_Paulo", "Africa/Casablanca",   "Pacific/Apia",
    "Asia/Jerusalem",   "America/Nuuk",      "Asia/Tehran",       "Pacific/Kiritimati",
};

constexpr std::int64_t kFarPast = -1'000'000'000'000;  // about 29,700 BC

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string describe(const Period& p) {
    return std::to_string(p.offset) + (p.dst ? " dst " : " std ") + std::string(p.abbreviation);
}
std::string describe(const date::sys_info& i) {
    return std::to_string(i.offset.count()) + (i.save.count() != 0 ? " dst " : " std ") + i.abbrev;
}

const char* kind_name(LocalInfo::Kind kind) {
    switch (kind) {
    case LocalInfo::Kind::Unique: return "unique";
    case LocalInfo::Kind::Ambiguous: return "ambiguous";
    case LocalInfo::Kind::Nonexistent: return "nonexistent";
    }
    return "?";
}
const char* kind_name(int result) {
    switch (result) {
    case date::local_info::unique: return "unique";
    case date::local_info::ambiguous: return "ambiguous";
    case date::local_info::nonexistent: return "nonexistent";
    }
    return "?";
}

// The instants at which date/tz's periods of `zone` begin, from the far past
// to its last listed transition.
std::vector<std::int64_t> transitions_of(const date::time_zone& zone) {
    std::vector<std::int64_t> out;
    std::int64_t t = kFarPast;
    for (;;) {
        const auto info = zone.get_info(date::sys_seconds{std::chrono::seconds{t}});
        const auto end = info.end.time_since_epoch().count();
        if (info.end >= date::sys_days(date::year::max() / 1 / 1)) return out;
        out.push_back(end);
        t = end;
    }
}

TEST(TimeZone, InstantsMatchDateTzAcrossEveryListedTransition) {
    std::mt19937_64 random(31);
    for (const char* name : kZones) {
        SCOPED_TRACE(name);
        const Zone* ours = locate(name);
        ASSERT_NE(ours, nullptr);
        const date::time_zone* theirs = date::locate_zone(name);
        const auto transitions = transitions_of(*theirs);
        std::vector<std::int64_t> instants{kFarPast, -1, 0, 1};
        for (std::size_t k = 0; k < transitions.size(); ++k) {
            const auto t = transitions[k];
            instants.insert(instants.end(), {t - 3601, t - 1, t, t + 1, t + 3600});
            if (k + 1 < transitions.size()) instants.push_back(t + (transitions[k + 1] - t) / 2);
        }
        const std::int64_t last = transitions.empty() ? 0 : transitions.back();
        std::uniform_int_distribution<std::int64_t> any(kFarPast, last);
        for (int k = 0; k < 300; ++k) instants.push_back(any(random));
        for (const auto t : instants) {
            if (t > last + 1) continue;  // past the list date/tz repeats its last period; see below
            const auto expected = theirs->get_info(date::sys_seconds{std::chrono::seconds{t}});
            ASSERT_EQ(describe(ours->at(t)), describe(expected)) << "at " << t;
            ASSERT_EQ(ours->to_local(t), t + expected.offset.count()) << "at " << t;
        }
    }
}

TEST(TimeZone, LocalTimesResolveAsDateTzAroundEveryListedTransition) {
    for (const char* name : kZones) {
        SCOPED_TRACE(name);
        const Zone* ours = locate(name);
        ASSERT_NE(ours, nullptr);
        const date::time_zone* theirs = date::locate_zone(name);
        for (const auto t : transitions_of(*theirs)) {
            const auto before = theirs->get_info(date::sys_seconds{std::chrono::seconds{t - 1}}).offset.count();
            const auto after = theirs->get_info(date::sys_seconds{std::chrono::seconds{t}}).offset.count();
            // Local times from before the earlier clock reading to after the later one.
            std::vector<std::int64_t> locals;
            for (std::int64_t l = t + std::min(before, after) - 5400; l <= t + std::max(before, after) + 5400; l += 900)
                locals.push_back(l);
            for (const auto edge : {t + before, t + after})
                locals.insert(locals.end(), {edge - 1, edge, edge + 1});
            for (const auto l : locals) {
                const date::local_seconds local{std::chrono::seconds{l}};
                const auto expected = theirs->get_info(local);
                const auto got = ours->resolve(l);
                ASSERT_EQ(kind_name(got.kind), kind_name(expected.result)) << "local " << l;
                ASSERT_EQ(describe(got.first), describe(expected.first)) << "local " << l;
                if (got.kind != LocalInfo::Kind::Unique) {
                    ASSERT_EQ(describe(got.second), describe(expected.second)) << "local " << l;
                }
                ASSERT_EQ(ours->to_utc_earliest(l),
                          theirs->to_sys(local, date::choose::earliest).time_since_epoch().count())
                    << "local " << l;
            }
        }
    }
}

// The C library's reading of a zone, TZ set for the scope and restored after.
class LibcZone {
public:
    explicit LibcZone(const char* name) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", name, 1);
        tzset();
    }
    ~LibcZone() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    LibcZone(const LibcZone&) = delete;
    LibcZone& operator=(const LibcZone&) = delete;

    static std::string at(std::int64_t t) {
        const std::time_t time = static_cast<std::time_t>(t);
        std::tm tm{};
        localtime_r(&time, &tm);
        return std::to_string(tm.tm_gmtoff) + (tm.tm_isdst > 0 ? " dst " : " std ") + tm.tm_zone;
    }

private:
    std::optional<std::string> saved_;
};

TEST(TimeZone, BeyondTheListTheClosingRuleMatchesTheCLibrary) {
    // Years past the files' lists (2037 here), up to far beyond the 400-year
    // span the rule is expanded for.
    const int years[] = {2037, 2038, 2039, 2040, 2041, 2099, 2100, 2400, 2401, 2438, 2439, 3000, 9999, 20000};
    for (const char* name : kZones) {
        SCOPED_TRACE(name);
        const Zone* ours = locate(name);
        ASSERT_NE(ours, nullptr);
        const LibcZone libc(name);
        for (const int year : years) {
            using namespace std::chrono;
            const std::int64_t start = sys_seconds{sys_days{std::chrono::year{year} / 1 / 1}}.time_since_epoch().count();
            const std::int64_t end = start + 366 * 86400;
            std::int64_t previous = start - 86400;
            for (std::int64_t t = start; t <= end; t += 3 * 3600) {
                ASSERT_EQ(describe(ours->at(t)), LibcZone::at(t)) << "at " << t;
                if (LibcZone::at(previous) != LibcZone::at(t)) {
                    // The exact second of the change.
                    std::int64_t lo = previous, hi = t;
                    while (hi - lo > 1) {
                        const std::int64_t mid = lo + (hi - lo) / 2;
                        (LibcZone::at(mid) == LibcZone::at(lo) ? lo : hi) = mid;
                    }
                    ASSERT_EQ(describe(ours->at(lo)), LibcZone::at(lo)) << "at " << lo;
                    ASSERT_EQ(describe(ours->at(hi)), LibcZone::at(hi)) << "at " << hi;
                }
                // Every instant's local reading resolves back to it.
                const std::int64_t local = ours->to_local(t);
                const auto info = ours->resolve(local);
                ASSERT_NE(info.kind, LocalInfo::Kind::Nonexistent) << "local " << local;
                const bool first = local - info.first.offset == t;
                const bool second = info.kind == LocalInfo::Kind::Ambiguous && local - info.second.offset == t;
                ASSERT_TRUE(first || second) << "local " << local;
                previous = t;
            }
        }
    }
}

// A version-2 zone file of one type change in 2000 and a closing rule, as a
// file that lists transitions only up to the rule's first year is.
std::string short_list_file(const std::string& rule) {
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
    };
    const auto header = [&](std::uint32_t times) {
        out += "TZif2";
        out += std::string(15, '\0');
        u32(0), u32(0), u32(0), u32(times), u32(2), u32(8);
    };
    const auto types = [&] {
        u32(static_cast<std::uint32_t>(-18000)), out += '\0', out += '\0';  // EST
        u32(static_cast<std::uint32_t>(-14400)), out += '\1', out += '\4';  // EDT
        out += std::string("EST\0EDT\0", 8);
    };
    header(0);
    types();
    header(1);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(std::uint64_t{946684800} >> shift & 0xff);
    out += '\0';
    types();
    out += "\n" + rule + "\n";
    return out;
}

TEST(TimeZone, AShortListIsCarriedOnByItsRule) {
    const auto zone = Zone::parse("Short/Eastern", short_list_file("EST5EDT,M3.2.0,M11.1.0"));
    ASSERT_TRUE(zone);
    // 2024: daylight time from 10 March 07:00 UTC to 3 November 06:00 UTC.
    EXPECT_EQ(describe(zone->at(1710053999)), "-18000 std EST");
    EXPECT_EQ(describe(zone->at(1710054000)), "-14400 dst EDT");
    EXPECT_EQ(describe(zone->at(1730613599)), "-14400 dst EDT");
    EXPECT_EQ(describe(zone->at(1730613600)), "-18000 std EST");
    // 02:30 on 10 March does not exist; 01:30 on 3 November happens twice.
    const auto gap = zone->resolve(1710037800);
    EXPECT_EQ(gap.kind, LocalInfo::Kind::Nonexistent);
    EXPECT_EQ(gap.transition, 1710054000);
    EXPECT_EQ(zone->to_utc_earliest(1710037800), 1710054000);
    const auto twice = zone->resolve(1730597400);
    EXPECT_EQ(twice.kind, LocalInfo::Kind::Ambiguous);
    EXPECT_EQ(zone->to_utc_earliest(1730597400), 1730611800);
    // Before its one transition, the first type.
    EXPECT_EQ(describe(zone->at(946684799)), "-18000 std EST");
}

TEST(TimeZone, MalformedFilesAndNamesAreRefused) {
    const std::string good = file_text("/usr/share/zoneinfo/America/New_York");
    ASSERT_TRUE(Zone::parse("x", good));
    for (const std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{44}, std::size_t{100},
                                  good.size() / 2, good.size() - 1})
        EXPECT_FALSE(Zone::parse("x", good.substr(0, cut))) << "cut at " << cut;
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    EXPECT_FALSE(Zone::parse("x", bad_magic));
    // Rules a zone file never holds.
    for (const char* rule : {"EST5EDT", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.2.0", "E5", "EST25"})
        EXPECT_FALSE(Zone::parse("x", short_list_file(rule))) << rule;

    for (const char* name : {"", "/etc/passwd", "../../etc/passwd", "America/../../../etc/passwd", ".hidden",
                             "America//New_York", "America/New_York/", "No/Such_Zone", "America/New York"})
        EXPECT_EQ(locate(name), nullptr) << name;
    EXPECT_EQ(locate("America/New_York"), locate("America/New_York"));
    EXPECT_EQ(locate("America/New_York")->name(), "America/New_York");
}

TEST(TimeZone, CurrentIsTheZoneTheSystemNames) {
    const Zone* ours = current();
    const date::time_zone* theirs = nullptr;
    try {
        theirs = date::current_zone();
    } catch (const std::exception&) {
    }
    ASSERT_EQ(ours != nullptr, theirs != nullptr);
    if (ours) {
        EXPECT_EQ(ours->name(), theirs->name());
    }
}

}  // namespace
}  // namespace quorvane::tz
