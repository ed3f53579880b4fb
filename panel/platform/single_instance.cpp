#include "panel/platform/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

QStringList user_folders() {
  return {runtime_folder(),
          QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/Quorvane"};
}

QString system_error(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The longest path Qt takes for a local socket: the address holds 108 bytes with the closing NUL,
// and Qt refuses a name of 107. (Qt binds the server at "<folder>/.XXXXXX/s" first and renames it;
// for a name of 9 bytes or more, as the panel's is, that path is the shorter one.)
constexpr qsizetype kSocketPathMax = 106;

// Why `path` cannot be a local socket's: its length against the limit; empty when it fits.
QString too_long(const QString& path) {
  const qsizetype bytes = QFile::encodeName(path).size();
  if (bytes <= kSocketPathMax) return {};
  return QString("(%1 bytes; at most %2)").arg(bytes).arg(kSocketPathMax);
}

// A fallback folder holds the lock and the socket only while no other user can have put anything
// there: another user's lock and socket in it would make this launch ask them to show "the panel".
// Made when missing, 0700 whatever the umask.
bool private_folder(const QString& folder, QString* why) {
  QDir().mkpath(QFileInfo(folder).path());
  const QByteArray path = QFile::encodeName(folder);
  if (::mkdir(path.constData(), 0700) == 0) {
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::fchmod(fd, 0700);
      ::close(fd);
    }
  } else if (errno != EEXIST) {
    *why = "cannot create " + folder + ": " + system_error(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) {
    *why = "cannot read " + folder + ": " + system_error(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    *why = folder + " is not a folder of the user's alone";
    return false;
  }
  return true;
}

}  // namespace

SingleInstance::SingleInstance(const QString& name, const QString& folder, QObject* parent)
    : SingleInstance(name, folder.isEmpty() ? user_folders() : QStringList{folder}, parent) {}

SingleInstance::SingleInstance(const QString& name, const QStringList& folders, QObject* parent)
    : QObject(parent), name_(name), folders_(folders), folder_(folders.value(0)) {}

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

bool SingleInstance::openLock() {
  QStringList reasons;
  for (qsizetype i = 0; i < folders_.size(); ++i) {
    const QString& folder = folders_[i];
    QString why;
    if (folder.isEmpty()) {
      reasons << "no runtime folder for the single-instance lock";
      continue;
    }
    if (i > 0 && !private_folder(folder, &why)) {
      reasons << why;
      continue;
    }
    const QString path = folder + "/" + name_ + ".lock";
    // Close-on-exec: a worker or desktop the panel starts must not inherit, and so keep, the claim.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      reasons << "cannot open " + path + ": " + system_error(errno);
      continue;
    }
    folder_ = folder;
    lock_fd_ = fd;
    return true;
  }
  error_ = reasons.join("; ");
  return false;
}

bool SingleInstance::tryLock() {
  if (lock_fd_ < 0 && !openLock()) return false;
  int rc;
  do {
    rc = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno != EWOULDBLOCK) {
    error_ = "cannot lock " + lockPath() + ": " + system_error(errno);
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
    // No holder can listen at a path too long for a socket, so none will ever answer there.
    if (const QString why = too_long(serverPath()); !why.isEmpty()) {
      error_ = "its socket path " + serverPath() + " is too long for a local socket " + why;
      ::close(lock_fd_);
      lock_fd_ = -1;
      return Claim::unanswered;
    }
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

  if (const QString why = too_long(serverPath()); !why.isEmpty()) {
    error_ = "cannot listen on " + serverPath() + ": the path is too long for a local socket " + why;
    return Claim::primary;
  }
  // The lock is ours, so nobody serves whatever lies at the socket's name: a crashed holder's
  // socket, or something else that would keep the server from listening. The entry itself goes,
  // never what a link there points to.
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(serverPath()).toStdString()), ignored);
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

std::optional<int> settle_launch(SingleInstance& instance,
                                 const std::function<void(const QString&)>& tell_user,
                                 std::chrono::milliseconds wait) {
  switch (instance.claim(wait)) {
    case SingleInstance::Claim::secondary:
      return 0;
    case SingleInstance::Claim::unanswered: {
      // A holder that could not be asked at all says why.
      const QString text = instance.error().isEmpty()
                               ? QString(kUnansweredText)
                               : QString(kUnreachableText) + instance.error() + ".";
      qWarning("%s", qPrintable(text));
      tell_user(text);
      return 1;
    }
    case SingleInstance::Claim::failed:
    case SingleInstance::Claim::primary:
      if (!instance.error().isEmpty()) qWarning("Quorvane single instance: %s", qPrintable(instance.error()));
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qv::panel
