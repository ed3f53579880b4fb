#include "panel/platform/single_instance.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "panel/test_support.h"

namespace qv::panel {
namespace {

using namespace std::chrono_literals;
using Claim = SingleInstance::Claim;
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
  TempDir dir;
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
  TempDir dir;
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
  TempDir dir;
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
  TempDir dir;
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
  TempDir dir;
  SingleInstance launch(kName, folder_of(dir) + "/missing");
  EXPECT_EQ(launch.claim(), Claim::failed);
  EXPECT_NE(launch.error().indexOf(launch.lockPath()), -1) << launch.error().toStdString();
}

// Launches made together, as separate processes released at the same moment: exactly one holds
// the name and each of the others has asked it to show its panel.
TEST(SingleInstanceTest, LaunchesMadeTogetherLeaveExactlyOneHolder) {
  constexpr int kLaunches = 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    std::vector<std::unique_ptr<QProcess>> launches;
    for (int i = 0; i < kLaunches; ++i) {
      auto process = std::make_unique<QProcess>();
      process->setProgram(SINGLE_INSTANCE_CLAIMANT);
      process->setArguments({folder_of(dir), kName, QString::number(kLaunches - 1), "60000"});
      process->start();
      ASSERT_TRUE(process->waitForStarted(30000));
      launches.push_back(std::move(process));
    }
    testing::write_file(dir.path() / "go", "");
    int primaries = 0, secondaries = 0;
    QString primary_output;
    for (auto& process : launches) {
      ASSERT_TRUE(process->waitForFinished(90000));
      EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
      const QString output = QString::fromLocal8Bit(process->readAllStandardOutput());
      if (output.startsWith("primary\n")) {
        ++primaries;
        primary_output = output;
      } else if (output == "secondary\n") {
        ++secondaries;
      } else {
        ADD_FAILURE() << "unexpected claim: " << output.toStdString();
      }
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(secondaries, kLaunches - 1);
    EXPECT_EQ(primary_output, QString("primary\nreopened %1\n").arg(kLaunches - 1));
  }
}

}  // namespace
}  // namespace qv::panel
