/*
 * Checks the text of a log line directly, and its delivery against real Unix sockets bound in a
 * temporary directory. In the fixture, Listen plays the log daemon, the test sends to it through
 * explicit path lists and reads back what arrived, and messages logged at error level collect in
 * errors_. Sending and reading share one thread, so a line has to be on its way by the time
 * write_auth_syslog returns.
 */
#include "viva-zuru/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/log.h"

namespace vorn::zuru {
namespace {

TEST(SyslogLine, Rfc3164WithUtcTimeAndNoHost) {
  const std::time_t t = 1709622489;  // 2024-03-05T07:08:09Z
  // The number in front is facility * 8 + severity: LOG_AUTH is 4, so Info gives 4 * 8 + 6 = 38
  // and Err gives 4 * 8 + 3 = 35.
  EXPECT_EQ(FormatSyslogLine(Severity::Info, "Disconnected from user admin:3 10.0.0.5:40022", t, 412),
            "<38>Mar 05 07:08:09 viva-zuru[412]: Disconnected from user admin:3 10.0.0.5:40022");
  EXPECT_EQ(FormatSyslogLine(Severity::Err, "x", t + 86400 * 10, 1),
            "<35>Mar 15 07:08:09 viva-zuru[1]: x");
}

class SyslogSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vz-syslog-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log::Install(log::Filter::Parse("error"),
                 [this](const log::Record& r) { errors_.emplace_back(r.message); });
  }
  void TearDown() override {
    // The sink installed in SetUp captures this fixture, so it is replaced before the fixture is
    // destroyed.
    log::Install(log::Filter::Parse("off"), [](const log::Record&) {});
    std::filesystem::remove_all(dir_);
  }
  UniqueFd Listen(const std::string& path, int type) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog the kernel completes the sender's connect by itself, so the test can call
    // accept afterwards on the same thread.
    if (type == SOCK_STREAM) ::listen(fd.get(), 4);
    return fd;
  }
  std::string dir_;
  std::vector<std::string> errors_;
};

TEST_F(SyslogSocket, DatagramToTheFirstPathThatExists) {
  auto sock = Listen(dir_ + "/second", SOCK_DGRAM);
  write_auth_syslog(Severity::Err, "PAM error x", {dir_ + "/missing", dir_ + "/second"});
  char buf[512];
  // MSG_DONTWAIT turns a datagram that never came into a failed check instead of a hang.
  ssize_t n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));
  EXPECT_TRUE(line.starts_with("<35>")) << line;
  EXPECT_TRUE(line.ends_with(fmt::format(" viva-zuru[{}]: PAM error x", ::getpid()))) << line;
  EXPECT_TRUE(errors_.empty());
}

TEST_F(SyslogSocket, StreamSocketGetsZeroTerminatedLines) {
  auto sock = Listen(dir_ + "/log", SOCK_STREAM);
  write_auth_syslog(Severity::Info, "hello", {dir_ + "/log"});
  UniqueFd conn(::accept(sock.get(), nullptr, nullptr));
  char buf[512];
  ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));
  EXPECT_TRUE(line.starts_with("<38>")) << line;
  // The NUL is added as a character, because a literal "hello\0" converted to a string would end
  // before it.
  EXPECT_TRUE(line.ends_with(std::string("hello") + '\0')) << line;
}

TEST_F(SyslogSocket, FailuresAreLoggedAndDropped) {
  write_auth_syslog(Severity::Info, "x", {dir_ + "/a", dir_ + "/b"});
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("Impossible to connect to syslog: "), std::string::npos);
  EXPECT_NE(errors_[0].find("unix socket paths not found"), std::string::npos);

  // A socket that refuses (no one bound to it any more) stops the search.
  { auto gone = Listen(dir_ + "/refusing", SOCK_DGRAM); }
  // Closing the socket above left its file behind, so that path exists but connecting to it is
  // refused.
  auto later = Listen(dir_ + "/later", SOCK_DGRAM);
  write_auth_syslog(Severity::Info, "x", {dir_ + "/refusing", dir_ + "/later"});
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_NE(errors_[1].find("Connection refused"), std::string::npos) << errors_[1];
  char buf[64];
  // A negative result means that no datagram was waiting: the second path was not tried.
  EXPECT_LT(::recv(later.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace vorn::zuru
