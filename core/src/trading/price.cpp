// Prices on the instrument's tick.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quorvane/format.h"
#include "quorvane/trading.h"

namespace quorvane::trading {
namespace {

constexpr int kMaxDecimals = 10;
// How close to a step (in ticks) a price may be and still count as on it.
constexpr double kOnTick = 1e-6;

}  // namespace

double tick_size(double price, std::optional<double> increment) {
    if (increment && std::isfinite(*increment) && *increment > 0) return *increment;
    return price >= 1.0 ? 0.01 : 0.0001;
}

int tick_decimals(double tick) {
    if (!std::isfinite(tick) || tick <= 0) return 2;
    double scale = 1;
    for (int d = 0; d < kMaxDecimals; ++d, scale *= 10) {
        const double scaled = tick * scale;
        if (std::abs(scaled - std::round(scaled)) <= kOnTick * scaled) return d;
    }
    return kMaxDecimals;
}

double round_to_tick(double price, OrderSide side, std::optional<double> increment) {
    if (!std::isfinite(price)) return price;
    const double tick = tick_size(price, increment);
    const double steps = price / tick;
    double whole = std::round(steps);
    // The division's own error grows with the count of steps.
    const double slack = std::max(kOnTick, std::abs(steps) * 1e-12);
    if (std::abs(steps - whole) > slack) whole = side == OrderSide::Buy ? std::floor(steps) : std::ceil(steps);
    // steps * tick carries the binary error of the tick (0.01 is not exact);
    // going through the integer count of the last decimal gives the double
    // nearest the decimal price.
    const double scale = std::pow(10.0, tick_decimals(tick));
    return std::round(whole * tick * scale) / scale;
}

std::string price_display(double price) {
    const double size = std::abs(price);
    if (price == 0 || (size >= 1e-6 && size <= kMaxPrice)) return fmtx::display_f64(price);
    return fmt::format("{:.6g}", price);
}

Checked<double> check_price_range(double price, std::string_view what) {
    if (!std::isfinite(price) || price <= 0)
        return std::unexpected(Refusal{Refusal::Kind::Usage,
                                       fmt::format("{} {} is not a positive finite number.", what, price_display(price))});
    if (price > kMaxPrice)
        return std::unexpected(Refusal{Refusal::Kind::Refused,
                                       fmt::format("{} {} is above {}, the highest price this program sends.", what,
                                                   price_display(price), price_display(kMaxPrice))});
    return price;
}

Checked<double> check_price(double price, std::optional<double> increment, std::string_view what,
                            std::string_view symbol) {
    if (auto in_range = check_price_range(price, what); !in_range) return in_range;
    // On the tick exactly: round_to_tick gives the double nearest the decimal
    // step, which is what a typed price on the tick parses to.
    const double down = round_to_tick(price, OrderSide::Buy, increment);
    const double up = round_to_tick(price, OrderSide::Sell, increment);
    if (down == price && up == price) return price;
    const std::string tick = price_display(tick_size(price, increment));
    const std::string nearest = down == up ? price_display(down)
                                           : fmt::format("{} or {}", price_display(down), price_display(up));
    return std::unexpected(Refusal{Refusal::Kind::Refused,
                                   fmt::format("{} {} is not on the tick of {} ({}): use {}.", what,
                                               price_display(price), symbol, tick, nearest)});
}

}  // namespace quorvane::trading
