#include "viva-zuru/session_plan.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "viva-zuru/conf.h"
#include "viva-zuru/limits.h"
#include "viva-zuru/logging.h"
#include "viva-zuru/threads.h"
#include "viva-zuru/wiped_memory.h"

namespace vorn::zuru {
namespace {

char ParityLetter(Parity p) {
  switch (p) {
    case Parity::Even: return 'E';
    case Parity::Odd: return 'O';
    case Parity::None: break;
  }
  return 'N';
}

std::string Styled(std::string_view codes, std::string_view text, bool styled) {
  if (!styled) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

}  // namespace

std::vector<std::string> DeviceShellArgv(const SessionPrograms& programs,
                                         const std::string& login, bool vorn) {
  if (vorn) return {programs.vornsh, "--tac_user=" + login};
  return {programs.su, "-", login};
}

std::optional<std::string> ShellLoginProblem(const std::string& login, bool vorn) {
  if (!vorn && login.starts_with('-')) return "Login must not begin with '-'\r\n";
  return std::nullopt;
}

std::vector<std::string> SerialConsoleArgv(const std::string& vorncu, const AsyncPort& port,
                                           const std::string& port_name) {
  std::vector<std::string> argv = {
      vorncu,
      "port." + port_name,
      fmt::format("-s{}", port.baudrate),
      fmt::format("-t{}{}{}", port.databits, ParityLetter(port.parity), port.stopbits),
  };
  if (port.flow_control == FlowControl::None) argv.push_back("--nohwfc");
  for (const auto& s : {"-E", port.escape_char.c_str(), "--break", port.escape_break.c_str(),
                        "--exit", port.escape_terminate.c_str()})
    argv.emplace_back(s);
  return argv;
}

ConsolePlan PlanConsole(const ConnectionHandler& handler, const std::string& port_name) {
  ConsolePlan plan;
  // The script runs on a stack of its own: Lua's C calls and its string
  // buffers go far deeper than a connection's thread has room for.
  vorn::Result<AsyncPort> port = Status::Error("");
  int err = RunOnOwnStack(kConfigStack, [&] {
    port = load_port_config(handler.config_file, port_name);
    size_t used = WipeThreadStack();
    LOG_DEBUG(kTarget, "The configuration script used {} kB of its {} kB stack", used / 1024,
              kConfigStack / 1024);
  });
  if (err != 0) port = Status::Error("no thread to run it: " + OsErrorText(err));
  if (!port) {
    plan.refusal = fmt::format("Error reading config for port {} from {}:\r\n{}\r\n", port_name,
                               handler.config_file, port.error());
    return plan;
  }
  if (handler.vorn && port->encapsulation != "kavu-like-reverse-ssh") {
    plan.refusal = fmt::format("Port {} encapsulation is not 'kavu-like-reverse-ssh'\r\n", port_name);
    return plan;
  }
  if (port->adm_state == AdmState::Down) {
    plan.refusal = fmt::format("Port {} adm state is DOWN\r\n", port_name);
    return plan;
  }
  plan.argv = SerialConsoleArgv(handler.settings->programs.vorncu, *port, port_name);
  return plan;
}

std::string ConsoleNotice(const std::string& login, const std::string& port,
                          const std::string& peer, bool styled) {
  return fmt::format("{} {} {}{} {} {}\r\n\n", Styled("34", "User", styled),
                     Styled("3;34", login, styled),
                     Styled("34", "try connect to serial port.a", styled),
                     Styled("34", port, styled), Styled("34", "from", styled),
                     Styled("34", peer, styled));
}

std::string StripTerminalCodes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      // CSI: ESC [ parameters... final byte in 0x40..0x7e; other escapes
      // are two bytes.
      if (i + 1 < text.size() && text[i + 1] == '[') {
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '\n' || c >= 0x20) {
      if (c != 0x7f) out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool NoticeStylingWanted() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force && std::string_view(force) != "0") return true;
  if (std::getenv("NO_COLOR")) return false;
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor && std::string_view(clicolor) == "0") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace vorn::zuru
