/*
 * Decodes with one piece of state, the time of an ESC still waiting: feed() sets or consumes it,
 * flush() turns it into the Esc key, and deadline() tells the caller when to flush.
 */
#include "tui/key_decoder.h"

namespace quorvane::tui {

Key KeyDecoder::plain(int input) {
    if (input == '\n' || input == keycode::kEnter) return Key{'\r', false};
    if (input == 0x7f || input == 0x08) return Key{keycode::kBackspace, false};
    if (input >= 0x80 && input <= 0xff) {
        // Recursing gives the low seven bits the same folding as a plain input: 0xff masks to 0x7f
        // and comes out as Alt+Backspace.
        const Key inner = plain(input & 0x7f);
        return Key{inner.code, true};
    }
    return Key{input, false};
}

std::vector<Key> KeyDecoder::feed(int input, Clock::time_point now) {
    std::vector<Key> keys;
    if (esc_at_) {
        const bool in_time = now - *esc_at_ <= esc_delay_;
        esc_at_.reset();
        if (in_time && input != keycode::kEsc) {
            Key key = plain(input);
            key.alt = true;
            keys.push_back(key);
            return keys;
        }
        keys.push_back(Key{keycode::kEsc, false});
    }
    if (input == keycode::kEsc) esc_at_ = now;
    else keys.push_back(plain(input));
    return keys;
}

std::optional<Key> KeyDecoder::flush(Clock::time_point now) {
    if (!esc_at_ || now - *esc_at_ <= esc_delay_) return std::nullopt;
    esc_at_.reset();
    return Key{keycode::kEsc, false};
}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::deadline() const {
    if (!esc_at_) return std::nullopt;
    // flush() needs strictly more than the delay to pass, so the extra millisecond makes a wake-up
    // at this time find it due.
    return *esc_at_ + esc_delay_ + std::chrono::milliseconds(1);
}

}  // namespace quorvane::tui
