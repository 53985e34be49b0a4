/*
 * Tables of inputs and the results they must give, for the value check and for the whole parser.
 * The first test feeds single strings to validate_integer; the others pass argument lists to
 * ParseOptions, look at which alternative of the returned variant comes back, Opt or OptionsExit,
 * and then at its contents. As the parser returns its texts instead of printing them, their exact
 * wording can be compared.
 */
#include "vorn-a-test/options.h"

#include <gtest/gtest.h>

#include <optional>

namespace vorn::atest {
namespace {

// An empty `want` means the value is accepted. The upper limit is tested on both sides: 4294967295
// is the largest u32 and passes, 4294967296 is one more and is refused. A lone "+" counts as a bad
// digit, not as an empty string.
TEST(ValidateInteger, ParserTexts) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"115200", ""},
      {"+9600", ""},
      {"0", ""},
      {"4294967295", ""},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"1e5", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {"4294967296", "number too large to fit in target type"},
      {"99999999999999999999999", "number too large to fit in target type"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_integer(c.value), c.want) << "'" << c.value << "'";
}

// Quotes each argument so that empty ones show in a failure message: {"-b", ""} becomes '-b' ''.
std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "'" + a + "' ";
  return s;
}

// One -c takes all the values after it, and a second -c adds to the list: "-c 1 -c 0" gives {1,
// 0}. "-nb 300" is -n and -b in one word, and a closing "--" adds no CPU.
TEST(ParseOptions, ValuesInEveryForm) {
  static const struct {
    std::vector<std::string> args;
    bool no_vorn;
    uint32_t baud_rate;
    std::vector<size_t> cpu_list;
  } cases[] = {
      {{}, false, 115200, {}},
      {{"-n", "-b", "9600", "-c", "3", "0", "1"}, true, 9600, {3, 0, 1}},
      {{"--no-vorn", "--baud-rate=+19200", "--cpu-list", "2"}, true, 19200, {2}},
      {{"-c", "1", "-c", "0"}, false, 115200, {1, 0}},
      {{"-b4800", "-c2"}, false, 4800, {2}},
      {{"-nb", "300"}, true, 300, {}},
      {{"--baud-rate", "4294967295"}, false, 4294967295u, {}},
      {{"-c", "0", "--"}, false, 115200, {0}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseOptions(c.args);
    const Opt* opt = std::get_if<Opt>(&parsed);
    // The streamed part is evaluated only when the assertion fails, that is when the variant holds
    // OptionsExit, so std::get does not throw for a parsed Opt.
    ASSERT_NE(opt, nullptr) << Joined(c.args) << std::get<OptionsExit>(parsed).text;
    EXPECT_EQ(opt->no_vorn, c.no_vorn) << Joined(c.args);
    EXPECT_EQ(opt->baud_rate, c.baud_rate) << Joined(c.args);
    EXPECT_EQ(opt->cpu_list, c.cpu_list) << Joined(c.args);
  }
}

// Help and version end the run with status 0 and a text for standard
// output; a refused command line with a non-zero status and the parser's
// message, which names the option and the value check's reason.
TEST(ParseOptions, EndsWithTheParsersText) {
  const std::string more = "\nRun with --help for more information.\n";
  // The "x" after "-c 1" is read as a second CPU, and in "-c=1" the "=" is part of the value, so
  // both fail the digit check.
  static const struct {
    std::vector<std::string> args;
    bool ok;
    std::string text;  // the whole text, or its start for the help
  } cases[] = {
      {{"-V"}, true, "vorn-a-test 0.1.5\n"},
      {{"--version"}, true, "vorn-a-test 0.1.5\n"},
      {{"--help"}, true, "Serial ports tester\nUsage: vorn-a-test [OPTIONS]\n"},
      {{"-b", "1e5"}, false, "--baud-rate: invalid digit found in string"},
      {{"-b", ""}, false, "--baud-rate: cannot parse integer from empty string"},
      {{"--baud-rate="}, false, "--baud-rate: cannot parse integer from empty string"},
      {{"--cpu-list="}, false, "--cpu-list: cannot parse integer from empty string"},
      {{"-c", "1", "x"}, false, "--cpu-list: invalid digit found in string"},
      {{"-c=1"}, false, "--cpu-list: invalid digit found in string"},
      {{"-b", "4294967296"}, false, "--baud-rate: number too large to fit in target type"},
      {{"-b"}, false, "--baud-rate: 1 required TEXT missing"},
      {{"-b", "1", "-b", "2"}, false, "--baud-rate: At Most 1 required but received 2"},
      {{"--bogus"}, false, "The following argument was not expected: --bogus"},
      // After "--" an empty value is not split off: the words are extras.
      {{"--", "--baud-rate="}, false,
       "The following arguments were not expected: --baud-rate= --"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseOptions(c.args);
    const OptionsExit* exit = std::get_if<OptionsExit>(&parsed);
    ASSERT_NE(exit, nullptr) << Joined(c.args);
    EXPECT_EQ(exit->status == 0, c.ok) << Joined(c.args) << exit->status;
    if (c.ok)
      EXPECT_EQ(exit->text.substr(0, c.text.size()), c.text) << Joined(c.args);
    else
      EXPECT_EQ(exit->text, c.text + more) << Joined(c.args);
  }
  // The help lists every option with its default and help text.
  auto help = std::get<OptionsExit>(ParseOptions({"-h"})).text;
  for (const char* line : {"-n,--no-vorn                Do not use the specifics of vorn-linux",
                           "-b,--baud-rate TEXT=115200  Baud rate",
                           "-c,--cpu-list TEXT ...      List of used CPUs"})
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
}

}  // namespace
}  // namespace vorn::atest
