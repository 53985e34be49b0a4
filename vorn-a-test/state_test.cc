/*
 * Pins the exact text of both DebugString forms, with default and changed options, an empty and a
 * filled CPU list, and whole and fractional dividers, down to spacing and field order.
 */
#include "vorn-a-test/state.h"

#include <gtest/gtest.h>

namespace vorn::atest {
namespace {

TEST(DebugForms, OptAndCommand) {
  Opt opt;
  EXPECT_EQ(DebugString(opt), "Opt { no_vorn: false, baud_rate: 115200, cpu_list: [] }");
  opt.no_vorn = true;
  opt.baud_rate = 9600;
  opt.cpu_list = {0, 1};
  EXPECT_EQ(DebugString(opt), "Opt { no_vorn: true, baud_rate: 9600, cpu_list: [0, 1] }");
  EXPECT_EQ(DebugString(PortCommand::Quit()), "Quit");
  EXPECT_EQ(DebugString(PortCommand::Refresh(16)), "RefreshDivider(16.0)");
  EXPECT_EQ(DebugString(PortCommand::Refresh(0.5)), "RefreshDivider(0.5)");
}

}  // namespace
}  // namespace vorn::atest
