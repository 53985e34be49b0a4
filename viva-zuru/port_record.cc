#include "viva-zuru/port_record.h"

#include <lua.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/quoted.h"
#include "common/utf8.h"
#include "viva-zuru/lua_sandbox.h"

namespace vorn::zuru {
namespace {

// ---------------------------------------------------------------------------
// How Lua values are described in the reader's messages.

// Lua 5.1 has one number type: whole numbers in the 32-bit signed range read
// as integers, everything else as floating point.
std::optional<int32_t> AsInteger(lua_Number n) {
  lua_Number whole = std::trunc(n);
  if (!(std::fabs(n - whole) < std::numeric_limits<double>::epsilon())) return std::nullopt;
  if (whole < -2147483648.0 || whole > 2147483647.0) return std::nullopt;
  return static_cast<int32_t>(whole);
}

// Shortest text that reads back as the same number, never in exponent
// form, with ".0" after whole values.
std::string FloatText(lua_Number n) {
  if (std::isnan(n)) return "NaN";
  if (std::isinf(n)) return n < 0 ? "-inf" : "inf";
  std::array<char, 400> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n, std::chars_format::fixed);
  std::string text(buf.data(), ec == std::errc() ? end : buf.data());
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

bool IsUnsupported(int type) {
  return type == LUA_TFUNCTION || type == LUA_TTHREAD || type == LUA_TUSERDATA ||
         type == LUA_TLIGHTUSERDATA;
}

Status Unsupported(lua_State* L, int idx) {
  return Status::Error(fmt::format("unsupported value type `{}`", luaL_typename(L, idx)));
}

const Status& RecursiveTable() {
  static const Status s = Status::Error("recursive table detected");
  return s;
}

// ---------------------------------------------------------------------------
// The record reader.

enum Field {
  kAdmState, kBaudrate, kParity, kFlowControl, kStopbits, kDatabits,
  kEscapeBreak, kEscapeChar, kEscapeTerminate, kEncapsulation, kFieldCount
};

constexpr std::array<const char*, kFieldCount> kPrimaryKey = {
    "adm_state", "baudrate", "parity", "flow_control", "stopbits", "databits",
    "escape_break", "escape_char", "escape_terminate", "encapsulation"};

std::optional<Field> FieldOfKey(std::string_view key) {
  for (int f = 0; f < kFieldCount; ++f) {
    std::string_view primary = kPrimaryKey[f];
    if (key == primary) return Field(f);
    if (primary.find('_') == std::string_view::npos || key.size() != primary.size()) continue;
    std::string hyphen(primary);
    for (char& c : hyphen) c = c == '_' ? '-' : c;
    if (key == hyphen) return Field(f);
  }
  return std::nullopt;
}

struct Variants {
  std::vector<std::string_view> names;
  std::string_view expected;  // tail of the unknown-variant message
};

const Variants kAdmStates{{"up", "down"}, "`up` or `down`"};
const Variants kParities{{"none", "even", "odd"}, "one of `none`, `even`, `odd`"};
const Variants kFlowControls{{"hardware", "none"}, "`hardware` or `none`"};

// Stops the collector while the reader runs so that no finalizer (Lua code)
// can run and change the tables under it.
class GcPause {
 public:
  explicit GcPause(lua_State* L) : L_(L) { lua_gc(L_, LUA_GCSTOP, 0); }
  ~GcPause() { lua_gc(L_, LUA_GCRESTART, 0); }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  lua_State* L_;
};

class StackRestore {
 public:
  explicit StackRestore(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
  ~StackRestore() { lua_settop(L_, top_); }
  StackRestore(const StackRestore&) = delete;
  StackRestore& operator=(const StackRestore&) = delete;

 private:
  lua_State* L_;
  int top_;
};

class RecordReader {
 public:
  explicit RecordReader(lua_State* L) : L_(L) {}

  Result<AsyncPort> Read(int idx) {
    idx = Absolute(idx);
    if (!lua_istable(L_, idx))
      return Status::Error(fmt::format("invalid type: {}, expected table", luaL_typename(L_, idx)));
    StackRestore restore(L_);
    GcPause pause(L_);
    luaL_checkstack(L_, 16, nullptr);
    lua_newtable(L_);  // the walker's frames, see WalkTable
    frames_ = lua_gettop(L_);
    path_.insert(lua_topointer(L_, idx));

    std::array<bool, kFieldCount> seen{};
    AsyncPort port;
    lua_pushnil(L_);
    while (lua_next(L_, idx) != 0) {
      const int key = lua_gettop(L_) - 1, value = key + 1;
      std::optional<Field> field;
      if (Status s = ReadKey(key, &field); !s.ok()) return s;
      if (!field) {
        if (Status s = Walk(value); !s.ok()) return s;
      } else {
        if (seen[*field])
          return Status::Error(fmt::format("duplicate field `{}`", kPrimaryKey[*field]));
        seen[*field] = true;
        if (Status s = ReadField(*field, value, port); !s.ok()) return s;
      }
      lua_settop(L_, key);
    }
    return port;
  }

