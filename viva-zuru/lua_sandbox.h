// The Lua 5.1 interpreter a configuration script runs in: a state of its
// own, closed with its owner, whose panics (errors outside any protected
// call) unwind to the caller instead of ending the process; every library
// but debug, no C module, no os.exit, and pattern functions that refuse a
// pattern deep enough to overflow the C stack. This is what stands between
// the script and the server process. A state belongs to the thread that
// made it; states share nothing, so threads may each run their own.
#pragma once

#include <string>
#include <string_view>

struct lua_State;

namespace vorn::zuru {

// Thrown by a state's panic handler, with the error object's text.
struct LuaPanic {
  std::string message;
};

// Owns one interpreter state; get() is null when none could be made.
class LuaState {
 public:
  LuaState();
  ~LuaState();
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;
  lua_State* get() const { return L_; }

 private:
  lua_State* L_;
};

// Opens the libraries into `L` as above. May raise a Lua error: call it
// inside a protected call.
void OpenSandboxLibraries(lua_State* L);

// Compiles a script's text, named after `path` in messages: a precompiled
// chunk as it stands, else first as an expression, then as statements.
// Pushes the function, or the error object; returns Lua's status.
int LoadScript(lua_State* L, const std::string& text, const std::string& path);

// The error object at `idx` as text: a string or a number as it stands
// (invalid UTF-8 replaced), anything else by its type.
std::string ErrorObjectText(lua_State* L, int idx);

// The string at `idx`, whose type the caller has checked.
std::string_view StringAt(lua_State* L, int idx);

}  // namespace vorn::zuru
