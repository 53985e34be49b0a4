// The tester's command line: the arguments into Opt. Does no I/O: the
// parser's help, version and error texts come back as values, and the
// caller prints them. Used once, at start-up, on the main thread.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "vorn-a-test/state.h"

namespace vorn::atest {

// Empty when `value` is a decimal u32 with at most one leading "+", else
// the reason: "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type".
std::string validate_integer(const std::string& value);

// The end the command line asks for instead of a run: help or version
// (status 0, `text` for standard output) or a refused command line (the
// parser's status and message, for standard error).
struct OptionsExit {
  int status = 0;
  std::string text;
};

// `args` are the arguments after the program name. The CPU list stays in
// command-line order.
std::variant<Opt, OptionsExit> ParseOptions(const std::vector<std::string>& args);

}  // namespace vorn::atest
