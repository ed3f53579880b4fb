#include "panel/platform/single_instance.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qv::panel {
namespace {

QString runtime_folder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // Without XDG_RUNTIME_DIR, Qt creates its per-user folder on first use; two launches creating it
  // at once can make one of them see an empty answer, which a second look settles.
  if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return folder;
}

}  // namespace

SingleInstance::SingleInstance(const QString& name, const QString& folder, QObject* parent)
    : QObject(parent), name_(name), folder_(folder.isEmpty() ? runtime_folder() : folder) {}

SingleInstance::~SingleInstance() {
  // The server goes first: closing it removes its socket file, which after the lock is released
  // may already be the next holder's.
  if (server_) {
    server_->close();
    delete server_;
    server_ = nullptr;
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::tryLock() {
  if (lock_fd_ < 0) {
    if (folder_.isEmpty()) {
      error_ = "no runtime folder for the single-instance lock";
      return false;
    }
    const QByteArray path = QFile::encodeName(lockPath());
    // Close-on-exec: a worker or desktop the panel starts must not inherit, and so keep, the claim.
    lock_fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
      error_ = "cannot open " + lockPath() + ": " + QString::fromLocal8Bit(std::strerror(errno));
      return false;
    }
  }
  int rc;
  do {
    rc = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno != EWOULDBLOCK) {
    error_ = "cannot lock " + lockPath() + ": " + QString::fromLocal8Bit(std::strerror(errno));
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  return false;
}

bool SingleInstance::askHolder() {
  QLocalSocket socket;
  socket.connectToServer(serverPath());
  if (!socket.waitForConnected(1000)) return false;
  socket.write("reopen\n");
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
  return true;
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (tryLock()) break;
    if (lock_fd_ < 0) return Claim::failed;
    if (askHolder()) {
      ::close(lock_fd_);
      lock_fd_ = -1;
      return Claim::secondary;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd_);
      lock_fd_ = -1;
      return Claim::unanswered;
    }
    QThread::msleep(20);
  }

  // The lock is ours, so a socket file here is a crashed holder's: nobody answers on it.
  QLocalServer::removeServer(serverPath());
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(serverPath())) {
    error_ = "cannot listen on " + serverPath() + ": " + server_->errorString();
    return Claim::primary;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      reopened();
    }
  });
  return Claim::primary;
}

void SingleInstance::reopened() {
  if (on_reopen_) {
    on_reopen_();
  } else {
    pending_reopen_ = true;
  }
}

void SingleInstance::onReopen(std::function<void()> on_reopen) {
  on_reopen_ = std::move(on_reopen);
  if (pending_reopen_ && on_reopen_) {
    pending_reopen_ = false;
    QMetaObject::invokeMethod(this, [this] { if (on_reopen_) on_reopen_(); }, Qt::QueuedConnection);
  }
}

}  // namespace qv::panel
