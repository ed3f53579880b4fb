/*
 * Keeps the TradingView connection's state, calls the change handler only when that state really
 * changes, and maps each state kind to the title of the button it offers.
 */
#include "panel/connection.h"

namespace qv::panel {

std::optional<std::string> TradingViewConnection::State::buttonTitle() const {
  switch (kind) {
    case Kind::checking:
    case Kind::waiting:
      return "Connecting to TradingView…";
    case Kind::closed:
      return "Open TradingView";
    case Kind::ready:
    case Kind::unmanaged:
      // Ready and unmanaged states offer no button, so callers get no title for them.
      return std::nullopt;
    case Kind::opening:
      return "Opening TradingView…";
    case Kind::restarting:
      return "Restarting TradingView…";
    case Kind::portInUse:
      return "Connection port in use";
    case Kind::multipleInstances:
      return "Multiple TradingView instances";
    case Kind::restart:
      return "Restart TradingView…";
  }
  // Reached only for a kind value outside the listed enumerators.
  return std::nullopt;
}

TradingViewConnection::TradingViewConnection(const Environment&) {}

void TradingViewConnection::setState(State state) {
  // Comparing first keeps a repeated report of the same state from calling onChange again.
  if (state == state_) return;
  state_ = state;
  if (onChange) onChange();
}

// Whatever the argument, start goes straight to the unmanaged state through setState, so onChange
// fires only if the state was different.
void TradingViewConnection::start(bool) { setState({Kind::unmanaged, 0}); }

void TradingViewConnection::stop() {}

}  // namespace qv::panel
