// libFuzzer target for the TWS message decoder: the input is a byte stream
// as a TWS would send it (length-prefixed bodies). Framing and decoding must
// reject what they cannot read, never crash, and never accept a frame above
// the size bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tws/codec.h"
#include "tws/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte picks the negotiated server version, so version gates are explored.
    const int version = size > 0 ? 100 + data[0] % 77 : 176;
    quorvane::tws::FrameDecoder decoder;
    // Feed in two pieces: a message split across reads must decode the same.
    const std::size_t cut = size / 2;
    decoder.feed(input.substr(0, cut));
    decoder.feed(input.substr(cut));
    for (int guard = 0; guard < 10000; ++guard) {
        auto body = decoder.next();
        if (!body || !*body) break;
        if ((*body)->size() > quorvane::tws::kMaxMessageSize) std::abort();
        (void)quorvane::tws::decode_message(version, **body);
        (void)quorvane::tws::split_fields(**body);
    }
    // Bodies decoded without framing too: every layout on arbitrary fields.
    (void)quorvane::tws::decode_message(version, input);
    return 0;
}
