// The panel's side of the worker's feed: one long-running `level_inspector --watch` process whose
// standard output is read line by line on a background thread. Each line that decodes as a JSON
// object is handed to the main thread in order; the end of the output is reported once.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "panel/json_read.h"
#include "panel/worker_runner.h"

namespace qv {
class Process;
}

namespace qv::panel {

// Cuts a byte stream into lines at "\n" (only there), however the bytes arrive.
class LineBuffer {
 public:
  // Appends `bytes` and returns the lines they completed, without their newlines.
  std::vector<std::string> push(std::string_view bytes);
  // Bytes of an unfinished last line.
  const std::string& pending() const { return buffer_; }

 private:
  std::string buffer_;
};

// The documents of a line: an object decodes; empty text, malformed JSON, arrays and other values
// are dropped.
std::optional<Json> feed_document(std::string_view line);

class FeedObserver : public QObject {
  Q_OBJECT
 public:
  using DocumentHandler = std::function<void(Json)>;
  using EndHandler = std::function<void()>;
  FeedObserver(DocumentHandler on_document, EndHandler on_end, QObject* parent = nullptr);
  ~FeedObserver() override;

  // Starts a feed process (replacing the previous one, whose output has ended). Standard error is
  // discarded. Returns false, and starts no reader, when the process cannot be launched.
  bool start(const WorkerLaunch& launch);
  // Sends the termination signal to the running feed (and what it started).
  void terminate();
  bool running();
  // The output of the feed started last has ended and the end handler has run (on the main
  // thread); false while it runs or when it could not be launched. A test waits for this before it checks what the end did.
  bool ended() const { return ended_; }

 private:
  void stop_reader();

  DocumentHandler on_document_;
  EndHandler on_end_;
  std::unique_ptr<Process> process_;
  std::thread reader_;
  bool ended_ = false;  // main thread only
};

}  // namespace qv::panel
