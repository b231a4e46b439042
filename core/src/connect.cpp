/*
 * Opens a broker session by passing the configuration and options on to the connect function of
 * the configured broker type, with dxtrade as the fallback.
 */
#include "quorvane/connect.h"

#include "quorvane/dxtrade.h"
#include "quorvane/ibkr.h"

namespace quorvane {

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
    switch (config.broker.broker_type) {
    case BrokerType::Ibkr: return ibkr::connect(config, options);
    case BrokerType::Dxtrade: return dxtrade::connect(config, options);
    }
    return dxtrade::connect(config, options);
}

}  // namespace quorvane
