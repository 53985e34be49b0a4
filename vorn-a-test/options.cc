#include "vorn-a-test/options.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string_view>

#include <CLI/CLI.hpp>

namespace vorn::atest {
namespace {

// "--baud-rate=" carries an empty value, which must meet the value check
// like `-b ""` does; the parser would take it as a missing value instead.
// Returned in the reversed order the parser reads.
std::vector<std::string> ReversedArgs(const std::vector<std::string>& given) {
  std::vector<std::string> args;
  bool options = true;
  for (std::string_view a : given) {
    if (a == "--") options = false;
    if (options && (a == "--baud-rate=" || a == "--cpu-list=")) {
      args.emplace_back(a.substr(0, a.size() - 1));
      args.emplace_back();
    } else {
      args.emplace_back(a);
    }
  }
  std::reverse(args.begin(), args.end());
  return args;
}

uint32_t ParseU32(const std::string& v) {
  std::string_view s(v);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
  return static_cast<uint32_t>(n);
}

}  // namespace

std::string validate_integer(const std::string& value) {
  if (value.empty()) return "cannot parse integer from empty string";
  std::string_view s(value);
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty()) return "invalid digit found in string";
  }
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > std::numeric_limits<uint32_t>::max()) return "number too large to fit in target type";
  }
  return "";
}

std::variant<Opt, OptionsExit> ParseOptions(const std::vector<std::string>& args) {
  Opt opt;
  CLI::App app("Serial ports tester", "vorn-a-test");
  app.set_version_flag("-V,--version", "vorn-a-test 0.1.5");
  auto check = CLI::Validator(
      [](std::string& v) { return validate_integer(v); }, "", "");
  std::string baud = "115200";
  std::vector<std::string> cpus;
  app.add_flag("-n,--no-vorn", opt.no_vorn, "Do not use the specifics of vorn-linux");
  app.add_option("-b,--baud-rate", baud, "Baud rate")->capture_default_str()->check(check);
  app.add_option("-c,--cpu-list", cpus, "List of used CPUs")->check(check);
  try {
    app.parse(ReversedArgs(args));
  } catch (const CLI::ParseError& e) {
    // The parser writes help and version to the first stream, refusals
    // to the second.
    std::ostringstream out, err;
    int status = app.exit(e, out, err);
    return OptionsExit{status, status == 0 ? out.str() : err.str()};
  }
  opt.baud_rate = ParseU32(baud);
  for (const auto& c : cpus) opt.cpu_list.push_back(ParseU32(c));
  return opt;
}

}  // namespace vorn::atest
