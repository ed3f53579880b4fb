// A panel launch reduced to its single-instance claim, for the tests that start several at once.
//   single_instance_claimant FOLDER NAME REOPENS CEILING_MS [--user-folders]
// Waits until the file FOLDER/go exists (so that launches started one after another claim
// together), claims NAME in FOLDER (with --user-folders: in the user's folders, as the panel does)
// and prints "primary", "secondary", "unanswered" or "failed". The primary then answers later
// launches until it has had REOPENS of them or CEILING_MS has passed, and prints
// "reopened <count>".
#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "panel/platform/single_instance.h"

using qv::panel::SingleInstance;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool user_folders = argc == 6 && std::strcmp(argv[5], "--user-folders") == 0;
  if (argc != 5 && !user_folders) {
    std::fprintf(stderr, "usage: single_instance_claimant FOLDER NAME REOPENS CEILING_MS [--user-folders]\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QString name = QString::fromLocal8Bit(argv[2]);
  const int reopens = std::atoi(argv[3]);
  const int ceiling = std::atoi(argv[4]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ceiling);
  while (!QFileInfo::exists(folder + "/go")) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "no go file\n");
      return 3;
    }
    QThread::usleep(500);
  }

  SingleInstance instance(name, user_folders ? QString() : folder);
  const SingleInstance::Claim claim = instance.claim(std::chrono::milliseconds(ceiling));
  switch (claim) {
    case SingleInstance::Claim::primary: std::printf("primary\n"); break;
    case SingleInstance::Claim::secondary: std::printf("secondary\n"); break;
    case SingleInstance::Claim::unanswered: std::printf("unanswered\n"); break;
    case SingleInstance::Claim::failed: std::printf("failed %s\n", qPrintable(instance.error())); break;
  }
  std::fflush(stdout);
  if (claim != SingleInstance::Claim::primary) return 0;

  int count = 0;
  instance.onReopen([&] {
    if (++count >= reopens) app.quit();
  });
  QTimer::singleShot(ceiling, &app, &QCoreApplication::quit);
  if (reopens > 0) app.exec();
  std::printf("reopened %d\n", count);
  return 0;
}
