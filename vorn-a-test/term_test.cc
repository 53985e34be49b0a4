#include "vorn-a-test/term.h"

#include <gtest/gtest.h>

namespace vorn::atest {
namespace {

using keys::Code;
using keys::KeyEvent;
using keys::kAlt;
using keys::kControl;
using keys::kNone;
using keys::kShift;

KeyEvent Ch(char32_t c, uint8_t mods = kNone) { return KeyEvent{Code::Char, c, mods}; }
KeyEvent Key(Code code, uint8_t mods = kNone) { return KeyEvent{code, 0, mods}; }

TEST(KeyAction, TableWithExactModifiers) {
  static const struct {
    KeyEvent key;
    Action want;
  } cases[] = {
      {Key(Code::Down), Action::NextPort},
      {Key(Code::Down, kShift | kControl), Action::NextPort},
      {Key(Code::Up), Action::PrevPort},
      {Key(Code::Up, kAlt), Action::PrevPort},
      {Ch('h'), Action::ShowHelp},
      {Ch('h', kControl), Action::ShowHelp},
      {Key(Code::Esc), Action::HideHelp},
      {Key(Code::Esc, kAlt), Action::HideHelp},
      {Ch('q'), Action::Quit},
      {Ch('q', kControl | kAlt), Action::Quit},
      {Ch('f'), Action::SlowerRefresh},
      {Ch('f', kControl), Action::NoAction},
      {Ch('F', kShift), Action::FasterRefresh},
      {Ch('F', kShift | kAlt), Action::NoAction},
      {Ch('F'), Action::NoAction},
      {Ch('s'), Action::TogglePort},
      {Ch('S', kShift), Action::StartAll},
      {Ch('s', kControl), Action::StopAll},
      {Ch('s', kAlt), Action::NoAction},
      {Ch('s', kControl | kShift), Action::NoAction},
      {Ch('t'), Action::ToggleTx},
      {Ch('y'), Action::ToggleTx},
      {Ch('T', kShift), Action::TxOnAll},
      {Ch('Y', kShift), Action::TxOnAll},
      {Ch('t', kControl), Action::TxOffAll},
      {Ch('y', kControl), Action::TxOffAll},
      {Ch('r'), Action::ToggleRx},
      {Ch('R', kShift), Action::RxOnAll},
      {Ch('r', kControl), Action::RxOffAll},
      {Ch('i'), Action::ToggleIndication},
      {Ch('I', kShift), Action::IndicationOnAll},
      {Ch('i', kControl), Action::NoAction},  // arrives as Tab
      {Key(Code::Tab), Action::IndicationOffAll},
      {Key(Code::Tab, kShift), Action::NoAction},
      {Ch('c'), Action::ClearStats},
      {Ch('c', kControl), Action::ClearAllStats},
      {Ch('C', kShift), Action::NoAction},
      {Ch('x'), Action::NoAction},
      {Key(Code::Enter), Action::NoAction},
      {Key(Code::Left), Action::NoAction},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeyAction(c.key), c.want) << keys::DebugString(c.key);
}

struct Console {
  std::vector<PortCommand> sent;
  ConsoleState s;

  explicit Console(size_t ports) {
    for (size_t i = 0; i < ports; ++i) {
      auto p = std::make_shared<PortState>();
      p->name = "S" + std::to_string(i);
      p->used = true;
      s.ports.push_back(p);
    }
    s.port_count = ports;
    s.commands = [this](const PortCommand& c) {
      sent.push_back(c);
      return Status{};
    };
  }
  Outcome Do(Action a) {
    auto r = Apply(s, a);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Outcome{};
  }
  PortState& port(size_t i) { return *s.ports[i]; }
};

TEST(ConsoleActions, RefreshDividerStepsAfterTheRateIsShown) {
  Console c(1);
  c.Do(Action::SlowerRefresh);  // first press only shows the rate
  EXPECT_TRUE(c.s.rate_shown);
  EXPECT_EQ(c.s.divider, 10u);
  EXPECT_TRUE(c.sent.empty());
  c.Do(Action::SlowerRefresh);
  EXPECT_EQ(c.s.divider, 16u);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].kind, PortCommand::Kind::RefreshDivider);
  EXPECT_EQ(c.sent[0].divider, 16.0);
  c.Do(Action::HideHelp);  // Esc hides the rate again
  EXPECT_FALSE(c.s.rate_shown);
  c.Do(Action::FasterRefresh);
  EXPECT_TRUE(c.s.rate_shown);
  EXPECT_EQ(c.s.divider, 16u);
  for (int i = 0; i < 12; ++i) c.Do(Action::FasterRefresh);
  EXPECT_EQ(c.s.divider_index, 0u);
  EXPECT_EQ(c.s.divider, 1u);
  EXPECT_EQ(c.sent.size(), 7u);  // 16 -> 10 6 4 3 2 1
  c.Do(Action::HideHelp);
  c.Do(Action::FasterRefresh);  // at the end of the table: not even the rate
  EXPECT_FALSE(c.s.rate_shown);

  Console slow(1);
  slow.s.divider_index = 9;
  slow.s.divider = 60;
  slow.Do(Action::SlowerRefresh);
  EXPECT_FALSE(slow.s.rate_shown);
  EXPECT_TRUE(slow.sent.empty());
}

TEST(ConsoleActions, FailedBroadcastIsAnError) {
  Console c(1);
  c.s.rate_shown = true;
  c.s.commands = [](const PortCommand&) { return Status::Error("no receivers"); };
  EXPECT_FALSE(Apply(c.s, Action::SlowerRefresh).ok());
}

