// The program's version, as --version and the about text show it.
#pragma once

namespace vorn::webterm {

inline constexpr const char* kVersion = "0.1.7";

}  // namespace vorn::webterm
