/*
 * Turns one port's entry in a Lua script into an AsyncPort and reports failures as "kind:
 * description" values. load_port_config checks the text before creating an interpreter, then
 * enters Lua through lua_cpcall. RunJob takes the Job from there and Evaluate runs the script,
 * picks the port table, merges the overrides and reads the record. lua_cpcall discards return
 * values, so the outcome travels back in Job::result.
 */
#include "viva-zuru/conf.h"

#include <lua.hpp>

#include <new>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/file.h"
#include "common/utf8.h"
#include "viva-zuru/lua_sandbox.h"

namespace vorn::zuru {
namespace {

using vorn::Result;
using vorn::Status;

// Runs with the port's table in the global port_table. "or {}" turns missing or false overrides
// into an empty loop. Plain assignment lets the table's __newindex act, and the leading newline
// makes errors in the loop read "override:2:".
constexpr std::string_view kOverrideSnippet =
    "\n"
    "            for k, v in pairs(port_table[\"kavu-like-reverse-ssh\"] or {}) do\n"
    "                port_table[k] = v\n"
    "            end\n"
    "        ";

Result<std::string> ReadConfigText(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (text.ok() && !utf8::IsValid(*text))
    return Status::Error(fmt::format("read {}: the file is not valid UTF-8", path));
  return text;
}

const char* KindName(int status) {
  switch (status) {
    case LUA_ERRSYNTAX: return "syntax error";
    case LUA_ERRMEM: return "memory error";
    default: return "runtime error";
  }
}

// Borrows its strings, so they must outlive the lua_cpcall. result stays empty when a Lua error
// leaves Evaluate early.
struct Job {
  const std::string& text;
  const std::string& path;
  const std::string& port_name;
  std::optional<Result<AsyncPort>> result;
};

Status Failed(std::string_view kind, std::string_view description) {
  return Status::Error(fmt::format("{}: {}", kind, description));
}

Status FailedWithTop(lua_State* L, int status) {
  return Failed(KindName(status), ErrorObjectText(L, -1));
}

Status ConversionError(lua_State* L, int idx) {
  return Failed("conversion error",
                fmt::format("error converting Lua {} to table", luaL_typename(L, idx)));
}

// A C function of its own, so that lua_pcall can catch an __index that raises during the lookup.
int GetPortField(lua_State* L) {
  lua_getfield(L, 1, "port");
  return 1;
}

// Everything that touches the interpreter, run under lua_cpcall. Errors of
// the script are caught by nested protected calls and classified here; an
// error escaping this function is classified by the caller.
Result<AsyncPort> Evaluate(lua_State* L, const Job& job) {
  OpenSandboxLibraries(L);

  int status = LoadScript(L, job.text, job.path);
  if (status == 0) status = lua_pcall(L, 0, 1, 0);
  if (status != 0) return FailedWithTop(L, status);
  if (!lua_istable(L, -1)) return ConversionError(L, -1);
  const int root = lua_gettop(L);

  // The ports are under "port" when that is a table; any failure of that
  // lookup, a raising metamethod included, means the root holds them.
  int ports = root;
  lua_pushcfunction(L, GetPortField);
  lua_pushvalue(L, root);
  if (lua_pcall(L, 1, 1, 0) == 0 && lua_istable(L, -1)) {
    ports = lua_gettop(L);
  } else {
    lua_pop(L, 1);
  }

  lua_pushlstring(L, job.port_name.data(), job.port_name.size());
  // Not under a nested protected call: an __index that raises here escapes to lua_cpcall, and
  // load_port_config labels it by its status.
  lua_gettable(L, ports);
  if (!lua_istable(L, -1)) return ConversionError(L, -1);
  lua_setglobal(L, "port_table");

  status = luaL_loadbuffer(L, kOverrideSnippet.data(), kOverrideSnippet.size(), "=override");
  if (status == 0) status = lua_pcall(L, 0, 0, 0);
  if (status != 0) return FailedWithTop(L, status);

  // Fetched again rather than kept on the stack, because an override's metamethod may have
  // replaced the global.
  lua_getglobal(L, "port_table");
  Result<AsyncPort> port = ReadAsyncPort(L, -1);
  if (!port.ok()) return Failed("record error", port.error());
  return port;
}

int RunJob(lua_State* L) {
  auto* job = static_cast<Job*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  // Turns a failed C++ allocation into a result here, so that the exception does not unwind
  // through the interpreter's own frames.
  try {
    job->result = Evaluate(L, *job);
  } catch (const std::bad_alloc&) {
    job->result = Failed("memory error", "not enough memory");
  }
  return 0;
}

}  // namespace

Result<AsyncPort> load_port_config(const std::string& config_file, const std::string& port_name) {
  try {
    Result<std::string> text = ReadConfigText(config_file);
    if (!text.ok()) return Failed("I/O error", text.error());

    LuaState state;
    if (state.get() == nullptr) return Failed("memory error", "cannot create a Lua state");
    Job job{*text, config_file, port_name, std::nullopt};
    int status = lua_cpcall(state.get(), RunJob, &job);
    if (status != 0) return FailedWithTop(state.get(), status);
    if (!job.result) return Failed("runtime error", "configuration evaluation did not finish");
    return std::move(*job.result);
  } catch (const LuaPanic& panic) {
    return Failed("runtime error", panic.message);
  } catch (const std::bad_alloc&) {
    return Failed("memory error", "not enough memory");
  }
}

}  // namespace vorn::zuru
