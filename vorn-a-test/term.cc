#include "vorn-a-test/term.h"

#include <cstdio>
#include <deque>

#include "common/log.h"
#include "vorn-a-test/console.h"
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
      switch (next->type) {
        case TuiEvent::Type::Tick: actions.push_back(Action::Tick); break;
        case TuiEvent::Type::Render: actions.push_back(Action::Render); break;
        case TuiEvent::Type::Key:
          // Every key press redraws, also one that means nothing.
          actions.push_back(KeyAction(next->key));
          actions.push_back(Action::Redraw);
          break;
        default: break;  // a resize is painted at the next redraw
      }
      while (!actions.empty()) {
        Action action = actions.front();
        actions.pop_front();
        Result<Outcome> out = Apply(s, action);
        if (!out) Crash(out.error());
        batch.redraw |= out->redraw;
        batch.refresh_cpu |= out->refresh_cpu;
      }
      // Keys after q are not carried out.
      if (s.should_quit || more-- == 0) break;
      next = tui->TryNext();
    }
    if (batch.refresh_cpu) s.cpu_load = CpuLoadLine(cpu.Refresh());
    if (batch.redraw) {
      Status st = tui->terminal().Draw([&](screen::Buffer& buf) {
        draw_ui(buf, s, std::chrono::steady_clock::now(), ClockText());
      });
      if (!st.ok()) co_return st;
    }
  }

  if (Status st = s.commands(PortCommand::Quit()); !st.ok()) Crash(st.message());
  LOG_INFO(kTarget, "send broadcast Quit");
  LOG_INFO(kTarget, "Port tasks stopped");
  if (Status st = tui->Exit(); !st.ok()) co_return st;
  PrintLine("Test stopped\n");
  PrintLine("Process may waiting for serial driver handler completion\n");
  PrintLine("Press CTRL-C to abort\n");
  co_return Status{};
}

}  // namespace vorn::atest
