#include "quorvane/connect.h"

#include "quorvane/dxtrade.h"
#include "quorvane/ibkr.h"

namespace quorvane {

Result<BrokerSession> connect(const Config& config) {
    switch (config.broker.broker_type) {
    case BrokerType::Ibkr: return ibkr::connect(config);
    case BrokerType::Dxtrade: return dxtrade::connect(config);
    }
    return dxtrade::connect(config);
}

}  // namespace quorvane
