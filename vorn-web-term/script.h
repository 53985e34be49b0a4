// Tool scripts of the admin socket: "sh -c <script>" with its output
// captured, raced against a time limit, and the result texts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::webterm {

// What a finished command gave: its wait status and both outputs; or the
// error number when it could not be started or read.
struct ScriptOutcome {
  int wait_status = 0;
  std::string out;
  std::string err;
  std::optional<int> os_error;
};

// "Ok(Output { status: ExitStatus(unix_wait_status(0)), stdout: \"hi\\n\",
// stderr: \"\" })" or "Err(Os { code: 2, kind: NotFound, message: ... })".
std::string OutcomeDebugText(const ScriptOutcome& outcome);

// The command's outcome, or nothing when `limit` passed first. The command
// is never signalled; after a time-out it is reaped whenever it ends.
boost::asio::awaitable<std::optional<ScriptOutcome>> RunScript(std::string script,
                                                               std::chrono::milliseconds limit);

}  // namespace vorn::webterm
