/*
 * Checks the two I/O-free helpers of the admin socket: the year range in the about text and the
 * exact matching of configured scripts.
 */
#include "vorn-web-term/admin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vorn::webterm {
namespace {

TEST(About, YearSuffix) {
  std::string y2023 = AboutText(2023);
  // 30 characters: the line break, 8 spaces, the 19 of the first paragraph, then the next line
  // break and one space.
  EXPECT_EQ(y2023.substr(0, 30), "\n        <p>WEB Terminal</p>\n ");
  EXPECT_NE(y2023.find("<p>Версия 0.1.7</p>"), std::string::npos);
  EXPECT_NE(y2023.find(" 2023</p>\n    "), std::string::npos);
  EXPECT_TRUE(y2023.ends_with("</p>\n    "));
  EXPECT_NE(AboutText(2025).find(" 2023 - 2025</p>"), std::string::npos);
}

TEST(About, ConfiguredScriptsOnly) {
  auto list = std::make_shared<const std::vector<TermEntryPtr>>(std::vector<TermEntryPtr>{
      std::make_shared<const TermEntry>(TermEntry{0, "a", "sh", {{"Up", "uptime"}}})});
  EXPECT_TRUE(IsConfiguredScript(list, "uptime"));
  EXPECT_FALSE(IsConfiguredScript(list, "uptime "));
  EXPECT_FALSE(IsConfiguredScript(list, "Up"));
}

}  // namespace
}  // namespace vorn::webterm
