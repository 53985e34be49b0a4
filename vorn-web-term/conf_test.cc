#include "vorn-web-term/conf.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::webterm {
namespace {

std::string ErrorOf(std::string_view text) {
  auto r = parse_toml_config(text);
  if (auto* e = std::get_if<TomlConfigError>(&r)) return e->message;
  return "";
}

TEST(TomlConfig, Errors) {
  static const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "missing field `terminals`"},
      {"# only a comment\n", "missing field `terminals`"},
      {"port = 65536\nterminals = []", "invalid value: integer `65536`, expected u16"},
      {"port = -1\nterminals = []", "invalid value: integer `-1`, expected u16"},
      {"port = \"8443\"\nterminals = []", "invalid type: string \"8443\", expected u16"},
      {"port = 1.5\nterminals = []", "invalid type: floating point `1.5`, expected u16"},
      {"title = 5\nterminals = []", "invalid type: integer `5`, expected a string"},
      {"auth = true\nterminals = []", "invalid type: boolean `true`, expected a string"},
      {"terminals = \"htop\"", "invalid type: string \"htop\", expected a sequence"},
      {"terminals = [\"htop\"]", "invalid type: string \"htop\", expected struct TermConf"},
      {"terminals = [{}]", "missing field `program`"},
      {"[[terminals]]\ndescription = \"x\"", "missing field `program`"},
      {"terminals = [[\"htop\"]]", "invalid length 1, expected struct TermConf with 3 elements"},
      {"terminals = [[]]", "invalid length 0, expected struct TermConf with 3 elements"},
      {"terminals = [1979-05-27T07:32:00Z]", "missing field `program`"},
      {"[[terminals]]\nprogram = \"top\"\ntools = [[\"n\"]]",
       "invalid length 1, expected struct ToolConf with 2 elements"},
      {"[[terminals]]\nprogram = \"top\"\n[[terminals.tools]]\nother = 1",
       "missing field `name`"},
      {"[[terminals]]\nprogram = \"top\"\n[[terminals.tools]]\nname = \"n\"",
       "missing field `script`"},
      {"[[terminals]]\nprogram = \"top\"\ntools = 3", "invalid type: integer `3`, expected a sequence"},
      {"terminals = [{ program = 7 }]", "invalid type: integer `7`, expected a string"},
      // The first fault in text order decides.
      {"title = 1\nport = \"x\"\nterminals = []", "invalid type: integer `1`, expected a string"},
      {"port = \"x\"\ntitle = 1\nterminals = []", "invalid type: string \"x\", expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;
}

TEST(TomlConfig, SyntaxErrorsAndDuplicatesFail) {
  for (const char* text : {"port = 1\nport = 2\nterminals = []", "terminals = [", "= 3"}) {
    auto r = parse_toml_config(text);
    ASSERT_TRUE(std::holds_alternative<TomlConfigError>(r)) << text;
    EXPECT_FALSE(std::get<TomlConfigError>(r).message.empty()) << text;
  }
}

TEST(TomlConfig, SpanCoversTheValue) {
  std::string text = "port = \"x\"\nterminals = []";
  auto r = parse_toml_config(text);
  auto& e = std::get<TomlConfigError>(r);
  ASSERT_TRUE(e.span);
  EXPECT_EQ(text.substr(e.span->first, e.span->second - e.span->first), "\"x\"");
  EXPECT_EQ(TomlFailureText(e),
            "No Such File or Toml Err:\ninvalid type: string \"x\", expected u16\nSome(7..10)\n");
  EXPECT_EQ(TomlFailureText({"missing field `terminals`", std::nullopt}),
            "No Such File or Toml Err:\nmissing field `terminals`\nNone\n");
}

TEST(TomlConfig, ReadsEveryForm) {
  auto r = parse_toml_config(R"(
    port = 0x1F90
    title = 'Console ${hostname}'
    auth = "none"
    cert = """multi"""
    listen = "ignored"
    [extra]
    anything = [1, 2]

    [[terminals]]
    program = "htop"
    Port = 1
    [[terminals.tools]]
    name = "Reboot"
    script = "reboot"
    unknown = 5

    [[terminals]]
    program = "top"

    [[terminals]]
  )" "program = \"bash\"\ntools = [[\"a\", \"b\", \"ignored\"]]\n"
                             "[[terminals]]\nprogram = 'x'\n");
  ASSERT_TRUE(std::holds_alternative<TomlConfig>(r)) << std::get<TomlConfigError>(r).message;
  auto& c = std::get<TomlConfig>(r);
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.title, "Console ${hostname}");
  EXPECT_EQ(c.auth, "none");
  EXPECT_EQ(c.cert, "multi");
  EXPECT_FALSE(c.key);
  ASSERT_EQ(c.terminals.size(), 4u);
  EXPECT_EQ(c.terminals[0].program, "htop");
  EXPECT_EQ(c.terminals[0].tools, (std::vector<ToolConf>{{"Reboot", "reboot"}}));
  EXPECT_FALSE(c.terminals[1].description);
  EXPECT_TRUE(c.terminals[1].tools.empty());
  EXPECT_EQ(c.terminals[2].tools, (std::vector<ToolConf>{{"a", "b"}}));

  auto arr = parse_toml_config(R"(terminals = [["htop", "Processes"]])");
  auto& a = std::get<TomlConfig>(arr);
  EXPECT_EQ(a.terminals[0].program, "htop");
  EXPECT_EQ(a.terminals[0].description, "Processes");
  EXPECT_EQ(std::get<TomlConfig>(parse_toml_config("port = 65535\nterminals = []")).port, 65535);
}

