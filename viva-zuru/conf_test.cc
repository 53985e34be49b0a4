/*
 * Pins the records and the exact error texts of load_port_config by running real scripts through
 * it. The usual path is Load, which writes a script into the test's temporary directory and
 * evaluates it; the test then compares the returned AsyncPort, or the whole error after Expand has
 * put in the temporary path. Table-driven tests print the script that failed. Others need more
 * around them: environment variables for the module search, a child process for memory exhaustion,
 * or the sample file beside the sources.
 */
#include "viva-zuru/conf.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime looks this function up by its C name at startup. Requests above 256 MB
// then return null instead of ending the process, which lets Lua report the failed allocation
// itself.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}
#endif

namespace vorn::zuru {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in AsyncPort's namespace
// and outside the unnamed one below. Without it a failed comparison would not show the fields by
// name. The int() casts are needed for the scoped enumerations, which have no stream output of
// their own.
void PrintTo(const AsyncPort& p, std::ostream* os) {
  *os << "{adm_state " << int(p.adm_state) << ", baudrate " << p.baudrate << ", parity "
      << int(p.parity) << ", flow_control " << int(p.flow_control) << ", stopbits "
      << int(p.stopbits) << ", databits " << int(p.databits) << ", escape_break \""
      << p.escape_break << "\", escape_char \"" << p.escape_char << "\", escape_terminate \""
      << p.escape_terminate << "\", encapsulation \"" << p.encapsulation << "\"}";
}

namespace {

// The shared tail of the messages for a rate that fits the integer type but is not on the list.
const std::string kBaudrates =
    "expected one of: 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400";

// Gives each test a fresh directory and one script path in it. Load overwrites that one file, so a
// test that calls it twice sees only the latest text.
class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short on purpose: Lua cuts long chunk names in its messages.
    char tmpl[] = "/tmp/zconf.XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array and is copied to
    // dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/vornconfig";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& path, std::string_view text) {
    // Binary mode keeps the bytes exactly as given, invalid UTF-8 included. Truncation matters
    // when a test writes a shorter script over a longer one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Ends only Write, not the calling test: Load still goes on to evaluate the file, while the
    // failure is already recorded. The macro needs a void function, which is why Write returns
    // nothing.
    ASSERT_TRUE(out.good()) << path;
  }

  Result<AsyncPort> Load(std::string_view text, const std::string& port = "a3") {
    Write(file_, text);
    return load_port_config(file_, port);
  }

