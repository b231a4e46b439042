// Stand-ins for the instrument and suggestion readers of the push decoding
// toolkit, until that toolkit is merged; same names and contracts, looser
// checks (no duplicate-key or positional-form handling). Delete on merge.
#pragma once

#include <string_view>
#include <vector>

#include "quorvane/error.h"
#include "quorvane/types.h"

namespace quorvane::dxtrade {

Result<Instrument> parse_instrument_json(std::string_view body);
Result<std::vector<SymbolSuggest>> parse_suggestions_json(std::string_view body);

}  // namespace quorvane::dxtrade
