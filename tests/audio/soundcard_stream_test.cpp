/*
 * Tests the sound-card stream helpers: the back-off wait between rebuilds and the rule that resets
 * its attempt counter, the checks that pick a channel count, capture rate and sample format from a
 * device's supported configurations, and the stream thread that builds, plays and rebuilds a
 * stream. The pure helpers are checked through tables of cases. The thread tests run
 * start_stream_thread over scripted fake streams through Harness, which counts the plan's failure
 * and end callbacks and parks on a fast clock whose milliseconds stamp log lines and builds, so
 * back-off delays are checked exactly without real waiting.
 */
#include "audio/soundcard_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_stream.h"

namespace {

using namespace std::chrono_literals;
using soundcard::Direction;
using test_support::FakeBuild;
using test_support::FakeStreams;
using Clock = std::chrono::steady_clock;

// One back-off row: the attempt passed in, the slice lengths in milliseconds that the sleep
// callback must receive, and the attempt expected afterwards.
struct BackoffCase {
    unsigned attempt;
    std::vector<long> slices_ms;
    unsigned attempt_after;
};

// The rows total 100, 250, 500, 1000 and 2000 ms for attempts 0 to 4, cut into slices of at most
// 100 ms, so attempt 1 gives 100+100+50. From attempt 5 on, the wait is 5000 ms and the attempt
// stays at 5, so attempt 9 also falls back to 5.
TEST(BackoffWait, SleepsEachRowInSlicesOfAtMostATenthOfASecond) {
    const std::vector<BackoffCase> cases = {
        {0, {100}, 1},
        {1, {100, 100, 50}, 2},
        {2, {100, 100, 100, 100, 100}, 3},
        {3, std::vector<long>(10, 100), 4},
        {4, std::vector<long>(20, 100), 5},
        {5, std::vector<long>(50, 100), 5},
        {9, std::vector<long>(50, 100), 5},
    };
    // Each case gets a fresh stop flag and slice list so that nothing carries over between rows.
    for (const BackoffCase& c : cases) {
        SCOPED_TRACE(c.attempt);
        std::atomic<bool> stop{false};
        std::vector<long> slices;
        unsigned attempt = c.attempt;
        soundcard::backoff_wait(attempt, stop,
                                [&](std::chrono::milliseconds s) { slices.push_back(s.count()); });
        EXPECT_EQ(slices, c.slices_ms);
        EXPECT_EQ(attempt, c.attempt_after);
    }
}

// A stop that is already set gives no slice at all, and a stop raised inside a wait ends it; in
// both cases the attempt is not advanced.
TEST(BackoffWait, AStopLeavesTheAttemptAsItWas) {
    std::atomic<bool> stop{true};
    unsigned attempt = 2;
    int slices = 0;
    soundcard::backoff_wait(attempt, stop, [&](std::chrono::milliseconds) { ++slices; });
    EXPECT_EQ(slices, 0);
    EXPECT_EQ(attempt, 2u);

    stop = false;
    attempt = 5;
    // Raising stop from inside the third slice checks that the flag is read again between slices,
    // not only before the first.
    soundcard::backoff_wait(attempt, stop, [&](std::chrono::milliseconds) {
        if (++slices == 3) stop = true;
    });
    EXPECT_EQ(slices, 3);
    EXPECT_EQ(attempt, 5u);
}

// With attempt 5 the full wait is 5 s; the flag is raised after 150 ms on another thread, so the
// wait should end one 100 ms slice later, well under the 2.5 s bound.
TEST(BackoffWaitThreads, AStopDuringTheLongestWaitEndsItWithinASlice) {
    std::atomic<bool> stop{false};
    unsigned attempt = 5;
    std::thread stopper([&] {
        std::this_thread::sleep_for(150ms);
        stop = true;
    });
    const Clock::time_point start = Clock::now();
    // No sleep callback is passed here, so this uses the real sleep rather than a recording one.
    soundcard::backoff_wait(attempt, stop);
    const auto waited = Clock::now() - start;
    stopper.join();
    EXPECT_EQ(attempt, 5u);
    EXPECT_LT(waited, 2500ms);  // a full wait would take 5 s
}

// The attempt resets only when the stream ran at least 60 whole seconds and, if there was a
// rebuild, at least 60 s have passed since it. So 59999 ms of running is not enough, and a rebuild
// 59.9 s ago blocks a reset even after 60 s of running.
TEST(AttemptReset, CountsWholeSecondsOfRunAndSinceTheLastRebuild) {
    const Clock::time_point now = Clock::now();
    struct Case {
        std::optional<std::chrono::milliseconds> rebuild_ago;
        std::chrono::milliseconds ran;
        bool resets;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 60000ms, true},  {std::nullopt, 59999ms, false},
        {std::nullopt, 59900ms, false}, {60000ms, 60000ms, true},
        {61000ms, 60500ms, true},       {59900ms, 60000ms, false},
        {1000ms, 600000ms, false},      {std::nullopt, 0ms, false},
    };
    for (const Case& c : cases) {
        // An empty optional stands for "no rebuild yet"; otherwise the rebuild time is set that
        // far before now.
        std::optional<Clock::time_point> last;
        if (c.rebuild_ago) last = now - *c.rebuild_ago;
        EXPECT_EQ(soundcard::attempt_resets(last, now - c.ran, now), c.resets)
            << (c.rebuild_ago ? c.rebuild_ago->count() : -1) << " " << c.ran.count();
    }
}

