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
      {"+/8=", std::string("\xfb\xff")},
      {"Zm9vYg=", std::nullopt},                    // not whole groups
      {"Zm9vYg", std::nullopt},                     // padding left out
      {"Zm9v!mFy", std::nullopt},                   // outside the alphabet
      {"Zm=vYmFy", std::nullopt},                   // "=" inside
      {"Zm9vY=E=", std::nullopt},                   // "=" before the last two
      {"Zm9vYm=y", std::nullopt},                   // padding then data
      {"Zm9v====", std::nullopt},                   // a group of padding only
      {"Zm9vYmFy-_", std::nullopt},                 // URL alphabet is not this one
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.out) << c.in;
}

// RFC 4648's test vectors, and bytes that use the two alphabets' last
// characters.
TEST(Base64, EncodesBothAlphabets) {
  static const struct {
    std::string in;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\x00\xff\x00", 3), "AP8A", "AP8A"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xfb\xef\xbe", "++++", "----"},
      {"\xff\xff\xff\xff", "/////w==", "_____w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.in), c.standard) << c.standard;
    EXPECT_EQ(EncodeBase64Url(c.in), c.url) << c.url;
    EXPECT_EQ(DecodeBase64(c.standard), c.in) << c.standard;
    EXPECT_EQ(DecodeBase64Url(c.url), c.in) << c.url;
  }
}

TEST(Base64, UrlFormHasExactlyOneSpelling) {
  static const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"Zm9vYg", std::string("foob")},
      {"Zm9vYg==", std::nullopt},   // padding
      {"Zm9vY", std::nullopt},      // no whole byte in the last character
      {"Zm9v Yg", std::nullopt},    // white space
      {"Zm9v\nYg", std::nullopt},
      {"+/8", std::nullopt},        // the standard alphabet's characters
      {"-_8", std::string("\xfb\xff")},
      {"-_9", std::nullopt},        // set bits after the last byte
      {"Zh", std::nullopt},
      {"Zm9vYh", std::nullopt},
      {"Zm9vYmE", std::string("fooba")},
      {"Zm9vYmF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64Url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorn
