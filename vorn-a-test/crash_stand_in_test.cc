// The program's crash hook lives with its start-up code; the unit tests
// only need a crash to be loud.
#include <cstdio>
#include <cstdlib>

#include "vorn-a-test/utils.h"

namespace vorn::atest {

void Crash(const std::string& message, std::source_location where) {
  std::fprintf(stderr, "crash: %s at %s:%u\n", message.c_str(), where.file_name(),
               unsigned(where.line()));
  std::abort();
}

}  // namespace vorn::atest