TEST(ValidatePort, Texts) {
  static const struct {
    const char* value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"443", nullptr},
      {"+443", nullptr},
      {"0", nullptr},
      {"65535", nullptr},
      {"65536", "number too large to fit in target type"},
      {"70000", "number too large to fit in target type"},
      {"99999999999999999999", "number too large to fit in target type"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"80a", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {" 80", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = validate_port(c.value);
    if (c.error) {
      EXPECT_EQ(r, std::optional<std::string>(c.error)) << c.value;
    } else {
      EXPECT_FALSE(r) << c.value;
    }
  }
}

CliConfig Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "vorn-web-term");
  auto r = ParseCommandLine(static_cast<int>(args.size()), args.data());
  if (auto* exit = std::get_if<CliExit>(&r)) ADD_FAILURE() << "exit " << exit->status;
  return std::get_if<CliConfig>(&r) ? std::get<CliConfig>(r) : CliConfig{};
}

int ExitOf(std::vector<const char*> args) {
  args.insert(args.begin(), "vorn-web-term");
  auto r = ParseCommandLine(static_cast<int>(args.size()), args.data());
  auto* exit = std::get_if<CliExit>(&r);
  return exit ? exit->status : -1;
}

TEST(CommandLine, Values) {
  auto c = Parse({"-P", "htop", "-P", "top", "-d", "Processes", "--port", "+443", "-t", "",
                  "--debug-level", "debug", "--no-color", "-c", "x.toml"});
  EXPECT_EQ(c.programs, (std::vector<std::string>{"htop", "top"}));
  EXPECT_EQ(c.descriptions, (std::vector<std::string>{"Processes"}));
  EXPECT_EQ(c.port, 443);
  EXPECT_EQ(c.title, "");
  EXPECT_EQ(c.debug_level, "debug");
  EXPECT_TRUE(c.no_color);
  EXPECT_EQ(c.config, "x.toml");
  EXPECT_FALSE(c.auth);

  auto several = Parse({"--programs", "a", "b", "c"});
  EXPECT_EQ(several.programs, (std::vector<std::string>{"a", "b", "c"}));
  auto plain = Parse({});
  EXPECT_EQ(plain.debug_level, "info");
  EXPECT_FALSE(plain.port);
  EXPECT_FALSE(plain.no_color);
}

TEST(CommandLine, ErrorsEndWithStatusOne) {
  EXPECT_EQ(ExitOf({"--port", "70000"}), 1);
  EXPECT_EQ(ExitOf({"--port", "80a"}), 1);
  EXPECT_EQ(ExitOf({"--bogus"}), 1);
  EXPECT_EQ(ExitOf({"extra"}), 1);
  EXPECT_EQ(ExitOf({"--title"}), 1);
}