  // "{file}" and "{dir}" in an expected message stand for this test's paths.
  std::string Expand(std::string s) const {
    // Replaces every occurrence, searching from the start each time. This ends because neither
    // path contains its own placeholder. With the directory /tmp/zconf.AbCdEf, "{file}:1: boom"
    // becomes "/tmp/zconf.AbCdEf/vornconfig:1: boom".
    for (auto [key, value] : {std::pair<std::string, std::string>{"{file}", file_}, {"{dir}", dir_}}) {
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  }

  std::string dir_, file_;
};

// A port table under "port" -> "a3", read into the record.
TEST_F(ConfTest, PortTableReadsIntoRecord) {
  // Each text is put after "a3 = ", so it may be any Lua expression, even a function call. Fields
  // left out of want keep AsyncPort's defaults. The doubled backslashes leave the escapes to Lua:
  // the file holds the ASCII text \208\191, and only the running script turns it into the bytes
  // 0xD0 0xBF. That is how a value can hold bytes that the file itself could not.
  static const struct {
    const char* lua;
    AsyncPort want;
  } cases[] = {
      {"{}", {}},
      {"{ adm_state = 'down', baudrate = 230400, parity = 'odd', flow_control = 'none',"
       "  stopbits = 2, databits = 5, escape_break = 'b', escape_char = 'c',"
       "  escape_terminate = 't', encapsulation = 'kavu-like-reverse-ssh' }",
       {.adm_state = AdmState::Down, .baudrate = 230400, .parity = Parity::Odd,
        .flow_control = FlowControl::None, .stopbits = 2, .databits = 5, .escape_break = "b",
        .escape_char = "c", .escape_terminate = "t", .encapsulation = "kavu-like-reverse-ssh"}},
      {"{ ['adm-state'] = 'down', ['flow-control'] = 'none', ['escape-break'] = 'B',"
       "  ['escape-char'] = 'C', ['escape-terminate'] = 'T' }",
       {.adm_state = AdmState::Down, .flow_control = FlowControl::None, .escape_break = "B",
        .escape_char = "C", .escape_terminate = "T"}},
      {"{ parity = 'even' }", {.parity = Parity::Even}},
      // Unknown keys, nested tables under them and other key cases are skipped.
      {"{ ['kavu-like-reverse-ssh'] = { nested = { 1, 'two', { three = 3.5, [true] = false } } },"
       "  comment = 'x', Parity = 'odd', ['\\255'] = 1 }",
       {}},
      {"{ baudrate = 115200.0 }", {.baudrate = 115200}},
      {"{ baudrate = 300 }", {.baudrate = 300}},
      {"{ databits = 7, stopbits = 2.0 }", {.stopbits = 2, .databits = 7}},
      {"{ escape_char = '' }", {}},
      {"{ escape_char = '\\27[A\\t ~', encapsulation = ' Raw ' }",
       {.escape_char = "\x1b[A\t ~", .encapsulation = " Raw "}},
      {"{ escape_terminate = '\\208\\191' }", {.escape_terminate = "\xD0\xBF"}},
      // A table met twice, but never inside itself, is fine.
      {"(function() local s = { 1 } return { x = s, y = { s, s } } end)()", {}},
  };
  for (const auto& c : cases) {
    auto r = Load(std::string("return { port = { a3 = ") + c.lua + " } }");
    // Must come before *r, which needs a value. Being fatal, it also ends the loop at the first
    // script that fails.
    ASSERT_TRUE(r.ok()) << c.lua << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.lua;
  }
}

// Repeats the rates named in kBaudrates; a rate added to the reader has to be added in both
// places. The scripts have no "port" table, so they also go through the lookup in the root.
TEST_F(ConfTest, EveryListedBaudrateIsAccepted) {
  for (uint32_t rate : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400}) {
    auto r = Load("return { a3 = { baudrate = " + std::to_string(rate) + " } }");
    ASSERT_TRUE(r.ok()) << rate << ": " << r.error();
    EXPECT_EQ(r->baudrate, rate);
  }
}

