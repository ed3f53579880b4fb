// The watcher of TradingView Desktop: its connection state, which drives the status line and the
// connection button. The state values and their button titles are complete here; probing the
// local debugging endpoint, opening and restarting the application are added behind the same
// interface (start, open, restart, stop) together with the Workspace platform layer.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "panel/worker_runner.h"

namespace qv::panel {

class TradingViewConnection {
 public:
  enum class Kind {
    checking,
    closed,
    waiting,
    ready,
    opening,
    restarting,
    portInUse,
    multipleInstances,
    unmanaged,
    restart,  // carries the process id of the one instance that runs without a usable port
  };
  struct State {
    Kind kind = Kind::checking;
    std::int32_t pid = 0;  // only for `restart`
    bool operator==(const State& other) const {
      return kind == other.kind && (kind != Kind::restart || pid == other.pid);
    }
    // The connection button's title, or none when the button is not shown.
    std::optional<std::string> buttonTitle() const;
  };

  explicit TradingViewConnection(const Environment& environment = process_environment());

  const State& state() const { return state_; }
  // Every assignment that changes the value calls onChange once.
  void setState(State state);

  // Starts watching. Until the endpoint probe is in place nothing is watched: the state becomes
  // `unmanaged`, as for a configured host that is not local.
  void start(bool autoOpen);
  void stop();

  std::function<void()> onChange;
  std::function<void(const std::string&)> onError;

 private:
  State state_;
};

}  // namespace qv::panel
