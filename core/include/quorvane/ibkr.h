// The Interactive Brokers adapter's entry point.
#pragma once

#include "quorvane/config.h"
#include "quorvane/state.h"

namespace quorvane::ibkr {

// Connects to TWS / IB Gateway, discovers the accounts, applies the
// live-account guard, takes the initial snapshots and returns the session.
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options = {});

}  // namespace quorvane::ibkr