// A number can fail in three ways, each with its own wording. 9600.5 and 2^31 are reported as
// floating point; -1 is an integer but does not fit u32; 1000 fits but is not a listed rate. In
// the same way stopbits = 300 fails the u8 width, while 3 fits and fails the "1 or 2" check.
// Near-whole values are taken as whole, so 1e-17 is refused as 0.
TEST_F(ConfTest, BadPortTableIsRefusedWithItsMessage) {
  static const struct {
    const char* lua;
    std::string message;
  } cases[] = {
      // Numbers: the width check writes "integer" and backquotes, the value
      // check the bare number.
      {"{ baudrate = 9600.5 }", "invalid type: floating point `9600.5`, expected u32"},
      {"{ baudrate = 3e9 }", "invalid type: floating point `3000000000.0`, expected u32"},
      {"{ baudrate = 4294967295 }", "invalid type: floating point `4294967295.0`, expected u32"},
      {"{ baudrate = 2^31 }", "invalid type: floating point `2147483648.0`, expected u32"},
      {"{ baudrate = 0.1 }", "invalid type: floating point `0.1`, expected u32"},
      {"{ baudrate = 1/0 }", "invalid type: floating point `inf`, expected u32"},
      {"{ baudrate = '9600' }", "invalid type: string \"9600\", expected u32"},
      {"{ baudrate = 'a\"b\\\\\\n\\0\\27' }",
       "invalid type: string \"a\\\"b\\\\\\n\\0\\u{1b}\", expected u32"},
      {"{ baudrate = '\\194\\155' }", "invalid type: string \"\\u{9b}\", expected u32"},
      // A right-to-left override cannot reorder the message around it.
      {"{ baudrate = '9\\226\\128\\174006' }", "invalid type: string \"9\\u{202e}006\", expected u32"},
      {"{ baudrate = '\\255' }", "invalid type: byte array, expected u32"},
      {"{ baudrate = true }", "invalid type: boolean `true`, expected u32"},
      {"{ baudrate = { 9600 } }", "invalid type: sequence, expected u32"},
      {"{ baudrate = { rate = 9600 } }", "invalid type: map, expected u32"},
      {"{ baudrate = 1000 }", "invalid value: 1000, " + kBaudrates},
      {"{ baudrate = 0 }", "invalid value: 0, " + kBaudrates},
      {"{ baudrate = 1e-17 }", "invalid value: 0, " + kBaudrates},  // whole within epsilon
      {"{ baudrate = -1 }", "invalid value: integer `-1`, expected u32"},
      {"{ stopbits = 300 }", "invalid value: integer `300`, expected u8"},
      {"{ stopbits = 3 }", "invalid value: 3, expected 1 or 2"},
      {"{ stopbits = 0 }", "invalid value: 0, expected 1 or 2"},
      {"{ databits = 4 }", "invalid value: 4, expected one of: 5, 6, 7, 8"},
      {"{ databits = 9 }", "invalid value: 9, expected one of: 5, 6, 7, 8"},
      {"{ databits = 255 }", "invalid value: 255, expected one of: 5, 6, 7, 8"},
      {"{ databits = 256 }", "invalid value: integer `256`, expected u8"},
      // Both spellings of one field, even with the same value.
      {"{ ['flow-control'] = 'none', flow_control = 'none' }", "duplicate field `flow_control`"},
      {"{ adm_state = 'up', ['adm-state'] = 'down' }", "duplicate field `adm_state`"},
      {"{ ['escape-char'] = '~', escape_char = '~' }", "duplicate field `escape_char`"},
      // Enumerations.
      {"{ parity = 'None' }", "unknown variant `None`, expected one of `none`, `even`, `odd`"},
      {"{ adm_state = 'UP' }", "unknown variant `UP`, expected `up` or `down`"},
      {"{ flow_control = 'xon' }", "unknown variant `xon`, expected `hardware` or `none`"},
      {"{ flow_control = false }", "bad enum value"},
      {"{ adm_state = 1 }", "bad enum value"},
      {"{ parity = print }", "bad enum value"},
      {"{ flow_control = { none = true } }", "invalid type: newtype variant, expected unit variant"},
      {"{ parity = { bogus = 1 } }", "unknown variant `bogus`, expected one of `none`, `even`, `odd`"},
      {"{ parity = {} }", "invalid value: map, expected map with a single key"},
      {"{ parity = { even = 1, odd = 1 } }", "invalid value: map, expected map with a single key"},
      // Texts.
      {"{ escape_char = 27 }", "invalid type: integer `27`, expected a string"},
      {"{ escape_char = '\\255' }", "invalid value: byte array, expected a string"},
      {"{ encapsulation = { 'x' } }", "invalid type: sequence, expected a string"},
      {"{ escape_break = false }", "invalid type: boolean `false`, expected a string"},
      {"{ escape_terminate = print }", "unsupported value type `function`"},
      // Keys.
      {"{ 'up' }", "invalid type: integer `1`, expected field identifier"},
      {"{ [1.5] = 1 }", "invalid type: floating point `1.5`, expected field identifier"},
      {"{ [true] = 1 }", "invalid type: boolean `true`, expected field identifier"},
      {"{ [{}] = 1 }", "invalid type: map, expected field identifier"},
      {"{ [print] = 1 }", "unsupported value type `function`"},
      // The first failing pair ends the read (the array part comes first).
      {"{ 'up', baudrate = 1000 }", "invalid type: integer `1`, expected field identifier"},
      // Unknown keys are walked to the end.
      {"{ x = print }", "unsupported value type `function`"},
      {"{ x = { 1, { coroutine.create(function() end) } } }", "unsupported value type `thread`"},
      {"{ x = { { [print] = 1 } } }", "unsupported value type `function`"},
      {"{ x = newproxy() }", "unsupported value type `userdata`"},
  };
  for (const auto& c : cases) {
    auto r = Load(std::string("return { port = { a3 = ") + c.lua + " } }");
    ASSERT_FALSE(r.ok()) << c.lua;
    // The table holds only the reader's own text; Evaluate puts "record error: " before it.
    // Comparing the whole string also catches changes in quoting and escaping.
    EXPECT_EQ(r.error(), "record error: " + c.message) << c.lua;
  }
}

