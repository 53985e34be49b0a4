// viva-zuru's log lines on standard error:
//   [2024-05-06T07:08:09Z INFO  viva-zuru] Connected from 10.0.0.5:40022
// continuation lines indented by 4, the level coloured and the brackets
// dimmed when colours are on. SetUpLogging reads the filter and style
// variables (after the command line has set them) and installs the sink,
// which writes through a log::Output: a stalled reader of standard error
// costs log lines ("[... WARN  viva-zuru] 12 log lines dropped"), never
// the service.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/log.h"

namespace vorn::zuru {

// Log targets of the program.
inline constexpr const char* kTarget = "viva-zuru";
inline constexpr const char* kSecretTarget = "viva-zuru::secret";
inline constexpr const char* kAuthTarget = "viva-zuru::auth";
inline constexpr const char* kPtyTarget = "viva-zuru::pty";

std::string FormatLogLine(log::Level level, std::string_view target, std::string_view message,
                          std::time_t now, bool colors);

// Applies --no-color and --debug-level to the environment as the start-up
// order asks, then installs the sink.
void SetUpLogging(bool no_color, const std::string& debug_level);

}  // namespace vorn::zuru
