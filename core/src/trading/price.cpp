// Prices on the instrument's tick.
#include <cmath>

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
    if (std::abs(steps - whole) > kOnTick) whole = side == OrderSide::Buy ? std::floor(steps) : std::ceil(steps);
    // steps * tick carries the binary error of the tick (0.01 is not exact);
    // going through the integer count of the last decimal gives the double
    // nearest the decimal price.
    const double scale = std::pow(10.0, tick_decimals(tick));
    return std::round(whole * tick * scale) / scale;
}

}  // namespace quorvane::trading