// Places the cycle under an unknown key, under known fields, several levels down and in a table's
// key. The cycle takes precedence over a type mismatch: p.baudrate = p reports recursion, although
// { baudrate = { 9600 } } reports a sequence where a u32 was expected.
TEST_F(ConfTest, TableInsideItselfIsRefused) {
  static const char* const cases[] = {
      "local p = {} p.self = p",
      "local p = {} p.baudrate = p",
      "local p = {} p.parity = p",
      "local p = { x = { y = {} } } p.x.y.z = p",
      "local p = {} p[p] = 1",
      "local p = { x = {} } p.x[p.x] = 1",
  };
  for (const char* lua : cases) {
    auto r = Load(std::string(lua) + " return { a3 = p }");
    ASSERT_FALSE(r.ok()) << lua;
    EXPECT_EQ(r.error(), "record error: recursive table detected") << lua;
  }
}

// Deep or widely shared nesting under an unknown key: the walk must
// neither exhaust the C stack nor take time exponential in the depth.
TEST_F(ConfTest, DeepAndSharedNestingIsWalked) {
  auto deep = Load("local t = {} for i = 1, 200000 do t = { t } end return { a3 = { x = t } }");
  ASSERT_TRUE(deep.ok()) << deep.error();
  EXPECT_EQ(*deep, AsyncPort{});

  // The function sits in the innermost table, so this error appears only if the walk really gets
  // to the bottom. A depth limit that silently skipped the rest would let the script pass.
  auto deep_bad = Load(
      "local t = { print } for i = 1, 200000 do t = { t } end return { a3 = { x = t } }");
  ASSERT_FALSE(deep_bad.ok());
  EXPECT_EQ(deep_bad.error(), "record error: unsupported value type `function`");

  // The way back to p lies below 200000 tables, so the walk must still know at the bottom that p
  // is open.
  auto deep_cycle = Load(
      "local p = {} local t = { p } for i = 1, 200000 do t = { t } end p.x = t return { a3 = p }");
  ASSERT_FALSE(deep_cycle.ok());
  EXPECT_EQ(deep_cycle.error(), "record error: recursive table detected");

  // Each level holds the level below twice, which makes 65 tables but 2^64 paths through them. A
  // walk that followed every path would not finish; remembering the tables already done keeps it
  // short. Sharing must not be mistaken for a cycle either.
  auto shared = Load("local t = {} for i = 1, 64 do t = { t, t } end return { a3 = { x = t } }");
  ASSERT_TRUE(shared.ok()) << shared.error();
}

