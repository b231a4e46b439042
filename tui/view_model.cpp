/*
 * Pure helpers that turn view-model values into what the screen shows: labels, money in whole
 * cents, a print's side and the message order. They keep no state and change none of their inputs.
 */
#include "tui/view_model.h"

#include <algorithm>
#include <cmath>

namespace quorvane::tui {

const char* connection_text(ConnectionState state) {
    switch (state) {
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Reconnecting: return "Reconnecting";
    case ConnectionState::Disconnected: return "Disconnected";
    }
    return "?";
}

std::optional<double> whole_cents(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return std::round(*value * 100) / 100;
}

// Rounds each row before adding: two rows of 0.104 give 10 + 10 cents, so 0.20, where rounding the
// raw sum would give 0.21. No rows give 0.
std::optional<double> open_pl_total(const std::vector<PositionRow>& rows) {
    double cents = 0;
    for (const auto& row : rows) {
        if (!row.open_pl) return std::nullopt;
        cents += std::round(*row.open_pl * 100);
    }
    return cents / 100;
}

const char* message_kind_text(MessageKind kind) {
    switch (kind) {
    case MessageKind::Fill: return "FILL";
    case MessageKind::Ack: return "ACK";
    case MessageKind::Rejection: return "REJECT";
    case MessageKind::Error: return "ERROR";
    case MessageKind::Info: return "INFO";
    }
    return "?";
}

PrintSide classify_print(double price, std::optional<double> bid, std::optional<double> ask) {
    if (!bid || !ask) return PrintSide::Unknown;
    // The ask is tested first, so with bid and ask both at 10.00 a print at 10.00 counts as AtAsk.
    if (price >= *ask) return PrintSide::AtAsk;
    if (price <= *bid) return PrintSide::AtBid;
    return PrintSide::Between;
}

// The pointers refer into vm.messages and are valid only until that vector changes.
std::vector<const Message*> message_order(const ViewModel& vm) {
    std::vector<const Message*> pinned, rest;
    for (auto it = vm.messages.rbegin(); it != vm.messages.rend(); ++it) {
        const bool open_rejection = it->kind == MessageKind::Rejection && !it->acknowledged;
        (open_rejection ? pinned : rest).push_back(&*it);
    }
    pinned.insert(pinned.end(), rest.begin(), rest.end());
    return pinned;
}

}  // namespace quorvane::tui
