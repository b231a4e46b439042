/*
 * Starts a session's event stream and reads its channel in two ways: emptying what is already
 * queued, or blocking up to a deadline while a callback decides when to finish.
 */
#include "wait_loop.h"

#include <fmt/format.h>

namespace quorvane::cli {

const char* wait_end_name(WaitEnd end) {
    switch (end) {
    case WaitEnd::Finished: return "answered";
    case WaitEnd::TimedOut: return "timeout";
    case WaitEnd::Closed: return "closed";
    }
    // Reached only by a value outside the enum.
    return "timeout";
}

std::optional<EventStream> start_stream(BrokerSession& session, const Output& out) {
    if (!session.streamer) {
        out.fail(ErrorKind::Connection, "Failed to start WS stream: config error: stream already started\n");
        return std::nullopt;
    }
    // Moved out before starting, and a failed start does not put it back.
    auto streamer = std::move(session.streamer);
    auto started = streamer->start();
    if (!started) {
        out.fail(ErrorKind::Connection, fmt::format("Failed to start WS stream: {}\n", started.error().display()));
        return std::nullopt;
    }
    return std::move(*started);
}

void drain(Receiver<BrokerEvent>& events, const std::function<void(BrokerEvent&)>& on_event) {
    for (;;) {
        auto r = events.try_recv();
        // A closed channel ends the drain just as an empty one does, so the caller can't tell them
        // apart here.
        if (r.status != RecvStatus::Ok) return;
        on_event(*r.value);
    }
}

WaitEnd wait_for_events(Receiver<BrokerEvent>& events, std::chrono::steady_clock::duration window,
                        const std::function<Step(BrokerEvent&)>& on_event) {
    // Fixed once, so events don't extend the wait: with a 10 s window, an event at 4 s leaves 6 s.
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Checked before each read, so a steady flow of events can't outlast the window, and a
        // zero window returns without reading even queued events.
        if (now >= deadline) return WaitEnd::TimedOut;
        auto r = events.recv_timeout(deadline - now);
        if (r.status == RecvStatus::Timeout) return WaitEnd::TimedOut;
        if (r.status == RecvStatus::Disconnected) return WaitEnd::Closed;
        if (std::holds_alternative<ev::Idle>(*r.value)) continue;
        // The stream's own last word: the channel closes right after it.
        if (std::holds_alternative<ev::Disconnected>(*r.value)) return WaitEnd::Closed;
        if (on_event(*r.value) == Step::Finish) return WaitEnd::Finished;
    }
}

}  // namespace quorvane::cli
