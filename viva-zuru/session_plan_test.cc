/*
 * Feeds port settings, logins and peers to the session planning functions and compares the
 * argument lists and texts they return. Nothing is started and no connection is opened. Argument
 * lists are compared element by element, so a text that was split, quoted or dropped on the way
 * would fail.
 */
#include "viva-zuru/session_plan.h"

#include <gtest/gtest.h>

namespace vorn::zuru {
namespace {

using Args = std::vector<std::string>;

TEST(SerialConsole, ArgumentsFromThePortSettings) {
  AsyncPort seven_e_two;
  seven_e_two.databits = 7;
  seven_e_two.parity = Parity::Even;
  seven_e_two.stopbits = 2;
  seven_e_two.escape_char = "~";
  seven_e_two.escape_break = "~b";
  seven_e_two.escape_terminate = "~.";
  const AsyncPort defaults;
  AsyncPort no_flow;
  no_flow.flow_control = FlowControl::None;
  no_flow.baudrate = 115200;
  no_flow.parity = Parity::Odd;
  // Spaces, quotes and shell characters must come out unchanged, each text as exactly one
  // argument.
  AsyncPort odd_texts;
  odd_texts.escape_char = "'; rm -rf /";
  odd_texts.escape_break = "a b";
  odd_texts.escape_terminate = "\"";

  const struct {
    const AsyncPort* port;
    Args argv;
  } cases[] = {
      {&seven_e_two,
       {"/bin/vorncu", "port.a3", "-s9600", "-t7E2", "-E", "~", "--break", "~b", "--exit", "~."}},
      {&defaults,
       {"/bin/vorncu", "port.a3", "-s9600", "-t8N1", "-E", "", "--break", "", "--exit", ""}},
      {&no_flow,
       {"/bin/vorncu", "port.a3", "-s115200", "-t8O1", "--nohwfc", "-E", "", "--break", "",
        "--exit", ""}},
      {&odd_texts,
       {"/bin/vorncu", "port.a3", "-s9600", "-t8N1", "-E", "'; rm -rf /", "--break", "a b",
        "--exit", "\""}},
  };
  // A failure prints the fourth argument, such as -t7E2; defaults and odd_texts both print -t8N1.
  for (const auto& c : cases)
    EXPECT_EQ(SerialConsoleArgv("/bin/vorncu", *c.port, "a3"), c.argv) << c.argv[3];
}

TEST(SessionPrograms, ShellBySessionMode) {
  SessionPrograms p;
  // The space and the quote stay inside a single argument in both modes.
  EXPECT_EQ(DeviceShellArgv(p, "ad min'", true), (Args{"/usr/sbin/vornsh", "--tac_user=ad min'"}));
  EXPECT_EQ(DeviceShellArgv(p, "ad min'", false), (Args{"su", "-", "ad min'"}));
  EXPECT_FALSE(ShellLoginProblem("admin", false));
  EXPECT_TRUE(ShellLoginProblem("-x", false));
  EXPECT_FALSE(ShellLoginProblem("-x", true));  // one argument --tac_user=-x
}

TEST(Notice, PlainStyledAndAsLogged) {
  EXPECT_EQ(ConsoleNotice("admin", "3", "10.0.0.5:40022", false),
            "User admin try connect to serial port.a3 from 10.0.0.5:40022\r\n\n");
  std::string styled = ConsoleNotice("admin", "3", "10.0.0.5:40022", true);
  EXPECT_EQ(styled,
            "\x1b[34mUser\x1b[0m \x1b[3;34madmin\x1b[0m \x1b[34mtry connect to serial "
            "port.a\x1b[0m\x1b[34m3\x1b[0m \x1b[34mfrom\x1b[0m \x1b[34m10.0.0.5:40022\x1b[0m\r\n\n");
  // Only the carriage return goes; both line feeds stay.
  EXPECT_EQ(StripTerminalCodes(styled),
            "User admin try connect to serial port.a3 from 10.0.0.5:40022\n\n");
  // The literal is split after \x1b because the compiler would otherwise read the following 7 and
  // d as more hex digits. Both escape sequences, the bell, tab, carriage return and DEL vanish,
  // which leaves abcd.
  EXPECT_EQ(StripTerminalCodes("a\x1b[1;2Hb\x07\tc\x1b" "7d\x7f"), "abcd");
}

}  // namespace
}  // namespace vorn::zuru
