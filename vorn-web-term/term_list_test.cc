/*
 * Checks how the terminal list is put together and the exact JSON text of an entry, key order and
 * escapes included.
 */
#include "vorn-web-term/term_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vorn::webterm {
namespace {

TEST(TermList, FileThenCommandLineThenFallback) {
  std::vector<TermConf> file = {{"htop", std::nullopt, {}}, {"mc", "Files", {{"n", "s"}}}};
  auto list = BuildTermList(file, {"top", "vi"}, {"Top", "Editor", "ignored"});
  ASSERT_EQ(list.size(), 4u);
  // Ids run 0, 1 and then 0, 1 again, once per source; htop has no description and so takes its
  // program as name, and the third description has no program to go with.
  static const struct {
    size_t id;
    const char* name;
    const char* program;
  } want[] = {{0, "htop", "htop"}, {1, "Files", "mc"}, {0, "Top", "top"}, {1, "Editor", "vi"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i]->id, want[i].id) << i;
    EXPECT_EQ(list[i]->name, want[i].name) << i;
    EXPECT_EQ(list[i]->program, want[i].program) << i;
  }
  EXPECT_EQ(list[1]->tools, (std::vector<ToolConf>{{"n", "s"}}));

  auto one = BuildTermList({}, {"htop", "top"}, {"Processes"});
  EXPECT_EQ(one[0]->name, "Processes");
  EXPECT_EQ(one[1]->name, "top");

  auto none = BuildTermList({}, {}, {"x"});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]->name, "No Terminal");
  // The escape is stored as the four characters \033, not as one ESC byte, which would make the
  // length 52.
  EXPECT_EQ(none[0]->program.size(), 58u);
}

TEST(TermList, DescriptionJson) {
  TermEntry e{3, "Say \"hi\"", "echo \\", {{"a", "b"}}};
  EXPECT_EQ(TermEntryJson(e),
            R"({"id":3,"name":"Say \"hi\"","program":"echo \\","tools":[{"name":"a","script":"b"}]})");
  EXPECT_EQ(TermEntryJson(TermEntry{0, "x", "y", {}}),
            R"({"id":0,"name":"x","program":"y","tools":[]})");
}

}  // namespace
}  // namespace vorn::webterm
