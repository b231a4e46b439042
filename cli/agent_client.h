// The command line's side of the agent: reading the state a running agent
// keeps instead of connecting, and `agent start|stop|status`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "output.h"
#include "quorvane/broker.h"
#include "quorvane/config.h"
#include "quorvane/state.h"
#include "quorvane/trading.h"

namespace quorvane::cli {

// A state answered by the agent serving this configuration.
struct AgentState {
    AppState state;
    Capabilities capabilities;
    // While the agent's stream is down: for how long, and why.
    std::optional<std::int64_t> down_for_ms;
    std::string down_detail;
    // The brackets the agent holds on this account.
    std::vector<trading::BracketListing> brackets;
};

// The agent's state when an agent serves exactly this configuration (broker,
// server, account, allow_live); nothing otherwise, and the caller connects as
// usual. Only progress lines are written: "Answered by the agent ..." on
// success, why it was not used when that is worth knowing (an unsafe socket,
// an agent that broke off); no agent at all is silent.
std::optional<AgentState> state_from_agent(const Config& config, const Output& out);

// The stderr warning (plain) or the "stale" object (JSON) of a state read
// while the agent's stream was down.
std::string stale_warning(const AgentState& state);

enum class AgentAction { Start, Stop, Status };
// `config_path`: the --config given, passed on to the agent it starts.
int run_agent_command(AgentAction action, const std::optional<std::string>& config_path,
                      const std::optional<std::string>& broker_override, const Output& out);

}  // namespace quorvane::cli
