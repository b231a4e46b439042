// REST reply bodies (instrument details, suggestions) through the readers
// behind parse_instrument_json / parse_suggestions_json: a value or an error,
// never a crash; an error text always names its line and column.
// (The readers are called directly: clang 14 cannot destroy a std::expected.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dxtrade/records.h"

namespace {

template <typename R>
void read(std::string_view body) {
    R record{};
    std::string message;
    if (!quorvane::dxtrade::json::read_whole(body, record, message) && message.find(" at line ") == std::string::npos)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    read<quorvane::Instrument>(body);
    read<quorvane::dxtrade::SuggestResponse>(body);
    return 0;
}
