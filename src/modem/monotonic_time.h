#pragma once

// The clock of every interval the modem keeps: level report throttles, the
// status tick, the capture drop reports.

#include <chrono>

namespace modem {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;

}  // namespace modem
