#include "viva-zuru/sign_in.h"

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

// Catches log lines and system-log datagrams of one handler's life.
class SignInLines : public ::testing::Test {
 protected:
  // The socket must be bound before a handler writes: a missing path would make the writer give up
  // on the line.
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/vz-handler-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    settings_.syslog_paths = {dir_ + "/log"};
    sock_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path takes 27 bytes with its NUL, well within sun_path.
    std::strcpy(addr.sun_path, settings_.syslog_paths[0].c_str());
    ASSERT_EQ(::bind(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    InstallLog("info");
  }
  void TearDown() override {
    // The installed sink holds a pointer to this fixture, so it is replaced before the fixture
    // goes away.
    log::Install(log::Filter::Parse("off"), [](const log::Record&) {});
    std::filesystem::remove_all(dir_);
  }
  void InstallLog(const char* filter) {
    // Installing again replaces the filter but keeps collecting into the same list, so a test can
    // change the level halfway.
    log::Install(log::Filter::Parse(filter), [this](const log::Record& r) {
      logged_.push_back(fmt::format("{} {}", log::LevelName(r.level), r.message));
    });
  }
  // Takes everything queued so far without waiting, one entry per datagram; a second call returns
  // only what came since.
  std::vector<std::string> Syslog() {
    std::vector<std::string> out;
    // A longer datagram would be cut here unnoticed. The longest lines expected, with a name cut
    // to 512 bytes, fit.
    char buf[1024];
    for (;;) {
      ssize_t n = ::recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      // Time and pid vary from run to run and are removed. The first four characters hold the
      // whole priority only because it has two digits here.
      std::string line(buf, static_cast<size_t>(n));
      // "<38>Mar 05 07:08:09 viva-zuru[pid]: text" -> "<38> text"
      out.push_back(line.substr(0, 4) + " " + line.substr(line.find("]: ") + 3));
    }
  }
  std::unique_ptr<ConnectionHandler> Handler(PamCheck pam) {
    auto h = new_client_handler(settings_, "10.0.0.5:40022");
    h->pam = std::move(pam);
    return h;
  }

  std::string dir_;
  // Nobody reads in the background: datagrams wait in the kernel until Syslog() fetches them.
  UniqueFd sock_;
  ConnectionSettings settings_;
  std::vector<std::string> logged_;
};

// Only the password decides; port and login are ignored, so any name can be used with it.
PamOutcome Accept(const std::string& port, const std::string& login, const std::string& password) {
  if (password == "right") return {true, 0, ""};
  return {false, 7, "Authentication failure"};
}

TEST_F(SignInLines, FailureThenSuccessLeavesTheUserLine) {
  std::vector<std::string> calls;
  auto h = Handler([&](const std::string& port, const std::string& login, const std::string& pw) {
    calls.push_back(port + "|" + login);
    return Accept(port, login, pw);
  });
  // The name splits at the colon into login admin and port 3, while the log lines keep it as
  // typed.
  EXPECT_FALSE(authenticate_password(*h, "password", "admin:3", "wrong"));
  // A rejected attempt must not leave a user behind on the handler.
  EXPECT_EQ(h->user, "");
  EXPECT_TRUE(authenticate_password(*h, "keyboard-interactive", "admin:3", "right"));
  EXPECT_EQ(h->user, "admin");
  EXPECT_EQ(h->port, "3");
  // Destroying the handler writes the disconnect line, so this comes before the comparisons.
  h.reset();
  EXPECT_EQ(calls, (std::vector<std::string>{"3|admin", "3|admin"}));
  EXPECT_EQ(logged_, (std::vector<std::string>{
                         "INFO Connected from 10.0.0.5:40022",
                         "ERROR PAM error Authentication failure for user admin:3 10.0.0.5:40022",
                         "INFO Accepted keyboard-interactive/pam for user admin:3 10.0.0.5:40022",
                         "INFO Disconnected from user admin:3 10.0.0.5:40022",
                     }));
  // The connect line goes to the log alone. Priority 35 is facility 32 plus 3 for an error, and 38
  // is 32 plus 6 for information.
  EXPECT_EQ(Syslog(), (std::vector<std::string>{
                          "<35> PAM error Authentication failure for user admin:3 10.0.0.5:40022",
                          "<38> Accepted keyboard-interactive/pam for user admin:3 10.0.0.5:40022",
                          "<38> Disconnected from user admin:3 10.0.0.5:40022",
                      }));
}

TEST_F(SignInLines, ClientTextIsEscapedAndWarnLevelStillWritesTheSystemLog) {
  // This level drops the connect and disconnect lines from the log, yet the system log must still
  // get the latter.
  InstallLog("warn");
  auto h = Handler([](const std::string& port, const std::string& login, const std::string&) {
    EXPECT_EQ(login, "");  // not the syntax: nobody signs in
    // With an empty error text the line shows the code instead, as <10>.
    return PamOutcome{false, 10, ""};
  });
  EXPECT_FALSE(authenticate_password(*h, "password", "x:1\nAccepted y", "pw"));
  h.reset();
  EXPECT_EQ(logged_, (std::vector<std::string>{
                         "ERROR PAM error <10> for user x:1\\nAccepted y 10.0.0.5:40022"}));
  EXPECT_EQ(Syslog(), (std::vector<std::string>{
                          "<35> PAM error <10> for user x:1\\nAccepted y 10.0.0.5:40022",
                          "<38> Disconnected from invalid user x:1\\nAccepted y 10.0.0.5:40022",
                      }));
}

TEST_F(SignInLines, UserNamesThatCouldMisleadAreEscapedAndCut) {
  // Of these 65536 bytes 512 are shown, so the mark must count 65024 more.
  const std::string long_name(64 * 1024, 'n');
  static const struct {
    std::string user;
    std::string shown;
  } cases[] = {
      {"a\\nb", "a\\\\nb"},  // a typed backslash is not a line break
      {"a\xE2\x80\xA8" "b", "a\\u{2028}b"},
      {"adm\xE2\x80\xAEnimda", "adm\\u{202e}nimda"},
      {long_name, std::string(512, 'n') + "...[65024 more bytes]"},
  };
  for (const auto& c : cases) {
    // The list grows over the whole test, so each case starts from an empty one.
    logged_.clear();
    Syslog();
    auto h = Handler(Accept);
    EXPECT_FALSE(authenticate_password(*h, "password", c.user, "wrong"));
    h.reset();
    std::string tail = " for user " + c.shown + " 10.0.0.5:40022";
    EXPECT_EQ(logged_, (std::vector<std::string>{
                           "INFO Connected from 10.0.0.5:40022",
                           "ERROR PAM error Authentication failure" + tail,
                           "INFO Disconnected from invalid user " + c.shown + " 10.0.0.5:40022",
                       }))
        << c.shown.substr(0, 40);
    EXPECT_EQ(Syslog(), (std::vector<std::string>{
                            "<35> PAM error Authentication failure" + tail,
                            "<38> Disconnected from invalid user " + c.shown + " 10.0.0.5:40022",
                        }))
        << c.shown.substr(0, 40);
  }
}

// Without any attempt the disconnect line names only the peer, neither a user nor an invalid user.
TEST_F(SignInLines, NoSignInKeepsThePeerLine) {
  auto h = Handler(Accept);
  h.reset();
  EXPECT_EQ(Syslog(), (std::vector<std::string>{"<38> Disconnected from 10.0.0.5:40022"}));
  EXPECT_EQ(PeerText(nullptr), "unknown");
}

}  // namespace
}  // namespace vorn::zuru