 private:
  int Absolute(int idx) const {
    return idx > 0 || idx <= LUA_REGISTRYINDEX ? idx : lua_gettop(L_) + idx + 1;
  }

  bool OnPath(int idx) const { return path_.count(lua_topointer(L_, idx)) != 0; }

  // What was found, as the "invalid type" and "invalid value" messages
  // write it. Only for values that have such a description.
  std::string Found(int idx) const {
    switch (lua_type(L_, idx)) {
      case LUA_TBOOLEAN:
        return fmt::format("boolean `{}`", lua_toboolean(L_, idx) ? "true" : "false");
      case LUA_TNUMBER: {
        lua_Number n = lua_tonumber(L_, idx);
        if (auto i = AsInteger(n)) return fmt::format("integer `{}`", *i);
        return fmt::format("floating point `{}`", FloatText(n));
      }
      case LUA_TSTRING: {
        std::string_view s = StringAt(L_, idx);
        if (!utf8::IsValid(s)) return "byte array";
        return "string " + QuotedText(s);
      }
      case LUA_TTABLE:
        return lua_objlen(L_, idx) > 0 ? "sequence" : "map";
      default:
        return "unit value";
    }
  }

  // The error for a value of the wrong kind; unreadable kinds and tables
  // the reader is inside take precedence over the generic message.
  Status InvalidType(int idx, std::string_view expected) const {
    int type = lua_type(L_, idx);
    if (IsUnsupported(type)) return Unsupported(L_, idx);
    if (type == LUA_TTABLE && OnPath(idx)) return RecursiveTable();
    return Status::Error(fmt::format("invalid type: {}, expected {}", Found(idx), expected));
  }

  Status ReadKey(int idx, std::optional<Field>* field) const {
    if (lua_type(L_, idx) != LUA_TSTRING) return InvalidType(idx, "field identifier");
    *field = FieldOfKey(StringAt(L_, idx));
    return {};
  }

  Status ReadField(Field field, int idx, AsyncPort& port) {
    switch (field) {
      case kAdmState: return ReadEnum(idx, kAdmStates, port.adm_state);
      case kParity: return ReadEnum(idx, kParities, port.parity);
      case kFlowControl: return ReadEnum(idx, kFlowControls, port.flow_control);
      case kBaudrate: return ReadNumber(idx, "u32", deserialize_baudrate, port.baudrate);
      case kStopbits: return ReadNumber(idx, "u8", deserialize_stopbits, port.stopbits);
      case kDatabits: return ReadNumber(idx, "u8", deserialize_databits, port.databits);
      case kEscapeBreak: return ReadText(idx, port.escape_break);
      case kEscapeChar: return ReadText(idx, port.escape_char);
      case kEscapeTerminate: return ReadText(idx, port.escape_terminate);
      case kEncapsulation: return ReadText(idx, port.encapsulation);
      case kFieldCount: break;
    }
    return Status::Error("unknown field");
  }

  template <typename T>
  Status ReadNumber(int idx, std::string_view width, Result<T> (*check)(T), T& out) const {
    if (lua_type(L_, idx) != LUA_TNUMBER) return InvalidType(idx, width);
    auto i = AsInteger(lua_tonumber(L_, idx));
    if (!i) return InvalidType(idx, width);
    if (*i < 0 || static_cast<uint32_t>(*i) > std::numeric_limits<T>::max())
      return Status::Error(fmt::format("invalid value: integer `{}`, expected {}", *i, width));
    Result<T> checked = check(static_cast<T>(*i));
    if (!checked.ok()) return checked.status();
    out = *checked;
    return {};
  }

  Status ReadText(int idx, std::string& out) const {
    if (lua_type(L_, idx) != LUA_TSTRING) return InvalidType(idx, "a string");
    std::string_view s = StringAt(L_, idx);
    if (!utf8::IsValid(s)) return Status::Error("invalid value: byte array, expected a string");
    out.assign(s);
    return {};
  }

  template <typename E>
  Status ReadEnum(int idx, const Variants& variants, E& out) const {
    int type = lua_type(L_, idx);
    if (type == LUA_TSTRING) {
      std::optional<size_t> n = VariantOf(idx, variants);
      if (!n) return UnknownVariant(idx, variants);
      out = static_cast<E>(*n);
      return {};
    }
    if (type != LUA_TTABLE) return Status::Error("bad enum value");
    if (OnPath(idx)) return RecursiveTable();
    // Only a table of exactly one entry names a variant, and then it names
    // one with a value, which these enumerations do not have.
    int entries = 0;
    lua_pushnil(L_);
    while (entries < 2 && lua_next(L_, idx) != 0) {
      ++entries;
      lua_pop(L_, 1);
    }
    if (entries == 2) lua_pop(L_, 1);  // the key lua_next left
    if (entries != 1) return Status::Error("invalid value: map, expected map with a single key");
    lua_pushnil(L_);
    lua_next(L_, idx);
    const int key = lua_gettop(L_) - 1;
    if (lua_type(L_, key) != LUA_TSTRING) return InvalidType(key, "variant identifier");
    if (!VariantOf(key, variants)) return UnknownVariant(key, variants);
    return Status::Error("invalid type: newtype variant, expected unit variant");
  }