using alsa::SampleFormat;
using alsa::SupportedConfig;
using Configs = std::vector<SupportedConfig>;

// The channel count must match a configuration exactly and the rate must lie within that
// configuration's inclusive bounds. 65538 and 65540 would equal 2 and 4 if cut to 16 bits, and
// 65540 with 44100 would then pass, so these rows show that the count is not truncated.
TEST(StreamConfigChoice, ValidationWantsTheExactCountAndTheRateWithinBounds) {
    const Configs configs = {{4, 44100, 44100, SampleFormat::I16},
                             {2, 8000, 48000, SampleFormat::F32}};
    struct Case {
        uint32_t rate;
        uint32_t channels;
        bool valid;
    };
    const std::vector<Case> cases = {
        {48000, 2, true},      {8000, 2, true},  {7999, 2, false},  {48001, 2, false},
        {48000, 1, false},     {44100, 4, true}, {48000, 4, false}, {48000, 65538, false},
        {44100, 65540, false}, {0, 2, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(soundcard::validate_stream_config(configs, c.rate, c.channels, Direction::Input),
                  c.valid)
            << c.rate << " " << c.channels;
    }
    // An empty configuration list accepts nothing.
    EXPECT_FALSE(soundcard::validate_stream_config({}, 48000, 1, Direction::Output));
}

// When the asked count is not offered at the rate, the smallest count offered at that rate is used
// and a line is logged. 1 of stereo_quad at 48000 gives 2, because the 1-channel entry only covers
// 96000. A count of 0 is treated as 1.
TEST(StreamConfigChoice, NegotiationFallsBackToTheSmallestCountAtTheRate) {
    struct Case {
        std::string name;
        std::vector<Result<Configs>> answers;  // one per query
        uint32_t rate;
        uint32_t channels;
        Direction direction;
        std::string result;  // the count, or the error text
        std::vector<std::string> lines;
        int queries;
    };
    const Configs stereo_quad = {{4, 8000, 48000, SampleFormat::I16},
                                 {2, 8000, 48000, SampleFormat::F32},
                                 {1, 96000, 96000, SampleFormat::I16}};
    // The fallback line names the direction, the asked count and the chosen count.
    const std::string line_1_2 =
        "audio input: device does not support 1ch, using 2ch (will extract single channel)";
    const std::vector<Case> cases = {
        {"0 counts as 1",
         {Configs{{1, 48000, 48000, SampleFormat::I16}}},
         48000,
         0,
         Direction::Input,
         "1",
         {},
         1},
        {"offered as asked", {stereo_quad}, 48000, 4, Direction::Output, "4", {}, 1},
        {"1 asked of 2 and 4",
         {stereo_quad, stereo_quad},
         48000,
         1,
         Direction::Input,
         "2",
         {line_1_2},
         2},
        {"count beyond 16 bits never wraps onto 2",
         {stereo_quad, stereo_quad},
         48000,
         65538,
         Direction::Output,
         "2",
         {"audio output: device does not support 65538ch, using 2ch (will extract single "
          "channel)"},
         2},
        {"no configuration at the rate",
         {stereo_quad, stereo_quad},
         44,
         2,
         Direction::Output,
         "device does not support 44 Hz output in any channel configuration",
         {},
         2},
        {"first query fails",
         {Result<Configs>(make_error("No such device"))},
         48000,
         1,
         Direction::Input,
         "query supported input configs: No such device",
         {},
         1},
        {"second query fails",
         {stereo_quad, Result<Configs>(make_error("No such device"))},
         48000,
         1,
         Direction::Output,
         "query supported output configs: No such device",
         {},
         2},
    };
    // Each query pops the next scripted answer; .at() throws if the code asks more times than the
    // case expects, and the count is also compared afterwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LineLog log;
        std::size_t queries = 0;
        Result<uint16_t> got = soundcard::negotiate_channels(
            [&]() -> Result<Configs> { return c.answers.at(queries++); }, c.rate, c.channels,
            c.direction, log.sink());
        // Success and failure fold into one string, so one column can hold either the count or the
        // error text.
        EXPECT_EQ(got.ok() ? std::to_string(*got) : got.error_text(), c.result);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(queries, static_cast<std::size_t>(c.queries));
    }
}

