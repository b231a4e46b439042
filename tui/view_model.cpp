#include "tui/view_model.h"

#include <algorithm>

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
    if (price >= *ask) return PrintSide::AtAsk;
    if (price <= *bid) return PrintSide::AtBid;
    return PrintSide::Between;
}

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
