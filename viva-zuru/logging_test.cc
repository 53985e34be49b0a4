/*
 * Checks the exact bytes of formatted log lines, plain and coloured. Each test passes its own
 * fixed time to the formatter, so no clock, environment variable or descriptor affects the result.
 */
#include "viva-zuru/logging.h"

#include <gtest/gtest.h>

namespace vorn::zuru {
namespace {

// The case with an empty middle line shows that blank continuations are indented as well: it comes
// out as four spaces, not as an empty line.
TEST(LogLine, FormatPadsLevelAndIndentsContinuations) {
  const std::time_t t = 1714979289;  // 2024-05-06T07:08:09Z
  static const struct {
    log::Level level;
    const char* target;
    const char* message;
    const char* line;
  } cases[] = {
      {log::Level::Info, "viva-zuru", "Connected from 10.0.0.5:40022",
       "[2024-05-06T07:08:09Z INFO  viva-zuru] Connected from 10.0.0.5:40022\n"},
      {log::Level::Warn, "viva-zuru::secret", "Can not load secret key /k:\nNo such file",
       "[2024-05-06T07:08:09Z WARN  viva-zuru::secret] Can not load secret key /k:\n    No such file\n"},
      {log::Level::Error, "viva-zuru", "x", "[2024-05-06T07:08:09Z ERROR viva-zuru] x\n"},
      {log::Level::Trace, "viva-zuru::pty", "a\n\nb",
       "[2024-05-06T07:08:09Z TRACE viva-zuru::pty] a\n    \n    b\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatLogLine(c.level, c.target, c.message, t, false), c.line) << c.message;
}

TEST(LogLine, TimesPast2038) {
  // A 32-bit time_t wraps after 2038-01-19T03:14:07Z.
  const std::time_t t = 4102444800;  // 2100-01-01T00:00:00Z
  // 4102444800 is above 2147483647, the largest signed 32-bit value, so a time narrowed on the way
  // would print another date.
  EXPECT_EQ(FormatLogLine(log::Level::Info, "viva-zuru", "m", t, false),
            "[2100-01-01T00:00:00Z INFO  viva-zuru] m\n");
}

TEST(LogLine, ColoursOnlyTheLevelAndDimTheBrackets) {
  const std::time_t t = 1714979289;
  EXPECT_EQ(FormatLogLine(log::Level::Error, "viva-zuru", "m", t, true),
            "\x1b[2m[\x1b[0m2024-05-06T07:08:09Z \x1b[1;31mERROR\x1b[0m viva-zuru\x1b[2m]\x1b[0m m\n");
  // The padding space of INFO lies inside the coloured span: the level is padded before the escape
  // codes are added, so they do not count towards its width.
  EXPECT_NE(FormatLogLine(log::Level::Info, "t", "m", t, true).find("\x1b[32mINFO \x1b[0m"),
            std::string::npos);
}

}  // namespace
}  // namespace vorn::zuru
