// The operator's console: its state, what a key press means, what each
// action does to the port table and the console's own flags, the CPU load
// line, and the console loop, which turns terminal events into actions,
// broadcasts commands to the port tasks and redraws the screen. The state
// is read by the drawing (ui.h). Used from the main task only, not
// thread-safe itself; port records are locked one at a time for one step
// each.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/status.h"
#include "vorn-a-test/keys.h"
#include "vorn-a-test/state.h"

namespace vorn::atest {

inline constexpr std::array<uint32_t, 10> REFRESH_DIVIDERS = {1, 2, 3, 4, 6, 10, 16, 25, 40, 60};
inline constexpr size_t kStartDividerIndex = 5;

enum class Action {
  NextPort, PrevPort, Tick, Quit, ShowHelp, HideHelp, SlowerRefresh, FasterRefresh,
  TogglePort, ToggleTx, ToggleRx, ToggleIndication, StartAll, TxOnAll, RxOnAll,
  IndicationOnAll, StopAll, TxOffAll, RxOffAll, IndicationOffAll, ClearStats,
  ClearAllStats, Render, Redraw, NoAction,
};

struct ConsoleState {
  Opt opt;
  std::vector<PortRef> ports;
  std::string cpu_load;
  CommandSender commands;
  size_t divider_index = kStartDividerIndex;
  uint32_t divider = REFRESH_DIVIDERS[kStartDividerIndex];
  size_t port_count = 0;
  size_t selected = 0;
  bool should_quit = false;
  bool rate_shown = false;
  bool help_shown = false;
  uint32_t render_count = 0;
};

// The action of one key press; the modifier set must match exactly.
Action KeyAction(const keys::KeyEvent& key);

// What the loop must do after an action.
struct Outcome {
  bool redraw = false;       // draw the screen now
  bool refresh_cpu = false;  // refresh the CPU load line before drawing
};

// Carries out `action`. Fails only when a broadcast finds no receiver.
Result<Outcome> Apply(ConsoleState& state, Action action);

// Per-CPU usage between two refreshes, from /proc/stat.
class CpuUsage {
 public:
  // Usage of each CPU in percent since the previous call (0 on the first).
  std::vector<float> Refresh();

 private:
  struct Times {
    uint64_t busy = 0, total = 0;
  };
  std::vector<Times> last_;
};

// "Загрузка 12%; CPU0:10% CPU1:14% "
std::string CpuLoadLine(const std::vector<float>& usage);

// Runs on the main task's executor until the operator quits (ok) or a step
// fails (the error, which the caller hands to the crash hook). Tasks it
// starts (the terminal event task) go to `spawn`, the executor of the
// runtime's workers.
boost::asio::awaitable<Status> run_console(boost::asio::any_io_executor spawn, Opt opt,
                                           std::vector<PortRef> ports,
                                           CommandSender commands, double frame_rate);

}  // namespace vorn::atest
