// One panel per user: the first launch listens on a local socket; a second launch asks it to show
// its panel and ends.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;

namespace qv::panel {

class SingleInstance : public QObject {
 public:
  explicit SingleInstance(const QString& name, QObject* parent = nullptr);
  // True when another instance answered (it has been asked to show its panel).
  bool notifyRunning();
  // Listens for later launches; `on_reopen` runs on the main thread for each.
  bool listen(std::function<void()> on_reopen);

 private:
  QString name_;
  QLocalServer* server_ = nullptr;
};

}  // namespace qv::panel
