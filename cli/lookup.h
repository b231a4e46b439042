// lookup and the locate family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"
#include "quorvane/state.h"

namespace quorvane::cli {

// Full Unicode upper-casing of UTF-8 text (ß -> SS); invalid bytes kept as they are.
std::string to_upper(std::string_view text);

// The borrow flag of an instrument's additional fields: the first of the keys
// EASY_TO_BORROW, easyToBorrow, easy_to_borrow that exists, read exactly
// (true/1/Y easy, false/0/N hard, anything else kept raw).
struct Borrow {
    enum Kind { Unknown, Etb, Htb, Raw } kind = Unknown;
    std::string raw;  // the value when kind is Raw
};
Borrow borrow_status(const Instrument& instrument);

// The "Borrow:      ..." line for an instrument's additional fields.
std::string borrow_line(const Instrument& instrument);

std::string render_locate_destinations(const AppState& state);
std::string render_locate_list(const AppState& state);
std::string render_locate_result(const ShortLocateRequest& request);

int run_lookup(BrokerSession& session, const std::vector<std::string>& symbols, const Output& out);
int run_locate_request(BrokerSession& session, const std::string& symbol, std::int64_t quantity,
                       const std::optional<std::string>& destination, const Output& out);
int run_locate_accept(BrokerSession& session, const std::string& locate_id, const Output& out);
int run_locate_decline(BrokerSession& session, const std::string& locate_id, const Output& out);

}  // namespace quorvane::cli
