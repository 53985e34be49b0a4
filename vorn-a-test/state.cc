/*
 * Builds the one-line text forms of the command line options and of port commands.
 */
#include "vorn-a-test/state.h"

#include <fmt/format.h>

namespace vorn::atest {

std::string DebugString(const Opt& opt) {
  std::string cpus;
  for (size_t i = 0; i < opt.cpu_list.size(); ++i)
    cpus += (i ? ", " : "") + std::to_string(opt.cpu_list[i]);
  return fmt::format("Opt {{ no_vorn: {}, baud_rate: {}, cpu_list: [{}] }}", opt.no_vorn,
                     opt.baud_rate, cpus);
}

std::string DebugString(const PortCommand& cmd) {
  if (cmd.kind == PortCommand::Kind::Quit) return "Quit";
  // An exponent, nan or inf also counts as complete: 16 gives "16" and gains ".0", while 0.5,
  // 1e+20 and inf stay as they are.
  std::string v = fmt::format("{}", cmd.divider);
  // Floats always show a fraction: 16.0, not 16.
  if (v.find_first_of(".eni") == std::string::npos) v += ".0";
  return "RefreshDivider(" + v + ")";
}

}  // namespace vorn::atest
