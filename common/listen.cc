/*
 * Makes the listening socket in one pass: parse the address, create, allow reuse, bind, listen.
 * The first step that fails ends it with an error naming that step, and the UniqueFd closes a
 * socket already made.
 */
#include "common/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace vorn {

Result<UniqueFd> ListenTcp(const std::string& address, uint16_t port, int backlog,
                           int* os_error) {
  const std::string where = fmt::format("{}:{}", address, port);
  auto fail = [&](std::string_view step, int err) {
    if (os_error) *os_error = err;
    return Status::Errno(step, where, err);
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton does no name lookup, so "localhost" is refused here; it sets no errno for bad text,
  // hence the EINVAL given by hand.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    if (os_error) *os_error = EINVAL;
    return Status::Error(fmt::format("parse {}: not an IPv4 address", address));
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket for", errno);
  int one = 1;
  // Must come before bind, which is the call that consults it.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("address reuse on", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("bind", errno);
  if (::listen(fd.get(), backlog) != 0) return fail("listen on", errno);
  return fd;
}

}  // namespace vorn
