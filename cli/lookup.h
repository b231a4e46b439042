// lookup and the locate family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"
#include "quorvane/record_rules.h"
#include "quorvane/state.h"

namespace quorvane::cli {

// The "Borrow:      ..." line for an instrument's additional fields.
std::string borrow_line(const Instrument& instrument);

std::string render_locate_destinations(const AppState& state);
std::string render_locate_list(const AppState& state);
std::string render_locate_result(const ShortLocateRequest& request);

int run_lookup(BrokerSession& session, const std::vector<std::string>& symbols, const Output& out);
// The line refusing a locate QUANTITY that is not positive (a usage error,
// found before connecting); none for a good one.
std::optional<std::string> check_locate_quantity(std::int64_t quantity);
// A quantity that is not positive is refused as check_locate_quantity says, exit status 2.
int run_locate_request(BrokerSession& session, const std::string& symbol, std::int64_t quantity,
                       const std::optional<std::string>& destination, const Output& out);
// The line and document of a locate accept (`accept`) or decline whose broker
// answer is `reply`; returns the exit status.
int report_locate_decision(const Result<void>& reply, bool accept, const std::string& locate_id, const Output& out);
int run_locate_accept(BrokerSession& session, const std::string& locate_id, const Output& out);
int run_locate_decline(BrokerSession& session, const std::string& locate_id, const Output& out);

}  // namespace quorvane::cli
