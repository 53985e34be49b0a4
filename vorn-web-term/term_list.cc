/*
 * Builds the list of terminals from the configuration and writes a single entry as JSON.
 */
#include "vorn-web-term/term_list.h"

#include <nlohmann/json.hpp>

namespace vorn::webterm {

std::string TermEntryJson(const TermEntry& entry) {
  // Keys in this order; nlohmann's ordered_json keeps insertion order.
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  for (const auto& t : entry.tools) {
    nlohmann::ordered_json tool;
    tool["name"] = t.name;
    tool["script"] = t.script;
    tools.push_back(std::move(tool));
  }
  nlohmann::ordered_json j;
  j["id"] = entry.id;
  j["name"] = entry.name;
  j["program"] = entry.program;
  j["tools"] = std::move(tools);
  // The replace handler writes invalid UTF-8 as U+FFFD; the default strict handler would make
  // dump() throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<TermEntryPtr> BuildTermList(const std::vector<TermConf>& file_terminals,
                                        const std::vector<std::string>& programs,
                                        const std::vector<std::string>& descriptions) {
  std::vector<TermEntryPtr> list;
  for (size_t i = 0; i < file_terminals.size(); ++i) {
    const auto& t = file_terminals[i];
    list.push_back(std::make_shared<const TermEntry>(
        TermEntry{i, t.description.value_or(t.program), t.program, t.tools}));
  }
  // Numbering starts again at 0, so an id is unique within its source but not in the whole list.
  for (size_t i = 0; i < programs.size(); ++i) {
    // Descriptions pair with programs by position: a program without one is named by its own text,
    // and surplus descriptions are ignored.
    std::string name = i < descriptions.size() ? descriptions[i] : programs[i];
    list.push_back(std::make_shared<const TermEntry>(TermEntry{i, name, programs[i], {}}));
  }
  // The list returned is thus never empty.
  if (list.empty())
    list.push_back(std::make_shared<const TermEntry>(
        TermEntry{0, "No Terminal", kNoTerminalProgram, {}}));
  return list;
}

}  // namespace vorn::webterm
