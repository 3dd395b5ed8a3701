#include "modem/level_reports.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using modem::LevelReports;
using modem::MonotonicTime;

MonotonicTime at_ms(int64_t ms) {
    return MonotonicTime(std::chrono::milliseconds(ms));
}

// One device's reports share one time, whichever report it was: a frame's
// report holds back the device's next block and idle reports alike.
TEST(LevelReports, EachDeviceHasOneLastReportThatEveryRuleReads) {
    enum class Event { Block, Idle, Frame };
    const struct {
        int64_t ms;
        uint32_t device;
        Event event;
        bool due;  // for a frame: always sent
    } steps[] = {
        {1000, 1, Event::Block, true},   // first block
        {1000, 2, Event::Idle, true},    // never reported
        {1199, 1, Event::Block, false},  //
        {1200, 1, Event::Block, true},   // 200 ms after the last
        {1300, 1, Event::Idle, false},   // 100 ms after the block's report
        {1749, 2, Event::Idle, false},   //
        {1750, 2, Event::Idle, true},    // 750 ms after the last
        {1800, 1, Event::Frame, true},   //
        {1900, 1, Event::Block, false},  // 100 ms after the frame's report
        {2000, 1, Event::Block, true},   //
        {2000, 3, Event::Frame, true},   //
        {2749, 3, Event::Idle, false},   // the frame counts as the last report
        {2750, 3, Event::Idle, true},    //
        {2750, 4, Event::Block, true},   // other devices have their own times
    };
    LevelReports levels;
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << step.ms << " ms, device " << step.device);
        const MonotonicTime now = at_ms(step.ms);
        const std::optional<MonotonicTime> before = levels.last_sent(step.device);
        switch (step.event) {
            case Event::Block:
                EXPECT_EQ(levels.input_due(step.device, now), step.due);
                break;
            case Event::Idle:
                EXPECT_EQ(levels.idle_output_due(step.device, now), step.due);
                break;
            case Event::Frame:
                levels.sent(step.device, now);
                break;
        }
        EXPECT_EQ(levels.last_sent(step.device), step.due ? now : before);
    }
}

}  // namespace
