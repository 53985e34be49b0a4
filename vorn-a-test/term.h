// The operator's console loop: turns terminal events into actions on the
// port table, broadcasts commands to the port tasks and redraws the screen.
#pragma once

#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/status.h"
#include "vorn-a-test/state.h"

namespace vorn::atest {

// Runs on the main task's executor until the operator quits (ok) or a step
// fails (the error, which the caller hands to the crash hook). Tasks it
// starts (the terminal event task) go to `spawn`, the executor of the
// runtime's workers.
boost::asio::awaitable<Status> run_console(boost::asio::any_io_executor spawn, Opt opt,
                                           std::vector<PortRef> ports,
                                           CommandSender commands, double frame_rate);

}  // namespace vorn::atest
