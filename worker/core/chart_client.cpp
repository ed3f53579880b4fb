/*
 * Defines ChartClient's virtual destructor once, out of line, as the default.
 */
#include "worker/core/chart_client.h"

namespace qv {

ChartClient::~ChartClient() = default;

}  // namespace qv
