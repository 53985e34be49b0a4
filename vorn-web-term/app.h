// Program entry: process set-up, the runtime, the start-up sequence and
// serving. Returns the process's exit status.
#pragma once

#include <optional>
#include <string_view>

namespace vorn::webterm {

inline constexpr const char* kWorkerThreadsEnv = "VORN_WORKER_THREADS";

int web_term_main(int argc, const char* const* argv);

}  // namespace vorn::webterm
