// The DXtrade adapter's entry point.
#pragma once

#include "quorvane/config.h"
#include "quorvane/state.h"

namespace quorvane::dxtrade {

// Logs in like a browser, opens the push channel, drains the first pushes,
// switches to the configured account, applies the live-account guard and
// returns the session. Blocks for several seconds.
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options = {});

}  // namespace quorvane::dxtrade
