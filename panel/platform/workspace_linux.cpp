/*
 * Reads application records from a JSON registry file and matches them against processes listed
 * under a /proc-style folder. entry and entries check registry records, and running compares each
 * numeric process folder's resolved exe and cmdline with one record. launch spawns a registered
 * program with its standard streams on /dev/null, and terminate sends SIGTERM. The ids of launched
 * processes stay in children_ until reapChildren, called at the start of running, collects the
 * ones that have ended. The registry is read again on every call, so edits to the file count at
 * once.
 */
#include "panel/platform/workspace_linux.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here so posix_spawn can hand the panel's own environment to the launched program.
extern char** environ;

namespace qv::panel {

LinuxWorkspace::LinuxWorkspace(QString registryPath, QString procRoot)
    : registry_(std::move(registryPath)), proc_(std::move(procRoot)) {}

std::vector<LinuxWorkspace::Entry> LinuxWorkspace::entries() const {
  std::vector<Entry> out;
  QFile file(registry_);
  // A missing or unreadable registry gives an empty list, as does JSON whose top level is not an
  // object.
  if (!file.open(QIODevice::ReadOnly)) return out;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  if (!document.isObject()) return out;
  const QJsonObject root = document.object();
  // Each top-level key is an application id; entries() drops the ids and skips invalid records one
  // by one instead of failing as a whole.
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it.value().isObject()) continue;
    const QJsonObject object = it.value().toObject();
    Entry e;
    e.location = object.value("location").toString();
    e.program = object.value("program").toString();
    // A record needs a non-empty location and an absolute program path, and any non-string
    // argument in its array also drops it.
    bool valid = !e.location.isEmpty() && QDir::isAbsolutePath(e.program);
    for (const QJsonValue& arg : object.value("arguments").toArray()) {
      valid = valid && arg.isString();
      e.arguments << arg.toString();
    }
    if (valid) out.push_back(e);
  }
  return out;
}

std::optional<LinuxWorkspace::Entry> LinuxWorkspace::entry(const QString& applicationId) const {
  QFile file(registry_);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  // Malformed JSON, a non-object root and an unknown id all give an undefined value, which the
  // next check turns into nullopt.
  const QJsonValue value = document.isObject() ? document.object().value(applicationId) : QJsonValue();
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  Entry e;
  e.location = object.value("location").toString();
  e.program = object.value("program").toString();
  for (const QJsonValue& arg : object.value("arguments").toArray()) {
    if (!arg.isString()) return std::nullopt;
    e.arguments << arg.toString();
  }
  if (e.location.isEmpty() || !QDir::isAbsolutePath(e.program)) return std::nullopt;
  return e;
}

void LinuxWorkspace::reapChildren() {
  for (auto it = children_.begin(); it != children_.end();) {
    int status = 0;
    const pid_t done = ::waitpid(*it, &status, WNOHANG);
    // A child is dropped once waitpid returns its pid (it ended and is now reaped) or fails with
    // ECHILD; a 0 return means it still runs and it stays.
    it = (done == *it || (done < 0 && errno == ECHILD)) ? children_.erase(it) : std::next(it);
  }
}

std::vector<RunningApplication> LinuxWorkspace::running(const QString& applicationId) {
  reapChildren();
  std::vector<RunningApplication> out;
  const std::optional<Entry> e = entry(applicationId);
  if (!e) return out;
  // Both this path and /proc/<pid>/exe are resolved, so a program reached through a symlink still
  // matches; an empty result means the program file does not exist.
  const QString program = QFileInfo(e->program).canonicalFilePath();
  if (program.isEmpty()) return out;
  QDir proc(proc_);
  std::vector<qint32> pids;
  for (const QString& name : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const qint32 pid = name.toInt(&numeric);
    if (numeric) pids.push_back(pid);
  }
  // Sorted as numbers so results come in ascending pid order, not in name order.
  std::sort(pids.begin(), pids.end());
  for (qint32 pid : pids) {
    const QString base = proc_ + "/" + QString::number(pid);
    if (QFileInfo(base + "/exe").canonicalFilePath() != program) continue;
    QFile cmdline(base + "/cmdline");
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    QList<QByteArray> argv = cmdline.readAll().split('\0');
    // cmdline ends each argument with NUL, so the last empty piece is removed; e.g.
    // "node\0/a/main.js\0" gives ["node", "/a/main.js"], which matches arguments ["/a/main.js"],
    // since argv[0] is skipped and only a prefix is compared.
    if (!argv.isEmpty() && argv.last().isEmpty()) argv.removeLast();
    if (argv.size() < e->arguments.size() + 1) continue;
    bool matches = true;
    for (qsizetype i = 0; i < e->arguments.size() && matches; ++i) {
      matches = QString::fromLocal8Bit(argv[i + 1]) == e->arguments[i];
    }
    if (!matches) continue;
    // A process that has ended but is not yet reaped is no running instance.
    QFile stat(base + "/stat");
    bool zombie = false;
    if (stat.open(QIODevice::ReadOnly)) {
      const QByteArray text = stat.readAll();
      const qsizetype close = text.lastIndexOf(')');
      // The state letter follows ") " after the command name; the last ')' is used so a name
      // holding ')' cannot mislead it. E.g. in "42 (node) Z 1" the ')' is at 8 and text[10] is
      // 'Z'.
      zombie = close >= 0 && close + 2 < text.size() && text[close + 2] == 'Z';
    }
    // An unreadable stat leaves the zombie flag false.
    out.push_back({pid, e->location, zombie});
  }
  return out;
}

std::optional<QString> LinuxWorkspace::location(const QString& applicationId) {
  const std::optional<Entry> e = entry(applicationId);
  // A location is offered only while the program file is executable.
  if (!e || !QFileInfo(e->program).isExecutable()) return std::nullopt;
  return e->location;
}

std::optional<QString> LinuxWorkspace::launch(const QString& location, const QStringList& arguments) {
  std::optional<Entry> found;
  // The loop does not stop early, so when several records share a location the last one found
  // wins.
  for (const Entry& e : entries()) {
    if (e.location == location) found = e;
  }
  if (!found) return QString("The application at %1 is not registered.").arg(location);
  std::vector<std::string> args{found->program.toStdString()};
  for (const QString& a : found->arguments) args.push_back(a.toStdString());
  for (const QString& a : arguments) args.push_back(a.toStdString());
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must outlive posix_spawn and must not grow
  // after this loop.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The application lives in its own session, detached from the panel's terminal and output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn does not search PATH, which the absolute-path rule for program covers; it returns
  // an error number instead of setting errno, hence strerror(rc).
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return QString::fromLocal8Bit(std::strerror(rc));
  // Kept so reapChildren can collect the process once it ends.
  children_.insert(pid);
  return std::nullopt;
}

// Only positive pids are signalled, since 0 or a negative pid would address a process group or
// every permitted process; true means the signal was sent, not that the process quit.
bool LinuxWorkspace::terminate(qint32 pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

QString default_registry_path() {
  const QByteArray named = qgetenv("QUORVANE_APP_REGISTRY");
  // An empty variable counts as unset; e.g. XDG_DATA_HOME set to "" falls back to ~/.local/share.
  if (!named.isEmpty()) return QString::fromLocal8Bit(named);
  QString data = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
  if (data.isEmpty()) data = QDir::homePath() + "/.local/share";
  return data + "/Quorvane/applications.json";
}

std::shared_ptr<Workspace> linux_workspace(const QString& registryPath) {
  return std::make_shared<LinuxWorkspace>(registryPath);
}

}  // namespace qv::panel
