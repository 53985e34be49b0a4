/*
 * Creates Lua states, opens a reduced set of libraries in them and compiles script text. A caller
 * makes the state, opens the libraries inside a protected call, then loads the script and runs the
 * function left on the stack. Replaced library functions raise ordinary Lua errors, which a
 * protected call catches; an error outside one reaches the panic handler and becomes a C++
 * exception.
 */
#include "viva-zuru/lua_sandbox.h"

#include <lua.hpp>

#include <fmt/format.h>

#include "common/utf8.h"
#include "viva-zuru/limits.h"

namespace vorn::zuru {
namespace {

// Lua ends the process if a panic handler returns, so this one leaves by throwing.
int ThrowPanic(lua_State* L) { throw LuaPanic{ErrorObjectText(L, -1)}; }

int RaiseDisabled(lua_State* L, const char* what) {
  lua_pushstring(L, what);
  return lua_error(L);
}

int LoadlibDisabled(lua_State* L) {
  return RaiseDisabled(L, "package.loadlib is disabled in safe mode");
}
int ExitDisabled(lua_State* L) { return RaiseDisabled(L, "os.exit is disabled in safe mode"); }

// A searcher that finds nothing returns a text, which require adds to its own error message.
int CModuleSearcher(lua_State* L) {
  lua_pushstring(L, "\n\tcan't load C modules in safe mode");
  return 1;
}

// Every item of a pattern that makes the matcher recurse is one of these
// bytes: counting them bounds the depth (kMaxPatternDepth), as later Lua
// versions do with the same message.
int GuardedPatternCall(lua_State* L) {
  // The second upvalue is true for find alone. The fourth argument of gsub is a replacement count,
  // so it must not switch the check off.
  const bool plain = lua_toboolean(L, lua_upvalueindex(2)) && lua_toboolean(L, 4);
  if (!plain && lua_type(L, 2) == LUA_TSTRING) {
    std::string_view pattern = StringAt(L, 2);
    size_t depth = 0;
    // Escaped bytes count too, so the sum can exceed the real depth: "%(a+" gives 2 although only
    // the plus repeats.
    for (char c : pattern) depth += std::string_view("?*+-()").find(c) != std::string_view::npos;
    if (depth > kMaxPatternDepth) return RaiseDisabled(L, "pattern too complex");
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  // lua_call wants the function below its arguments. With three arguments the stack grows to four,
  // and top minus one passes three; afterwards only the results remain.
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

void GuardPatternFunctions(lua_State* L) {
  lua_getglobal(L, LUA_STRLIBNAME);
  for (const char* name : {"find", "match", "gmatch", "gsub"}) {
    // The original function becomes upvalue 1 of its wrapper. Method calls such as s:find(p) look
    // in this same table, so they reach the wrapper as well.
    lua_getfield(L, -1, name);
    lua_pushboolean(L, std::string_view(name) == "find");  // honours the plain flag
    lua_pushcclosure(L, GuardedPatternCall, 2);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);
}

}  // namespace

LuaState::LuaState() : L_(luaL_newstate()) {
  if (L_ != nullptr) lua_atpanic(L_, ThrowPanic);
}

LuaState::~LuaState() {
  if (L_ != nullptr) lua_close(L_);
}

// Every library but debug, opened one by one; no C module can be loaded,
// and the script cannot end the server process.
void OpenSandboxLibraries(lua_State* L) {
  static const luaL_Reg kLibs[] = {
      {"", luaopen_base},           {LUA_LOADLIBNAME, luaopen_package},
      {LUA_TABLIBNAME, luaopen_table}, {LUA_IOLIBNAME, luaopen_io},
      {LUA_OSLIBNAME, luaopen_os},  {LUA_STRLIBNAME, luaopen_string},
      {LUA_MATHLIBNAME, luaopen_math},
  };
  for (const luaL_Reg& lib : kLibs) {
    lua_pushcfunction(L, lib.func);
    lua_pushstring(L, lib.name);
    // The openers run through lua_call because some, such as the package library's, set the
    // environment of the running function and need a call frame.
    lua_call(L, 1, 0);
  }
  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_pushcfunction(L, LoadlibDisabled);
  lua_setfield(L, -2, "loadlib");
  lua_getfield(L, -1, "loaders");
  lua_pushcfunction(L, CModuleSearcher);
  // Slots 1 and 2, for preloaded and Lua modules, stay. Slots 3 and 4 look for C libraries;
  // require stops at the first nil, so clearing slot 4 ends the list.
  lua_rawseti(L, -2, 3);
  lua_pushnil(L);
  lua_rawseti(L, -2, 4);
  lua_pop(L, 2);
  lua_getglobal(L, LUA_OSLIBNAME);
  lua_pushcfunction(L, ExitDisabled);
  lua_setfield(L, -2, "exit");
  lua_pop(L, 1);
  GuardPatternFunctions(L);
}

int LoadScript(lua_State* L, const std::string& text, const std::string& path) {
  const std::string name = "@" + path;
  if (text.starts_with(LUA_SIGNATURE))
    return luaL_loadbuffer(L, text.data(), text.size(), name.c_str());
  // Staying on one line keeps line numbers in messages right. A bare table such as "{a = 1}"
  // compiles only this way, while "local t = {} return t" fails here and is compiled again as
  // statements.
  const std::string expression = "return " + text;
  int status = luaL_loadbuffer(L, expression.data(), expression.size(), name.c_str());
  if (status != LUA_ERRSYNTAX) return status;
  // Drops the first error so that one value is left and a message describes the script as written.
  lua_pop(L, 1);
  return luaL_loadbuffer(L, text.data(), text.size(), name.c_str());
}

std::string ErrorObjectText(lua_State* L, int idx) {
  // A number is converted to a string in place, so the stack slot changes type.
  if (lua_type(L, idx) == LUA_TSTRING || lua_type(L, idx) == LUA_TNUMBER)
    return utf8::Lossy(StringAt(L, idx));
  return fmt::format("(error object is a {} value)", luaL_typename(L, idx));
}

std::string_view StringAt(lua_State* L, int idx) {
  size_t len = 0;
  const char* p = lua_tolstring(L, idx, &len);  // callers check lua_type first
  // The view points into Lua's memory and holds only while the string stays reachable there. The
  // explicit length keeps embedded NULs.
  return {p, len};
}

}  // namespace vorn::zuru
