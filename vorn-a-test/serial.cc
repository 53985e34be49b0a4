// Kept apart from <termios.h>: <asm/termbits.h> defines the same names with
// the kernel's layout (termios2, BOTHER).
#include "vorn-a-test/serial.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace vorn::atest {
namespace {

// Serial port over an already opened terminal descriptor, which it owns; path_ serves only to name
// the port in error statuses. Read and Write report would_block only if the descriptor was opened
// with O_NONBLOCK, as OpenSerialPort does.
class TtyPort final : public SerialPort {
 public:
  TtyPort(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Status SetExclusive() override {
    if (::ioctl(fd_.get(), TIOCEXCL) != 0) return Status::Errno("TIOCEXCL", path_, errno);
    return {};
  }

  // One TCGETS2 query fills every field, so a failed query leaves them all empty. The speed is the
  // output speed alone; a different input speed would not show.
  LineSettings ReadSettings() override {
    LineSettings s;
    struct termios2 t;
    if (::ioctl(fd_.get(), TCGETS2, &t) != 0) return s;
    s.baud = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
      case CS5: s.data_bits = 5; break;
      case CS6: s.data_bits = 6; break;
      case CS7: s.data_bits = 7; break;
      default: s.data_bits = 8; break;
    }
    s.stop_bits = (t.c_cflag & CSTOPB) ? StopBits::Two : StopBits::One;
    if (!(t.c_cflag & PARENB))
      s.parity = Parity::None;
    else
      s.parity = (t.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
    // Hardware flow control wins when both kinds are set. Software needs IXON and IXOFF together,
    // so a port with just one of them reads as None.
    if (t.c_cflag & CRTSCTS)
      s.flow_control = FlowControl::Hardware;
    else if ((t.c_iflag & IXON) && (t.c_iflag & IXOFF))
      s.flow_control = FlowControl::Software;
    else
      s.flow_control = FlowControl::None;
    return s;
  }

  Result<uint32_t> InputWaiting() override { return Count(FIONREAD, "FIONREAD"); }
  Result<uint32_t> OutputWaiting() override { return Count(TIOCOUTQ, "TIOCOUTQ"); }

  Status Discard(Queue queue) override {
    int which = queue == Queue::Input ? TCIFLUSH : queue == Queue::Output ? TCOFLUSH : TCIOFLUSH;
    if (::ioctl(fd_.get(), TCFLSH, which) != 0) return Status::Errno("tcflush", path_, errno);
    return {};
  }

  // The four values come from separate queries, so they are not a snapshot of one instant.
  ModemLines ReadModemLines() override {
    // One query per line, as a line that cannot be read stays unknown.
    auto line = [&](int bit) -> std::optional<bool> {
      int bits = 0;
      if (::ioctl(fd_.get(), TIOCMGET, &bits) != 0) return std::nullopt;
      return (bits & bit) != 0;
    };
    ModemLines m;
    m.cd = line(TIOCM_CD);
    m.cts = line(TIOCM_CTS);
    m.dsr = line(TIOCM_DSR);
    m.ri = line(TIOCM_RI);
    return m;
  }

  IoResult Read(std::span<uint8_t> buf) override {
    ssize_t n = RetryEintr([&] { return ::read(fd_.get(), buf.data(), buf.size()); });
    return Outcome(n);
  }

  IoResult Write(std::span<const uint8_t> buf) override {
    ssize_t n = RetryEintr([&] { return ::write(fd_.get(), buf.data(), buf.size()); });
    return Outcome(n);
  }

 private:
  // Has to run straight after the system call, because a negative result is explained by errno. A
  // count of 0 comes back as neither would_block nor an error.
  static IoResult Outcome(ssize_t n) {
    if (n >= 0) return {static_cast<size_t>(n), false, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, 0};
    return {0, false, errno};
  }

  // Shared by both queue queries; a negative count from the driver becomes 0 rather than a huge
  // unsigned number.
  Result<uint32_t> Count(unsigned long request, const char* what) {
    int n = 0;
    if (::ioctl(fd_.get(), request, &n) != 0) return Status::Errno(what, path_, errno);
    return static_cast<uint32_t>(n < 0 ? 0 : n);
  }

  UniqueFd fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& path, uint32_t baud) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Status::Errno("open", path, errno);
  // Claimed before the settings are touched, so later ordinary opens fail with EBUSY; descriptors
  // already open elsewhere keep working.
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return Status::Errno("TIOCEXCL", path, errno);
  struct termios2 t;
  if (::ioctl(fd.get(), TCGETS2, &t) != 0) return Status::Errno("TCGETS2", path, errno);
  // Raw mode, as cfmakeraw does it.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK);
  t.c_iflag |= IGNPAR;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Size and speed are multi-bit fields, so old bits must go before new ones are OR-ed in. The
  // shifted CBAUD is the same field for the input speed.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS | BOTHER | (BOTHER << IBSHIFT);
  // With BOTHER set, the kernel takes the speed from these numbers instead of a fixed rate code,
  // so 250000 works like 115200.
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  // With VMIN at 1, a non-blocking read of an empty queue fails with EAGAIN, which Outcome turns
  // into would_block; with 0 it would return a count of 0.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::ioctl(fd.get(), TCSETS2, &t) != 0) return Status::Errno("TCSETS2", path, errno);
  return std::unique_ptr<SerialPort>(std::make_unique<TtyPort>(std::move(fd), path));
}

}  // namespace vorn::atest
