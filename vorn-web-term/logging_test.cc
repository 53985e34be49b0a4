/*
 * Checks the filter text built from an optional setting and a default level, how that text filters
 * once parsed, and the layout of a log line.
 */
#include "vorn-web-term/logging.h"

#include <gtest/gtest.h>

namespace vorn::webterm {
namespace {

TEST(Logging, FilterAndLine) {
  EXPECT_EQ(LogFilterText(nullptr, "debug"), "vorn_log=info,vorn_server=info,vorn_web_term=debug");
  EXPECT_EQ(LogFilterText("vorn_web_term=trace", "debug"), "vorn_web_term=trace");
  // A lone 0xFF byte is not valid UTF-8, and such a setting counts as unset.
  EXPECT_EQ(LogFilterText("\xff", "warn"), "vorn_log=info,vorn_server=info,vorn_web_term=warn");

  auto filter = log::Filter::Parse(LogFilterText(nullptr, "warn"));
  EXPECT_FALSE(filter.Enabled(log::Level::Info, kConfTarget));
  EXPECT_TRUE(filter.Enabled(log::Level::Warn, kConfTarget));
  EXPECT_TRUE(filter.Enabled(log::Level::Info, kServerTarget));
  // A target without an entry in the text stays silent even at Error.
  EXPECT_FALSE(filter.Enabled(log::Level::Error, kHttpTarget));

  log::Record r{log::Level::Info, "vorn_web_term::conf", "Use cert file `a`", "", 0};
  EXPECT_EQ(FormatLogLine(r, false, "2024-01-02 03:04:05"),
            "2024-01-02 03:04:05  INFO vorn_web_term::conf: Use cert file `a`");
  r.level = log::Level::Error;
  // The level is right-aligned to five characters, so INFO has one more space before it than
  // ERROR.
  EXPECT_EQ(FormatLogLine(r, false, "T"), "T ERROR vorn_web_term::conf: Use cert file `a`");
  EXPECT_NE(FormatLogLine(r, true, "T").find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace vorn::webterm
