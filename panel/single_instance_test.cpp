#include "panel/platform/single_instance.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "panel/test_support.h"

namespace qv::panel {
namespace {

using namespace std::chrono_literals;
using Claim = SingleInstance::Claim;
using testing::SocketDir;
using testing::TempDir;
using testing::wait_until;

const QString kName = "Quorvane-test";

QString folder_of(const TempDir& dir) { return QString::fromStdString(dir.path().string()); }

// A lock on `path` held the way another panel process holds it (its own open file description).
class ForeignLock {
 public:
  explicit ForeignLock(const QString& path) {
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~ForeignLock() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// The socket file a crashed panel leaves: bound once, nobody listening any more.
bool leave_stale_socket(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray name = QFile::encodeName(path);
  std::memcpy(address.sun_path, name.constData(), name.size());
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST(SingleInstanceTest, LaterLaunchesAskTheHolderAndNeverTakeItsPlace) {
  SocketDir dir;
  SingleInstance first(kName, folder_of(dir));
  ASSERT_EQ(first.claim(), Claim::primary) << first.error().toStdString();
  EXPECT_TRUE(first.error().isEmpty());
  int reopened = 0;
  first.onReopen([&] { ++reopened; });
  for (int launch = 1; launch <= 3; ++launch) {
    SCOPED_TRACE(launch);
    SingleInstance later(kName, folder_of(dir));
    EXPECT_EQ(later.claim(), Claim::secondary);
    ASSERT_TRUE(wait_until([&] { return reopened == launch; }, 30000));
  }
}

TEST(SingleInstanceTest, LaunchesDuringStartUpAreAnsweredOnceTheHandlerIsSet) {
  SocketDir dir;
  SingleInstance first(kName, folder_of(dir));
  ASSERT_EQ(first.claim(), Claim::primary);
  for (int launch = 0; launch < 2; ++launch) {
    SingleInstance later(kName, folder_of(dir));
    EXPECT_EQ(later.claim(), Claim::secondary);
  }
  testing::pump(100);  // the connections arrive while no handler is set
  int reopened = 0;
  first.onReopen([&] { ++reopened; });
  ASSERT_TRUE(wait_until([&] { return reopened == 1; }, 30000));
  testing::pump(100);
  EXPECT_EQ(reopened, 1);
}

// A panel that crashed leaves its socket file but not its lock: the next launch is the holder,
// removes the file and serves in its place; a holder that quits leaves the name to the next one.
TEST(SingleInstanceTest, SocketLeftByACrashedPanelIsReplaced) {
  SocketDir dir;
  {
    SingleInstance probe(kName, folder_of(dir));
    ASSERT_TRUE(leave_stale_socket(probe.serverPath()));
  }
  auto holder = std::make_unique<SingleInstance>(kName, folder_of(dir));
  ASSERT_EQ(holder->claim(), Claim::primary);
  EXPECT_TRUE(holder->error().isEmpty()) << holder->error().toStdString();
  int reopened = 0;
  holder->onReopen([&] { ++reopened; });
  SingleInstance later(kName, folder_of(dir));
  EXPECT_EQ(later.claim(), Claim::secondary);
  ASSERT_TRUE(wait_until([&] { return reopened == 1; }, 30000));

  holder.reset();
  SingleInstance next(kName, folder_of(dir));
  EXPECT_EQ(next.claim(), Claim::primary);
}

// Another process holds the lock: its server is asked, never removed; while it has none yet the
// launch keeps trying, and gives up without starting a second panel; a holder that ends during
// the wait leaves the name to the waiting launch.
TEST(SingleInstanceTest, ForeignHolder) {
  SocketDir dir;
  SingleInstance probe(kName, folder_of(dir));
  {
    ForeignLock lock(probe.lockPath());
    ASSERT_TRUE(lock.locked());
    SingleInstance launch(kName, folder_of(dir));
    EXPECT_EQ(launch.claim(300ms), Claim::unanswered);

    QLocalServer server;
    ASSERT_TRUE(server.listen(probe.serverPath()));
    SingleInstance asking(kName, folder_of(dir));
    EXPECT_EQ(asking.claim(), Claim::secondary);
    ASSERT_TRUE(wait_until([&] { return server.hasPendingConnections(); }, 30000));
    EXPECT_TRUE(server.isListening());
    EXPECT_TRUE(QFileInfo::exists(probe.serverPath())) << "the holder's socket stays";
  }
  {
    ForeignLock lock(probe.lockPath());
    ASSERT_TRUE(lock.locked());
    std::thread ends([&] {
      std::this_thread::sleep_for(200ms);
      lock.release();
    });
    SingleInstance waiting(kName, folder_of(dir));
    EXPECT_EQ(waiting.claim(30s), Claim::primary);
    ends.join();
  }
}

TEST(SingleInstanceTest, LockFileThatCannotBeOpened) {
  SocketDir dir;
  SingleInstance launch(kName, folder_of(dir) + "/missing");
  EXPECT_EQ(launch.claim(), Claim::failed);
  EXPECT_NE(launch.error().indexOf(launch.lockPath()), -1) << launch.error().toStdString();
}

// What `count` launches made together said: separate claimant processes, started one after
// another and released at the same moment by the file "go" in `folder`, which also holds the
// name unless `arguments` say otherwise. Each process must end well.
struct Launches {
  int primaries = 0;
  int secondaries = 0;
  QString primary_output;
};

Launches launch_together(const QString& folder, int count, const QStringList& arguments = {},
                         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
  std::vector<std::unique_ptr<QProcess>> launches;
  for (int i = 0; i < count; ++i) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(SINGLE_INSTANCE_CLAIMANT);
    process->setArguments(QStringList{folder, kName, QString::number(count - 1), "60000"} + arguments);
    process->setProcessEnvironment(environment);
    process->start();
    EXPECT_TRUE(process->waitForStarted(30000)) << "claimant " << i << " did not start";
    launches.push_back(std::move(process));
  }
  testing::write_file(std::filesystem::path(folder.toStdString()) / "go", "");
  Launches out;
  for (auto& process : launches) {
    EXPECT_TRUE(process->waitForFinished(90000));
    EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
    const QString output = QString::fromLocal8Bit(process->readAllStandardOutput());
    if (output.startsWith("primary\n")) {
      ++out.primaries;
      out.primary_output = output;
    } else if (output == "secondary\n") {
      ++out.secondaries;
    } else {
      ADD_FAILURE() << "unexpected claim: " << output.toStdString();
    }
  }
  return out;
}

// Launches made together, as separate processes released at the same moment: exactly one holds
// the name and each of the others has asked it to show its panel.
TEST(SingleInstanceTest, LaunchesMadeTogetherLeaveExactlyOneHolder) {
  constexpr int kLaunches = 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SocketDir dir;
    const Launches launches = launch_together(folder_of(dir), kLaunches);
    EXPECT_EQ(launches.primaries, 1);
    EXPECT_EQ(launches.secondaries, kLaunches - 1);
    EXPECT_EQ(launches.primary_output, QString("primary\nreopened %1\n").arg(kLaunches - 1));
  }
}

// Whatever lies at the socket's name while nobody holds the lock keeps no launch from serving:
// the holder removes it (a link, not what it points to) and later launches reach the holder.
// While another process holds the lock, the same thing stays untouched.
TEST(SingleInstanceTest, WhatLiesAtTheSocketsName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const TempDir& dir)> make;
  };
  const Case cases[] = {
      {"a regular file", [](const std::string& path, const TempDir&) { testing::write_file(path, "x"); }},
      {"a folder with a file in it",
       [](const std::string& path, const TempDir&) { testing::write_file(path + "/inside", "x"); }},
      {"a link to nothing", [](const std::string& path, const TempDir&) { ::symlink("/nonexistent/q", path.c_str()); }},
      {"a link to a file of the user's",
       [](const std::string& path, const TempDir& dir) {
         testing::write_file(dir.path() / "kept", "x");
         ::symlink((dir.path() / "kept").c_str(), path.c_str());
       }},
      {"a named pipe", [](const std::string& path, const TempDir&) { ::mkfifo(path.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketDir dir;
    SingleInstance probe(kName, folder_of(dir));
    const std::string path = probe.serverPath().toStdString();
    c.make(path, dir);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    {
      ForeignLock lock(probe.lockPath());
      ASSERT_TRUE(lock.locked());
      SingleInstance launch(kName, folder_of(dir));
      EXPECT_EQ(launch.claim(300ms), Claim::unanswered);
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "another holder's entry was removed";
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    SingleInstance holder(kName, folder_of(dir));
    ASSERT_EQ(holder.claim(), Claim::primary);
    EXPECT_TRUE(holder.error().isEmpty()) << holder.error().toStdString();
    int reopened = 0;
    holder.onReopen([&] { ++reopened; });
    SingleInstance later(kName, folder_of(dir));
    EXPECT_EQ(later.claim(), Claim::secondary);
    EXPECT_TRUE(wait_until([&] { return reopened == 1; }, 30000));
    if (std::filesystem::exists(dir.path() / "kept")) {
      EXPECT_EQ(testing::read_file(dir.path() / "kept"), "x") << "the link's target stays";
    }
  }
}

// How a launch ends after its claim: only a holder that does not answer is told to the user, in
// the window the seam stands for, with the text that also goes to standard error.
TEST(SingleInstanceTest, AnUnansweredHolderIsToldInAWindow) {
  struct Case {
    const char* name;
    bool foreign_lock;     // another process holds the lock
    bool foreign_server;   // and answers on the socket
    const char* subfolder; // where the launch claims, below the test's folder
    std::optional<int> ends;
  };
  const Case cases[] = {
      {"nobody holds the name: the launch goes on", false, false, "", std::nullopt},
      {"a holder answers: the launch ends quietly", true, true, "", 0},
      {"a holder does not answer: the user is told", true, false, "", 1},
      {"no folder can hold the lock: the panel runs alone", false, false, "/missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketDir dir;
    const QString folder = folder_of(dir) + c.subfolder;
    SingleInstance probe(kName, folder);
    std::optional<ForeignLock> lock;
    if (c.foreign_lock) {
      lock.emplace(probe.lockPath());
      ASSERT_TRUE(lock->locked());
    }
    QLocalServer server;
    if (c.foreign_server) {
      ASSERT_TRUE(server.listen(probe.serverPath()));
    }
    SingleInstance launch(kName, folder);
    QStringList told;
    EXPECT_EQ(settle_launch(launch, [&](const QString& text) { told << text; }, 300ms), c.ends);
    EXPECT_EQ(told.join("|").toStdString(), c.ends == 1 ? kUnansweredText : "");
  }
}

// The socket's path against the longest a local socket takes (106 bytes through Qt): up to it the
// holder serves and later launches reach it; past it the holder keeps the lock without a server
// and says why, and a later launch tells the user that the running panel cannot be reached and
// why, instead of waiting for an answer that cannot come.
TEST(SingleInstanceTest, SocketPathTooLongIsSaid) {
  struct Case {
    const char* name;
    std::size_t bytes;  // of the socket's path
    bool fits;
  };
  const Case cases[] = {
      {"the longest path that fits", SocketDir::kSocketPathMax, true},
      {"one byte too long", SocketDir::kSocketPathMax + 1, false},
      {"far too long", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketDir dir;
    // A folder whose path leaves exactly `bytes` for the socket "<folder>/<name>".
    const std::string base = dir.path().string() + "/";
    const std::size_t folder_bytes = c.bytes - 1 - kName.size();
    ASSERT_GT(folder_bytes, base.size());
    const std::string folder = base + std::string(folder_bytes - base.size(), 'f');
    std::filesystem::create_directories(folder);
    const QString where = QString::fromStdString(folder);

    SingleInstance holder(kName, where);
    ASSERT_EQ(static_cast<std::size_t>(QFile::encodeName(holder.serverPath()).size()), c.bytes);
    EXPECT_EQ(settle_launch(holder, [](const QString& text) { ADD_FAILURE() << text.toStdString(); }, 300ms),
              std::nullopt);
    int reopened = 0;
    holder.onReopen([&] { ++reopened; });
    SingleInstance later(kName, where);
    QStringList told;
    const std::optional<int> ends = settle_launch(later, [&](const QString& text) { told << text; }, 300ms);
    if (c.fits) {
      EXPECT_TRUE(holder.error().isEmpty()) << holder.error().toStdString();
      EXPECT_EQ(ends, 0);
      EXPECT_TRUE(told.isEmpty());
      EXPECT_TRUE(wait_until([&] { return reopened == 1; }, 30000));
      continue;
    }
    const QString length = QString("(%1 bytes; at most %2)").arg(c.bytes).arg(SocketDir::kSocketPathMax);
    EXPECT_EQ(holder.error().toStdString(),
              ("cannot listen on " + holder.serverPath() + ": the path is too long for a local socket " + length)
                  .toStdString());
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(told.join("|").toStdString(),
              (kUnreachableText + ("its socket path " + holder.serverPath() + " is too long for a local socket " +
                                   length + "."))
                  .toStdString());
    EXPECT_TRUE(QFileInfo::exists(holder.lockPath())) << "the holder keeps the lock";
  }
}

// A folder that cannot hold the lock file gives way to the next one; a fallback is created for the
// user alone (whatever the umask) and is used only while it is the user's alone.
TEST(SingleInstanceTest, FoldersThatCannotHoldTheLock) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    QStringList folders;  // below the test's folder
    Claim claim;
    QString used;         // the folder that holds the lock, below the test's folder
  };
  const Case cases[] = {
      {"runtime folder below a regular file", [](const TempDir& dir) { testing::write_file(dir.path() / "file", ""); },
       {"/file/runtime", "/cache/Quorvane"}, Claim::primary, "/cache/Quorvane"},
      {"a folder in the lock file's place",
       [](const TempDir& dir) { std::filesystem::create_directories(dir.path() / "runtime" / (kName.toStdString() + ".lock")); },
       {"/runtime", "/cache/Quorvane"}, Claim::primary, "/cache/Quorvane"},
      {"a usable runtime folder: no fallback is made",
       [](const TempDir& dir) { std::filesystem::create_directories(dir.path() / "runtime"); },
       {"/runtime", "/cache/Quorvane"}, Claim::primary, "/runtime"},
      {"a fallback that others can write",
       [](const TempDir& dir) {
         std::filesystem::create_directories(dir.path() / "shared");
         std::filesystem::permissions(dir.path() / "shared", std::filesystem::perms::all);
       },
       {"/missing", "/shared"}, Claim::failed, ""},
      {"a fallback that is a link",
       [](const TempDir& dir) {
         std::filesystem::create_directories(dir.path() / "private");
         std::filesystem::create_directory_symlink(dir.path() / "private", dir.path() / "link");
       },
       {"/missing", "/link"}, Claim::failed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketDir dir;
    c.prepare(dir);
    QStringList folders;
    for (const QString& f : c.folders) folders << folder_of(dir) + f;
    const mode_t old_umask = ::umask(0);
    SingleInstance launch(kName, folders);
    const Claim claim = launch.claim(300ms);
    ::umask(old_umask);
    EXPECT_EQ(claim, c.claim) << launch.error().toStdString();
    if (c.claim == Claim::failed) {
      // The reason names every folder that was tried.
      for (const QString& f : folders) EXPECT_NE(launch.error().indexOf(f), -1) << launch.error().toStdString();
      continue;
    }
    EXPECT_EQ(launch.folder().toStdString(), (folder_of(dir) + c.used).toStdString());
    EXPECT_TRUE(QFileInfo::exists(launch.lockPath()));
    if (c.used == "/cache/Quorvane") {
      EXPECT_EQ(std::filesystem::status((dir.path() / "cache/Quorvane")).permissions(), std::filesystem::perms::owner_all);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache")) << "the fallback was made";
    }
  }
}

// The environment of a launch whose runtime folder is `runtime` and whose cache folder is in `dir`.
QProcessEnvironment user_folders_at(const QString& runtime, const TempDir& dir) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_RUNTIME_DIR", runtime);
  environment.insert("XDG_CACHE_HOME", folder_of(dir) + "/cache");
  return environment;
}

// Three launches whose runtime folder cannot hold the lock file (a folder lies in its place, which
// stops root too) leave one panel: the lock is in the user's cache folder.
TEST(SingleInstanceTest, RuntimeFolderThatCannotHoldTheLockLeavesOnePanel) {
  SocketDir dir;
  const QString runtime = folder_of(dir) + "/runtime";
  std::filesystem::create_directories((runtime + "/" + kName + ".lock").toStdString());
  std::filesystem::permissions(runtime.toStdString(), std::filesystem::perms::owner_all);
  const Launches launches = launch_together(folder_of(dir), 3, {"--user-folders"}, user_folders_at(runtime, dir));
  EXPECT_EQ(launches.primaries, 1);
  EXPECT_EQ(launches.secondaries, 2);
  EXPECT_EQ(launches.primary_output.toStdString(), "primary\nreopened 2\n");
  EXPECT_TRUE(QFileInfo::exists(folder_of(dir) + "/cache/Quorvane/" + kName + ".lock"));
}

// The same with a read-only runtime folder, a read-only file system mounted for the test. Mounting
// needs root (or the right to mount).
TEST(SingleInstanceTest, ReadOnlyRuntimeFolderLeavesOnePanel) {
  SocketDir dir;
  const std::string runtime = (dir.path() / "runtime").string();
  std::filesystem::create_directories(runtime);
  if (::mount("quorvane-test", runtime.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a read-only file system here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{runtime};
  const int probe = ::open((runtime + "/probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int probe_error = errno;
  if (probe >= 0) ::close(probe);
  ASSERT_LT(probe, 0) << "the mounted folder is writable";
  ASSERT_EQ(probe_error, EROFS);
  const Launches launches =
      launch_together(folder_of(dir), 3, {"--user-folders"}, user_folders_at(QString::fromStdString(runtime), dir));
  EXPECT_EQ(launches.primaries, 1);
  EXPECT_EQ(launches.secondaries, 2);
  EXPECT_TRUE(QFileInfo::exists(folder_of(dir) + "/cache/Quorvane/" + kName + ".lock"));
}

}  // namespace
}  // namespace qv::panel
