#include "vorn-a-test/term.h"

#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/log.h"
#include "vorn-a-test/tui.h"
#include "vorn-a-test/ui.h"
#include "vorn-a-test/utils.h"

namespace vorn::atest {
namespace {

constexpr const char* kTarget = "vorn_a_test::term";

void PrintLine(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

using keys::Code;

void LinesUnknown(PortState& p) {
  p.cd.reset();
  p.cts.reset();
  p.dsr.reset();
  p.ri.reset();
}

void ClearCounters(PortState& p) {
  p.tx_bytes = 0;
  p.rx_bytes = 0;
  p.tx_bps = 0;
  p.rx_bps = 0;
  p.errors = 0;
}

template <typename F>
void OnSelected(ConsoleState& s, F&& change) {
  if (s.selected >= s.ports.size()) return;
  std::lock_guard lock(s.ports[s.selected]->mutex);
  change(*s.ports[s.selected]);
}

template <typename F>
void OnEach(ConsoleState& s, F&& change) {
  for (const PortRef& p : s.ports) {
    std::lock_guard lock(p->mutex);
    change(*p);
  }
}

// The f and F keys: the first press only shows the rate, the end of the
// table stops both.
Status StepDivider(ConsoleState& s, bool slower) {
  if (slower ? s.divider_index + 1 >= REFRESH_DIVIDERS.size() : s.divider_index == 0)
    return {};
  if (!s.rate_shown) {
    s.rate_shown = true;
    return {};
  }
  s.divider_index = slower ? s.divider_index + 1 : s.divider_index - 1;
  s.divider = REFRESH_DIVIDERS[s.divider_index];
  return s.commands(PortCommand::Refresh(double(s.divider)));
}

}  // namespace

Action KeyAction(const keys::KeyEvent& k) {
  const uint8_t m = k.mods;
  const bool none = m == keys::kNone, shift = m == keys::kShift, ctrl = m == keys::kControl;
  switch (k.code) {
    case Code::Down: return Action::NextPort;
    case Code::Up: return Action::PrevPort;
    case Code::Esc: return Action::HideHelp;
    // CONTROL and i reaches us as Tab.
    case Code::Tab: return none ? Action::IndicationOffAll : Action::NoAction;
    case Code::Char: break;
    default: return Action::NoAction;
  }
  switch (k.ch) {
    case 'h': return Action::ShowHelp;
    case 'q': return Action::Quit;
    case 'f': return none ? Action::SlowerRefresh : Action::NoAction;
    case 'F': return shift ? Action::FasterRefresh : Action::NoAction;
    case 's': return none ? Action::TogglePort : ctrl ? Action::StopAll : Action::NoAction;
    case 'S': return shift ? Action::StartAll : Action::NoAction;
    case 't':
    case 'y': return none ? Action::ToggleTx : ctrl ? Action::TxOffAll : Action::NoAction;
    case 'T':
    case 'Y': return shift ? Action::TxOnAll : Action::NoAction;
    case 'r': return none ? Action::ToggleRx : ctrl ? Action::RxOffAll : Action::NoAction;
    case 'R': return shift ? Action::RxOnAll : Action::NoAction;
    case 'i': return none ? Action::ToggleIndication : Action::NoAction;
    case 'I': return shift ? Action::IndicationOnAll : Action::NoAction;
    case 'c': return none ? Action::ClearStats : ctrl ? Action::ClearAllStats : Action::NoAction;
    default: return Action::NoAction;
  }
}

Result<Outcome> Apply(ConsoleState& s, Action action) {
  Outcome out;
  Status sent;
  switch (action) {
    case Action::NextPort:
      if (s.selected + 1 < s.port_count) ++s.selected;
      break;
    case Action::PrevPort:
      if (s.selected > 0) --s.selected;
      break;
    case Action::Tick:
    case Action::NoAction:
      break;
    case Action::Quit: s.should_quit = true; break;
    case Action::ShowHelp: s.help_shown = true; break;
    case Action::HideHelp:
      s.help_shown = false;
      s.rate_shown = false;
      break;
    case Action::SlowerRefresh: sent = StepDivider(s, true); break;
    case Action::FasterRefresh: sent = StepDivider(s, false); break;
    case Action::TogglePort:
      OnSelected(s, [](PortState& p) {
        p.stopped = !p.stopped;
        if (p.stopped) LinesUnknown(p);
      });
      break;
    case Action::ToggleTx: OnSelected(s, [](PortState& p) { p.tx_off = !p.tx_off; }); break;
    case Action::ToggleRx: OnSelected(s, [](PortState& p) { p.rx_off = !p.rx_off; }); break;
    case Action::ToggleIndication:
      OnSelected(s, [](PortState& p) {
        p.indication_off = !p.indication_off;
        if (p.indication_off) LinesUnknown(p);
      });
      break;
    case Action::StartAll: OnEach(s, [](PortState& p) { p.stopped = false; }); break;
    case Action::TxOnAll: OnEach(s, [](PortState& p) { p.tx_off = false; }); break;
    case Action::RxOnAll: OnEach(s, [](PortState& p) { p.rx_off = false; }); break;
    case Action::IndicationOnAll: OnEach(s, [](PortState& p) { p.indication_off = false; }); break;
    case Action::StopAll:
      OnEach(s, [](PortState& p) {
        LinesUnknown(p);
        p.stopped = true;
      });
      break;
    case Action::TxOffAll: OnEach(s, [](PortState& p) { p.tx_off = true; }); break;
    case Action::RxOffAll: OnEach(s, [](PortState& p) { p.rx_off = true; }); break;
    case Action::IndicationOffAll:
      OnEach(s, [](PortState& p) {
        LinesUnknown(p);
        p.indication_off = true;
      });
      break;
    case Action::ClearStats: OnSelected(s, ClearCounters); break;
    case Action::ClearAllStats: OnEach(s, ClearCounters); break;
    case Action::Render:
      if (++s.render_count >= s.divider) {
        out.redraw = out.refresh_cpu = true;
        s.render_count = 0;
      }
      break;
    case Action::Redraw: out.redraw = true; break;
  }
  if (!sent.ok()) return sent;
  return out;
}

std::vector<float> CpuUsage::Refresh() {
  std::vector<Times> now;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    // Per-CPU lines only: "cpu0 user nice system idle iowait irq softirq steal ..."
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
      continue;
    std::istringstream fields(line.substr(line.find(' ')));
    uint64_t v[8] = {};
    for (auto& x : v) fields >> x;
    Times t;
    for (uint64_t x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];
    now.push_back(t);
  }
  std::vector<float> usage(now.size(), 0.0f);
  if (last_.size() == now.size()) {
    for (size_t i = 0; i < now.size(); ++i) {
      uint64_t total = now[i].total - last_[i].total;
      uint64_t busy = now[i].busy - last_[i].busy;
      if (total > 0) usage[i] = 100.0f * float(busy) / float(total);
    }
  }
  last_ = std::move(now);
  return usage;
}

std::string CpuLoadLine(const std::vector<float>& usage) {
  std::string pieces;
  float sum = 0;
  for (size_t i = 0; i < usage.size(); ++i) {
    pieces += fmt::format("CPU{}:{:>2.0f}% ", i, usage[i]);
    sum += usage[i];
  }
  float average = usage.empty() ? 0.0f : sum / float(usage.size());
  return fmt::format("Загрузка {:>2.0f}%; {}", average, pieces);
}

namespace {

// The actions of one event: a tick or render pulse its own, a key press
// its action and a redraw, the other events none. True for an event after
// which the whole screen must be painted anew at the next redraw.
bool QueueActions(const TuiEvent& event, std::deque<Action>& actions) {
  switch (event.type) {
    case TuiEvent::Type::Tick: actions.push_back(Action::Tick); break;
    case TuiEvent::Type::Render: actions.push_back(Action::Render); break;
    case TuiEvent::Type::Key:
      // Every key press redraws, also one that means nothing.
      actions.push_back(KeyAction(event.key));
      actions.push_back(Action::Redraw);
      break;
    // A resize is painted at the next redraw, in full: the size may have
    // changed and changed back since the last one.
    case TuiEvent::Type::Resize: return true;
    // Back from a stop, the screen is drawn anew at once.
    case TuiEvent::Type::Resumed:
      actions.push_back(Action::Redraw);
      return true;
    default: break;
  }
  return false;
}

// Carries out the queued actions; adds what they ask of the screen to
// `batch`.
void CarryOut(ConsoleState& s, std::deque<Action>& actions, Outcome& batch) {
  while (!actions.empty()) {
    Action action = actions.front();
    actions.pop_front();
    Result<Outcome> out = Apply(s, action);
    if (!out) Crash(out.error());
    batch.redraw |= out->redraw;
    batch.refresh_cpu |= out->refresh_cpu;
  }
}

Status Redraw(Tui& tui, const ConsoleState& s) {
  return tui.terminal().Draw([&](screen::Buffer& buf) {
    draw_ui(buf, s, std::chrono::steady_clock::now(), ClockText());
  });
}

// Tells the port tasks to stop, gives the terminal back and prints the
// closing lines.
Status QuitSequence(ConsoleState& s, Tui& tui) {
  if (Status st = s.commands(PortCommand::Quit()); !st.ok()) Crash(st.message());
  LOG_INFO(kTarget, "send broadcast Quit");
  LOG_INFO(kTarget, "Port tasks stopped");
  if (Status st = tui.Exit(); !st.ok()) return st;
  PrintLine("Test stopped\n");
  PrintLine("Process may waiting for serial driver handler completion\n");
  PrintLine("Press CTRL-C to abort\n");
  return {};
}

}  // namespace

boost::asio::awaitable<Status> run_console(boost::asio::any_io_executor spawn, Opt opt,
                                           std::vector<PortRef> ports,
                                           CommandSender commands, double frame_rate) {
  std::deque<Action> actions;
  auto made = Tui::New(spawn);
  if (!made) co_return made.status();
  std::unique_ptr<Tui> tui = std::move(*made);
  tui->tick_rate = 1.0;
  tui->frame_rate = frame_rate;
  if (Status st = tui->Enter(); !st.ok()) co_return st;

  ConsoleState s;
  s.opt = std::move(opt);
  s.ports = std::move(ports);
  s.commands = std::move(commands);
  s.port_count = s.ports.size();
  CpuUsage cpu;

  while (!s.should_quit) {
    Result<TuiEvent> event = co_await tui->Next();
    if (!event) co_return event.status();
    // The events waiting now are one batch: each is carried out, and the
    // screen is drawn once at the end. Keys that come faster than the
    // screen is drawn then cost one redraw in all, not one each.
    Outcome batch;
    size_t more = tui->Waiting();
    std::optional<TuiEvent> next = std::move(*event);
    while (next) {
      if (QueueActions(*next, actions)) tui->terminal().RepaintAll();
      CarryOut(s, actions, batch);
      // Keys after q are not carried out.
      if (s.should_quit || more-- == 0) break;
      next = tui->TryNext();
    }
    if (batch.refresh_cpu) s.cpu_load = CpuLoadLine(cpu.Refresh());
    if (batch.redraw) {
      if (Status st = Redraw(*tui, s); !st.ok()) co_return st;
    }
  }
  co_return QuitSequence(s, *tui);
}

}  // namespace vorn::atest
