/*
 * Makes connect fail with a Config error instead of opening a session.
 */
#include "quorvane/ibkr.h"

namespace quorvane::ibkr {

Result<BrokerSession> connect(const Config&) {
    return fail(Error::config("the IBKR adapter is not part of this build"));
}

}  // namespace quorvane::ibkr
