// Time zones read from the system's compiled time-zone files (TZif, RFC 8536,
// under /usr/share/zoneinfo): the offset and abbreviation in force at an
// instant, and a local time resolved to instants. The file's transitions are
// used as written; beyond its last one the rule of its footer (a POSIX TZ
// string such as "EST5EDT,M3.2.0,M11.1.0") gives the transitions, so a file
// that lists transitions only up to some year still answers for any year.
//
// Instants and local times are whole seconds since 1970-01-01 00:00 (local
// times counted as if they were UTC). A loaded Zone is immutable and safe to
// share between threads; locate() and current() are thread-safe and keep
// every zone they load for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tz {

// The local time type in force over a span of instants.
struct Period {
    std::int32_t offset = 0;  // seconds east of UTC
    bool dst = false;
    std::string_view abbreviation;  // "EST"; owned by the zone
};

// What a local time is in a zone: one instant, two (a clock set back), or
// none (a clock set forward over it).
struct LocalInfo {
    enum class Kind { Unique, Ambiguous, Nonexistent };
    Kind kind = Kind::Unique;
    // Unique: the period the time falls in. Ambiguous: the earlier and the
    // later one. Nonexistent: the periods before and after the gap.
    Period first;
    Period second;
    // Nonexistent only: the instant of the transition that skips it.
    std::int64_t transition = 0;
};

class Zone {
public:
    // Reads a TZif file's contents (versions 1 to 4; the 64-bit data where
    // present). Nothing when the text is not a well-formed TZif file or uses
    // leap seconds.
    static std::optional<Zone> parse(std::string name, std::string_view tzif);

    const std::string& name() const { return name_; }

    // The period in force at the instant `utc`.
    Period at(std::int64_t utc) const;
    // The local time (seconds, as if UTC) at the instant `utc`.
    std::int64_t to_local(std::int64_t utc) const { return utc + at(utc).offset; }
    // The instants at which the clock reads `local`.
    LocalInfo resolve(std::int64_t local) const;
    // One instant for `local`: the earlier of two; for a time the clock skips,
    // the instant of that transition.
    std::int64_t to_utc_earliest(std::int64_t local) const;

private:
    struct Type {
        std::int32_t offset;
        bool dst;
        std::uint32_t abbreviation;  // index into abbreviations_
    };
    struct Transition {
        std::int64_t at;
        std::uint32_t type;
    };

    Zone() = default;
    Period period(std::uint32_t type) const;
    // The index of the last transition at or before `utc`, -1 for none;
    // `utc` within the table (see fold()).
    std::ptrdiff_t index_at(std::int64_t utc) const;
    // `t` moved by whole 400-year cycles into the span the table covers, and
    // the shift applied (0 when it is there already).
    std::int64_t fold(std::int64_t t) const;

    std::string name_;
    std::vector<Type> types_;
    std::vector<Transition> transitions_;  // ascending; the footer's rule expanded for 401 years
    std::string abbreviations_;
    // Instants at or past `fold_end_` are moved back by 400-year cycles (the
    // Gregorian calendar, and so a POSIX rule, repeats exactly); none when the
    // zone's last transition is final.
    std::optional<std::int64_t> fold_end_;
};

// The zone of that name ("America/New_York", "US/Eastern", "Etc/UTC"), loaded
// once; null when the name is malformed or no such zone is installed.
const Zone* locate(std::string_view name);

// The system's zone as /etc/localtime (a link into the zone files) or
// /etc/timezone names it; null when neither names one. The TZ variable is not
// consulted.
const Zone* current();

}  // namespace quorvane::tz
