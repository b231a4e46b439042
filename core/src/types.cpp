/*
 * Turns order records into JSON and epoch milliseconds into ISO 8601 UTC text. Order conversion
 * walks the record field by field, hands its legs to a per-leg helper, and sends values through
 * two small wrappers that map missing data to null. The time functions are layered: the
 * millisecond form takes the whole-second text and splices a fraction in before the Z. Nothing
 * here keeps state, so calls may come in any order.
 */
#include "quorvane/types.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace quorvane {

const char* debug_text(ShortLocateStatus status) {
    switch (status) {
    case ShortLocateStatus::Pending: return "Pending";
    case ShortLocateStatus::Quoted: return "Quoted";
    case ShortLocateStatus::Accepted: return "Accepted";
    case ShortLocateStatus::Declined: return "Declined";
    case ShortLocateStatus::Expired: return "Expired";
    case ShortLocateStatus::Failed: return "Failed";
    }
    // Reached only when the value matches no enumerator, for example after a cast from an integer.
    return "Pending";
}

// JSON has no NaN or infinity, so those become null just as an absent value does.
nlohmann::ordered_json nan_as_none(const OptF64& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

namespace {

// Makes no finite check, so floating-point fields go through nan_as_none instead.
template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

nlohmann::ordered_json leg_to_json(const OrderLeg& leg) {
    nlohmann::ordered_json j;
    j["instrument"] = opt(leg.instrument);
    j["positionEffect"] = opt(leg.position_effect);
    j["price"] = nan_as_none(leg.price);
    j["legRatio"] = nan_as_none(leg.leg_ratio);
    j["quantity"] = nan_as_none(leg.quantity);
    j["filledQuantity"] = nan_as_none(leg.filled_quantity);
    j["remainingQuantity"] = nan_as_none(leg.remaining_quantity);
    j["averagePrice"] = nan_as_none(leg.average_price);
    return j;
}

}  // namespace

// Keys come out in the order assigned here, and an absent field is still written, as null, so the
// key set is constant.
nlohmann::ordered_json order_to_json(const Order& o) {
    nlohmann::ordered_json j;
    j["account"] = opt(o.account);
    j["orderId"] = opt(o.order_id);
    j["orderCode"] = opt(o.order_code);
    j["version"] = opt(o.version);
    j["clientOrderId"] = opt(o.client_order_id);
    j["actionCode"] = opt(o.action_code);
    j["legCount"] = opt(o.leg_count);
    j["type"] = opt(o.order_type);
    j["instrument"] = opt(o.instrument);
    j["status"] = opt(o.status);
    j["finalStatus"] = opt(o.final_status);
    j["side"] = opt(o.side);
    j["tif"] = opt(o.tif);
    // An absent leg list gives null, while a present but empty one gives [].
    if (o.legs) {
        auto legs = nlohmann::ordered_json::array();
        for (const auto& leg : *o.legs) legs.push_back(leg_to_json(leg));
        j["legs"] = std::move(legs);
    } else {
        j["legs"] = nullptr;
    }
    j["issueTime"] = opt(o.issue_time);
    j["transactionTime"] = opt(o.transaction_time);
    j["orderChainId"] = opt(o.order_chain_id);
    j["quantity"] = nan_as_none(o.quantity);
    j["limitPrice"] = nan_as_none(o.limit_price);
    j["averagePrice"] = nan_as_none(o.average_price);
    j["filledQuantity"] = nan_as_none(o.filled_quantity);
    j["remainingQuantity"] = nan_as_none(o.remaining_quantity);
    j["rejectReason"] = opt(o.reject_reason);
    j["timeInForce"] = opt(o.time_in_force);
    return j;
}

std::string epoch_ms_to_iso(std::int64_t ms) {
    // Floor division so negative instants drop their milliseconds towards the past.
    std::int64_t secs = ms / 1000;
    // Division truncates towards zero: -1 ms gives 0 seconds with remainder -1, so this steps back
    // to 23:59:59 on 1969-12-31.
    if (ms % 1000 < 0) --secs;
    // Years beyond 9999 or before year 1 cannot be written as %Y-%m-%d.
    constexpr std::int64_t kMin = -62135596800;  // 0001-01-01T00:00:00Z
    constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
    if (secs < kMin || secs > kMax) return "";
    // Civil date arithmetic, no time-zone machinery: the decoder calls this
    // for every pushed order.
    using namespace std::chrono;
    const sys_seconds instant{seconds{secs}};
    // Flooring keeps second_of_day within 0 to 86399 before 1970 too.
    const sys_days day = floor<days>(instant);
    const year_month_day date{day};
    const auto second_of_day = (instant - day).count();
    char text[20];
    const auto put = [&](std::size_t at, std::size_t width, long long value) {
        // Fills digits from the right with zero padding, so month 3 at width 2 becomes 03. The
        // value must not be negative; the range check above ensures that for the year.
        for (std::size_t k = width; k > 0; --k, value /= 10) text[at + k - 1] = static_cast<char>('0' + value % 10);
    };
    put(0, 4, static_cast<int>(date.year()));
    text[4] = '-';
    put(5, 2, static_cast<unsigned>(date.month()));
    text[7] = '-';
    put(8, 2, static_cast<unsigned>(date.day()));
    text[10] = 'T';
    put(11, 2, second_of_day / 3600);
    text[13] = ':';
    put(14, 2, second_of_day / 60 % 60);
    text[16] = ':';
    put(17, 2, second_of_day % 60);
    text[19] = 'Z';
    // The buffer has no terminating null, so the length is passed explicitly.
    return std::string(text, sizeof text);
}

std::string epoch_ms_to_iso_ms(std::int64_t ms) {
    const std::string base = epoch_ms_to_iso(ms);
    // An out-of-range instant stays empty; otherwise size() - 1 would wrap and leave just a
    // fraction such as .250Z.
    if (base.empty()) return base;
    // For -1 ms this gives 999, matching the floored second: 1969-12-31T23:59:59.999Z.
    const std::int64_t millis = ((ms % 1000) + 1000) % 1000;  // of the instant floored to its second
    return fmt::format("{}.{:03}Z", std::string_view(base).substr(0, base.size() - 1), millis);
}

}  // namespace quorvane