// A bare table constructor is not a Lua statement, so the first two files load only because the
// text is also tried as an expression. 'second result' vanishes because Evaluate asks lua_pcall
// for one value. In the __newindex case p has no baudrate of its own, so the override's 300 goes
// through the metamethod, which stores 600.
TEST_F(ConfTest, FileIsReadAsExpressionOrStatements) {
  static const struct {
    const char* file;
    AsyncPort want;
  } cases[] = {
      {"{ port = { a3 = { baudrate = 115200 } } }", {.baudrate = 115200}},
      {"-- device configuration\n{ port = { a3 = { baudrate = 115200 } } }", {.baudrate = 115200}},
      {"local speed = 57600\nreturn { port = { a3 = { baudrate = speed } } }", {.baudrate = 57600}},
      {"return { port = { a3 = {} } }, 'second result'", {}},
      // Without a "port" table the root holds the ports.
      {"return { a3 = { parity = 'even' } }", {.parity = Parity::Even}},
      {"return { port = 'x', a3 = { parity = 'even' } }", {.parity = Parity::Even}},
      // The "port" lookup goes through metamethods; its failure is forgotten.
      {"return setmetatable({ a3 = { parity = 'odd' } }, { __index = function() error('no') end })",
       {.parity = Parity::Odd}},
      {"return setmetatable({}, { __index = function(t, k)"
       " if k == 'port' then return { a3 = { databits = 7 } } end end })",
       {.databits = 7}},
      // Overrides replace entries of the same key and are then ignored.
      {"return { a3 = { baudrate = 9600,"
       " ['kavu-like-reverse-ssh'] = { baudrate = 115200, escape_char = '~' } } }",
       {.baudrate = 115200, .escape_char = "~"}},
      {"return { a3 = { parity = 'odd', ['kavu-like-reverse-ssh'] = false } }", {.parity = Parity::Odd}},
      // The overrides are assigned with ordinary indexing.
      {"local p = setmetatable({ ['kavu-like-reverse-ssh'] = { baudrate = 300 } },"
       " { __newindex = function(t, k, v) rawset(t, k, v == 300 and 600 or v) end })"
       " return { a3 = p }",
       {.baudrate = 600}},
      // Every standard library but debug is there.
      {"return { a3 = { encapsulation = type(debug) .. type(coroutine) .. type(package)"
       " .. type(table) .. type(io) .. type(os) .. type(string) .. type(math) } }",
       {.encapsulation = "niltabletabletabletabletabletabletable"}},
      // Patterns of ordinary size still work.
      {"return { a3 = { escape_char = ('x-y'):gsub('%-', '+'),"
       " encapsulation = ('aaa'):match(string.rep('a?', 900)) } }",
       {.escape_char = "x+y", .encapsulation = "aaa"}},
  };
  for (const auto& c : cases) {
    auto r = Load(c.file);
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.file;
  }
}