TEST(ConsoleActions, SelectionStaysInsideTheTable) {
  Console c(2);
  c.Do(Action::PrevPort);
  EXPECT_EQ(c.s.selected, 0u);
  c.Do(Action::NextPort);
  c.Do(Action::NextPort);
  EXPECT_EQ(c.s.selected, 1u);
  c.Do(Action::PrevPort);
  EXPECT_EQ(c.s.selected, 0u);

  Console empty(0);
  for (Action a : {Action::NextPort, Action::TogglePort, Action::ToggleTx, Action::ClearStats,
                   Action::StartAll, Action::ToggleIndication})
    empty.Do(a);
  EXPECT_EQ(empty.s.selected, 0u);
}

TEST(ConsoleActions, PortFlagsAndModemLines) {
  Console c(2);
  c.s.selected = 1;
  for (size_t i = 0; i < 2; ++i) {
    c.port(i).cd = c.port(i).cts = c.port(i).dsr = c.port(i).ri = true;
  }
  c.Do(Action::StartAll);
  EXPECT_FALSE(c.port(0).stopped);
  EXPECT_FALSE(c.port(1).stopped);
  EXPECT_TRUE(c.port(1).cd.has_value());
  c.Do(Action::TogglePort);  // stopping resets the selected port's lines
  EXPECT_TRUE(c.port(1).stopped);
  EXPECT_FALSE(c.port(1).cd || c.port(1).cts || c.port(1).dsr || c.port(1).ri);
  EXPECT_TRUE(c.port(0).cd.has_value());
  c.Do(Action::TogglePort);  // starting leaves them alone
  EXPECT_FALSE(c.port(1).stopped);

  c.Do(Action::ToggleTx);
  c.Do(Action::ToggleRx);
  EXPECT_TRUE(c.port(1).tx_off && c.port(1).rx_off);
  EXPECT_FALSE(c.port(0).tx_off || c.port(0).rx_off);
  c.Do(Action::TxOffAll);
  c.Do(Action::RxOffAll);
  EXPECT_TRUE(c.port(0).tx_off && c.port(0).rx_off);
  c.Do(Action::TxOnAll);
  c.Do(Action::RxOnAll);
  EXPECT_FALSE(c.port(0).tx_off || c.port(1).tx_off || c.port(0).rx_off || c.port(1).rx_off);

  c.Do(Action::IndicationOffAll);
  EXPECT_TRUE(c.port(0).indication_off && c.port(1).indication_off);
  EXPECT_FALSE(c.port(0).cd.has_value());
  c.Do(Action::IndicationOnAll);
  EXPECT_FALSE(c.port(0).indication_off);
  c.port(1).ri = false;
  c.Do(Action::ToggleIndication);
  EXPECT_TRUE(c.port(1).indication_off);
  EXPECT_FALSE(c.port(1).ri.has_value());

  c.port(0).dsr = true;
  c.Do(Action::StopAll);
  EXPECT_TRUE(c.port(0).stopped && c.port(1).stopped);
  EXPECT_FALSE(c.port(0).dsr.has_value());
}

TEST(ConsoleActions, ClearingCountersKeepsQueueLevels) {
  Console c(2);
  for (size_t i = 0; i < 2; ++i) {
    PortState& p = c.port(i);
    p.tx_bytes = p.rx_bytes = p.tx_bps = p.rx_bps = p.errors = 7;
    p.tx_buf = p.rx_buf = 9;
  }
  c.Do(Action::ClearStats);
  EXPECT_EQ(c.port(0).tx_bytes + c.port(0).rx_bytes + c.port(0).tx_bps + c.port(0).rx_bps +
                c.port(0).errors,
            0u);
  EXPECT_EQ(c.port(0).tx_buf, 9u);
  EXPECT_EQ(c.port(1).errors, 7u);
  c.Do(Action::ClearAllStats);
  EXPECT_EQ(c.port(1).tx_bytes + c.port(1).rx_bytes + c.port(1).tx_bps + c.port(1).rx_bps +
                c.port(1).errors,
            0u);
  EXPECT_EQ(c.port(1).rx_buf, 9u);
}

TEST(ConsoleActions, EveryDividerthRenderPulseRedraws) {
  Console c(0);
  c.s.divider = 3;
  std::vector<bool> redrawn;
  for (int i = 0; i < 7; ++i) {
    Outcome o = c.Do(Action::Render);
    EXPECT_EQ(o.redraw, o.refresh_cpu);
    redrawn.push_back(o.redraw);
  }
  EXPECT_EQ(redrawn, (std::vector<bool>{false, false, true, false, false, true, false}));
  Outcome key = c.Do(Action::Redraw);
  EXPECT_TRUE(key.redraw);
  EXPECT_FALSE(key.refresh_cpu);
  EXPECT_EQ(c.s.render_count, 1u);
  EXPECT_FALSE(c.Do(Action::Tick).redraw);
  c.Do(Action::Quit);
  EXPECT_TRUE(c.s.should_quit);
}

TEST(CpuLoadLine, AverageThenEachCpu) {
  EXPECT_EQ(CpuLoadLine({10.0f, 14.6f}), "Загрузка 12%; CPU0:10% CPU1:15% ");
  EXPECT_EQ(CpuLoadLine({100.0f, 0.0f, 0.0f, 0.0f}),
            "Загрузка 25%; CPU0:100% CPU1: 0% CPU2: 0% CPU3: 0% ");
}

}  // namespace
}  // namespace vorn::atest
