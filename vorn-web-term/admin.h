// Pieces of the admin socket that do no I/O.
#pragma once

#include <string>

#include "vorn-web-term/conf.h"

namespace vorn::webterm {

inline constexpr const char* kAnonymousUser = "Anonimous";
inline constexpr const char* kAuthNone = "none";

// The about text for the given local year.
std::string AboutText(int year);

// True when `script` is the script of a tool of some terminal.
bool IsConfiguredScript(const TermList& terminals, std::string_view script);

}  // namespace vorn::webterm
