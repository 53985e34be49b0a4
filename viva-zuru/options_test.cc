/*
 * Pins down the command-line contract of viva-zuru: which arguments are accepted, what they turn
 * into, and the text and exit status when parsing ends without options. The port check is tested
 * first by itself, then through ParseCommandLine, whose result holds either options or an output
 * text with an exit status. Errors give status 1, help and version status 0, and in both cases the
 * options are empty.
 */
#include "viva-zuru/options.h"

#include <gtest/gtest.h>

namespace vorn::zuru {
namespace {

// A single leading plus is accepted, but a minus counts as an invalid digit, so "-1" is not
// reported as out of range. Spaces are not trimmed, and 0 passes.
TEST(ListenPort, ChecksAsUnsigned16BitDecimal) {
  static const struct {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"22", nullptr},
      {"+2222", nullptr},
      {"0", nullptr},
      {"65535", nullptr},
      {"65536", "number too large to fit in target type"},
      {"99999999999999999999", "number too large to fit in target type"},
      {"", "cannot parse integer from empty string"},
      {"-1", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"22a", "invalid digit found in string"},
      {" 22", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = validate_listen_port(c.text);
    if (c.error) {
      // Must be an ASSERT: the next line dereferences the optional.
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.error) << c.text;
    } else {
      // The streamed *r is evaluated only when the expectation fails, that is, when there is a
      // message to show.
      EXPECT_FALSE(r.has_value()) << c.text << ": " << *r;
    }
  }
}

TEST(CommandLine, OptionsDefaultsAndShortForms) {
  // The list holds only the arguments, without a program name.
  auto r = ParseCommandLine({});
  ASSERT_TRUE(r.options);
  EXPECT_EQ(r.options->config_file, "/etc/vornconfig");
  EXPECT_EQ(r.options->port, 22);
  EXPECT_EQ(r.options->secret_key, "/etc/ssh/ssh_host_ed25519_key");
  EXPECT_FALSE(r.options->vorn);
  EXPECT_FALSE(r.options->no_color);
  EXPECT_EQ(r.options->debug_level, "info");

  // Mixes the ways to attach a value: as the next argument, after "=" on a short option, and after
  // "=" on a long one.
  r = ParseCommandLine({"-c", "/x.lua", "-p", "+2222", "-s=/key", "-v", "--no-color",
                        "--debug-level=trace"});
  ASSERT_TRUE(r.options) << r.output;
  EXPECT_EQ(r.options->config_file, "/x.lua");
  EXPECT_EQ(r.options->port, 2222);
  EXPECT_EQ(r.options->secret_key, "/key");
  EXPECT_TRUE(r.options->vorn);
  EXPECT_TRUE(r.options->no_color);
  EXPECT_EQ(r.options->debug_level, "trace");

  // Both spellings count as one option, and 0 and 2 are each valid ports, so only the repetition
  // can fail here.
  r = ParseCommandLine({"--port=0", "--config-file", "c", "-p2"});
  EXPECT_FALSE(r.options);  // repeated --port
  // The glued form "-p2" parses when given once.
  r = ParseCommandLine({"-p2", "--secret-key", "k"});
  ASSERT_TRUE(r.options);
  EXPECT_EQ(r.options->port, 2);
}

TEST(CommandLine, ErrorsEndWithStatusOne) {
  static const struct {
    std::vector<std::string> args;
    const char* expected;  // part of the message
  } cases[] = {
      {{"-p", "65536"}, "invalid value '65536' for '--port <PORT>': number too large to fit in target type"},
      {{"--port", ""}, "cannot parse integer from empty string"},
      {{"--port=-1"}, "invalid digit found in string"},
      {{"-x"}, "unexpected argument '-x'"},
      {{"-n"}, "unexpected argument '-n'"},
      {{"-d"}, "unexpected argument '-d'"},
      {{"--bogus"}, "unexpected argument '--bogus'"},
      {{"extra"}, "unexpected argument 'extra'"},
      {{"--vorn", "--vorn"}, "cannot be used multiple times"},
      {{"-c"}, "a value is required for '--config-file <CONFIG_FILE>'"},
      {{"--vorn=yes"}, "unexpected value"},
  };
  for (const auto& c : cases) {
    auto r = ParseCommandLine(c.args);
    EXPECT_FALSE(r.options) << c.expected;
    EXPECT_EQ(r.exit_status, 1) << c.expected;
    // Searches for a part, since the output also carries the usage text checked below.
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Usage: viva-zuru"), std::string::npos) << r.output;
  }
}

TEST(CommandLine, HelpAndVersionEndWithStatusZero) {
  for (const char* flag : {"-V", "--version"}) {
    auto r = ParseCommandLine({flag});
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.exit_status, 0);
    // Compared whole, newline included, so a version change must be made here too.
    EXPECT_EQ(r.output, "viva-zuru 0.1.6\n");
  }
  // A valid option ahead of --help does not keep the help from being shown.
  auto r = ParseCommandLine({"-p", "1", "--help"});
  EXPECT_FALSE(r.options);
  EXPECT_EQ(r.exit_status, 0);
  // Each part is looked up separately, so the order and spacing between them are not fixed.
  for (const char* part : {"SSH server with Kavu Reverse SSH console access implementation",
                           "-c, --config-file <CONFIG_FILE>", "Path to the config file",
                           "[default: /etc/vornconfig]", "-s, --secret-key", "Path to ed25519 key",
                           "-v, --vorn", "Set when server run on VORN device", "--no-color",
                           "No color in log messages", "--debug-level", "[default: info]",
                           "Listen port", "[default: 22]"})
    EXPECT_NE(r.output.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace vorn::zuru
