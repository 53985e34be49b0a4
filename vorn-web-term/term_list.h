// The terminals offered to the page: one TermEntry per configured program,
// built once at start-up and then shared read-only, by reference count,
// between the routes and every terminal session on any thread. No I/O.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vorn-web-term/conf_toml.h"

namespace vorn::webterm {

struct TermEntry {
  size_t id = 0;
  std::string name;
  std::string program;
  std::vector<ToolConf> tools;
};
using TermEntryPtr = std::shared_ptr<const TermEntry>;
using TermList = std::shared_ptr<const std::vector<TermEntryPtr>>;

// {"id":0,"name":"..","program":"..","tools":[{"name":"..","script":".."}]}
std::string TermEntryJson(const TermEntry& entry);

inline constexpr const char* kNoTerminalProgram =
    "echo '\\033[31;1;4mNo terminal configured on server\\033[0m'";

// File terminals first, then the command-line programs; "No Terminal" when
// both give none.
std::vector<TermEntryPtr> BuildTermList(const std::vector<TermConf>& file_terminals,
                                        const std::vector<std::string>& programs,
                                        const std::vector<std::string>& descriptions);

}  // namespace vorn::webterm
