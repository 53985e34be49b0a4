// Finding the ports to test: the device shell's aliases, the serial
// terminals listed under /sys/class/tty, the busy check through "fuser",
// and the port table in natural order of names. Runs once, in the main
// task, before any port task exists.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/status.h"
#include "vorn-a-test/state.h"

namespace vorn::atest {

// Alias answer: words taken in pairs, alias then terminal path; a later
// pair for the same path wins, an odd last word is ignored.
std::map<std::string, std::string> ParseAliases(std::string_view answer);

// The path without "/dev/tty": /dev/ttyS0 gives S0.
std::string FallbackName(std::string_view path);

// The holders' texts "name(pid)" joined by ", ", from fuser's standard
// output; words that are not process ids and processes already gone are
// skipped. Nothing when no holder is left. `proc` is the process table.
std::optional<std::string> BusyText(std::string_view fuser_out,
                                    const std::string& proc = "/proc");

// Natural order of names: -1, 0 or 1.
int NaturalCompare(std::string_view a, std::string_view b);

// True when a's name sorts before b's; locks a, then b.
bool compare_ports(const PortRef& a, const PortRef& b);

// Runs the alias query, the terminal list and the busy checks, printing the
// progress lines on standard output, and returns the sorted port table.
// Each record gets a finished placeholder task spawned on `spawn`.
std::vector<PortRef> DiscoverPorts(const Opt& opt, boost::asio::any_io_executor spawn);

}  // namespace vorn::atest
