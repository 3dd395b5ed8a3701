#pragma once

// LevelReports: when each audio device's level was last reported to the
// parent, and the rules that say when the next report is due. One time per
// device id, whichever report it was: an input device's block level, a
// transmitted frame's level, or an output device's idle level.
//
// Only the thread that runs the modem's loop touches a LevelReports.

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "modem/monotonic_time.h"

namespace modem {

// The least time between two block-level reports of an input device.
inline constexpr std::chrono::milliseconds kInputLevelInterval{200};

// The least time between an output device's last report and its idle report.
inline constexpr std::chrono::milliseconds kIdleOutputInterval{750};

class LevelReports {
public:
    // Whether a block the input device took at `now` is due a level report:
    // its first one is, and one kInputLevelInterval or more after the
    // device's last report. A due report counts as sent at `now`.
    bool input_due(uint32_t device_id, MonotonicTime now);

    // Whether an output device is due its idle report at `now`: never
    // reported, or last reported kIdleOutputInterval or more before. A due
    // report counts as sent at `now`.
    bool idle_output_due(uint32_t device_id, MonotonicTime now);

    // Notes a report of the device sent at `now` (a frame's level, which goes
    // out whatever the intervals).
    void sent(uint32_t device_id, MonotonicTime now);

    // When the device was last reported; none before its first report.
    std::optional<MonotonicTime> last_sent(uint32_t device_id) const;

private:
    // Whether the device was never reported or last reported `interval` or
    // more before `now`; if so, its report counts as sent at `now`.
    bool due(uint32_t device_id, MonotonicTime now, MonotonicClock::duration interval);

    std::unordered_map<uint32_t, MonotonicTime> sent_;
};

}  // namespace modem
