// One panel per user. A launch first claims the instance name: it takes an exclusive lock on the
// file "<name>.lock" in the user's runtime folder and keeps it for its whole life, then listens on
// the local socket "<name>" beside it. The lock settles any number of near-simultaneous launches
// (exactly one takes it); a launch that finds it taken asks the holder, through the socket, to show
// its panel, and ends. The lock belongs to an open descriptor, so a panel that crashed leaves no
// claim behind, only a socket file that the next holder removes. A runtime folder that cannot hold
// the lock file (read-only, say) gives its place to a private folder in the user's cache folder, so
// that every launch still meets the others in one place.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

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
    // No folder could hold the lock file (see error()); nothing is held.
    failed,
  };

  // `folder` holds the lock file and the socket; empty means the user's folders: the runtime
  // folder (XDG_RUNTIME_DIR, or Qt's private per-user folder when that is not set), then the
  // folder "Quorvane" in the user's cache folder.
  explicit SingleInstance(const QString& name, const QString& folder = {}, QObject* parent = nullptr);
  // The name is claimed in the first of `folders` that can hold its lock file. Every folder after
  // the first is a private fallback: created (0700) when missing, and used only while it is a
  // folder of the user's that neither group nor others can write.
  SingleInstance(const QString& name, const QStringList& folders, QObject* parent = nullptr);
  // Releases the lock and stops listening.
  ~SingleInstance() override;

  // Claims the name; call it once, before anything else starts. While another process holds the
  // lock, tries its socket until it answers or `wait` has passed (the holder listens right after
  // taking the lock, so the wait only covers that moment); a holder that ends meanwhile leaves the
  // lock to this process. As primary, whatever lies at the socket's name (a socket left by a
  // crashed holder, or anything else) is removed, since the lock says nobody serves it, and the
  // server listens at once. A server that cannot listen leaves the claim primary (the lock is
  // held) with the reason in error(). A socket path too long for a local socket (more than 106
  // bytes) is said in error(): the holder then runs without a server, and a launch that finds the
  // lock taken ends unanswered at once, since nobody can listen there.
  Claim claim(std::chrono::milliseconds wait = std::chrono::seconds(10));

  // `on_reopen` runs on the main thread for each later launch. Launches that arrived before it was
  // set (while the panel was starting) are answered by one call when it is set.
  void onReopen(std::function<void()> on_reopen);

  // The folder in use: the one that holds the lock file once claim() has opened it, else the
  // first candidate.
  QString folder() const { return folder_; }
  QString lockPath() const { return folder_ + "/" + name_ + ".lock"; }
  QString serverPath() const { return folder_ + "/" + name_; }
  // The reason of a failed claim or of a server that could not listen; empty otherwise.
  QString error() const { return error_; }

 private:
  bool openLock();
  bool tryLock();
  bool askHolder();
  void reopened();

  QString name_;
  QStringList folders_;
  QString folder_;
  QString error_;
  int lock_fd_ = -1;
  QLocalServer* server_ = nullptr;
  std::function<void()> on_reopen_;
  bool pending_reopen_ = false;
};

// The text a launch shows when a panel holds the name but does not answer.
inline const char* const kUnansweredText = "Quorvane is already running but did not answer.";
// The start of the text a launch shows when the running panel cannot be asked; the reason follows.
inline const char* const kUnreachableText = "Quorvane is already running but cannot be reached: ";

// A launch's claim, settled: nothing (the launch goes on) as the holder, and where no folder could
// hold the lock (the panel then runs as it would with no way to find another; the reason goes to
// standard error); 0 when the running panel was asked to show itself; 1 when a panel holds the name
// but did not answer within `wait`, or cannot be asked (error() says why, and so does the text):
// the user is told through `tell_user` (the panel shows a message box) as well as on standard
// error.
std::optional<int> settle_launch(SingleInstance& instance,
                                 const std::function<void(const QString&)>& tell_user,
                                 std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace qv::panel
