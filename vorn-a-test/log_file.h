// The tester's log file and the text filter its crash lines go through.
#pragma once

#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/status.h"

namespace vorn::atest {

// Creates `dir` when missing, then opens <dir>/vorn-a-test.log for writing,
// emptied. A link or anything but a plain file of its own is refused, so a
// planted name cannot make the tester overwrite another file.
Result<UniqueFd> OpenLogFile(const std::string& dir);

// Removes ANSI escape sequences (CSI, OSC and two-byte ones).
std::string StripAnsi(std::string_view text);

}  // namespace vorn::atest
