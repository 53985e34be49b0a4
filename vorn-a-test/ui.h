// One complete screen of the console: the port table, the CPU load line,
// the key hint, the clock or redraw rate, and the help popup. Reads the
// state (each port record locked while its row is built) and paints into a
// buffer; writes nothing to the terminal.
#pragma once

#include <chrono>
#include <string>

#include "vorn-a-test/term.h"
#include "vorn-a-test/screen.h"

namespace vorn::atest {

// Paints the whole of `buf`. `now` dates the peer names; `clock` is the
// time of day shown in the corner ("%H:%M:%S").
void draw_ui(screen::Buffer& buf, const ConsoleState& state,
             std::chrono::steady_clock::time_point now, const std::string& clock);

// The local time of day as the corner shows it.
std::string ClockText();

}  // namespace vorn::atest
