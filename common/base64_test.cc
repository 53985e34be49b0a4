#include "common/base64.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Base64, DecodesPaddedGroupsAndRefusesTheRest) {
  static const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},
      {"Zm9vYmFy", std::string("foobar")},
      {"Zm9vYg==", std::string("foob")},
      {"Zm9vYmE=", std::string("fooba")},
      {"Zm9v\nYmFy\r\n", std::string("foobar")},    // PEM line breaks
      {" Zm 9v\tYg = = ", std::string("foob")},     // any white space
      {"AP8A", std::string("\x00\xff\x00", 3)},
      {"Zm9vYg=", std::nullopt},                    // not whole groups
      {"Zm9v!mFy", std::nullopt},                   // outside the alphabet
      {"Zm=vYmFy", std::nullopt},                   // "=" inside
      {"Zm9vY=E=", std::nullopt},                   // "=" before the last two
      {"Zm9vYm=y", std::nullopt},                   // padding then data
      {"Zm9vYmFy-_", std::nullopt},                 // URL alphabet is not this one
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorn
