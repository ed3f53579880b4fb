// The TradingView Desktop connection lives in tradingview_connection.h; this name stays for the
// modules that include it.
#pragma once

#include "panel/tradingview_connection.h"
