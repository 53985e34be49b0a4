// viva-zuru: SSH-2 server with reverse-SSH console access. Parses the
// command line, sets up logging and the host key, binds and serves.
#include <libssh/libssh.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/fd.h"
#include "common/listen.h"
#include "common/log.h"
#include "common/log_output.h"
#include "viva-zuru/limits.h"
#include "viva-zuru/logging.h"
#include "viva-zuru/options.h"
#include "viva-zuru/packet_log.h"
#include "viva-zuru/secret.h"
#include "viva-zuru/server.h"
#include "viva-zuru/session_plan.h"

#ifndef VIVA_ZURU_VORNSH
#define VIVA_ZURU_VORNSH "/usr/sbin/vornsh"
#endif
#ifndef VIVA_ZURU_VORNCU
#define VIVA_ZURU_VORNCU "/bin/vorncu"
#endif

namespace {

using namespace vorn::zuru;

int Fail(const std::string& message) {
  vorn::log::WriteAfterLog(STDERR_FILENO, "Error: " + message + "\n");
  return 101;
}

ConnectionSettings MakeSettings(const ServerOptions& options) {
  ConnectionSettings s;
  s.config_file = options.config_file;
  s.vorn = options.vorn;
  s.programs.vornsh = VIVA_ZURU_VORNSH;
  s.programs.vorncu = VIVA_ZURU_VORNCU;
  s.styled_notice = NoticeStylingWanted();
  size_t pam_checks = DefaultPamChecks();
  size_t per_address = kPamChecksPerAddress;
#ifdef VIVA_ZURU_TEST_SEAMS
  // The test build lets the tests put stand-ins and their own system-log
  // socket in place; the installed program has no such switches.
  if (const char* v = std::getenv("VIVA_ZURU_TEST_VORNSH")) s.programs.vornsh = v;
  if (const char* v = std::getenv("VIVA_ZURU_TEST_VORNCU")) s.programs.vorncu = v;
  if (const char* v = std::getenv("VIVA_ZURU_TEST_SYSLOG")) s.syslog_paths = {v};
  // Limits in milliseconds, so that a test waits seconds, not an hour.
  if (const char* v = std::getenv("VIVA_ZURU_TEST_IDLE_TIMEOUT_MS"))
    s.idle_timeout = std::chrono::milliseconds(std::atol(v));
  if (const char* v = std::getenv("VIVA_ZURU_TEST_SIGN_IN_LIMIT_MS"))
    s.sign_in_limit = std::chrono::milliseconds(std::atol(v));
  if (const char* v = std::getenv("VIVA_ZURU_TEST_PAM_CHECKS")) pam_checks = std::atol(v);
  if (const char* v = std::getenv("VIVA_ZURU_TEST_CHECKS_PER_ADDRESS")) per_address = std::atol(v);
  if (const char* v = std::getenv("VIVA_ZURU_TEST_MAX_CONNECTIONS")) s.max_connections = std::atol(v);
#endif
  s.checks = std::make_shared<vorn::CheckQueue>(pam_checks, kMaxWaitingPamChecks, per_address);
  s.not_signed_in = std::make_shared<NotSignedIn>();
  return s;
}

int SshdMain(int argc, char** argv) {
  // A log reader that goes away (a closed pipe on standard error) must not
  // end the server: the write fails and the line is dropped. Children get
  // the default action back when they start.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection holds a descriptor: the ceiling is what the
  // administrator allowed, not the shell's default.
  vorn::RaiseFdLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome parsed = ParseCommandLine(args);
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), parsed.exit_status == 0 ? stdout : stderr);
    return parsed.exit_status;
  }
  ServerOptions options = std::move(*parsed.options);

  SetUpLogging(options.no_color, options.debug_level);
  ssh_init();
  // Looked at while descriptors are plenty; without the capture only a
  // password's size shows a NUL, and keyboard-interactive is refused.
  if (!PacketCaptureAvailable())
    LOG_WARN(kTarget, "libssh's packet capture cannot be used: keyboard-interactive sign-ins are refused");

  auto key = load_host_key(options.secret_key);
  if (!key) return Fail(key.error());
  auto server = SshServer::Create(std::move(*key), MakeSettings(options));
  if (!server) return Fail(server.error());

  LOG_INFO(kTarget, "{}-{} listening on  0.0.0.0:{}", kProgramName, kVersion, options.port);
  auto listener = vorn::ListenTcp("0.0.0.0", options.port, kListenBacklog);
  if (!listener) return Fail(listener.error());
  (*server)->Serve(listener->get());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return SshdMain(argc, argv); }
