/*
 * Defines ChartClient's defaulted destructor here, out of line, in the qv namespace.
 */
#include "worker/startup/chart_client.h"

namespace qv {

ChartClient::~ChartClient() = default;

}  // namespace qv