// The capture rate is the requested one when a configuration covers it and it is at most 48000.
// Otherwise it is the default rate under the same test, and otherwise 48000. So wide with 96000
// requested gives the default 44100, and high_only with 96000 and a default of 96000 gives 48000.
// A failed query falls back to the default.
TEST(StreamConfigChoice, CaptureRateStaysWithin48000AndSaysWhenItDiffers) {
    const Result<Configs> wide = Configs{{2, 8000, 96000, SampleFormat::I16}};
    const Result<Configs> discrete =
        Configs{{1, 44100, 44100, SampleFormat::I16}, {1, 48000, 48000, SampleFormat::I16}};
    const Result<Configs> high_only =
        Configs{{2, 96000, 96000, SampleFormat::I16}, {2, 192000, 192000, SampleFormat::I16}};
    const Result<Configs> failed = make_error("Input/output error");
    struct Case {
        const Result<Configs>* configs;
        uint32_t requested;
        uint32_t default_rate;
        uint32_t chosen;
    };
    const std::vector<Case> cases = {
        {&wide, 44100, 48000, 44100},           {&wide, 48000, 44100, 48000},
        {&wide, 96000, 44100, 44100},           {&wide, 0, 22050, 22050},
        {&discrete, 22050, 48000, 48000},       {&discrete, 44100, 48000, 44100},
        {&high_only, 96000, 96000, 48000},      {&high_only, 48000, 192000, 48000},
        {&high_only, 96000, 0, 48000},          {&failed, 44100, 16000, 16000},
        {&discrete, 4000000000u, 44100, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        test_support::LineLog log;
        EXPECT_EQ(
            soundcard::choose_capture_rate(*c.configs, c.requested, c.default_rate, log.sink()),
            c.chosen);
        std::vector<std::string> lines;
        // A line is expected only when the chosen rate differs from the requested one. In the
        // high_only row with 48000 requested, 48000 is returned through the fallback, so no line
        // is expected.
        if (c.chosen != c.requested) {
            lines.push_back(fmt::format(
                "quillmar-modem: input rate {} Hz unsupported/corrupt; opening at {} Hz instead",
                c.requested, c.chosen));
        }
        EXPECT_EQ(log.lines(), lines);
    }
}

// Among configurations whose rate range holds 48000, I16 wins, then F32, then whichever is listed
// first. U16 ranks below F32. Configurations outside the rate are ignored, and with none left, or
// with a failed query, the given fallback U32 is returned.
TEST(StreamConfigChoice, FormatPrefersI16ThenF32ThenTheFirstListed) {
    using F = SampleFormat;
    struct Case {
        Result<Configs> configs;
        F chosen;
    };
    const std::vector<Case> cases = {
        {Configs{{2, 8000, 48000, F::F32}, {2, 8000, 48000, F::I16}}, F::I16},
        {Configs{{1, 8000, 48000, F::U16}, {4, 8000, 48000, F::F32}}, F::F32},
        {Configs{{1, 8000, 48000, F::I24}, {1, 8000, 48000, F::U16}}, F::I24},
        {Configs{{1, 48000, 48000, F::U8}}, F::U8},
        {Configs{{1, 8000, 8000, F::I16}, {1, 48000, 48000, F::F32}}, F::F32},
        {Configs{{1, 8000, 8000, F::I16}}, F::U32},
        {Result<Configs>(make_error("No such device")), F::U32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(soundcard::choose_sample_format(c.configs, 48000, F::U32), c.chosen);
    }
    // An empty name means the format is used as is; any other format yields its name, which the
    // thread then reports as unsupported.
    EXPECT_EQ(soundcard::refused_format_name(F::I16), "");
    EXPECT_EQ(soundcard::refused_format_name(F::U16), "");
    EXPECT_EQ(soundcard::refused_format_name(F::F32), "");
    EXPECT_EQ(soundcard::refused_format_name(F::I24), "I24");
    EXPECT_EQ(soundcard::refused_format_name(F::F64), "F64");
}

// A stream thread over fake streams, with the test's log and fast slices.
struct Harness {
    // Shared pointers let the thread and the test keep using the fake streams and the control
    // after start returns, including a thread that was let go.
    std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
    test_support::LineLog log;
    test_support::FastClock clock;
    std::shared_ptr<soundcard::StreamControl> control =
        std::make_shared<soundcard::StreamControl>();
    // Counted by the plan's after_failure and at_end callbacks; atomics because the stream thread
    // updates them.
    std::atomic<int> failures_handled{0};
    std::atomic<int> ends{0};
    // Replaced in one test by the fast clock's time, so the minute counted for a reset is the
    // parked time, not wall time.
    std::function<Clock::time_point()> now = Clock::now;
    // Sleep on the control's parker, this long between looks at a running
    // stream, instead of on the fast clock.
    bool real_park = false;
    std::chrono::milliseconds real_park_slice{30000};
    std::chrono::milliseconds start_wait = soundcard::kStreamStartWait;

    // An empty refused_format lets the thread build; a non-empty one makes it refuse before
    // building. stamp, when given, stamps each log line.
    Result<std::thread> start(Direction direction, std::string refused_format = "",
                              std::function<long long()> stamp = nullptr) {
        soundcard::StreamThreadPlan plan;
        plan.direction = direction;
        plan.builder = streams->builder();
        // The callback only needs the right kind for the direction; its data is thrown away.
        plan.make_callback = [direction]() -> soundcard::DataCallback {
            if (direction == Direction::Input) return soundcard::CaptureCallback([](auto) {});
            return soundcard::PlaybackCallback([](auto) {});
        };
        plan.refused_format = std::move(refused_format);
        plan.after_failure = [this] { ++failures_handled; };
        plan.at_end = [this] { ++ends; };
        plan.log = log.sink(std::move(stamp));
        // Only one of the two sleep modes is set: a slice left on the control's parker, or the
        // fast clock's park.
        if (real_park) {
            plan.running_slice = real_park_slice;  // left on the control's parker
        } else {
            plan.park = clock.park();
        }
        plan.now = now;
        plan.start_wait = start_wait;
        return soundcard::start_stream_thread(std::move(plan), control);
    }

    // stop is set before unpark so that the woken thread sees the flag; join then waits for it to
    // close its stream and run at_end.
    void stop(std::thread& thread) {
        control->stop = true;
        control->parker.unpark();
        thread.join();
    }
};

// A failure of the first build or play comes back as the start error with no retry and no log
// line. A refused format fails with no build, and an exception inside the thread surfaces as
// "thread exited unexpectedly". at_end still runs once in every case.
TEST(StreamThread, FirstStartFailuresReachTheOpenerAtOnceWithoutRetry) {
    struct Case {
        Direction direction;
        FakeBuild build;
        std::string refused_format;
        std::string error;
        int builds;
    };
    const std::vector<Case> cases = {
        {Direction::Input, FakeBuild::build_fails("No such device"), "",
         "cpal build_input_stream: No such device", 1},
        {Direction::Output, FakeBuild::build_fails("No such device"), "",
         "cpal build_output_stream: No such device", 1},
        {Direction::Input, FakeBuild::play_fails("Broken pipe"), "",
         "cpal input stream play: Broken pipe", 1},
        {Direction::Output, FakeBuild::play_fails("Broken pipe"), "",
         "cpal output stream play: Broken pipe", 1},
        {Direction::Input, {}, "I24", "cpal unsupported input sample format: I24", 0},
        {Direction::Output, {}, "F64", "cpal unsupported output sample format: F64", 0},
        {Direction::Input, FakeBuild::throws(), "", "audio input thread exited unexpectedly", 1},
        {Direction::Output, FakeBuild::throws(), "", "audio output thread exited unexpectedly", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Harness h;
        h.streams->script({c.build});
        Result<std::thread> started = h.start(c.direction, c.refused_format);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error_text(), c.error);
        EXPECT_EQ(h.streams->builds(), c.builds);
        EXPECT_FALSE(h.streams->live());  // a stream that did not play is closed
        EXPECT_EQ(h.ends.load(), 1);
        EXPECT_TRUE(h.log.lines().empty());
    }
}

// With stop already set, the thread ends before building, and the opener sees the same error as an
// unexpected exit.
TEST(StreamThread, AStopBeforeTheFirstBuildEndsTheThreadWithoutAReply) {
    Harness h;
    h.control->stop = true;
    Result<std::thread> started = h.start(Direction::Output);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error_text(), "audio output thread exited unexpectedly");
    EXPECT_EQ(h.streams->builds(), 0);
}

// A first build that does not return (a call into a wedged driver) holds the
// opener no longer than the start wait: the thread is stopped and let go, and
// ends, closing the stream it got, once the build returns.
TEST(StreamThread, AFirstBuildThatDoesNotReturnIsLetGoAtTheStartWait) {
    Harness h;
    // The stall must outlast this 200 ms, and the error text carries the wait in milliseconds.
    h.start_wait = 200ms;
    h.streams->script({FakeBuild::stalls_build()});
    const Clock::time_point asked = Clock::now();
    Result<std::thread> started = h.start(Direction::Input);
    EXPECT_LT(Clock::now() - asked, 5s);  // hang guard
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error_text(), "audio input stream did not start within 200 ms");
    EXPECT_TRUE(h.streams->stalled());
    // Once the build returns, the thread that was let go closes the stream and signals ended; the
    // wait bounds this to 10 s.
    h.streams->release_stalls();
    ASSERT_TRUE(h.control->ended->wait_for(10s));
    EXPECT_EQ(h.ends.load(), 1);
    EXPECT_EQ(h.streams->builds(), 1);
    EXPECT_FALSE(h.streams->live());
    EXPECT_TRUE(h.log.lines().empty());
}