// Covers every kind of error but "memory error". Some cases depend on the steps of Evaluate. Once
// "port" is a table, a missing a3 in it yields nil and no second look at the root. An override
// whose metamethod sets port_table to 7 makes the reader receive that number. The last two files
// hold their bad bytes directly, not as Lua escapes, so they fail before any script runs; 0xC0
// 0xAF is an overlong form, which UTF-8 forbids.
TEST_F(ConfTest, FailuresNameTheirKind) {
  static const struct {
    std::string file;
    std::string message;
  } cases[] = {
      // The statement form's error, not the one of "return " + text.
      {"local x = ", "syntax error: {file}:1: unexpected symbol near '<eof>'"},
      {"\x1bLua, but not a precompiled chunk", "syntax error: {file}: bad header in precompiled chunk"},
      {"error('boom')", "runtime error: {file}:1: boom"},
      {"error({})", "runtime error: (error object is a table value)"},
      {"return 42", "conversion error: error converting Lua number to table"},
      {"x = 1", "conversion error: error converting Lua nil to table"},
      {"", "conversion error: error converting Lua nil to table"},
      // No fallback to the root once "port" is a table.
      {"return { port = { a4 = {} }, a3 = {} }", "conversion error: error converting Lua nil to table"},
      {"return { a3 = 'up' }", "conversion error: error converting Lua string to table"},
      {"return { port = setmetatable({}, { __index = function() error('lookup') end }) }",
       "runtime error: {file}:1: lookup"},
      // The override adds the other spelling instead of replacing.
      {"return { a3 = { flow_control = 'hardware',"
       " ['kavu-like-reverse-ssh'] = { ['flow-control'] = 'none' } } }",
       "record error: duplicate field `flow_control`"},
      {"return { a3 = { ['kavu-like-reverse-ssh'] = 'x' } }",
       "runtime error: override:2: bad argument #1 to 'pairs' (table expected, got string)"},
      {"local p = setmetatable({ ['kavu-like-reverse-ssh'] = { x = 1 } },"
       " { __newindex = function() port_table = 7 end }) return { a3 = p }",
       "record error: invalid type: number, expected table"},
      {"return { a3 = {}, package.loadlib('x.so', 'f') }",
       "runtime error: package.loadlib is disabled in safe mode"},
      // The script cannot end the server process.
      {"os.exit(3)", "runtime error: os.exit is disabled in safe mode"},
      {"return {}\xff", "I/O error: read {file}: the file is not valid UTF-8"},
      {"return { a3 = { escape_char = '\xC0\xAF' } }",
       "I/O error: read {file}: the file is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.file);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error(), Expand(c.message)) << c.file;
  }
}

// The two paths fail at different steps, and the message names the step: the absent file fails at
// "open", whereas a directory can be opened for reading and fails only at "read".
TEST_F(ConfTest, UnreadableFileIsAnIoError) {
  auto missing = load_port_config(dir_ + "/absent", "a3");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Expand("I/O error: open {dir}/absent: No such file or directory (os error 2)"));

  auto directory = load_port_config(dir_, "a3");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), Expand("I/O error: read {dir}: Is a directory (os error 21)"));
}

TEST_F(ConfTest, InvalidUtf8FileRunsNoLua) {
  const std::string marker = dir_ + "/ran";
  // The bad byte stands in a trailing Lua comment, so Lua itself would accept the script and
  // create the marker. Only a check made before the script runs can keep the marker from
  // appearing.
  auto r = Load("io.open('" + marker + "', 'w'):close() return { a3 = {} } -- \xff");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Expand("I/O error: read {file}: the file is not valid UTF-8"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The same script, valid, does run.
  ASSERT_TRUE(Load("io.open('" + marker + "', 'w'):close() return { a3 = {} }").ok());
  // Shows that the script is able to write the marker, so its absence above was due to the
  // refusal.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// A real precompiled chunk never passes the UTF-8 check: every function
// ends in a return instruction that holds a lone 0x80 byte.
TEST_F(ConfTest, PrecompiledChunkFailsTheTextCheck) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  ASSERT_EQ(luaL_loadstring(L, "return { a3 = {} }"), 0);
  std::string chunk;
  // lua_dump hands over the chunk in pieces, each of which may contain zero bytes, hence the
  // append with a length. The lambda cannot capture, since it must convert to a plain function
  // pointer, so the string comes in through the last argument. Returning 0 tells lua_dump to
  // continue.
  lua_dump(L, [](lua_State*, const void* p, size_t n, void* out) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(p), n);
    return 0;
  }, &chunk);
  lua_close(L);
  // Makes sure that the dump really is a binary chunk; otherwise the refusal below would prove
  // nothing.
  ASSERT_TRUE(chunk.starts_with(LUA_SIGNATURE));
  auto r = Load(chunk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Expand("I/O error: read {file}: the file is not valid UTF-8"));
}

