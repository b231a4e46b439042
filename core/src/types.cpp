#include "quorvane/types.h"

#include <cmath>
#include <ctime>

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
    return "Pending";
}

nlohmann::ordered_json nan_as_none(const OptF64& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

namespace {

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

std::optional<BorrowFlag> borrow_flag(const Instrument& instrument) {
    if (!instrument.additional_fields) return std::nullopt;
    const auto& fields = *instrument.additional_fields;
    for (const char* key : {"EASY_TO_BORROW", "easyToBorrow", "easy_to_borrow"}) {
        const auto it = fields.find(key);
        if (it == fields.end()) continue;
        const std::string& v = it->second;
        if (v == "true" || v == "1" || v == "Y") return BorrowFlag{BorrowFlag::Kind::Easy, v};
        if (v == "false" || v == "0" || v == "N") return BorrowFlag{BorrowFlag::Kind::Hard, v};
        return BorrowFlag{BorrowFlag::Kind::Other, v};
    }
    return std::nullopt;
}

std::string epoch_ms_to_iso(std::int64_t ms) {
    // Floor division so negative instants drop their milliseconds towards the past.
    std::int64_t secs = ms / 1000;
    if (ms % 1000 < 0) --secs;
    // Years beyond 9999 or before year 1 cannot be written as %Y-%m-%d.
    constexpr std::int64_t kMin = -62135596800;  // 0001-01-01T00:00:00Z
    constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
    if (secs < kMin || secs > kMax) return "";
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return "";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace quorvane
