// Shared support of the panel's tests: temporary folders, the fake worker and waiting for the
// main thread's queue.
#pragma once

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "panel/app_config.h"
#include "panel/catalog.h"
#include "panel/level_panel.h"
#include "panel/platform/settings.h"

namespace qv::panel::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() : TempDir(fs::temp_directory_path()) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 protected:
  static constexpr std::string_view kPattern = "quorvane-panel-XXXXXX";

  // A new folder of a random name in `base`, made exclusively and for the user alone (mkdtemp).
  explicit TempDir(const fs::path& base) {
    std::string pattern = (base / kPattern).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }

 private:
  fs::path path_;
};

// A temporary folder for tests that make local sockets in it, down to `kRoom` bytes below it: a
// socket's path holds at most 106 bytes through Qt, so the folder lies in the temporary folder
// while that leaves the room, and in /tmp otherwise (made there like any other, so another user
// cannot have placed it first).
class SocketDir : public TempDir {
 public:
  static constexpr std::size_t kSocketPathMax = 106;
  static constexpr std::size_t kRoom = 40;

  SocketDir() : TempDir(base()) {}

 private:
  static fs::path base() {
    const fs::path tmp = fs::temp_directory_path();
    const bool fits = (tmp / kPattern).string().size() + kRoom <= kSocketPathMax;
    return fits ? tmp : fs::path("/tmp");
  }
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the main thread's queue until `done` holds or `ms` milliseconds have passed. The ceiling
// is generous: the tests wait for events, and a busy machine makes them late, not wrong.
inline bool wait_until(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Runs the main thread's queue for `ms` milliseconds and once more after them, so that a timer
// that fell due within them has run even when the thread got no turn near their end.
inline void pump(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The worker stand-in: canned answers in its folder, every call recorded.
class FakeWorker {
 public:
  FakeWorker() { ::setenv("FAKE_WORKER_DIR", dir_.path().c_str(), 1); }
  const fs::path& dir() const { return dir_.path(); }
  void answer(const std::string& command, const std::string& stdout_text, int status = 0,
              const std::string& stderr_text = "") {
    write_file(dir() / (command + ".stdout"), stdout_text);
    write_file(dir() / (command + ".status"), std::to_string(status));
    write_file(dir() / (command + ".stderr"), stderr_text);
  }
  // Development-layout configuration whose executable is the fake worker.
  Config config() const {
    Config c;
    c.root = dir().string();
    c.executable = std::string(QUORVANE_PANEL_TESTDATA) + "/fake_worker.sh";
    c.nodeDirectory = "/opt/node/bin";
    c.mcpRoot = (dir() / "bridge").string();
    return c;
  }
  // Every call's arguments (the command word first).
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(read_file(dir() / "calls.log"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> args;
      std::string arg;
      for (char c : line) {
        if (c == '\037') {
          args.push_back(arg);
          arg.clear();
        } else {
          arg += c;
        }
      }
      out.push_back(args);
    }
    return out;
  }
  // The calls of one command word, in order. The feed's own calls (it starts at launch and
  // restarts 3 seconds after it ends) come at times of their own, so a test about an action looks
  // at that action's calls only.
  std::vector<std::vector<std::string>> calls(const std::string& command) const {
    std::vector<std::vector<std::string>> out;
    for (auto& call : calls()) {
      if (!call.empty() && call[0] == command) out.push_back(std::move(call));
    }
    return out;
  }

 private:
  TempDir dir_;
};

inline Catalog worker_catalog() { return load_catalog(QUORVANE_CATEGORIES_JSON); }

// A settings store in `dir` in which the trading-risk disclosure is already acknowledged.
inline std::unique_ptr<Settings> acknowledged_settings(const TempDir& dir) {
  auto settings = std::make_unique<Settings>(QString::fromStdString((dir.path() / "defaults.json").string()));
  settings->setValue("acknowledgedTradingRiskDisclosureVersion", 1);
  return settings;
}

// The launch sequence of `panel` with the fake worker's configuration and the worker's catalog.
inline bool launch_with(LevelPanel& panel, const FakeWorker& worker) {
  const Config config = worker.config();
  return panel.applicationDidFinishLaunching([config] { return config; }, [] { return worker_catalog(); });
}

// The contrast ratio of two opaque colours by their relative luminance (sRGB), 1 to 21.
inline double contrast_ratio(const QColor& a, const QColor& b) {
  auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  auto luminance = [&](const QColor& c) {
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a rendered region shows: its most frequent colour (the background) and the pixel that
// stands out most from it (the ink of its text, outline or symbol).
struct Ink {
  QColor background;
  QColor ink;
  double ratio = 1;
};

inline Ink ink_of(const QImage& image, const QRect& region) {
  std::map<QRgb, int> counts;
  const QRect r = region.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
  }
  Ink out;
  int most = 0;
  for (const auto& [rgb, n] : counts) {
    if (n > most) most = n, out.background = QColor::fromRgb(rgb);
  }
  out.ink = out.background;
  for (const auto& [rgb, n] : counts) {
    const double ratio = contrast_ratio(QColor::fromRgb(rgb), out.background);
    if (ratio > out.ratio) out.ratio = ratio, out.ink = QColor::fromRgb(rgb);
  }
  return out;
}

// The pixels of `region` whose colour with the focus (`focused`) differs from their colour without
// it (`plain`) by 3:1 or more: the focus indicator the user can tell apart.
inline int indicator_pixels(const QImage& focused, const QImage& plain, const QRect& region) {
  int n = 0;
  const QRect r = region.intersected(focused.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      if (contrast_ratio(focused.pixelColor(x, y), plain.pixelColor(x, y)) >= 3.0) ++n;
    }
  }
  return n;
}

}  // namespace qv::panel::testing