// The script is one stream that plays, then two that fail inside play, then an unscripted build
// that plays. An injected error plus the two in-play failures gives three "failed, rebuilding"
// lines and three after_failure calls.
TEST(StreamThread, AnErrorReportedWhileTheStreamStartsStillRebuildsIt) {
    Harness h;
    h.streams->script(
        {{}, FakeBuild::fails_in_play("Broken pipe"), FakeBuild::fails_in_play("Broken pipe")});
    Result<std::thread> started = h.start(Direction::Input);
    ASSERT_TRUE(started.ok()) << started.error_text();
    ASSERT_TRUE(h.streams->fail("No such device"));
    // The second and third streams fail before play returns; the thread must
    // not park on them.
    EXPECT_TRUE(h.streams->wait_playing_build(4));
    EXPECT_EQ(h.failures_handled.load(), 3);
    h.stop(started.value());
    EXPECT_EQ(h.log.count("cpal input stream error: No such device"), 1);
    EXPECT_EQ(h.log.count("cpal input stream error: Broken pipe"), 2);
    EXPECT_EQ(h.log.count("cpal input stream failed, rebuilding"), 3);
    EXPECT_FALSE(h.streams->live());
    EXPECT_EQ(h.ends.load(), 1);
}

// The first stream plays. Two builds fail, one play fails, then a stream plays until the second
// injected error, and a sixth build follows. Rebuild failures log a line but do not call
// after_failure, so only the two stream errors count.
TEST(StreamThread, RebuildFailuresBackOffRowByRowWithTheirLines) {
    Harness h;
    auto now = [&h] { return h.clock.asked_ms(); };
    h.streams->stamp_builds(now);
    h.streams->script({{},
                       FakeBuild::build_fails("No such device"),
                       FakeBuild::build_fails("No such device"),
                       FakeBuild::play_fails("Device or resource busy"),
                       {}});
    Result<std::thread> started = h.start(Direction::Output, "", now);
    ASSERT_TRUE(started.ok()) << started.error_text();
    ASSERT_TRUE(h.streams->fail("Broken pipe"));
    ASSERT_TRUE(h.streams->wait_playing_build(5));
    ASSERT_TRUE(h.streams->fail("Broken pipe"));
    ASSERT_TRUE(h.streams->wait_playing_build(6));
    h.stop(started.value());

    EXPECT_EQ(h.log.lines(), (std::vector<std::string>{
                                 "cpal output stream error: Broken pipe",
                                 "cpal output stream failed, rebuilding",
                                 "cpal rebuild output stream failed: No such device",
                                 "cpal rebuild output stream failed: No such device",
                                 "cpal rebuild output stream play failed: Device or resource busy",
                                 "cpal output stream error: Broken pipe",
                                 "cpal output stream failed, rebuilding",
                             }));
    // From each line that starts a back-off to the next build: the table's
    // rows in turn, with no reset (no stream ran a minute).
    const std::vector<long long> line_at = h.log.stamps();
    const std::vector<long long> build_at = h.streams->build_stamps();
    ASSERT_EQ(line_at.size(), 7u);
    ASSERT_EQ(build_at.size(), 6u);
    // Each rebuild starts after the next row: 100, 250, 500 and 1000 ms from the line that began
    // that wait.
    EXPECT_EQ(build_at[1] - line_at[1], 100);
    EXPECT_EQ(build_at[2] - line_at[2], 250);
    EXPECT_EQ(build_at[3] - line_at[3], 500);
    EXPECT_EQ(build_at[4] - line_at[4], 1000);
    // line_at[5] is the stream-error line; the wait starts from the "rebuilding" line at
    // line_at[6].
    EXPECT_EQ(build_at[5] - line_at[6], 2000);
    EXPECT_EQ(h.failures_handled.load(), 2);
}

