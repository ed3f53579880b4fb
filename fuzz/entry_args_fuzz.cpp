// corvalt's command-line dispatch on any argument vector (the input's bytes split at NUL bytes; the
// first input byte chooses between the program's own path and a path from the input). A missing or
// unknown command word gives the usage line and status 2 without running anything or asking for the
// executable's path; a known word runs exactly that command once, with the arguments from the word
// on exactly as given, and its outcome becomes the status: 0, 1 with the error report's last line,
// or the status an exit request asks for. An executable path that gives no bundle folders is
// status 2 without running the command.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "worker/core/errors.h"
#include "worker/entry/entry.h"

namespace {

using qv::fuzz::require;

std::vector<std::string> seen_argv;
int runs = 0;

// A command that records its arguments and ends as its last argument asks: "--fail" with a
// ValueError, "--exit=<digit>" with an exit request, anything else with success.
void recording_command(qv::CommandContext& context) {
  ++runs;
  seen_argv = context.argv;
  const std::string& last = context.argv.back();
  if (last == "--fail") throw qv::ValueError("fuzz failure");
  if (last.size() == 8 && last.starts_with("--exit=") && last[7] >= '0' && last[7] <= '9')
    throw qv::ExitRequest(last[7] - '0');
  context.out << "done";
}

constexpr qv::Command kCommands[] = {
    {"quorvane", &recording_command},
    {"level_inspector", &recording_command},
    {"level_theme", &recording_command},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool own_path = (data[0] & 1) == 0;
  const std::string_view text = qv::fuzz::as_text(data + 1, size - 1);
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\0', start);
    args.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos || args.size() > 64) break;
    start = end + 1;
  }
  if (args.size() == 1 && args[0].empty()) args.clear();
  const std::optional<std::string> given =
      own_path || args.empty() ? qv::own_executable_path() : std::optional<std::string>(args.back());

  bool path_asked = false;
  const auto executable_path = [&]() -> std::optional<std::string> {
    path_asked = true;
    return given;
  };
  seen_argv.clear();
  runs = 0;
  std::ostringstream out;
  std::ostringstream err;
  const int status = qv::run_worker(args, executable_path, kCommands, out, err, qv::Environ{});

  bool known = false;
  if (args.size() >= 2)
    for (const qv::Command& c : kCommands) known = known || c.word == args[1];
  if (!known) {
    require(status == 2 && err.str() == qv::kUsageLine && out.str().empty() && runs == 0 &&
                !path_asked,
            "a missing or unknown command word was not refused with the usage line", text);
    return 0;
  }
  require(path_asked, "a known command ran without asking for the executable path", text);
  if (runs == 0) {
    require(status == 2 && !qv::bundle_folders(given.value_or("")).has_value(),
            "a known command did not run although the bundle folders were found", text);
    return 0;
  }
  require(runs == 1, "the command ran more than once", text);
  require(seen_argv == std::vector<std::string>(args.begin() + 1, args.end()),
          "the command got other arguments than were given", text);
  const std::string& last = seen_argv.back();
  if (last == "--fail") {
    require(status == 1 && err.str().ends_with("ValueError: fuzz failure\n"),
            "a failing command did not give status 1 and its report", text);
  } else if (last.size() == 8 && last.starts_with("--exit=") && last[7] >= '0' && last[7] <= '9') {
    require(status == last[7] - '0', "an exit request's status was not kept", text);
  } else {
    require(status == 0 && out.str() == "done" && err.str().empty(),
            "a successful command did not give status 0", text);
  }
  return 0;
}