// Uses TEST and not the fixture, because it reads a file from the source tree and needs no
// temporary directory. The path is derived from __FILE__, so the sources must be present, under
// the path used for compiling, when the test runs.
TEST(ConfFixture, DeviceFileGivesEachPort) {
  const std::string file =
      (std::filesystem::path(__FILE__).parent_path() / "tests" / "vornconfig.lua").string();
  const AsyncPort plain{.flow_control = FlowControl::None};
  static const struct {
    const char* port;
    AsyncPort want;
  } cases[] = {
      {"a1", plain},
      {"a16", plain},
      {"a3", {.baudrate = 115200, .flow_control = FlowControl::None, .escape_break = "~b",
              .escape_char = "~", .escape_terminate = "~.", .encapsulation = "kavu-like-reverse-ssh"}},
      {"a5", {.adm_state = AdmState::Down, .flow_control = FlowControl::None}},
      {"a7", {.parity = Parity::Even, .flow_control = FlowControl::None, .stopbits = 2, .databits = 7}},
  };
  for (const auto& c : cases) {
    auto r = load_port_config(file, c.port);
    ASSERT_TRUE(r.ok()) << c.port << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.port;
  }
  // A port that is not in the file is an error, not a record of defaults: the lookup gives nil,
  // which Evaluate refuses to treat as a table.
  auto absent = load_port_config(file, "a17");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "conversion error: error converting Lua nil to table");
}

// Both loads use the same path, so a result remembered by path would show up as 9600 in the second
// one.
TEST_F(ConfTest, EditBetweenCallsTakesEffect) {
  auto first = Load("return { a3 = { baudrate = 9600, adm_state = 'up' } }");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->baudrate, 9600u);
  auto second = Load("return { a3 = { baudrate = 115200, adm_state = 'down' } }");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->baudrate, 115200u);
  EXPECT_EQ(second->adm_state, AdmState::Down);
}

// A script's globals die with its interpreter state.
TEST_F(ConfTest, CallsShareNoState) {
  ASSERT_TRUE(Load("leftover = 'yes' return { a3 = {} }").ok());
  // tostring(leftover) and type(port_table) both give "nil" in a new state. Evaluate sets
  // port_table only after the script has returned, so a script that saw a table there would be
  // running in the state of an earlier call.
  auto r = Load("return { a3 = { encapsulation = tostring(leftover) .. type(port_table) } }");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->encapsulation, "nilnil");
}

// Sets an environment variable for the length of a scope and then puts back the old value, or
// removes the variable if there was none. The change affects the whole process. name_ is kept as a
// pointer, so the name must outlive the object; a string literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer from getenv. An empty optional means
    // "was not set", which differs from a variable set to an empty text.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(ConfTest, LuaModulesLoadAndCModulesDoNot) {
  Write(dir_ + "/zuru_ports.lua", "return { a3 = { baudrate = 19200, escape_char = '^]' } }");
  // A C module file sits on the C path; the loader must not even try it.
  Write(dir_ + "/zuru_native.so", "not a shared object");
  // Lua 5.1 reads these variables when its package library is opened, so they must be set before
  // Load creates its state. They are restored at the end of the test, even when an assertion ends
  // it early.
  ScopedEnv path("LUA_PATH", dir_ + "/?.lua");
  ScopedEnv cpath("LUA_CPATH", dir_ + "/?.so");

  auto r = Load("return require('zuru_ports')");
  ASSERT_TRUE(r.ok()) << r.error();
  // require returns the module's table, which the script returns in turn, so the module's ports
  // are read as if they stood in the file itself.
  EXPECT_EQ(*r, (AsyncPort{.baudrate = 19200, .escape_char = "^]"}));

  // Neither the C searcher nor the all-in-one searcher (which would try
  // zuru_native.so for the sub-module) may run.
  static const struct {
    const char* module;
    const char* lua_file;
  } modules[] = {{"zuru_native", "zuru_native.lua"}, {"zuru_native.part", "zuru_native/part.lua"}};
  // A dot in a module name becomes a directory separator, so "zuru_native.part" is looked for as
  // zuru_native/part.lua. The all-in-one searcher would use the part before the dot and find
  // zuru_native.so.
  for (const auto& m : modules) {
    auto c = Load(std::string("require('") + m.module + "')");
    ASSERT_FALSE(c.ok()) << m.module;
    // Two substitutions take place. fmt::format fills in {0} and {1} and reduces the doubled
    // braces to "{file}" and "{dir}", which Expand then replaces. The message lists what each
    // searcher tried, so an extra line about a .so file would show that the C path had been
    // searched.
    EXPECT_EQ(c.error(), Expand(fmt::format("runtime error: {{file}}:1: module '{0}' not found:\n"
                                            "\tno field package.preload['{0}']\n"
                                            "\tno file '{{dir}}/{1}'\n"
                                            "\tcan't load C modules in safe mode",
                                            m.module, m.lua_file)));
  }
}

