/*
 * Opens a pseudo-terminal pair, sets its window size and starts a child on the slave side. OpenPty
 * returns early on the first failure, and the UniqueFd members then close what was already open.
 */
#include "common/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace vorn {

Result<Pty> OpenPty(unsigned short rows, unsigned short cols) {
  Pty pty;
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!pty.master) return Status::Errno("open", "/dev/ptmx", errno);
  // The slave stays locked until this call, so it has to come before the open by path below.
  if (::unlockpt(pty.master.get()) != 0) return Status::Errno("unlockpt", "/dev/ptmx", errno);
  char name[64];
  if (::ptsname_r(pty.master.get(), name, sizeof name) != 0)
    return Status::Errno("ptsname", "/dev/ptmx", errno);
  pty.slave_path = name;
  // Opened without O_NONBLOCK, unlike the master: the child gets this end as its standard streams,
  // and ordinary programs expect those to block.
  pty.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.slave) return Status::Errno("open", pty.slave_path, errno);
  if (auto s = SetWindowSize(pty.master.get(), rows, cols); !s.ok()) return s;
  return pty;
}

Status SetWindowSize(int fd, unsigned short rows, unsigned short cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return Status::Errno("ioctl", "TIOCSWINSZ", errno);
  return {};
}

Result<Child> SpawnOnPty(const Pty& pty, std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_fd = o.stdout_fd = o.stderr_fd = pty.slave.get();
  o.new_session = true;
  o.controlling_tty = pty.slave.get();
  return Child::Spawn(o);
}

}  // namespace vorn
