/*
 * Writes one record to the system log for each call, over a Unix socket opened for that record and
 * closed on return. The caller's paths are tried in order, the line is formatted with time and
 * pid, and it goes out as one datagram or as a NUL-terminated stream record. No state is kept
 * between calls. When no connection can be made, the program's own log gets an error and the
 * record is dropped.
 */
#include "viva-zuru/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/status.h"
#include "viva-zuru/logging.h"

namespace vorn::zuru {
namespace {

// The facility sits above the three severity bits: 4 << 3 is 32, so severity 6 gives <38>.
constexpr int kAuthFacility = 4 << 3;

struct Connection {
  UniqueFd fd;
  bool stream = false;
};

// 0 and the connected socket in `out`, or the errno of the failure.
int ConnectUnix(const std::string& path, int type, UniqueFd* out) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its NUL too, so a length equal to the array is already too long.
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (RetryEintr([&] {
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      }) != 0)
    return errno;
  *out = std::move(fd);
  return 0;
}

// The first path that exists decides: datagram first, stream when the
// socket there is a stream socket; a missing path moves on to the next.
Result<Connection> Connect(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    Connection c;
    int err = ConnectUnix(path, SOCK_DGRAM, &c.fd);
    // connect reports EPROTOTYPE when the socket at the path has another type; the second attempt
    // opens a new socket.
    if (err == EPROTOTYPE) {
      c.stream = true;
      err = ConnectUnix(path, SOCK_STREAM, &c.fd);
    }
    // Only a missing path moves on. Any other failure, such as a refused connection, ends the
    // search with an error.
    if (err == ENOENT) continue;
    if (err == 0) {
      // A daemon that stops reading must not hold a connection for ever.
      timeval limit{1, 0};
      ::setsockopt(c.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      return c;
    }
    return Status::Error(fmt::format("Os {{ code: {}, message: \"{}\", path: \"{}\" }}", err,
                                     std::strerror(err), path));
  }
  return Status::Error("unix socket paths not found");
}

}  // namespace

std::string FormatSyslogLine(Severity severity, std::string_view text, std::time_t now, int pid) {
  std::tm tm{};
  // The time is written in UTC, whatever the local zone.
  gmtime_r(&now, &tm);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("<{}>{} {:02} {:02}:{:02}:{:02} viva-zuru[{}]: {}",
                     kAuthFacility + static_cast<int>(severity), kMonths[tm.tm_mon], tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, pid, text);
}

void write_auth_syslog(Severity severity, std::string_view text,
                       const std::vector<std::string>& paths) {
  int pid = static_cast<int>(::getpid());
  auto conn = Connect(paths);
  if (!conn) {
    LOG_ERROR(kTarget, "Impossible to connect to syslog: {}", conn.error());
    return;
  }
  std::string line = FormatSyslogLine(severity, text, std::time(nullptr), pid);
  if (conn->stream) {
    // A stream keeps no record boundaries, so the NUL marks where this line ends.
    line.push_back('\0');
    std::string_view rest = line;
    while (!rest.empty()) {
      // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error instead of a SIGPIPE.
      ssize_t n = RetryEintr(
          [&] { return ::send(conn->fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL); });
      // A send that fails or exceeds the one-second limit gives up the rest of the line.
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  } else {
    (void)RetryEintr([&] { return ::send(conn->fd.get(), line.data(), line.size(), MSG_NOSIGNAL); });
  }
}

}  // namespace vorn::zuru
