// The listening TCP socket of a server: IPv4, non-blocking, closed on
// exec, with address reuse. Made once at start-up; no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "common/fd.h"
#include "common/status.h"

namespace vorn {

// Binds `address` (dotted IPv4; "0.0.0.0" for every interface) and `port`
// and listens with `backlog`. The error names the step and the address:
// "bind 0.0.0.0:22: Address already in use (os error 98)". When
// `os_error` is given it receives the failing step's system error too,
// for a caller whose message shows that alone.
Result<UniqueFd> ListenTcp(const std::string& address, uint16_t port, int backlog,
                           int* os_error = nullptr);

}  // namespace vorn
