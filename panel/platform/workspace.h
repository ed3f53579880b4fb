// The applications of the desktop as the TradingView connection sees them: the installed location
// of an application by its identifier, its running instances, launching it with arguments and
// asking an instance to quit. Tests supply a fake.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace qv::panel {

struct RunningApplication {
  qint32 pid = 0;
  QString location;  // where the instance was started from
  bool terminated = false;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::vector<RunningApplication> running(const QString& applicationId) = 0;
  virtual std::optional<QString> location(const QString& applicationId) = 0;
  // Starts the application at `location` with `arguments`; an error text on failure.
  virtual std::optional<QString> launch(const QString& location, const QStringList& arguments) = 0;
  // Asks the instance to quit; false when the request is refused.
  virtual bool terminate(qint32 pid) = 0;
};

}  // namespace qv::panel
