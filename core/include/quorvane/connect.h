// Connecting to the configured broker: the one entry point every front end
// uses, so each gets the same broker choice and live-account guard.
#pragma once

#include "quorvane/config.h"
#include "quorvane/state.h"

namespace quorvane {

// Connects to the broker `config.broker.broker_type` names (dxtrade::connect
// or ibkr::connect), which fill the state, apply the live-account guard
// (refusing a live account unless account.allow_live) and return the
// session with its streamer not yet started. Blocks for several seconds.
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options = {});

}  // namespace quorvane