// After rows 0, 1 and 2, the fourth stream runs until the fast clock has passed 60000 ms from its
// build, so its failure resets the attempt to 0.
TEST(StreamThread, AStreamThatRanAMinuteStartsTheBackOffOver) {
    Harness h;
    h.now = h.clock.now();  // the thread's time is the time it parked
    auto stamp = [&h] { return h.clock.asked_ms(); };
    h.streams->stamp_builds(stamp);
    h.streams->script({{},
                       FakeBuild::build_fails("No such device"),
                       FakeBuild::build_fails("No such device"),
                       {},
                       {}});
    Result<std::thread> started = h.start(Direction::Input, "", stamp);
    ASSERT_TRUE(started.ok()) << started.error_text();
    ASSERT_TRUE(h.streams->fail("Broken pipe"));
    ASSERT_TRUE(h.streams->wait_playing_build(4));  // after rows 0, 1 and 2
    const long long run_from = h.streams->build_stamps().at(3);
    const Clock::time_point limit = Clock::now() + 60s;  // hang guard
    // The fast clock moves only while the thread parks, so the test polls until the parked time
    // reaches a minute of running.
    while (h.clock.asked_ms() < run_from + 60000 && Clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(h.clock.asked_ms(), run_from + 60000);
    ASSERT_TRUE(h.streams->fail("Broken pipe"));
    ASSERT_TRUE(h.streams->wait_playing_build(5));
    h.stop(started.value());

    const std::vector<std::string> lines = h.log.lines();
    const std::vector<long long> line_at = h.log.stamps();
    const std::vector<long long> build_at = h.streams->build_stamps();
    ASSERT_EQ(lines.size(), 6u);
    // Six lines: error, rebuilding, two build failures, error, rebuilding.
    EXPECT_EQ(lines[5], "cpal input stream failed, rebuilding");
    ASSERT_EQ(build_at.size(), 5u);
    EXPECT_EQ(build_at[3] - line_at[3], 500);
    // The first row again, not the fourth that a fourth wait in a row takes.
    EXPECT_EQ(build_at[4] - line_at[5], 100);
}

// With real_park the thread sleeps up to 30 s on the control's parker while the stream runs; stop
// must close the stream and run at_end without any failure being counted.
TEST(StreamThread, StopEndsARunningThreadAtOnceWhenUnparked) {
    // The thread sleeps 30 s between looks at its flags: only the wake-up
    // ends it within the hang guard.
    Harness h;
    h.real_park = true;
    Result<std::thread> started = h.start(Direction::Output);
    ASSERT_TRUE(started.ok()) << started.error_text();
    // Stopping before the thread parks would pass even without a wake-up, so the test waits first.
    std::this_thread::sleep_for(50ms);  // let it reach its sleep
    const Clock::time_point before = Clock::now();
    h.stop(started.value());
    EXPECT_LT(Clock::now() - before, 10s);  // hang guard
    EXPECT_FALSE(h.streams->live());
    EXPECT_EQ(h.failures_handled.load(), 0);
    EXPECT_EQ(h.ends.load(), 1);
}

}  // namespace
