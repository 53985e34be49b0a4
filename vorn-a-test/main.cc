// vorn-a-test: full-screen serial ports tester.
#include "vorn-a-test/runtime.h"
#include "vorn-a-test/term.h"

int main(int argc, char** argv) {
  return vorn::atest::RunProgram(argc, argv, vorn::atest::run_console);
}
