// Frame text -> messages -> events -> state: must never crash, throw or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dxtrade/decode.h"
#include "dxtrade/events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = quorvane::dxtrade::parse_atmosphere_frame(text);
    quorvane::AppState state;
    for (auto& message : frame.messages) {
        (void)message.kind_name();
        quorvane::dxtrade::apply_message(state, std::move(message));
    }
    return 0;
}