  std::optional<size_t> VariantOf(int idx, const Variants& variants) const {
    std::string_view s = StringAt(L_, idx);
    for (size_t n = 0; n < variants.names.size(); ++n)
      if (s == variants.names[n]) return n;
    return std::nullopt;
  }

  Status UnknownVariant(int idx, const Variants& variants) const {
    return Status::Error(fmt::format("unknown variant `{}`, expected {}",
                                     utf8::Lossy(StringAt(L_, idx)), variants.expected));
  }

  // Walks the value of an unknown key to its end: scalars pass, functions,
  // coroutines and userdata do not, tables are walked key and value.
  Status Walk(int idx) {
    int type = lua_type(L_, idx);
    if (IsUnsupported(type)) return Unsupported(L_, idx);
    if (type != LUA_TTABLE) return {};
    return WalkTable(Absolute(idx));
  }

  // Iterative, so that nesting depth costs heap, not C stack. The tables and
  // keys being iterated are kept in the frames table (slot 2d+1 the table of
  // depth d, slot 2d+2 its current key) so that they stay anchored. A table
  // walked to its end without a fault is not walked again: shared sub-tables
  // would otherwise cost time exponential in the depth.
  Status WalkTable(int idx) {
    struct Frame {
      const void* table;
      bool value_pending;  // the current key is checked, its value is not
    };
    std::vector<Frame> stack;
    const int base = lua_gettop(L_);

    auto enter = [&](int at) -> Status {  // the table at `at`
      if (OnPath(at)) return RecursiveTable();
      const void* p = lua_topointer(L_, at);
      if (walked_.count(p) != 0) return {};
      lua_pushvalue(L_, at);
      lua_rawseti(L_, frames_, 2 * static_cast<int>(stack.size()) + 1);
      lua_pushnil(L_);
      lua_rawseti(L_, frames_, 2 * static_cast<int>(stack.size()) + 2);
      stack.push_back({p, false});
      path_.insert(p);
      return {};
    };
    // Checks the element at `at`; a table is entered, not walked here.
    auto check = [&](int at) -> Status {
      int type = lua_type(L_, at);
      if (IsUnsupported(type)) return Unsupported(L_, at);
      if (type == LUA_TTABLE) return enter(at);
      return {};
    };

    Status s = enter(idx);
    while (s.ok() && !stack.empty()) {
      lua_settop(L_, base);
      const int d = static_cast<int>(stack.size()) - 1;
      const size_t depth = stack.size();
      lua_rawgeti(L_, frames_, 2 * d + 1);  // base+1: the table
      lua_rawgeti(L_, frames_, 2 * d + 2);  // base+2: its current key
      if (stack.back().value_pending) {
        stack.back().value_pending = false;
        lua_pushvalue(L_, base + 2);
        lua_rawget(L_, base + 1);
        s = check(base + 3);
        continue;
      }
      if (lua_next(L_, base + 1) == 0) {
        walked_.insert(stack.back().table);
        path_.erase(stack.back().table);
        stack.pop_back();
        lua_pushnil(L_);
        lua_rawseti(L_, frames_, 2 * d + 1);
        continue;
      }
      lua_pushvalue(L_, base + 2);
      lua_rawseti(L_, frames_, 2 * d + 2);
      stack.back().value_pending = true;
      s = check(base + 2);
      if (s.ok() && stack.size() == depth) {  // the key was no new table
        stack.back().value_pending = false;
        s = check(base + 3);
      }
    }
    for (const Frame& f : stack) path_.erase(f.table);
    lua_settop(L_, base);
    return s;
  }

  lua_State* L_;
  int frames_ = 0;
  std::unordered_set<const void*> path_;  // the tables the reader is inside
  std::unordered_set<const void*> walked_;
};

}  // namespace

Result<uint32_t> deserialize_baudrate(uint32_t value) {
  static constexpr uint32_t kRates[] = {300,   600,   1200,  2400,   4800,  9600,
                                        19200, 38400, 57600, 115200, 230400};
  for (uint32_t rate : kRates)
    if (value == rate) return value;
  return Status::Error(fmt::format(
      "invalid value: {}, expected one of: 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, "
      "57600, 115200, 230400",
      value));
}

Result<uint8_t> deserialize_stopbits(uint8_t value) {
  if (value == 1 || value == 2) return value;
  return Status::Error(fmt::format("invalid value: {}, expected 1 or 2", value));
}

Result<uint8_t> deserialize_databits(uint8_t value) {
  if (value >= 5 && value <= 8) return value;
  return Status::Error(fmt::format("invalid value: {}, expected one of: 5, 6, 7, 8", value));
}

Result<AsyncPort> ReadAsyncPort(lua_State* L, int index) {
  return RecordReader(L).Read(index);
}

}  // namespace vorn::zuru
