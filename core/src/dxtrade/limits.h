// Size bounds on what the DXtrade server can make the client hold.
#pragma once

#include <cstddef>

namespace quorvane::dxtrade {

// The largest HTTP response body (counted after gzip decoding) and the largest
// push message (all fragments) the client reads; beyond it the exchange fails
// instead of growing memory with whatever the server sends.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

}  // namespace quorvane::dxtrade
