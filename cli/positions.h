// positions --long: the positions marked at their last price. Subscribes the
// quotes of the positions' symbols and waits for them (at most 5 s), then
// prints the table or the document.
#pragma once

#include "output.h"
#include "quorvane/state.h"

namespace quorvane::cli {

// 0 when printed (symbols not quoted within the wait show "--"); 1 when the
// stream cannot start or the quote subscription fails.
int run_positions_long(BrokerSession& session, const Output& out);

}  // namespace quorvane::cli
