// vorn-a-test: full-screen serial ports tester.
#include "vorn-a-test/runtime.h"
#include "vorn-a-test/term.h"
#include "vorn-a-test/tui.h"

// The exit status is what RunProgram returns; the two console functions are handed over, not
// called here.
int main(int argc, char** argv) {
  return vorn::atest::RunProgram(argc, argv, vorn::atest::run_console,
                                 vorn::atest::ConsoleTerminalReady);
}
