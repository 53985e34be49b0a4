// Pseudo-terminals: a master for the server (non-blocking, close-on-exec,
// never our controlling terminal) and its slave, and a child started on it
// as a session leader with the slave as controlling terminal and 0/1/2.
#pragma once

#include <string>
#include <vector>

#include "common/child.h"
#include "common/fd.h"
#include "common/status.h"

namespace vorn {

struct Pty {
  UniqueFd master;
  UniqueFd slave;
  std::string slave_path;  // /dev/pts/N
};

Result<Pty> OpenPty(unsigned short rows, unsigned short cols);
Status SetWindowSize(int fd, unsigned short rows, unsigned short cols);

// Starts argv on the slave of `pty`. The caller decides when to close the
// slave (usually right after the start).
Result<Child> SpawnOnPty(const Pty& pty, std::vector<std::string> argv);

}  // namespace vorn
