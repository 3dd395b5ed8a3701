#include "modem/one_shot.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ids = std::vector<uint32_t>;

// What the runs saw, in order, and a gate that holds a run until opened (or
// until the thread is asked to stop).
struct Runs {
    std::mutex lock;
    std::condition_variable_any changed;
    std::vector<Ids> answered;
    bool open = false;

    modem::OneShotThread::Run held() {
        return [this](std::stop_token stop, const Ids& ids) {
            std::unique_lock guard(lock);
            if (!changed.wait(guard, stop, [this] { return open; })) return;
            answered.push_back(ids);
        };
    }
    void release() {
        {
            std::lock_guard guard(lock);
            open = true;
        }
        changed.notify_all();
    }
    std::vector<Ids> seen() {
        std::lock_guard guard(lock);
        return answered;
    }
};

TEST(OneShotThread, IdenticalWaitingRequestsShareOneRunThatAnswersEachId) {
    Runs runs;
    {
        modem::OneShotThread thread("one-shot-test");
        ASSERT_TRUE(thread.post("a", 1, 0, runs.held()).ok());
        // The first run, once taken, holds the thread: the rest wait together.
        ASSERT_TRUE(test_support::eventually([&] { return thread.waiting() == 0; }));
        for (uint32_t id : {2u, 3u}) ASSERT_TRUE(thread.post("a", id, 0, runs.held()).ok());
        ASSERT_TRUE(thread.post("b", 4, 0, runs.held()).ok());
        ASSERT_TRUE(thread.post("a", 5, 0, runs.held()).ok());
        runs.release();
        ASSERT_TRUE(test_support::eventually([&] {
            std::size_t answered = 0;
            for (const Ids& ids : runs.seen()) answered += ids.size();
            return answered == 5;
        }));
    }
    EXPECT_EQ(runs.seen(), (std::vector<Ids>{{1}, {2, 3, 5}, {4}}));
}

TEST(OneShotThread, RequestsBeyondTheBoundsAreRefusedWithTheirReason) {
    struct Row {
        const char* name;
        std::size_t max_pending;
        std::size_t queue_bytes;
        std::size_t bytes_each;
        std::string refusal;
    };
    const std::vector<Row> rows = {
        {"waiting requests", 3, 1 << 20, 0, "3 requests waiting (limit 3)"},
        {"bytes", 100, 1000, 400, "1086 bytes already queued (limit 1000)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Runs runs;
        modem::OneShotThread thread("one-shot-test", row.max_pending, row.queue_bytes);
        // The first run holds the thread; the rest wait, each counting its
        // bytes, its settings' and a slot's.
        ASSERT_TRUE(thread.post("first", 0, 0, runs.held()).ok());
        ASSERT_TRUE(test_support::eventually([&] { return thread.waiting() == 0; }));
        Status refused;
        uint32_t id = 1;
        for (; id < 100; ++id) {
            refused =
                thread.post("distinct " + std::to_string(id), id, row.bytes_each, runs.held());
            if (!refused.ok()) break;
        }
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error_text(), row.refusal);
        // An identical one is refused as well once the bound is met.
        EXPECT_FALSE(thread.post("distinct 1", 100, row.bytes_each, runs.held()).ok());
    }
}

// The end drops what waits unanswered and stops the run in hand at its next
// step; a run that never looks at its stop is let go after the wait, owning
// what it holds, and the end returns.
TEST(OneShotThread, TheEndDropsWaitingRequestsAndNeverWaitsLongForARun) {
    Runs runs;
    auto stubborn_done = std::make_shared<std::atomic<bool>>(false);
    for (bool stubborn : {false, true}) {
        SCOPED_TRACE(stubborn ? "a run deaf to its stop" : "a run that watches its stop");
        std::optional<modem::OneShotThread> thread(std::in_place, "one-shot-test");
        if (stubborn) {
            ASSERT_TRUE(thread
                            ->post("deaf", 1, 0,
                                   [stubborn_done](std::stop_token, const Ids&) {
                                       std::this_thread::sleep_for(2500ms);
                                       stubborn_done->store(true);
                                   })
                            .ok());
        } else {
            ASSERT_TRUE(thread->post("held", 1, 0, runs.held()).ok());
        }
        for (uint32_t id = 2; id < 50; ++id) {
            ASSERT_TRUE(thread->post("waiting", id, 0, runs.held()).ok());
        }
        std::this_thread::sleep_for(50ms);  // the first run is in hand
        const Clock::time_point start = Clock::now();
        thread.reset();
        const auto took = Clock::now() - start;
        EXPECT_LT(took, stubborn ? 2s : 1s);  // hang guards: the bound is 1 s
        EXPECT_FALSE(thread.has_value());
        EXPECT_TRUE(runs.seen().empty());
    }
    ASSERT_TRUE(test_support::eventually([&] { return stubborn_done->load(); }));
    runs.release();
    EXPECT_TRUE(runs.seen().empty());

    modem::OneShotThread stopped("one-shot-test");
    stopped.stop();
    EXPECT_EQ(stopped.post("late", 1, 0, runs.held()).error_text(), "the modem is ending");
}

// A run that throws is reported with the thread's name and what it threw, and
// the thread goes on with the next request.
TEST(OneShotThread, AJobThatThrowsIsReportedByNameAndTheNextJobRuns) {
    test_support::StderrCapture stderr_lines;
    auto next_ran = std::make_shared<std::promise<void>>();
    {
        modem::OneShotThread thread("enumerate-devices");
        ASSERT_TRUE(
            thread
                .post("a", 1, 0,
                      [](std::stop_token, const Ids&) { throw std::runtime_error("exploded"); })
                .ok());
        ASSERT_TRUE(
            thread
                .post("b", 2, 0, [next_ran](std::stop_token, const Ids&) { next_ran->set_value(); })
                .ok());
        ASSERT_EQ(next_ran->get_future().wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(stderr_lines.stop(),
              std::vector<std::string>{"quillmar-modem: enumerate-devices stopped: exploded"});
}

}  // namespace