// Hostile files end in an error value; the test binary living on is the
// proof that none of them aborts the process.
TEST_F(ConfTest, HostileFilesGiveErrors) {
  // Only the start and the end of each message are compared; the wording between them is left
  // open. In the first script "1 + f()" matters: a plain "return f()" is a tail call, which takes
  // no stack and would loop forever. The last script fails again while its error object is being
  // turned into text, so the fixed description must be used.
  static const struct {
    std::string file;
    std::string prefix, suffix;
  } cases[] = {
      {"local function f() return 1 + f() end return f()", "runtime error: {file}:1: ", "stack overflow"},
      {"local t = setmetatable({}, { __index = function(t, k) return t[k] end }) return t.x",
       "runtime error: {file}:1: ", "C stack overflow"},
      {"local function f() coroutine.wrap(f)() end f()", "runtime error: ", "C stack overflow"},
      {"return string.find(string.rep('a', 300000), string.rep('a?', 300000) .. 'b')",
       "runtime error: ", "pattern too complex"},
      {"return " + std::string(100000, '{'), "syntax error: {file}:1: ", "chunk has too many syntax levels"},
      {"local p = {} p.p = p return { a3 = p }", "record error: ", "recursive table detected"},
      {"return function() end", "conversion error: ", "error converting Lua function to table"},
      {"error(setmetatable({}, { __tostring = function() error('again') end }))",
       "runtime error: ", "(error object is a table value)"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.file);
    // Cut to 80 characters because some scripts are huge, such as the one with 100000 braces.
    ASSERT_FALSE(r.ok()) << c.file.substr(0, 80);
    EXPECT_TRUE(r.error().starts_with(Expand(c.prefix))) << r.error().substr(0, 200);
    EXPECT_TRUE(r.error().ends_with(c.suffix)) << r.error().substr(0, 200);
  }
}

TEST_F(ConfTest, HugeStringIsKept) {
  // 16 << 20 is 16777216 bytes, one string literal of 16 MiB in the script. It has to come through
  // whole, neither refused nor shortened.
  const std::string huge(16 << 20, 'x');
  auto r = Load("return { a3 = { escape_break = '" + huge + "' } }");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->escape_break, huge);
}

// Running out of memory is a memory error, not the end of the process. The
// memory is limited in a child so that the test stays cheap: by an
// address-space limit, or under the address sanitizer (which needs a huge
// address space) by its own allocation size limit, set below.
TEST_F(ConfTest, MemoryExhaustionIsAMemoryError) {
  // The string starts at one byte and doubles each round, so by the 29th round it would need 2^29
  // bytes, 512 MiB. The memory limit is therefore reached after a few steps. The file is written
  // before the fork, leaving the child only the load.
  Write(file_, "local s = 'x' while true do s = s .. s end");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    rlimit limit{512 << 20, 512 << 20};
    // Code 3 tells a limit that could not be set from code 1, a wrong result.
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
#endif
    auto r = load_port_config(file_, "a3");
    // _exit skips the exit handlers and the fixture's TearDown, which belong to the parent. A
    // normal return would have the child carry on with the test run and delete the shared
    // directory.
    _exit(!r.ok() && r.error() == "memory error: not enough memory" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only after a normal exit. An abort inside the interpreter would end
  // the child by a signal, and this line reports its number.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorn::zuru
