/*
 * Makes connect() fail with a config error whatever Config holds.
 */
#include "quorvane/dxtrade.h"

namespace quorvane::dxtrade {

Result<BrokerSession> connect(const Config&) {
    return fail(Error::config("the DXtrade adapter is not part of this build"));
}

}  // namespace quorvane::dxtrade
