// Turns the values a terminal delivers (bytes or code points, and keypad
// codes) into Keys. ESC followed by another input within the ESC delay is that
// key with Alt; a lone ESC becomes the Esc key once the delay has passed, so
// Alt keys do not lag and Esc still works. The 8-bit meta form (0x80 | c) is
// Alt+c. Return, the keypad Enter and LF are all Key{'\r'}; DEL, ^H and the
// keypad backspace are keycode::kBackspace. Not thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "tui/key.h"

namespace quorvane::tui {

class KeyDecoder {
public:
    using Clock = std::chrono::steady_clock;

    explicit KeyDecoder(std::chrono::milliseconds esc_delay) : esc_delay_(esc_delay) {}

    // Consumes one input value read at `now`; returns the keys it completes
    // (none while an ESC waits, two when a late input follows a lone ESC).
    std::vector<Key> feed(int input, Clock::time_point now);
    // The Esc key when a lone ESC has waited longer than the delay at `now`.
    std::optional<Key> flush(Clock::time_point now);
    // When flush() is due, if an ESC waits.
    std::optional<Clock::time_point> deadline() const;

private:
    static Key plain(int input);

    std::chrono::milliseconds esc_delay_;
    std::optional<Clock::time_point> esc_at_;
};

}  // namespace quorvane::tui
