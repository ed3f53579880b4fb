/*
 * Runs a worker process and turns its standard output into JSON object documents, delivered on the
 * thread of the owning object. A background reader thread waits on the pipe and splits the bytes
 * into newline-ended lines through LineBuffer. It keeps only lines that parse as JSON objects and
 * queues each one to on_document_. When the pipe ends or fails, it queues a call that sets ended_
 * and then runs on_end_. The destructor signals the process, joins the reader and only then
 * releases the process.
 */
#include "panel/feed_observer.h"

#include <QMetaObject>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "worker/core/process.h"

namespace qv::panel {

std::vector<std::string> LineBuffer::push(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<std::string> lines;
  size_t start = 0;
  // Example: a buffer holding "a\nb" yields ["a"] and keeps "b" until a later push brings its
  // newline.
  for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(buffer_.substr(start, nl - start));
  }
  // Drops only the consumed prefix, so a partial line waits in buffer_.
  buffer_.erase(0, start);
  return lines;
}

std::optional<Json> feed_document(std::string_view line) {
  std::optional<Json> doc = parse_document(line);
  // Arrays, numbers and other non-object documents are dropped, just as unparsable lines are.
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

FeedObserver::FeedObserver(DocumentHandler on_document, EndHandler on_end, QObject* parent)
    : QObject(parent), on_document_(std::move(on_document)), on_end_(std::move(on_end)) {}

FeedObserver::~FeedObserver() {
  // Signalling first lets the process exit and close its output, which ends the reader's loop.
  // Joining first could wait for as long as the process runs.
  terminate();
  stop_reader();
  process_.reset();
}

void FeedObserver::stop_reader() {
  if (reader_.joinable()) reader_.join();
}

bool FeedObserver::start(const WorkerLaunch& launch) {
  // The previous reader reads the previous process's descriptor, so it is joined before that
  // process is released.
  stop_reader();
  process_.reset();
  ended_ = false;
  ProcessOptions options;
  options.argv = launch.argv;
  options.cwd = launch.cwd;
  std::vector<std::string> env;
  for (const auto& [name, value] : launch.environment) env.push_back(name + "=" + value);
  options.environment = std::move(env);
  options.stdin_mode = Stream::discard;
  options.stdout_mode = Stream::pipe;
  options.stderr_mode = Stream::discard;
  // If the process cannot be created, start returns false with no reader thread running.
  try {
    process_ = std::make_unique<Process>(options);
  } catch (const std::exception&) {
    return false;
  }
  const int fd = process_->stdout_reader().fd();
  reader_ = std::thread([this, fd] {
    LineBuffer buffer;
    char chunk[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A timeout of -1 waits with no limit. An interrupted wait is retried, and any other poll
      // error ends the reader.
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // Zero bytes means the output has ended. Any other read error also ends the loop.
      if (n <= 0) break;
      for (std::string& line : buffer.push(std::string_view(chunk, static_cast<size_t>(n)))) {
        if (std::optional<Json> doc = feed_document(line)) {
          QMetaObject::invokeMethod(
              this, [this, doc = std::move(*doc)]() mutable { on_document_(std::move(doc)); },
              Qt::QueuedConnection);
        }
      }
    }
    // A last line without its newline is never applied.
    QMetaObject::invokeMethod(
        this,
        [this] {
          // ended_ is set before on_end_ runs, so the handler already sees it.
          ended_ = true;
          on_end_();
        },
        Qt::QueuedConnection);
  });
  return true;
}

void FeedObserver::terminate() {
  // Signals the whole process group, and only while the process is still running.
  if (process_ && !process_->has_exited()) process_->signal_group(SIGTERM);
}

bool FeedObserver::running() { return process_ && !process_->has_exited(); }

}  // namespace qv::panel
