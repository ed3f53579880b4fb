// One panel per user. A launch first claims the instance name: it takes an exclusive lock on the
// file "<name>.lock" in the user's runtime folder and keeps it for its whole life, then listens on
// the local socket "<name>" beside it. The lock settles any number of near-simultaneous launches
// (exactly one takes it); a launch that finds it taken asks the holder, through the socket, to show
// its panel, and ends. The lock belongs to an open descriptor, so a panel that crashed leaves no
// claim behind, only a socket file that the next holder removes.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

class QLocalServer;

namespace qv::panel {

class SingleInstance : public QObject {
 public:
  enum class Claim {
    // This process holds the name and listens for later launches.
    primary,
    // Another process holds the name and has been asked to show its panel.
    secondary,
    // Another process holds the name but no server answered within the wait.
    unanswered,
    // The lock file could not be opened or locked (see error()); nothing is held.
    failed,
  };

  // `folder` holds the lock file and the socket; empty means the user's runtime folder
  // (XDG_RUNTIME_DIR, or Qt's private per-user folder when that is not set).
  explicit SingleInstance(const QString& name, const QString& folder = {}, QObject* parent = nullptr);
  // Releases the lock and stops listening.
  ~SingleInstance() override;

  // Claims the name; call it once, before anything else starts. While another process holds the
  // lock, tries its socket until it answers or `wait` has passed (the holder listens right after
  // taking the lock, so the wait only covers that moment); a holder that ends meanwhile leaves the
  // lock to this process. As primary, a socket file left by an earlier holder is removed (the lock
  // says nobody serves it) and the server listens at once. A server that cannot listen leaves the
  // claim primary (the lock is held) with the reason in error().
  Claim claim(std::chrono::milliseconds wait = std::chrono::seconds(10));

  // `on_reopen` runs on the main thread for each later launch. Launches that arrived before it was
  // set (while the panel was starting) are answered by one call when it is set.
  void onReopen(std::function<void()> on_reopen);

  QString lockPath() const { return folder_ + "/" + name_ + ".lock"; }
  QString serverPath() const { return folder_ + "/" + name_; }
  // The reason of a failed claim or of a server that could not listen; empty otherwise.
  QString error() const { return error_; }

 private:
  bool tryLock();
  bool askHolder();
  void reopened();

  QString name_;
  QString folder_;
  QString error_;
  int lock_fd_ = -1;
  QLocalServer* server_ = nullptr;
  std::function<void()> on_reopen_;
  bool pending_reopen_ = false;
};

}  // namespace qv::panel
