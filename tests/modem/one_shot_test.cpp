#include "modem/one_shot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;

// A job that throws is reported with the thread's name and what it threw, and
// the thread goes on with the next job.
TEST(OneShotThread, AJobThatThrowsIsReportedByNameAndTheNextJobRuns) {
    test_support::StderrCapture stderr_lines;
    auto next_ran = std::make_shared<std::promise<void>>();
    {
        modem::OneShotThread thread("enumerate-devices");
        ASSERT_TRUE(thread.post([](std::stop_token) { throw std::runtime_error("exploded"); }));
        ASSERT_TRUE(thread.post([next_ran](std::stop_token) { next_ran->set_value(); }));
        ASSERT_EQ(next_ran->get_future().wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(stderr_lines.stop(),
              std::vector<std::string>{"quillmar-modem: enumerate-devices stopped: exploded"});
}

}  // namespace
