// What a new session channel becomes: for a plain login the shell's
// program and arguments; for a login that named a port the port's
// settings, the checks that may refuse it, the notice and the arguments of
// the serial connect tool. Runs on the connection's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "viva-zuru/conf.h"
#include "viva-zuru/connection_state.h"

namespace vorn::zuru {

// Program and arguments of the shell session of `login`.
std::vector<std::string> DeviceShellArgv(const SessionPrograms& programs,
                                         const std::string& login, bool vorn);

// Why a shell session for `login` must not start, if it must not: su
// would read a login that begins with "-" as an option.
std::optional<std::string> ShellLoginProblem(const std::string& login, bool vorn);

struct ConsolePlan {
  std::string refusal;            // text for the client when refused
  std::vector<std::string> argv;  // the serial connect tool otherwise
};

// The serial connect tool's arguments: 9, or 10 with --nohwfc; empty
// escape texts stay as empty arguments.
std::vector<std::string> SerialConsoleArgv(const std::string& vorncu, const AsyncPort& port,
                                           const std::string& port_name);

// Reads the port's settings (afresh for every channel) and checks them.
ConsolePlan PlanConsole(const ConnectionHandler& handler, const std::string& port_name);

// "User admin try connect to serial port.a3 from 10.0.0.5:40022\r\n\n",
// each part styled in blue (the login italic too) when `styled`.
std::string ConsoleNotice(const std::string& login, const std::string& port,
                          const std::string& peer, bool styled);

// Drops carriage returns, escape sequences and other control characters
// but line feeds: the notice as the log shows it.
std::string StripTerminalCodes(std::string_view text);

// Whether notices are styled: CLICOLOR_FORCE, NO_COLOR, CLICOLOR and
// whether standard output is a terminal.
bool NoticeStylingWanted();

}  // namespace vorn::zuru