TEST(Merge, CommandLineOverFileOverDefault) {
  TomlConfig file;
  file.port = 9000;
  file.title = "From file";
  file.auth = "remote";
  file.key = "file.key";
  CliConfig cli;
  cli.port = 8443;
  cli.title = "";

  static const struct {
    bool with_cli, with_file;
    uint16_t port;
    const char* title;
    const char* auth;
    const char* cert;
    const char* key;
  } cases[] = {
      {true, true, 8443, "", "remote", "D.crt", "file.key"},
      {false, true, 9000, "From file", "remote", "D.crt", "file.key"},
      {true, false, 8443, "", "login", "D.crt", "D.key"},
      {false, false, 50022, "WEB Terminal", "login", "D.crt", "D.key"},
  };
  for (const auto& c : cases) {
    Merged m = MergeSettings(c.with_cli ? cli : CliConfig{}, c.with_file ? &file : nullptr,
                             "D.crt", "D.key");
    std::string label = std::to_string(c.with_cli) + std::to_string(c.with_file);
    EXPECT_EQ(m.port, c.port) << label;
    EXPECT_EQ(m.title, c.title) << label;
    EXPECT_EQ(m.auth, c.auth) << label;
    EXPECT_EQ(m.cert, c.cert) << label;
    EXPECT_EQ(m.key, c.key) << label;
  }
}

TEST(TermList, FileThenCommandLineThenFallback) {
  std::vector<TermConf> file = {{"htop", std::nullopt, {}}, {"mc", "Files", {{"n", "s"}}}};
  auto list = BuildTermList(file, {"top", "vi"}, {"Top", "Editor", "ignored"});
  ASSERT_EQ(list.size(), 4u);
  static const struct {
    size_t id;
    const char* name;
    const char* program;
  } want[] = {{0, "htop", "htop"}, {1, "Files", "mc"}, {0, "Top", "top"}, {1, "Editor", "vi"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i]->id, want[i].id) << i;
    EXPECT_EQ(list[i]->name, want[i].name) << i;
    EXPECT_EQ(list[i]->program, want[i].program) << i;
  }
  EXPECT_EQ(list[1]->tools, (std::vector<ToolConf>{{"n", "s"}}));

  auto one = BuildTermList({}, {"htop", "top"}, {"Processes"});
  EXPECT_EQ(one[0]->name, "Processes");
  EXPECT_EQ(one[1]->name, "top");

  auto none = BuildTermList({}, {}, {"x"});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]->name, "No Terminal");
  EXPECT_EQ(none[0]->program.size(), 58u);
}

TEST(TermList, DescriptionJson) {
  TermEntry e{3, "Say \"hi\"", "echo \\", {{"a", "b"}}};
  EXPECT_EQ(TermEntryJson(e),
            R"({"id":3,"name":"Say \"hi\"","program":"echo \\","tools":[{"name":"a","script":"b"}]})");
  EXPECT_EQ(TermEntryJson(TermEntry{0, "x", "y", {}}),
            R"({"id":0,"name":"x","program":"y","tools":[]})");
}

TEST(Title, HostnameReplacement) {
  EXPECT_EQ(ReplaceHostname("Console ${hostname} (${hostname})", "dev1"), "Console dev1 (dev1)");
  EXPECT_EQ(ReplaceHostname("${hostname}", "${hostname}"), "${hostname}");
  EXPECT_EQ(ReplaceHostname("plain", "dev1"), "plain");
}

TEST(Logging, FilterAndLine) {
  EXPECT_EQ(LogFilterText(nullptr, "debug"), "vorn_log=info,vorn_server=info,vorn_web_term=debug");
  EXPECT_EQ(LogFilterText("vorn_web_term=trace", "debug"), "vorn_web_term=trace");
  EXPECT_EQ(LogFilterText("\xff", "warn"), "vorn_log=info,vorn_server=info,vorn_web_term=warn");

  auto filter = log::Filter::Parse(LogFilterText(nullptr, "warn"));
  EXPECT_FALSE(filter.Enabled(log::Level::Info, kConfTarget));
  EXPECT_TRUE(filter.Enabled(log::Level::Warn, kConfTarget));
  EXPECT_TRUE(filter.Enabled(log::Level::Info, kServerTarget));
  EXPECT_FALSE(filter.Enabled(log::Level::Error, kHttpTarget));

  log::Record r{log::Level::Info, "vorn_web_term::conf", "Use cert file `a`", "", 0};
  EXPECT_EQ(FormatLogLine(r, false, "2024-01-02 03:04:05"),
            "2024-01-02 03:04:05  INFO vorn_web_term::conf: Use cert file `a`");
  r.level = log::Level::Error;
  EXPECT_EQ(FormatLogLine(r, false, "T"), "T ERROR vorn_web_term::conf: Use cert file `a`");
  EXPECT_NE(FormatLogLine(r, true, "T").find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace vorn::webterm
