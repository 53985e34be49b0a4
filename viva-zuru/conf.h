// One serial port's settings, read from the device configuration file (a
// Lua 5.1 script) for every console session.
//
// load_port_config evaluates the file in a fresh interpreter state of its
// own (lua_sandbox.h) and releases it before returning; it keeps nothing
// between calls and touches no process-wide state, so calls on different
// threads may run side by side. It blocks (file read, script run without a
// time limit): run it off any thread that must stay responsive.
#pragma once

#include <string>

#include "common/status.h"
#include "viva-zuru/port_record.h"

namespace vorn::zuru {

// Reads port `port_name` (for example "a3") of `config_file`, with the
// port's "kavu-like-reverse-ssh" overrides applied. The error text names
// its kind first, then the description:
//   "I/O error: ...", "syntax error: ...", "runtime error: ...",
//   "memory error: ...", "conversion error: ...", "record error: ...".
vorn::Result<AsyncPort> load_port_config(const std::string& config_file,
                                         const std::string& port_name);

}  // namespace vorn::zuru
