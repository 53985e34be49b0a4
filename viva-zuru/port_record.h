// One serial port's settings, AsyncPort, and the reader that takes them
// from a Lua table with every key checked and defaulted. The reader runs
// no Lua code and keeps nothing between calls; it works on the state it is
// given, on that state's thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"

struct lua_State;

namespace vorn::zuru {

enum class AdmState { Up, Down };
enum class Parity { None, Even, Odd };
enum class FlowControl { Hardware, None };

// Plain value; the defaults are those of a port table without any key.
struct AsyncPort {
  AdmState adm_state = AdmState::Up;
  uint32_t baudrate = 9600;
  Parity parity = Parity::None;
  FlowControl flow_control = FlowControl::Hardware;
  uint8_t stopbits = 1;
  uint8_t databits = 8;
  std::string escape_break = {};
  std::string escape_char = {};
  std::string escape_terminate = {};
  std::string encapsulation = {};

  bool operator==(const AsyncPort&) const = default;
};

// The record reader: the table at `index` of `L` into an AsyncPort. The
// error is the bare description ("duplicate field `flow_control`"). Reads
// the table raw, changes nothing and runs no Lua code, but may raise a Lua
// memory error: call it inside a protected call.
vorn::Result<AsyncPort> ReadAsyncPort(lua_State* L, int index);

// The value checks of the numeric fields, after the width check.
vorn::Result<uint32_t> deserialize_baudrate(uint32_t value);
vorn::Result<uint8_t> deserialize_stopbits(uint8_t value);
vorn::Result<uint8_t> deserialize_databits(uint8_t value);

}  // namespace vorn::zuru
