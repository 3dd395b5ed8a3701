#include "named_thread.h"

#include <pthread.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What a top saw, in order, and on which thread under which name.
struct Seen {
    std::vector<std::string> steps;
    std::string name;
};

std::string this_thread_name() {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
    return name;
}

// A top that runs `body` and writes down each step; with `finishes`, it has a
// finish().
template <bool kFinishes>
struct RecordingTop {
    std::function<void()> body;
    std::shared_ptr<Seen> seen;

    void run() {
        seen->name = this_thread_name();
        seen->steps.push_back("run");
        body();
        seen->steps.push_back("returned");
    }
    void stopped(const std::exception& e) noexcept {
        seen->steps.push_back(std::string("stopped: ") + e.what());
    }
    void finish() noexcept requires kFinishes { seen->steps.push_back("finish"); }
};

// Every way out of a body, with and without a finish(): nothing crosses the
// top (the test process lives on), the report comes with the exception's text
// ("unknown exception" for one that is no std::exception), and finish() runs
// last however the body ended.
TEST(NamedThread, EveryWayOutOfTheBodyEndsAtTheTopInOneOrder) {
    struct Row {
        std::string name;
        std::function<void()> body;
        std::vector<std::string> steps;  // with a finish(); without, the same less "finish"
    };
    const std::vector<Row> rows = {
        {"returns", [] {}, {"run", "returned", "finish"}},
        {"std::exception",
         [] { throw std::runtime_error("exploded"); },
         {"run", "stopped: exploded", "finish"}},
        {"system_error",
         [] { throw std::system_error(std::make_error_code(std::errc::io_error)); },
         {"run", "stopped: Input/output error", "finish"}},
        {"not std", [] { throw 42; }, {"run", "stopped: unknown exception", "finish"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto with = std::make_shared<Seen>();
        Result<std::thread> thread =
            named_thread::start("with-finish", RecordingTop<true>{row.body, with});
        ASSERT_TRUE(thread) << thread.error_text();
        thread->join();
        EXPECT_EQ(with->steps, row.steps);

        auto without = std::make_shared<Seen>();
        thread = named_thread::start("without-finish", RecordingTop<false>{row.body, without});
        ASSERT_TRUE(thread) << thread.error_text();
        thread->join();
        std::vector<std::string> expected = row.steps;
        expected.pop_back();
        EXPECT_EQ(without->steps, expected);
    }
}

TEST(NamedThread, RunTopKeepsTheRuleOnTheCallingThread) {
    auto seen = std::make_shared<Seen>();
    RecordingTop<true> top{[] { throw std::runtime_error("here"); }, seen};
    named_thread::run_top(top);
    EXPECT_EQ(seen->steps, (std::vector<std::string>{"run", "stopped: here", "finish"}));
}

TEST(NamedThread, NamesAreCutToTheBytesLinuxKeeps) {
    struct Row {
        std::string given;
        std::string kept;
    };
    const std::vector<Row> rows = {
        {"ipc-reader", "ipc-reader"},
        {"audio-soundcard", "audio-soundcard"},  // 15 bytes: kept whole
        {"quillmar-rigctld-keepalive", "quillmar-rigctl"},
        {"enumerate-devices", "enumerate-devic"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given);
        EXPECT_EQ(std::string(named_thread::cut_name(row.given).data()), row.kept);
        auto seen = std::make_shared<Seen>();
        Result<std::thread> thread =
            named_thread::start(row.given, RecordingTop<false>{[] {}, seen});
        ASSERT_TRUE(thread) << thread.error_text();
        thread->join();
        EXPECT_EQ(seen->name, row.kept);
    }
}

// A thread that cannot start reports the system's text for a system error, the
// exception's own text for any other.
TEST(NamedThread, StartFailureGivesTheTextOfTheExceptionInFlight) {
    struct Row {
        std::string name;
        std::function<void()> raise;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"system_error",
         [] {
             throw std::system_error(
                 std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
         },
         "Resource temporarily unavailable"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"not std", [] { throw 7; }, "unknown exception"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Error error;
        try {
            row.raise();
        } catch (...) {
            error = named_thread::start_failure();
        }
        EXPECT_EQ(error.text, row.text);
    }
}

}  // namespace
