#include "viva-zuru/auth.h"

#include <gtest/gtest.h>

namespace vorn::zuru {
namespace {

TEST(UserNameSyntax, SplitsLoginAndPortDigits) {
  static const struct {
    const char* name;
    const char* login;
    const char* port;
  } cases[] = {
      {"admin", "admin", ""},
      {"admin:3", "admin", "3"},
      {"admin:", "admin", ""},
      {"admin:03", "admin", "03"},
      {"admin3", "admin3", ""},
      {"admin:\xd9\xa3", "admin", "\xd9\xa3"},  // ARABIC-INDIC DIGIT THREE
      {"admin:\xef\xbc\x93", "admin", "\xef\xbc\x93"},  // FULLWIDTH DIGIT THREE
      {"admin\n", "admin\n", ""},  // $ only at the very end
      {"admin:3\n", "", ""},
      {"admin:3x", "", ""},
      {"a:b:3", "", ""},
      {":3", "", ""},
      {"", "", ""},
      {"admin:\xc2\xb2", "", ""},  // SUPERSCRIPT TWO is not a decimal digit
      {"admin:\xff", "", ""},
  };
  for (const auto& c : cases) {
    UserName u = SplitUserName(c.name);
    EXPECT_EQ(u.login, c.login) << c.name;
    EXPECT_EQ(u.port, c.port) << c.name;
  }
}

TEST(Pam, ServiceFollowsThePortAndErrorTextFallsBackToTheCode) {
  EXPECT_STREQ(PamService(""), "kavu-like-sshd");
  EXPECT_STREQ(PamService("3"), "remote-access");
  EXPECT_EQ(PamErrorText({false, 7, "Authentication failure"}), "Authentication failure");
  EXPECT_EQ(PamErrorText({false, 7, ""}), "<7>");
}

}  // namespace
}  // namespace vorn::zuru
