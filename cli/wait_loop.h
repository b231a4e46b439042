// The event-wait loop shared by the listening commands: start the stream,
// drain what is queued, send the request, then read events until the window
// ends, the stream closes or the command has what it waited for.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "output.h"
#include "quorvane/state.h"

namespace quorvane::cli {

enum class Step { Continue, Finish };
enum class WaitEnd { Finished, TimedOut, Closed };

// "answered", "timeout" or "closed": how a wait ended, as the JSON documents name it.
const char* wait_end_name(WaitEnd end);

// Starts the session's streamer. On failure reports "Failed to start WS stream: {error}"
// (a connection failure) and returns nothing (the caller exits with status 1).
std::optional<EventStream> start_stream(BrokerSession& session, const Output& out);

// Takes every queued event without blocking and hands it to `on_event`.
void drain(Receiver<BrokerEvent>& events, const std::function<void(BrokerEvent&)>& on_event);

// Waits up to `window` (monotonic clock) and hands each event except Idle to
// `on_event` until it answers Finish, the window ends or the stream ends (its
// Disconnected event or the channel closing, both reported as Closed).
WaitEnd wait_for_events(Receiver<BrokerEvent>& events, std::chrono::steady_clock::duration window,
                        const std::function<Step(BrokerEvent&)>& on_event);

}  // namespace quorvane::cli
