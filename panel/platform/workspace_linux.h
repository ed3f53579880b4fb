// The desktop's applications on Linux. A small registry file maps an application id to how it is
// started, as a JSON object:
//   {"com.tradingview.tradingviewapp.desktop":
//      {"location": "/…/sim/desktop/src/main.js", "program": "/usr/bin/node",
//       "arguments": ["/…/sim/desktop/src/main.js"]}}
// `location` names the installed application; `program` (an absolute path) is run with
// `arguments` and then the launch arguments. Running instances are the processes in /proc whose
// executable is `program` and whose command line starts with `arguments`; quitting one sends it
// SIGTERM.
#pragma once

#include <QString>
#include <memory>
#include <set>

#include "panel/platform/workspace.h"

namespace qv::panel {

class LinuxWorkspace : public Workspace {
 public:
  explicit LinuxWorkspace(QString registryPath, QString procRoot = "/proc");
  std::vector<RunningApplication> running(const QString& applicationId) override;
  std::optional<QString> location(const QString& applicationId) override;
  std::optional<QString> launch(const QString& location, const QStringList& arguments) override;
  bool terminate(qint32 pid) override;

  const QString& registryPath() const { return registry_; }

 private:
  struct Entry {
    QString location;
    QString program;
    QStringList arguments;
  };
  std::optional<Entry> entry(const QString& applicationId) const;
  std::vector<Entry> entries() const;
  void reapChildren();

  QString registry_;
  QString proc_;
  std::set<qint32> children_;  // instances this panel started (reaped once they end)
};

// The registry the running panel uses: $QUORVANE_APP_REGISTRY when set, else applications.json in
// the panel's data folder ($XDG_DATA_HOME or ~/.local/share, then "Quorvane").
QString default_registry_path();
std::shared_ptr<Workspace> linux_workspace(const QString& registryPath = default_registry_path());

}  // namespace qv::panel
