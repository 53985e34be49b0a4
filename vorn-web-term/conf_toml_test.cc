/*
 * Runs configuration texts through parse_toml_config and checks either the records or the error
 * that come back. Failing texts are pinned to exact messages where the table lists them, while
 * syntax faults only have to give some message. One failing text is followed further, from its
 * byte span to the start-up text built by TomlFailureText. Accepted texts cover tables, positional
 * arrays, absent optional values and ignored keys.
 */
#include "vorn-web-term/conf_toml.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace vorn::webterm {
namespace {

// Gives "" when the text parses, so a table row that is wrongly accepted fails against its
// non-empty expected message.
std::string ErrorOf(std::string_view text) {
  auto r = parse_toml_config(text);
  if (auto* e = std::get_if<TomlConfigError>(&r)) return e->message;
  return "";
}

TEST(TomlConfig, Errors) {
  // A table or an array can stand for a record, and they fail differently: `[{}]` lacks a named
  // field, while `[[]]` is an array of length 0. A datetime is handled like a table, so it reports
  // the missing `program` and not a wrong type.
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
    // Must stop the test here, since std::get on the other alternative would throw.
    ASSERT_TRUE(std::holds_alternative<TomlConfigError>(r)) << text;
    EXPECT_FALSE(std::get<TomlConfigError>(r).message.empty()) << text;
  }
}

TEST(TomlConfig, SpanCoversTheValue) {
  std::string text = "port = \"x\"\nterminals = []";
  auto r = parse_toml_config(text);
  auto& e = std::get<TomlConfigError>(r);
  ASSERT_TRUE(e.span);
  // The value starts at byte 7 and ends before byte 10, so the span includes both quotes: 10 - 7 =
  // 3 bytes.
  EXPECT_EQ(text.substr(e.span->first, e.span->second - e.span->first), "\"x\"");
  EXPECT_EQ(TomlFailureText(e),
            "No Such File or Toml Err:\ninvalid type: string \"x\", expected u16\nSome(7..10)\n");
  EXPECT_EQ(TomlFailureText({"missing field `terminals`", std::nullopt}),
            "No Such File or Toml Err:\nmissing field `terminals`\nNone\n");
}

TEST(TomlConfig, ReadsEveryForm) {
  // The two adjacent literals join into one text, so the keys after the raw string belong to the
  // third `[[terminals]]` header.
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
  // 0x1F90 is 4096 + 3840 + 144 = 8080; the `Port` inside a terminal does not touch it.
  EXPECT_EQ(c.port, 8080);
  // The parser leaves `${hostname}` as written.
  EXPECT_EQ(c.title, "Console ${hostname}");
  EXPECT_EQ(c.auth, "none");
  EXPECT_EQ(c.cert, "multi");
  EXPECT_FALSE(c.key);
  ASSERT_EQ(c.terminals.size(), 4u);
  EXPECT_EQ(c.terminals[0].program, "htop");
  EXPECT_EQ(c.terminals[0].tools, (std::vector<ToolConf>{{"Reboot", "reboot"}}));
  EXPECT_FALSE(c.terminals[1].description);
  EXPECT_TRUE(c.terminals[1].tools.empty());
  // The surplus third element is dropped, whereas too few elements are an error.
  EXPECT_EQ(c.terminals[2].tools, (std::vector<ToolConf>{{"a", "b"}}));

  // Positional order is program, description, tools. The last may be left out, but `["htop"]`
  // alone fails with length 1.
  auto arr = parse_toml_config(R"(terminals = [["htop", "Processes"]])");
  auto& a = std::get<TomlConfig>(arr);
  EXPECT_EQ(a.terminals[0].program, "htop");
  EXPECT_EQ(a.terminals[0].description, "Processes");
  // The largest u16 is accepted; 65536 is refused in the table above.
  EXPECT_EQ(std::get<TomlConfig>(parse_toml_config("port = 65535\nterminals = []")).port, 65535);
}

}  // namespace
}  // namespace vorn::webterm
