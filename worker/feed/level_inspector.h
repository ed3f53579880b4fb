// The panel feed: what the visible chart shows of this system's levels, read in one page evaluation
// and combined with the details file (the last Draw or Clear per pane) and the owned-drawings file,
// and the long-running command that streams it to the panel as one JSON document per line.
//
// Inspection only reads: it writes no file and changes nothing on the chart.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "worker/core/chart_client.h"
#include "worker/core/command.h"
#include "worker/core/stopping.h"
#include "worker/core/value.h"

namespace qv {

namespace fs = std::filesystem;

class MCP;

// The page expression that lists the visible chart's symbol, address, active pane, selected drawing
// ids and every drawing with its points, text and style (the `PageSnapshot`). It throws "TradingView
// tab changed; waiting for the visible chart" in a hidden page and changes nothing.
const std::string& snapshot_expression();

// The explanation of one of this system's drawings that no record describes: the catalog text of
// every level name its label holds (current labels first, then the older ones, then "Retest ..."),
// each distinct text once, then the closing note; paragraphs joined by "\n\n". Never throws.
std::string legacy_explanation(std::string_view text);

// The state files a poll reads, parsed once per file version. The writers replace both files by
// renaming a new file over the old one, so a file whose device, inode, size and change times are
// unchanged holds the document read last time; anything else is read and parsed again, and a
// file that failed to read is tried again on every poll.
class StateFileCache {
 public:
  // The details document at `path` (an empty object when the file is missing); the failures of
  // read_details, naming the file.
  const Value& details(const fs::path& path);
  // The owned-drawings document at `path`; the failures of read_owned, naming the file.
  const Value& owned(const fs::path& path);
  // Counts the loads: unchanged while both files are the ones read before.
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  struct Entry {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    timespec ctime{};
    bool missing = false;
    Value document;
  };
  const Value& load(Entry& entry, const fs::path& path, bool owned_form);

  Entry details_;
  Entry owned_;
  std::uint64_t generation_ = 0;
};

// Where inspection finds the two state files (absent: no file).
struct InspectPaths {
  std::optional<fs::path> details_path;
  std::optional<fs::path> ownership_path;
};

// The `PanelSnapshot` for a `PageSnapshot` already read from the page: the recorded levels that
// still have drawings on the chart (with the notices of the user's edits), the system's drawings
// without a record (kind "legacy"), the selection and the summary of the recorded Draw. `cache`
// (optional) keeps the parsed state files between polls.
Value panel_snapshot(const Value& page, const InspectPaths& paths, StateFileCache* cache = nullptr);

// One inspection: evaluates snapshot_expression() through `client`'s "ui_evaluate" and builds the
// document with panel_snapshot(). Every failure propagates.
Value inspect_chart(ChartClient& client, const InspectPaths& paths,
                    StateFileCache* cache = nullptr);
// The same with the MCP client's own state-file paths.
Value inspect_chart(MCP& client, StateFileCache* cache = nullptr);

// The feed's wire form of a document: one line of JSON, ", " and ": ", raw UTF-8, no newline.
std::string feed_line(const Value& document);

// The failure document: {"connected": false, "error": message, "levels": []}, with what in the
// message is not UTF-8 replaced (lone surrogates kept), so that feed_line always writes it.
Value feed_failure(std::string_view message);

// The feed's line for each poll. The document depends only on the page snapshot, the two state
// files and the tab's target id, so when all of them are what the previous poll saw (the page
// compared member by member, key order included; the files by the cache) the previous line is
// the answer and nothing is inspected or serialised again.
class FeedDocuments {
 public:
  explicit FeedDocuments(InspectPaths paths) : paths_(std::move(paths)) {}
  // The line (feed_line form) of the document for `page` with `target_id` (added as the last key
  // when it is a non-empty text). The failures of panel_snapshot.
  const std::string& line(const Value& page, const Value& target_id);

 private:
  InspectPaths paths_;
  StateFileCache cache_;
  bool valid_ = false;
  Value page_;
  Value target_;
  std::uint64_t generation_ = 0;
  std::string line_;
};

// Timing of the feed loop: the panel's figures. Tests shorten nothing; they may only lengthen the
// connected sleep (kTestConnectedSleepSetting).
struct FeedTiming {
  double connected_interval = 0.8;
  double disconnected_interval = 4.0;
  double repeat_after = 3.0;
};

// The environment variable through which tests lengthen the sleep after a connected poll, so that
// a stop that waited the sleep out ends seconds late instead of hundredths a loaded machine can
// blur. Not a user setting: the panel never sets it. When set it must be a decimal number of
// seconds (no exponent) from 0.8 to kLongestTestConnectedSleep; anything else is refused before
// the feed starts, with ValueError "QUORVANE_TEST_FEED_CONNECTED_SLEEP (a test setting) must be a
// number of seconds from 0.8 to 3600, not '<value>'".
inline constexpr const char* kTestConnectedSleepSetting = "QUORVANE_TEST_FEED_CONNECTED_SLEEP";
inline constexpr double kLongestTestConnectedSleep = 3600;

// The command `level_inspector [--watch]`. Stops on SIGINT and SIGTERM (through the context's stop
// descriptor, or the signal self-pipe when it has none) with status 0, its server child stopped.
// Reads its settings from the context's environment: the runtime configuration's variables (state
// folder, MCP server) and the test setting kTestConnectedSleepSetting.
void level_inspector_main(CommandContext& context);

}  // namespace qv
