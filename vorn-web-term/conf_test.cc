/*
 * Checks the parts of the configuration that need no files or system calls: the port check,
 * command line parsing, the order of precedence in the merge, and the host name replacement. Two
 * helpers put a program name in front of the arguments and unpack the parser's variant, one for
 * runs that should succeed and one for runs that should exit.
 */
#include "vorn-web-term/conf.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::webterm {
namespace {

TEST(ValidatePort, Texts) {
  // The rows cover both sides of the limit (65535 and 65536), a number too long for 64 bits, and
  // the two empty cases, which differ: nothing at all, and a plus sign without digits.
  static const struct {
    const char* value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"443", nullptr},
      {"+443", nullptr},
      {"0", nullptr},
      {"65535", nullptr},
      {"65536", "number too large to fit in target type"},
      {"70000", "number too large to fit in target type"},
      {"99999999999999999999", "number too large to fit in target type"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"80a", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {" 80", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = validate_port(c.value);
    if (c.error) {
      EXPECT_EQ(r, std::optional<std::string>(c.error)) << c.value;
    } else {
      EXPECT_FALSE(r) << c.value;
    }
  }
}

CliConfig Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "vorn-web-term");
  auto r = ParseCommandLine(static_cast<int>(args.size()), args.data());
  // An unexpected exit is recorded as a failure without stopping the test; the caller then goes on
  // with default values.
  if (auto* exit = std::get_if<CliExit>(&r)) ADD_FAILURE() << "exit " << exit->status;
  return std::get_if<CliConfig>(&r) ? std::get<CliConfig>(r) : CliConfig{};
}

int ExitOf(std::vector<const char*> args) {
  args.insert(args.begin(), "vorn-web-term");
  auto r = ParseCommandLine(static_cast<int>(args.size()), args.data());
  auto* exit = std::get_if<CliExit>(&r);
  // -1 means the parse succeeded, so it can never match an expected exit status.
  return exit ? exit->status : -1;
}

TEST(CommandLine, Values) {
  auto c = Parse({"-P", "htop", "-P", "top", "-d", "Processes", "--port", "+443", "-t", "",
                  "--debug-level", "debug", "--no-color", "-c", "x.toml"});
  EXPECT_EQ(c.programs, (std::vector<std::string>{"htop", "top"}));
  EXPECT_EQ(c.descriptions, (std::vector<std::string>{"Processes"}));
  EXPECT_EQ(c.port, 443);
  // An empty title is a given value, unlike auth below, which was never mentioned and stays unset.
  EXPECT_EQ(c.title, "");
  EXPECT_EQ(c.debug_level, "debug");
  EXPECT_TRUE(c.no_color);
  EXPECT_EQ(c.config, "x.toml");
  EXPECT_FALSE(c.auth);

  auto several = Parse({"--programs", "a", "b", "c"});
  EXPECT_EQ(several.programs, (std::vector<std::string>{"a", "b", "c"}));
  auto plain = Parse({});
  EXPECT_EQ(plain.debug_level, "info");
  EXPECT_FALSE(plain.port);
  EXPECT_FALSE(plain.no_color);
}

TEST(CommandLine, ErrorsEndWithStatusOne) {
  EXPECT_EQ(ExitOf({"--port", "70000"}), 1);
  EXPECT_EQ(ExitOf({"--port", "80a"}), 1);
  EXPECT_EQ(ExitOf({"--bogus"}), 1);
  EXPECT_EQ(ExitOf({"extra"}), 1);
  // The option is known here, but its value is missing.
  EXPECT_EQ(ExitOf({"--title"}), 1);
}

TEST(Merge, CommandLineOverFileOverDefault) {
  TomlConfig file;
  file.port = 9000;
  file.title = "From file";
  file.auth = "remote";
  file.key = "file.key";
  CliConfig cli;
  cli.port = 8443;
  // Set but empty: the merge must prefer it to the file's title, as the first row expects.
  cli.title = "";

  // No row sets a certificate, so D.crt is expected throughout, whereas the key comes from the
  // file whenever there is one.
  static const struct {
    bool with_cli, with_file;
    uint16_t port;
    const char* title;
    const char* auth;
    const char* cert;
    const char* key;
  } cases[] = {
      {true, true, 8443, "", "remote", "D.crt", "file.key"},
      {false, true, 9000, "From file", "remote", "D.crt", "file.key"},
      {true, false, 8443, "", "login", "D.crt", "D.key"},
      {false, false, 50022, "WEB Terminal", "login", "D.crt", "D.key"},
  };
  for (const auto& c : cases) {
    Merged m = MergeSettings(c.with_cli ? cli : CliConfig{}, c.with_file ? &file : nullptr,
                             "D.crt", "D.key");
    // Names the failing row, for instance "10" for command line without file.
    std::string label = std::to_string(c.with_cli) + std::to_string(c.with_file);
    EXPECT_EQ(m.port, c.port) << label;
    EXPECT_EQ(m.title, c.title) << label;
    EXPECT_EQ(m.auth, c.auth) << label;
    EXPECT_EQ(m.cert, c.cert) << label;
    EXPECT_EQ(m.key, c.key) << label;
  }
}

TEST(Title, HostnameReplacement) {
  EXPECT_EQ(ReplaceHostname("Console ${hostname} (${hostname})", "dev1"), "Console dev1 (dev1)");
  // The host name here is the mark itself. If inserted text were searched again, this call would
  // never end.
  EXPECT_EQ(ReplaceHostname("${hostname}", "${hostname}"), "${hostname}");
  EXPECT_EQ(ReplaceHostname("plain", "dev1"), "plain");
}

}  // namespace
}  // namespace vorn::webterm
