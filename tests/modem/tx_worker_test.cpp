#include "modem/tx_worker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/allocation_failure.h"
#include "support/alsa_config.h"
#include "support/eventually.h"
#include "support/fake_stream.h"
#include "support/stateful_daemon.h"
#include "support/stderr_capture.h"
#include "tx/crash_unkey.h"

namespace {

using modem::TxMessage;
using modem::TxRequest;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr std::chrono::seconds kHangGuard{20};

std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// What the fake drivers and sinks did, in order, with the thread and time of
// each step.
class EventLog {
public:
    struct Event {
        std::string what;
        std::string thread;
        Clock::time_point at;
    };

    void add(std::string what) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            events_.push_back({std::move(what), thread_name(), Clock::now()});
        }
        changed_.notify_all();
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }

    Lines whats() const {
        Lines out;
        for (const Event& e : events()) out.push_back(e.what);
        return out;
    }

    // The first event named `what`, waiting for it as a hang guard.
    std::optional<Event> wait_for(const std::string& what) const {
        std::unique_lock<std::mutex> guard(lock_);
        std::optional<Event> found;
        changed_.wait_for(guard, kHangGuard, [&] {
            for (const Event& e : events_) {
                if (e.what == what) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

// A latch the test opens.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, kHangGuard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

struct DriverPlan {
    std::string build_error;  // the first `build_failures` builds fail with this text
    int build_failures = 0;
    std::string key_error;    // key fails with this text
    std::string unkey_error;  // unkey fails with this text
    bool key_throws = false;
    bool unkey_throws = false;
    std::shared_ptr<Gate> key_gate;  // key waits for it first
    std::function<void()> on_unkey;  // runs in each unkey, before its event
    std::function<void()> on_build;  // runs in each build of it, first
};

DriverPlan failing(std::string key_error, std::string unkey_error) {
    DriverPlan plan;
    plan.key_error = std::move(key_error);
    plan.unkey_error = std::move(unkey_error);
    return plan;
}

class FakeDriver : public ptt::PttDriver {
public:
    FakeDriver(EventLog& log, std::string name, DriverPlan plan)
        : log_(log), name_(std::move(name)), plan_(std::move(plan)) {}
    ~FakeDriver() override { log_.add("release " + name_); }

    Status key() override {
        log_.add("key " + name_);
        if (plan_.key_gate) plan_.key_gate->wait();
        if (plan_.key_throws) throw std::runtime_error("key exploded");
        if (!plan_.key_error.empty()) return Error{plan_.key_error};
        return Status::success();
    }
    Status unkey() override {
        if (plan_.on_unkey) plan_.on_unkey();
        log_.add("unkey " + name_);
        if (plan_.unkey_throws) throw std::runtime_error("unkey exploded");
        if (!plan_.unkey_error.empty()) return Error{plan_.unkey_error};
        return Status::success();
    }

private:
    EventLog& log_;
    std::string name_;
    DriverPlan plan_;
};

// What a fake sink does with one submitted block.
enum class Play {
    Instant,       // played jumps to the target
    Stuck,         // played stays
    Half,          // played rises by half the block
    StreamFails,   // the stream fails: played := submitted, failures + 1
    SubmitFails,   // submit returns an error
    SubmitThrows,  // submit throws
    PlayedThrows,  // the block is taken; reading played throws from then on
};

struct SinkState {
    std::atomic<uint64_t> submitted{0};
    std::atomic<uint64_t> played{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<bool> played_throws{false};
};

class FakeSink : public modem::TxSink {
public:
    FakeSink(EventLog& log, std::string name, std::shared_ptr<SinkState> state,
             std::function<Play()> next_play)
        : log_(log),
          name_(std::move(name)),
          state_(std::move(state)),
          next_play_(std::move(next_play)) {}
    ~FakeSink() override { log_.add("drop " + name_); }

    Result<uint64_t> submit(audio::SampleBlock block) override {
        const uint64_t n = block.size();
        const Play play = next_play_();
        if (play == Play::SubmitFails) {
            log_.add(fmt::format("submit {} {} failed", name_, n));
            return make_error("queue gone");
        }
        if (play == Play::SubmitThrows) {
            log_.add(fmt::format("submit {} {} threw", name_, n));
            throw std::runtime_error("submit exploded");
        }
        const uint64_t target = state_->submitted.fetch_add(n) + n;
        log_.add(fmt::format("submit {} {} -> {}", name_, n, target));
        switch (play) {
            case Play::Instant:
                state_->played.store(target);
                break;
            case Play::Half:
                state_->played.fetch_add(n / 2);
                break;
            case Play::StreamFails:
                state_->played.store(target);
                state_->failures.fetch_add(1);
                break;
            case Play::PlayedThrows:
                state_->played_throws.store(true);
                break;
            default:
                break;
        }
        return target;
    }
    uint64_t played() const override {
        if (state_->played_throws.load()) throw std::runtime_error("played exploded");
        return state_->played.load();
    }
    uint64_t failures() const override { return state_->failures.load(); }

private:
    EventLog& log_;
    std::string name_;
    std::shared_ptr<SinkState> state_;
    std::function<Play()> next_play_;
};

// The output opener of the tests: scripted open failures and per-submit
// behaviour, and the state of every sink it opened.
class FakeOutput {
public:
    explicit FakeOutput(EventLog& log) : log_(log) {}

    void fail_next_open(std::string error) {
        std::lock_guard<std::mutex> guard(lock_);
        open_errors_.push_back(std::move(error));
    }
    // One behaviour per submit, in order; Instant once they are used up.
    void script(std::vector<Play> plays) {
        std::lock_guard<std::mutex> guard(lock_);
        plays_.assign(plays.begin(), plays.end());
    }
    // Samples every sink opened from now on holds unplayed from the start.
    void set_backlog(uint64_t samples) { backlog_ = samples; }

    // The state of the i-th sink opened.
    std::shared_ptr<SinkState> sink(size_t i) const {
        std::lock_guard<std::mutex> guard(lock_);
        return sinks_.at(i);
    }

    modem::OutputOpener opener() {
        return [this](const soundcard::OutputSpec& spec, std::optional<modem::OutputDevice> device)
                   -> Result<std::unique_ptr<modem::TxSink>> {
            log_.add(
                fmt::format("open {} device={}", spec.device_name, device ? device->name : "none"));
            std::lock_guard<std::mutex> guard(lock_);
            if (!open_errors_.empty()) {
                std::string error = open_errors_.front();
                open_errors_.pop_front();
                return Error{error};
            }
            auto state = std::make_shared<SinkState>();
            state->submitted = backlog_.load();
            sinks_.push_back(state);
            return std::unique_ptr<modem::TxSink>(std::make_unique<FakeSink>(
                log_, spec.device_name, state, [this] { return next_play(); }));
        };
    }

private:
    Play next_play() {
        std::lock_guard<std::mutex> guard(lock_);
        if (plays_.empty()) return Play::Instant;
        Play play = plays_.front();
        plays_.pop_front();
        return play;
    }

    EventLog& log_;
    mutable std::mutex lock_;
    std::deque<std::string> open_errors_;
    std::deque<Play> plays_;
    std::vector<std::shared_ptr<SinkState>> sinks_;
    std::atomic<uint64_t> backlog_{0};
};

soundcard::OutputSpec spec_for(uint32_t device_id) {
    return {fmt::format("card{}", device_id), 48000, 1, 0, 0};
}

TxRequest request(uint32_t channel, size_t samples, uint32_t sample_rate = 48000,
                  uint32_t device_id = 3) {
    TxRequest r;
    r.samples.assign(samples, 100);
    r.output = spec_for(device_id);
    r.channel = channel;
    r.sample_rate = sample_rate;
    r.output_device_id = device_id;
    return r;
}

const std::string kOpened3 = "quillmar-modem: TX sink opened for device_id=3 at 48000 Hz";

// Builds fake drivers on the worker: the settings' device names the driver,
// whose plan the test gave before it sent the settings.
class FakeBuilder {
public:
    explicit FakeBuilder(EventLog& log) : log_(log) {}

    void plan(const std::string& name, DriverPlan plan) {
        std::lock_guard<std::mutex> guard(lock_);
        plans_[name] = std::move(plan);
    }
    // Where the builds ran, one entry per build.
    Lines build_threads() const {
        std::lock_guard<std::mutex> guard(lock_);
        return threads_;
    }

    modem::DriverBuilder builder() {
        return [this](const ptt::PttSettings& settings) -> Result<std::unique_ptr<ptt::PttDriver>> {
            DriverPlan plan;
            std::function<void()> on_build;
            {
                std::lock_guard<std::mutex> guard(lock_);
                on_build = plans_[settings.device].on_build;
            }
            if (on_build) on_build();
            {
                std::lock_guard<std::mutex> guard(lock_);
                threads_.push_back(thread_name());
                DriverPlan& planned = plans_[settings.device];
                if (planned.build_failures > 0) {
                    --planned.build_failures;
                    return Error{planned.build_error};
                }
                plan = planned;
            }
            return std::unique_ptr<ptt::PttDriver>(
                std::make_unique<FakeDriver>(log_, settings.device, plan));
        };
    }

private:
    EventLog& log_;
    mutable std::mutex lock_;
    std::map<std::string, DriverPlan> plans_;
    Lines threads_;
};

// The settings of the fake driver `name` under `method`.
ptt::PttSettings fake_settings(const std::string& name, const std::string& method = "fake") {
    return ptt::ptt_settings(method, name, 0, 0, false);
}

bool is_configured_line(const std::string& line) {
    return line.starts_with("quillmar-modem: PTT configured for channel ");
}

// One worker with fake drivers and sinks, its standard error captured.
struct Station {
    EventLog log;
    FakeOutput output{log};
    FakeBuilder drivers{log};
    test_support::StderrCapture capture;
    std::optional<modem::TxWorker> worker;
    modem::TxEnd end;                                // the real bound unless a test lowers it
    std::size_t queue_bytes = modem::kTxQueueBytes;  // lowered by a test

    void start() { start(output.opener()); }
    void start(modem::OutputOpener opener) { start(std::move(opener), drivers.builder()); }
    void start(modem::OutputOpener opener, modem::DriverBuilder builder) {
        auto spawned =
            modem::TxWorker::spawn(std::move(opener), std::move(builder), end, queue_bytes);
        ASSERT_TRUE(spawned.ok()) << spawned.error_text();
        worker.emplace(std::move(spawned).value());
    }
    void send(TxMessage message) {
        Status sent = worker->send(std::move(message));
        ASSERT_TRUE(sent.ok()) << sent.error_text();
    }
    // Has the worker build the fake driver `name` for `channel`.
    void add_driver(uint32_t channel, const std::string& name, DriverPlan plan = {},
                    const std::string& method = "fake") {
        drivers.plan(name, std::move(plan));
        send(TxMessage::ConfigurePtt{channel, fake_settings(name, method)});
    }
    void add_device(uint32_t id, const std::string& name) {
        alsa::Device device;
        device.name = name;
        send(TxMessage::RegisterOutputDevice{id, std::move(device)});
    }
    void transmit(TxRequest r) {
        Status sent = worker->transmit(std::move(r));
        ASSERT_TRUE(sent.ok()) << sent.error_text();
    }
    void wait_for(const std::string& what) { ASSERT_TRUE(log.wait_for(what)) << what; }
    // Waits until the worker has ended and its queue refuses messages. The
    // probe sent meanwhile would log a line if it were ever handled.
    void wait_until_ended() {
        ASSERT_TRUE(test_support::eventually([&] {
            return !worker->send(TxMessage::ManualKey{99, false}).ok();
        }));
    }
    // Tears the worker down; the lines it wrote, but for the lines of the
    // drivers built.
    Lines finish() {
        Lines lines = finish_all();
        std::erase_if(lines, is_configured_line);
        return lines;
    }
    Lines finish_all() {
        worker.reset();
        return capture.stop();
    }
    void expect_all_on_worker_thread() {
        for (const auto& e : log.events()) EXPECT_EQ(e.thread, "quillmar-tx") << e.what;
    }
};

TEST(TxWorker, EachTransmissionOutcomeLogsItsLinesAndEndsUnkeyedWithTheSinkKeptOrClosed) {
    // Channel 0 ("A") transmits 480 samples on device 3 (registered as
    // "reg3"), then channel 1 ("B") 240 samples on the same device; the
    // events end with the teardown.
    const DriverPlan key_fails = failing("key broke", "");
    const DriverPlan key_and_unkey_fail = failing("key broke", "unkey broke");
    const DriverPlan unkey_fails = failing("", "unkey broke");
    struct Case {
        const char* name;
        bool driver_a;
        DriverPlan plan;
        std::string open_error;
        Play first;
        Lines lines;
        Lines events;
    };
    const Lines reopened_tail = {"open card3 device=none", "key B", "submit card3 240 -> 240",
                                 "unkey B"};
    auto join = [](Lines a, const Lines& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Lines teardown = {"release A", "release B", "drop card3"};
    const std::vector<Case> cases = {
        {"no driver",
         false,
         {},
         "",
         Play::Instant,
         {"quillmar-modem: TransmitFrame: no PTT driver registered for channel 0", kOpened3},
         {"open card3 device=reg3", "key B", "submit card3 240 -> 240", "unkey B", "release B",
          "drop card3"}},
        {"open fails",
         true,
         {},
         "no such card",
         Play::Instant,
         {"quillmar-modem: TransmitFrame: open output device_id=3: no such card", kOpened3},
         join(join({"open card3 device=reg3"}, reopened_tail), teardown)},
        {"key fails",
         true,
         key_fails,
         "",
         Play::Instant,
         {kOpened3, "quillmar-modem: TransmitFrame: ptt_key: key broke"},
         join({"open card3 device=reg3", "key A", "unkey A", "key B", "submit card3 240 -> 240",
               "unkey B"},
              teardown)},
        {"key and its unkey fail",
         true,
         key_and_unkey_fail,
         "",
         Play::Instant,
         {kOpened3, "quillmar-modem: TransmitFrame: ptt_unkey after key failure: unkey broke",
          "quillmar-modem: TransmitFrame: ptt_key: key broke"},
         join({"open card3 device=reg3", "key A", "unkey A", "key B", "submit card3 240 -> 240",
               "unkey B"},
              teardown)},
        {"submit fails",
         true,
         {},
         "",
         Play::SubmitFails,
         {kOpened3, "quillmar-modem: TransmitFrame: sink submit: queue gone", kOpened3},
         join(join({"open card3 device=reg3", "key A", "submit card3 480 failed", "drop card3",
                    "unkey A"},
                   reopened_tail),
              teardown)},
        {"submit and its unkey fail",
         true,
         unkey_fails,
         "",
         Play::SubmitFails,
         {kOpened3, "quillmar-modem: TransmitFrame: ptt_unkey after submit failure: unkey broke",
          "quillmar-modem: TransmitFrame: sink submit: queue gone", kOpened3},
         join(join({"open card3 device=reg3", "key A", "submit card3 480 failed", "drop card3",
                    "unkey A"},
                   reopened_tail),
              teardown)},
        {"drain timeout",
         true,
         {},
         "",
         Play::Stuck,
         {kOpened3, "quillmar-modem: TransmitFrame: drain timeout after 510 ms (0/480 samples)",
          kOpened3},
         join(join({"open card3 device=reg3", "key A", "submit card3 480 -> 480", "drop card3",
                    "unkey A"},
                   reopened_tail),
              teardown)},
        {"stream failure",
         true,
         {},
         "",
         Play::StreamFails,
         {kOpened3, kOpened3},
         join(join({"open card3 device=reg3", "key A", "submit card3 480 -> 480", "drop card3",
                    "unkey A"},
                   reopened_tail),
              teardown)},
        {"unkey fails",
         true,
         unkey_fails,
         "",
         Play::Instant,
         {kOpened3, "quillmar-modem: TransmitFrame: ptt_unkey: unkey broke"},
         join({"open card3 device=reg3", "key A", "submit card3 480 -> 480", "unkey A", "key B",
               "submit card3 240 -> 720", "unkey B"},
              teardown)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        if (!c.open_error.empty()) s.output.fail_next_open(c.open_error);
        s.output.script({c.first});
        s.start();
        s.add_device(3, "reg3");
        if (c.driver_a) s.add_driver(0, "A", c.plan);
        s.add_driver(1, "B");
        s.transmit(request(0, 480));
        s.transmit(request(1, 240));
        s.wait_for("unkey B");
        EXPECT_EQ(s.finish(), c.lines);
        EXPECT_EQ(s.log.whats(), c.events);
        s.expect_all_on_worker_thread();
    }
}

TEST(TxWorker, DrainWaitsTheNominalDurationEvenWhenPlayedIsAtTheTarget) {
    Station s;
    s.start();
    s.add_driver(0, "A");
    s.transmit(request(0, 4800));  // 100 ms at 48000 Hz; played reaches the target at once
    s.wait_for("unkey A");
    auto key = s.log.wait_for("key A");
    auto unkey = s.log.wait_for("unkey A");
    EXPECT_GE(unkey->at - key->at, std::chrono::milliseconds(100));
    EXPECT_EQ(s.finish(), Lines{kOpened3});
}

TEST(TxWorker, EmptyTransmissionUnkeysOnceThePlayedCountReachesTheTarget) {
    Station s;
    s.output.set_backlog(100);  // the sink opens with 100 samples still to play
    s.output.script({Play::Stuck});
    s.start();
    s.add_driver(0, "A");
    s.transmit(request(0, 0));
    s.wait_for("submit card3 0 -> 100");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s.log.whats(), (Lines{"open card3 device=none", "key A", "submit card3 0 -> 100"}));
    s.output.sink(0)->played.store(100);
    s.wait_for("unkey A");
    EXPECT_EQ(s.finish(), Lines{kOpened3});
}

TEST(TxWorker, DrainTimingIsSaturatingIntegerArithmeticWithRateZeroCountedAsOne) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t samples;
        uint32_t rate;
        uint64_t nominal_ns;
        uint64_t deadline_ns;
    };
    const Case cases[] = {
        {0, 48000, 0, 500'000'000},
        {480, 48000, 10'000'000, 510'000'000},
        {1, 3, 333'333'333, 833'333'333},
        {1, 0, 1'000'000'000, 1'500'000'000},
        {48000, 1, 48000 * 1'000'000'000ull, 48000 * 1'000'000'000ull + 500'000'000},
        {kMax / 1'000'000'000, 1, kMax / 1'000'000'000 * 1'000'000'000,
         kMax / 1'000'000'000 * 1'000'000'000 + 500'000'000},
        {kMax / 1'000'000'000 + 1, 1, kMax, kMax},
        {kMax / 1'000'000'000 + 1, 48000, kMax / 48000, kMax / 48000 + 500'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} samples at {} Hz", c.samples, c.rate));
        const modem::DrainTiming t = modem::drain_timing(c.samples, c.rate);
        EXPECT_EQ(t.nominal_ns, c.nominal_ns);
        EXPECT_EQ(t.deadline_ns, c.deadline_ns);
    }
}

TEST(TxWorker, DrainTimeoutLineShowsTheDeadlineAndThisTransmissionsPlayedSamples) {
    // The sink opens with `backlog` samples unplayed; each block moves played
    // on by `plays` before it stalls.
    struct Case {
        uint64_t backlog;
        Play play;
        size_t samples;
        uint32_t rate;
        std::string line;
    };
    const std::string prefix = "quillmar-modem: TransmitFrame: drain timeout after ";
    const Case cases[] = {
        {0, Play::Stuck, 480, 48000, prefix + "510 ms (0/480 samples)"},
        {0, Play::Half, 960, 48000, prefix + "520 ms (480/960 samples)"},
        {100, Play::Half, 960, 48000, prefix + "520 ms (380/960 samples)"},
        {1000, Play::Half, 960, 48000, prefix + "520 ms (0/960 samples)"},
        {0, Play::Stuck, 1, 0, prefix + "1500 ms (0/1 samples)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Station s;
        s.output.set_backlog(c.backlog);
        s.output.script({c.play});
        s.start();
        s.add_driver(0, "A");
        s.transmit(request(0, c.samples, c.rate));
        s.wait_for("unkey A");
        EXPECT_EQ(s.finish(), (Lines{"quillmar-modem: TX sink opened for device_id=3 at " +
                                         std::to_string(c.rate) + " Hz",
                                     c.line}));
    }
}

TEST(TxWorker, OneSinkServesTransmissionsWithTheSameSpecAndAnyChangedFieldReopensIt) {
    struct Case {
        const char* field;
        std::function<void(soundcard::OutputSpec&)> change;
    };
    const Case cases[] = {
        {"none", [](soundcard::OutputSpec&) {}},
        {"device_name", [](soundcard::OutputSpec& o) { o.device_name = "other"; }},
        {"sample_rate", [](soundcard::OutputSpec& o) { o.sample_rate = 44100; }},
        {"channels", [](soundcard::OutputSpec& o) { o.channels = 2; }},
        {"audio_channel", [](soundcard::OutputSpec& o) { o.audio_channel = 1; }},
        {"ptt_tone_hz", [](soundcard::OutputSpec& o) { o.ptt_tone_hz = 1200; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Station s;
        s.start();
        s.add_device(3, "reg3");
        s.add_driver(0, "A");
        s.transmit(request(0, 480));
        s.add_device(3, "reg3b");
        TxRequest second = request(0, 240);
        c.change(second.output);
        const std::string second_name = second.output.device_name;
        s.transmit(std::move(second));
        s.transmit(request(0, 0, 48000, 9));  // marks the end
        s.wait_for("submit card9 0 -> 0");
        const Lines lines = s.finish();
        const Lines first = {"open card3 device=reg3", "key A", "submit card3 480 -> 480",
                             "unkey A"};
        Lines expected = first;
        if (std::string(c.field) == "none") {
            expected.insert(expected.end(), {"key A", "submit card3 240 -> 720", "unkey A"});
            EXPECT_EQ(std::count(lines.begin(), lines.end(), kOpened3), 1);
        } else {
            expected.insert(expected.end(),
                            {"drop card3", "open " + second_name + " device=reg3b", "key A",
                             "submit " + second_name + " 240 -> 240", "unkey A"});
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) {
                                        return l.starts_with(
                                            "quillmar-modem: TX sink opened for device_id=3 ");
                                    }),
                      2);
        }
        const Lines events = s.log.whats();
        ASSERT_GE(events.size(), expected.size());
        EXPECT_EQ(Lines(events.begin(), events.begin() + static_cast<long>(expected.size())),
                  expected);
    }
}

TEST(TxWorker, ManualKeyingLogsEachOutcomeAndAHeldKeyLastsUntilItsDriverIsReleased) {
    const DriverPlan key_fails = failing("key broke", "");
    const DriverPlan both_fail = failing("key broke", "unkey broke");
    const DriverPlan unkey_fails = failing("", "unkey broke");
    const std::string m = "quillmar-modem: ManualKey channel=2 ";
    struct Case {
        const char* name;
        bool driver;
        DriverPlan plan;
        bool keyed;
        Lines lines;
        Lines events;  // the teardown's included
    };
    const Case cases[] = {
        {"no driver", false, {}, true, {m + "no driver registered"}, {}},
        {"key", true, {}, true, {m + "keyed=true: ok"}, {"key D", "release D"}},
        {"unkey", true, {}, false, {m + "keyed=false: ok"}, {"unkey D", "release D"}},
        {"key fails",
         true,
         key_fails,
         true,
         {m + "keyed=true: key broke"},
         {"key D", "unkey D", "release D"}},
        {"key and its unkey fail",
         true,
         both_fail,
         true,
         {m + "ptt_unkey after key failure: unkey broke", m + "keyed=true: key broke"},
         {"key D", "unkey D", "release D"}},
        {"unkey fails",
         true,
         unkey_fails,
         false,
         {m + "keyed=false: unkey broke"},
         {"unkey D", "release D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        s.start();
        if (c.driver) s.add_driver(2, "D", c.plan);
        s.send(TxMessage::ManualKey{2, c.keyed});
        ASSERT_TRUE(s.capture.wait_until(
            [&](const Lines& l) {
                return std::any_of(l.begin(), l.end(), [&](const std::string& line) {
                    return line.starts_with(m + "keyed=") || line.starts_with(m + "no driver");
                });
            },
            Clock::now() + kHangGuard));
        EXPECT_EQ(s.finish(), c.lines);
        EXPECT_EQ(s.log.whats(), c.events);
        s.expect_all_on_worker_thread();
    }
}

TEST(TxWorker, ManualKeyQueuedBehindATransmissionActsAfterItsUnkey) {
    Station s;
    s.start();
    s.add_driver(0, "A");
    s.transmit(request(0, 4800));
    s.send(TxMessage::ManualKey{0, true});
    s.send(TxMessage::ManualKey{0, false});
    ASSERT_TRUE(s.capture.wait_for_line("quillmar-modem: ManualKey channel=0 keyed=false: ok"));
    EXPECT_EQ(s.finish(), (Lines{kOpened3, "quillmar-modem: ManualKey channel=0 keyed=true: ok",
                                 "quillmar-modem: ManualKey channel=0 keyed=false: ok"}));
    EXPECT_EQ(s.log.whats(), (Lines{"open card3 device=none", "key A", "submit card3 4800 -> 4800",
                                    "unkey A", "key A", "unkey A", "release A", "drop card3"}));
}

TEST(TxWorker, ReplacedDriverIsReleasedOnTheWorkerBeforeTheNextMessage) {
    // A replacement releases the old driver; a build that fails releases it
    // too and leaves the channel without one.
    Station s;
    s.start();
    s.add_driver(0, "A");
    s.send(TxMessage::ManualKey{0, true});
    s.add_driver(0, "B");
    s.send(TxMessage::ManualKey{0, true});
    DriverPlan broken;
    broken.build_error = "no such port";
    broken.build_failures = 1;
    s.add_driver(0, "C", broken, "serial_rts");
    s.send(TxMessage::ManualKey{0, true});
    ASSERT_TRUE(
        s.capture.wait_for_line("quillmar-modem: ManualKey channel=0 no driver registered"));
    EXPECT_EQ(s.finish_all(),
              (Lines{"quillmar-modem: PTT configured for channel 0 (fake)",
                     "quillmar-modem: ManualKey channel=0 keyed=true: ok",
                     "quillmar-modem: PTT configured for channel 0 (fake)",
                     "quillmar-modem: ManualKey channel=0 keyed=true: ok",
                     "quillmar-modem: ConfigurePtt: build driver for channel 0 (serial_rts): no "
                     "such port",
                     "quillmar-modem: ManualKey channel=0 no driver registered"}));
    EXPECT_EQ(s.log.whats(), (Lines{"key A", "release A", "key B", "release B"}));
    s.expect_all_on_worker_thread();
    EXPECT_EQ(s.drivers.build_threads(), (Lines(3, "quillmar-tx")));
}

TEST(TxWorker, AFailedRigctldBuildIsRetriedBeforeTheChannelsNextTransmissionsOnly) {
    // Each channel's build fails twice. Only the "rigctld" one is tried again,
    // and only before a transmission on its channel: a manual key and another
    // channel's frame do not retry it, nor does a transmission once it is
    // built.
    const std::string no_driver0 =
        "quillmar-modem: TransmitFrame: no PTT driver registered for channel 0";
    const std::string no_driver1 =
        "quillmar-modem: TransmitFrame: no PTT driver registered for channel 1";
    const std::string failed0 =
        "quillmar-modem: ConfigurePtt: build driver for channel 0 (rigctld): silent";
    const std::string failed1 =
        "quillmar-modem: ConfigurePtt: build driver for channel 1 (gpio): silent";
    Station s;
    s.start();
    DriverPlan twice;
    twice.build_error = "silent";
    twice.build_failures = 2;
    s.add_driver(0, "R", twice, "rigctld");
    s.add_driver(1, "G", twice, "gpio");
    s.send(TxMessage::ManualKey{0, true});
    s.transmit(request(1, 48));
    s.transmit(request(0, 48));  // the retry fails: refused
    s.transmit(request(0, 48));  // the retry builds R, which serves it
    s.transmit(request(0, 48));  // no retry owed
    s.wait_for("unkey R");
    s.send(TxMessage::ManualKey{0, false});
    ASSERT_TRUE(s.capture.wait_for_line("quillmar-modem: ManualKey channel=0 keyed=false: ok"));
    // The second line without a driver comes within a second of the first:
    // held back, it is written once due, at the latest when the worker leaves.
    Lines lines = s.finish_all();
    EXPECT_EQ(std::erase(lines, no_driver0), 1u);
    EXPECT_EQ(lines,
              (Lines{failed0, failed1, "quillmar-modem: ManualKey channel=0 no driver registered",
                     no_driver1, failed0, "quillmar-modem: PTT configured for channel 0 (rigctld)",
                     kOpened3, "quillmar-modem: ManualKey channel=0 keyed=false: ok"}));
    EXPECT_EQ(s.log.whats(),
              (Lines{"open card3 device=none", "key R", "submit card3 48 -> 48", "unkey R", "key R",
                     "submit card3 48 -> 96", "unkey R", "unkey R", "release R", "drop card3"}));
    EXPECT_EQ(s.drivers.build_threads(), (Lines(4, "quillmar-tx")));
}

// The levels written on one shared PTT line of each kind, whoever wrote them.
class LineLevels {
public:
    void write(bool level) {
        std::lock_guard<std::mutex> guard(lock_);
        levels_.push_back(level);
    }
    std::vector<bool> levels() const {
        std::lock_guard<std::mutex> guard(lock_);
        return levels_;
    }

    // Openers whose devices record every write on the line the config names.
    ptt::DeviceOpeners openers() {
        struct Serial final : ptt::ModemControlLines {
            explicit Serial(LineLevels& l) : line(l) {}
            ptt::WriteStatus write_rts(bool level) noexcept override {
                line.write(level);
                return std::nullopt;
            }
            ptt::WriteStatus write_dtr(bool) noexcept override { return std::nullopt; }
            LineLevels& line;
        };
        struct Cm108 final : ptt::Cm108GpioControl {
            explicit Cm108(LineLevels& l) : line(l) {}
            ptt::WriteStatus write_gpio(uint8_t, bool level) noexcept override {
                line.write(level);
                return std::nullopt;
            }
            LineLevels& line;
        };
        struct Gpio final : ptt::GpiochipControl {
            explicit Gpio(LineLevels& l) : line(l) {}
            std::optional<ptt::GpioSetFault> set_line(bool level) noexcept override {
                line.write(level);
                return std::nullopt;
            }
            LineLevels& line;
        };
        ptt::DeviceOpeners o;
        o.serial = [this](const std::string&) -> Result<std::unique_ptr<ptt::ModemControlLines>> {
            return std::unique_ptr<ptt::ModemControlLines>(std::make_unique<Serial>(*this));
        };
        o.cm108 = [this](const std::string&) -> Result<std::unique_ptr<ptt::Cm108GpioControl>> {
            return std::unique_ptr<ptt::Cm108GpioControl>(std::make_unique<Cm108>(*this));
        };
        o.gpio = [this](const std::string&,
                        uint32_t) -> ptt::GpioResult<std::unique_ptr<ptt::GpiochipControl>> {
            return std::unique_ptr<ptt::GpiochipControl>(std::make_unique<Gpio>(*this));
        };
        return o;
    }

private:
    mutable std::mutex lock_;
    std::vector<bool> levels_;
};

TEST(TxWorker, ReplacingAManuallyKeyedDriverWithInvertedPolarityLeavesTheRadioUnkeyed) {
    // A channel keyed by hand is configured again on the same line with the
    // opposite polarity: the new driver's unkeyed level (high) is the old
    // driver's keyed one. Releasing the old driver must not write its own
    // unkeyed level (low) over it, which keys the rewired radio.
    for (const char* method : {"serial_rts", "cm108", "gpio"}) {
        SCOPED_TRACE(method);
        LineLevels line;
        auto config = [&](bool invert) {
            return TxMessage::ConfigurePtt{0, ptt::ptt_settings(method, "/dev/ptt0", 0, 4, invert)};
        };
        Station s;
        s.start(s.output.opener(), modem::registry_driver_builder(line.openers()));
        s.send(config(false));
        s.send(TxMessage::ManualKey{0, true});
        ASSERT_TRUE(s.capture.wait_for_line("quillmar-modem: ManualKey channel=0 keyed=true: ok"));
        s.send(config(true));
        s.send(TxMessage::ManualKey{9, true});  // handled after the replacement
        ASSERT_TRUE(
            s.capture.wait_for_line("quillmar-modem: ManualKey channel=9 no driver registered"));
        EXPECT_EQ(line.levels(), (std::vector<bool>{false, true, true}));
        s.finish();
        EXPECT_EQ(line.levels(), (std::vector<bool>{false, true, true}));
    }
}

// Daemon timings for the rows below: refused connects fail at once, and the
// collector of owed unkeys tries every 200 ms (or never, with `pace` long).
ptt_rigctld::Timings debt_timings(std::chrono::milliseconds pace = std::chrono::milliseconds(200)) {
    ptt_rigctld::Timings t;
    t.connect = std::chrono::milliseconds(500);
    t.probe = std::chrono::milliseconds(500);
    t.keepalive_up = std::chrono::seconds(60);
    t.keepalive_down = pace;
    t.retry_pause = std::chrono::milliseconds(20);
    return t;
}

// Keys channel 0 by hand through the "rigctld" driver of `daemon`, then
// stops the daemon.
void key_by_hand_then_stop(Station& s, test_support::StatefulDaemon& daemon) {
    s.send(TxMessage::ConfigurePtt{0, ptt::ptt_settings("rigctld", daemon.address(), 0, 0, false)});
    s.send(TxMessage::ManualKey{0, true});
    ASSERT_TRUE(s.capture.wait_for_line("quillmar-modem: ManualKey channel=0 keyed=true: ok"));
    ASSERT_TRUE(daemon.keyed());
    daemon.down();
}

std::string panic_line_prefix(const std::string& addr) {
    return "quillmar-modem: rigctld: PANIC-UNKEY for '" + addr + "' \u2014 ";
}

// Waits for the line of an unkey to `addr` given up: the released driver's.
bool wait_for_panic(Station& s, const std::string& addr) {
    return s.capture.wait_until(
        [&](const Lines& l) {
            return std::any_of(l.begin(), l.end(), [&](const std::string& x) {
                return x.starts_with(panic_line_prefix(addr));
            });
        },
        Clock::now() + kHangGuard);
}

TEST(TxWorker, AnUnkeyOwedByAReplacedRigctldDriverIsPaidOnceTheDaemonIsBack) {
    // Keyed by hand, the daemon gone, the channel configured anew (or its
    // driver dropped by a failed build): the old driver's unkey fails and
    // is owed. Once the daemon is back, the debt is paid with one "T 0".
    test_support::StatefulDaemon daemon;
    const struct {
        std::string method;
        std::string device;
    } cases[] = {
        {"none", ""},
        {"serial_rts", "/dev/ptt0"},
        {"rigctld", daemon.address()},  // fails while the daemon is down
        {"no_such_method", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        daemon.up();
        LineLevels line;
        Station s;
        s.start(s.output.opener(), modem::registry_driver_builder(line.openers(), debt_timings()));
        key_by_hand_then_stop(s, daemon);
        s.send(TxMessage::ConfigurePtt{0, ptt::ptt_settings(c.method, c.device, 0, 0, false)});
        ASSERT_TRUE(wait_for_panic(s, daemon.address()));
        EXPECT_TRUE(daemon.keyed());

        daemon.up();
        const std::string paid =
            "quillmar-modem: rigctld: owed unkey for '" + daemon.address() + "' paid";
        EXPECT_TRUE(s.capture.wait_for_line(paid));
        EXPECT_FALSE(daemon.keyed());
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // three more paces
        EXPECT_EQ(daemon.received("T 0"), 1u);
        const Lines lines = s.finish();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), paid), 1);
        EXPECT_EQ(daemon.received("T 0"), 1u);
    }
}

TEST(TxWorker, AnUnkeyStillOwedWhenTheWorkerEndsGetsOneLastTryThenAPanicLine) {
    test_support::StatefulDaemon daemon;
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "daemon back before the end" : "daemon still down");
        daemon.up();
        Station s;
        // The collector never comes round on its own here.
        s.start(s.output.opener(), modem::registry_driver_builder(ptt::DeviceOpeners::system(),
                                                                  debt_timings(kHangGuard)));
        key_by_hand_then_stop(s, daemon);
        s.send(TxMessage::ConfigurePtt{0, ptt::PttSettings{}});
        ASSERT_TRUE(wait_for_panic(s, daemon.address()));
        if (back) daemon.up();
        const Lines lines = s.finish();
        const std::string paid =
            "quillmar-modem: rigctld: owed unkey for '" + daemon.address() + "' paid";
        const auto at_exit = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with(panic_line_prefix(daemon.address()) +
                                 "owed unkey still unpaid at exit; radio may still be keyed, "
                                 "last error: ");
        });
        EXPECT_EQ(std::count(lines.begin(), lines.end(), paid), back ? 1 : 0);
        EXPECT_EQ(at_exit != lines.end(), !back);
        EXPECT_EQ(daemon.keyed(), !back);
    }
}

TEST(TxWorker, SeventyUnkeysOwedToOneDaemonLeaveTheCrashTableRoomForAKeyOnAnother) {
    // A stand-in daemon that refuses "T 0" while keyed: each replaced driver
    // of channel 0 (keyed by hand) leaves its unkey owed. All are owed by one
    // daemon, which holds one crash slot: a key on another daemon is covered
    // still, and the crash walk releases it.
    std::atomic<bool> refuser_keyed{false};
    test_support::ScriptedLineServer refuser([&](int, const std::string& command) {
        using Server = test_support::ScriptedLineServer;
        if (command == "t") return Server::line(refuser_keyed ? "1" : "0");
        if (command == "T 1") refuser_keyed = true;
        if (command == "T 0" && refuser_keyed) return Server::line("RPRT -1");
        return Server::line("RPRT 0");
    });
    test_support::StatefulDaemon other;
    Station s;
    s.start(s.output.opener(),
            modem::registry_driver_builder(ptt::DeviceOpeners::system(), debt_timings(kHangGuard)));
    const size_t armed_before = crash_unkey::armed_count();
    const auto refusing = ptt::ptt_settings("rigctld", refuser.address(), 0, 0, false);
    constexpr int kReplacements = 70;
    s.send(TxMessage::ConfigurePtt{0, refusing});
    s.send(TxMessage::ManualKey{0, true});
    for (int i = 0; i < kReplacements; ++i) {
        s.send(TxMessage::ConfigurePtt{0, refusing});
        s.send(TxMessage::ManualKey{0, true});
    }
    s.send(TxMessage::ConfigurePtt{1, ptt::ptt_settings("rigctld", other.address(), 0, 0, false)});
    s.send(TxMessage::ManualKey{1, true});
    ASSERT_TRUE(s.capture.wait_for_line("quillmar-modem: ManualKey channel=1 keyed=true: ok"));
    EXPECT_TRUE(other.keyed());
    EXPECT_EQ(crash_unkey::armed_count(), armed_before + 2) << "one slot for each daemon";

    crash_unkey::release_armed();
    EXPECT_TRUE(test_support::eventually([&] { return !other.keyed(); }));
    const Lines lines = s.finish();
    const std::string ok = "quillmar-modem: ManualKey channel=0 keyed=true: ok";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ok), kReplacements + 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.starts_with(panic_line_prefix(refuser.address()) +
                                                     "closed socket");
                            }),
              kReplacements + 1);
}

TEST(TxWorker, ClearOutputDevicesClosesSinksAndForgetsDevicesButKeepsDriversAndManualKeys) {
    Station s;
    s.start();
    s.add_device(3, "reg3");
    s.add_device(4, "reg4");
    s.add_driver(0, "A");
    s.transmit(request(0, 480));
    s.send(TxMessage::ManualKey{0, true});
    s.send(TxMessage::ClearOutputDevices{});
    s.transmit(request(0, 480, 48000, 4));
    s.wait_for("submit card4 480 -> 480");
    EXPECT_EQ(s.finish(), (Lines{kOpened3, "quillmar-modem: ManualKey channel=0 keyed=true: ok",
                                 "quillmar-modem: TX sink opened for device_id=4 at 48000 Hz"}));
    EXPECT_EQ(s.log.whats(),
              (Lines{"open card3 device=reg3", "key A", "submit card3 480 -> 480", "unkey A",
                     "key A", "drop card3", "open card4 device=none", "key A",
                     "submit card4 480 -> 480", "unkey A", "release A", "drop card4"}));
}

// Every kind of work counts what it holds, texts included: a parent that
// sends tiny frames to a device with a long name, devices with long names or
// hand keys while a transmission plays fills the queue's bytes, not memory.
TEST(TxWorker, ItsQueueRefusesEveryKindOfWorkOnceTheQueuedOnesHoldItsByteLimit) {
    const std::string long_text(60000, 'n');
    struct Row {
        const char* name;
        std::function<TxMessage()> make;
        std::string refusal_prefix;  // before "{} bytes already queued (limit {})"
    };
    const std::vector<Row> rows = {
        {"samples", [] { return TxMessage::Transmit{request(9, 20000)}; }, "tx worker transmit: "},
        {"frame to a long device name",
         [&] {
             TxRequest r = request(9, 1);
             r.output.device_name = long_text;
             return TxMessage::Transmit{std::move(r)};
         },
         "tx worker transmit: "},
        {"output device with a long name",
         [&] {
             alsa::Device device;
             device.name = long_text;
             return TxMessage::RegisterOutputDevice{9, std::move(device)};
         },
         ""},
        {"hand key",
         [] {
             return TxMessage::ManualKey{9, true};
         },
         ""},
    };
    constexpr std::size_t kLimit = 1 << 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Station s;
        s.queue_bytes = kLimit;
        s.start();
        auto gate = std::make_shared<Gate>();
        DriverPlan held;
        held.key_gate = gate;
        s.add_driver(0, "A", held);
        s.transmit(request(0, 1));
        s.wait_for("key A");  // the worker waits inside the key from here

        const std::size_t each = modem::tx_message_bytes(row.make());
        EXPECT_GE(each, row.name == std::string("hand key") ? 1u : 40000u);
        std::size_t accepted = 0;
        Status refused;
        for (;;) {
            refused = s.worker->send(row.make());
            if (!refused.ok()) break;
            ++accepted;
            ASSERT_LT(accepted, kLimit) << "never refused";
        }
        // Queued while under the limit, so at most one message's worth over it.
        EXPECT_GE(accepted * each, kLimit);
        EXPECT_LT((accepted - 1) * each, kLimit);
        EXPECT_EQ(refused.error_text(), fmt::format("{}{} bytes already queued (limit {})",
                                                    row.refusal_prefix, accepted * each, kLimit));
        gate->open();
        s.worker.reset();
        s.capture.stop();
    }
}

// The number in a refusal's "{} bytes already queued (limit {})".
std::size_t queued_bytes_of(const Status& refused) {
    const std::string& text = refused.error_text();
    return std::stoull(text.substr(0, text.find(' ')));
}

// What lowers or releases goes in whatever the queue holds, behind what is
// queued. Past the bound it folds into a release of the same kind waiting
// behind the last work, with the outcome it would have had: nothing is folded
// across a transmission, a hand key or a registered device, and only the
// newest release of a channel takes in its unkey.
TEST(TxWorker, ReleasesAreNeverRefusedAndPastTheBoundFoldIntoOnesWaitingBehindTheLastWork) {
    const TxMessage filler = TxMessage::Transmit{request(9, 2000)};  // channel 9: no driver
    const TxMessage unkey_b = TxMessage::ManualKey{1, false};
    const TxMessage unkey_c = TxMessage::ManualKey{2, false};
    const TxMessage key_b = TxMessage::ManualKey{1, true};
    const TxMessage clear = TxMessage::ClearOutputDevices{};
    auto settings = [](const std::string& name) -> TxMessage {
        return TxMessage::ConfigurePtt{1, fake_settings(name)};
    };
    alsa::Device dev3;
    dev3.name = "dev3";
    const TxMessage register_3 = TxMessage::RegisterOutputDevice{3, dev3};
    struct Row {
        const char* name;
        std::vector<TxMessage> before;  // queued below the bound; the last one crosses it
        std::vector<TxMessage> after;   // sent past the bound
        std::vector<size_t> kept;       // the messages of `after` queued on their own
        Lines events;                   // after the held transmission's unkey, submits left out
    };
    const Lines last = {"open card3 device=none",
                        "key D",
                        "unkey D",
                        "release A",
                        "release B",
                        "release C",
                        "release D",
                        "drop card3"};
    auto ending = [](Lines head, Lines tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<Row> rows = {
        {"hand unkeys fold per channel, clears into one",
         {filler},
         {unkey_b, unkey_c, clear, unkey_b, unkey_c, unkey_b, clear},
         {0, 1, 2},
         ending({"unkey B", "unkey C", "drop card3"}, last)},
        {"settings fold into the newest for their channel, an unkey behind them into them",
         {filler},
         {settings("B2"), unkey_b, settings("B3"), unkey_b},
         {0},
         {"release B", "key D", "unkey D", "release A", "release B3", "release C", "release D",
          "drop card3"}},
        {"an unkey ahead of settings stays, the settings fold past it",
         {filler},
         {unkey_b, settings("B2"), settings("B3")},
         {0, 1},
         {"unkey B", "release B", "key D", "unkey D", "release A", "release B3", "release C",
          "release D", "drop card3"}},
        {"nothing folds across a hand key",
         {filler, unkey_b, key_b},
         {unkey_b},
         {0},
         {"unkey B", "key B", "unkey B", "key D", "unkey D", "release A", "release B", "release C",
          "release D", "drop card3"}},
        {"nothing folds across a transmission",
         {settings("B2"), TxMessage::Transmit{request(1, 2000)}},
         {settings("B3")},
         {0},
         {"release B", "key B2", "unkey B2", "release B2", "key D", "unkey D", "release A",
          "release B3", "release C", "release D", "drop card3"}},
        {"nothing folds across a registered device",
         {filler, clear, register_3},
         {clear, clear},
         {0},
         ending({"drop card3"}, last)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Station s;
        std::size_t queued = 0;
        for (size_t i = 0; i + 1 < row.before.size(); ++i) {
            queued += modem::tx_message_bytes(row.before[i]);
        }
        s.queue_bytes = queued + 1;
        s.start();
        auto gate = std::make_shared<Gate>();
        DriverPlan held;
        held.key_gate = gate;
        s.add_driver(0, "A", held);
        for (const char* name : {"B", "C", "D"}) {
            s.add_driver(static_cast<uint32_t>(name[0] - 'A'), name);
        }
        ASSERT_TRUE(
            test_support::eventually([&] { return s.drivers.build_threads().size() == 4; }));
        s.transmit(request(0, 1));
        s.wait_for("key A");  // the worker waits inside the key from here

        queued += modem::tx_message_bytes(row.before.back());
        for (const TxMessage& message : row.before) s.send(message);
        for (const TxMessage& message : row.after) s.send(message);
        for (size_t i : row.kept) queued += modem::tx_message_bytes(row.after[i]);
        const Status refused = s.worker->send(TxMessage::ManualKey{3, true});
        ASSERT_FALSE(refused.ok()) << "the queue was not past its bound";
        EXPECT_EQ(queued_bytes_of(refused), queued) << refused.error_text();

        gate->open();
        // Once the queue has room again, a transmission of channel 3 on the
        // same device goes in behind everything.
        ASSERT_TRUE(
            test_support::eventually([&] { return s.worker->transmit(request(3, 1)).ok(); }));
        s.wait_for("unkey D");
        s.finish();
        Lines whats = s.log.whats();
        std::erase_if(whats, [](const std::string& what) { return what.starts_with("submit "); });
        const auto held_unkey = std::find(whats.begin(), whats.end(), "unkey A");
        ASSERT_NE(held_unkey, whats.end());
        EXPECT_EQ(Lines(held_unkey + 1, whats.end()), row.events);
    }
}

// The end's two signals as a test raises them, seen by a station's worker:
// the first (the end has come) or the second (cut at once).
struct EndSignals {
    std::atomic<bool> ended{false};
    std::atomic<bool> cut{false};

    void attach(modem::TxEnd& end) {
        end.ended = [this] { return ended.load(); };
        end.cut_now = [this] { return cut.load(); };
    }
    void raise(bool second) { (second ? cut : ended) = true; }
};

// The worker hears the end itself, before its owner lets it go: from the
// first signal nothing queued is keyed or built; from the second the cut is
// checked before the key, so a transmission taken then never keys.
TEST(TxWorker, AfterTheEndNothingIsKeyedOrBuiltAndTheCutIsCheckedBeforeTheKey) {
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "second signal" : "first signal");
        EndSignals signals;
        Station s;
        signals.attach(s.end);
        s.start();
        s.add_driver(0, "A");
        s.transmit(request(0, 48000));  // 1 s in hand when the end comes
        s.add_driver(7, "G");           // queued: never built
        s.send(TxMessage::ManualKey{0, true});
        s.transmit(request(0, 480));
        s.transmit(request(0, 480));
        s.wait_for("submit card3 48000 -> 48000");
        signals.raise(second);
        ASSERT_TRUE(s.log.wait_for("release A")) << "the worker ended on its own";
        s.log.add("owner lets go");
        const Lines lines = s.finish();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "quillmar-modem: TransmitFrame: dropped 2 queued transmissions"),
                  1);
        const Lines whats = s.log.whats();
        EXPECT_EQ(std::count(whats.begin(), whats.end(), "key A"), 1) << fmt::format("{}", whats);
        EXPECT_EQ(s.drivers.build_threads().size(), 1u);
        EXPECT_LT(std::find(whats.begin(), whats.end(), "release A"),
                  std::find(whats.begin(), whats.end(), "owner lets go"));
    }
}

// The end that comes while a failed driver is rebuilt for a transmission
// (a slow daemon) is met before the key: that transmission never keys.
TEST(TxWorker, AnEndThatComesDuringTheRebuildBeforeATransmissionKeysNothing) {
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "second signal" : "first signal");
        EndSignals signals;
        Station s;
        signals.attach(s.end);
        s.start();
        DriverPlan slow;
        slow.build_error = "silent";
        slow.build_failures = 1;
        std::atomic<int> builds{0};
        slow.on_build = [&] {
            if (++builds == 2) signals.raise(second);
        };
        s.add_driver(0, "R", slow, "rigctld");
        s.transmit(request(0, 480));
        ASSERT_TRUE(
            test_support::eventually([&] { return s.drivers.build_threads().size() == 2; }));
        s.wait_until_ended();
        const Lines lines = s.finish();
        const Lines whats = s.log.whats();
        EXPECT_EQ(std::count(whats.begin(), whats.end(), "key R"), 0) << fmt::format("{}", whats);
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "quillmar-modem: TransmitFrame: dropped 1 queued transmissions"),
                  1)
            << fmt::format("{}", lines);
    }
}

// The idle worker's wait for its queue hears the end at once: end() wakes
// it, and a termination signal makes the end's descriptor readable. Here it
// would look again on its own only after a minute, so a worker that merely
// looked now and then would still hold the hand key when the guard ends.
TEST(TxWorker, TheEndWakesTheIdleWorkerWhichReleasesAHandKeyAtOnce) {
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "termination signal" : "end()");
        int wake[2];
        ASSERT_EQ(::pipe(wake), 0);
        EndSignals signals;
        Station s;
        signals.attach(s.end);
        s.end.wake_fd = wake[0];
        s.end.idle_wait = std::chrono::minutes(1);
        s.start();
        s.add_driver(0, "A");
        s.send(TxMessage::ManualKey{0, true});
        s.wait_for("key A");
        if (by_signal) {
            signals.raise(false);  // as the handler does: noted, then the descriptor
            const char byte = 1;
            ASSERT_EQ(::write(wake[1], &byte, 1), 1);
        } else {
            s.worker->end();
        }
        s.wait_for("release A");
        s.finish();
        ::close(wake[0]);
        ::close(wake[1]);
    }
}

// A hand key taken from the queue just after the end came, while the worker
// waited idle, keys nothing: the end is looked at again before the key, not
// only before the wait.
TEST(TxWorker, AHandKeyTakenAfterTheEndCameDuringTheIdleWaitKeysNothing) {
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "second signal" : "first signal");
        EndSignals signals;
        Station s;
        s.end.ended = [&] {
            s.log.add("end looked at");
            return signals.ended.load();
        };
        s.end.cut_now = [&] { return signals.cut.load(); };
        s.end.idle_wait = std::chrono::minutes(1);  // it waits until the key comes
        s.start();
        s.add_driver(0, "A");
        s.send(TxMessage::ManualKey{0, false});
        s.wait_for("unkey A");
        // After the unkey the worker looks at the end once more, then waits.
        ASSERT_TRUE(test_support::eventually([&] {
            const Lines whats = s.log.whats();
            const auto unkeyed = std::find(whats.begin(), whats.end(), "unkey A");
            return std::find(unkeyed, whats.end(), "end looked at") != whats.end();
        }));
        signals.raise(second);
        s.send(TxMessage::ManualKey{0, true});
        s.wait_for("release A");
        s.finish();
        const Lines whats = s.log.whats();
        EXPECT_EQ(std::count(whats.begin(), whats.end(), "key A"), 0) << fmt::format("{}", whats);
    }
}

TEST(TxWorker, TeardownDuringATransmissionReturnsAfterItsUnkeyAndDropsTheQueue) {
    Station s;
    s.start();
    s.add_driver(0, "A");
    s.transmit(request(0, 48000));  // 1 s: the teardown begins long before its end
    s.add_driver(7, "G");           // queued: never built
    s.send(TxMessage::ManualKey{0, true});
    s.transmit(request(0, 480));
    s.wait_for("submit card3 48000 -> 48000");
    s.worker.reset();
    s.log.add("teardown returned");
    EXPECT_EQ(s.finish(),
              (Lines{kOpened3, "quillmar-modem: TransmitFrame: dropped 1 queued transmissions"}));
    EXPECT_EQ(s.log.whats(),
              (Lines{"open card3 device=none", "key A", "submit card3 48000 -> 48000", "unkey A",
                     "release A", "drop card3", "teardown returned"}));
    EXPECT_EQ(s.drivers.build_threads().size(), 1u);
    for (const auto& e : s.log.events()) {
        if (e.what != "teardown returned") {
            EXPECT_EQ(e.thread, "quillmar-tx") << e.what;
        }
    }
}

// A transmission in hand at the end is cut, on the bound after the teardown
// began or at once when asked: the sink goes (its unplayed audio with it)
// before the unkey, nothing is submitted after, and what was queued behind it
// is dropped with one line (a queued driver's settings are never built).
TEST(TxWorker, AnEndingTransmissionIsCutOnTheBoundOrAtOnceAndTheQueueIsDropped) {
    using namespace std::chrono_literals;
    constexpr size_t kMinute = 48000 * 60;  // far beyond any bound or hang guard
    struct Case {
        const char* name;
        std::chrono::milliseconds bound;
        bool cut_at_once;  // asked for after the submit, before any teardown
        Play play;
        uint64_t played;  // of this transmission when it is cut
    };
    const Case cases[] = {
        {"cut on the bound, nothing played", 300ms, false, Play::Stuck, 0},
        {"cut on the bound, half played", 300ms, false, Play::Half, kMinute / 2},
        {"cut at once", std::chrono::hours(1), true, Play::Half, kMinute / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        auto cut = std::make_shared<std::atomic<bool>>(false);
        s.end.bound = c.bound;
        s.end.cut_now = [cut] { return cut->load(); };
        s.output.script({c.play});
        s.start();
        s.add_driver(0, "A");
        s.transmit(request(0, kMinute));
        s.add_driver(7, "G");
        s.transmit(request(0, 480));
        s.send(TxMessage::ManualKey{0, true});
        s.transmit(request(7, 480));
        s.wait_for(fmt::format("submit card3 {} -> {}", kMinute, kMinute));
        const Clock::time_point end_began = Clock::now();
        if (c.cut_at_once) {
            cut->store(true);
            // The worker ends on its own, every driver released, before any
            // teardown.
            s.wait_for("release A");
        }
        s.worker.reset();
        const auto took = Clock::now() - end_began;
        if (!c.cut_at_once) {
            EXPECT_GE(took, c.bound);
        }
        EXPECT_LT(took, kHangGuard);
        EXPECT_EQ(s.log.whats(), (Lines{"open card3 device=none", "key A",
                                        fmt::format("submit card3 {} -> {}", kMinute, kMinute),
                                        "drop card3", "unkey A", "release A"}));
        s.expect_all_on_worker_thread();
        Lines lines = s.capture.stop();
        std::erase_if(lines, is_configured_line);
        ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", lines);
        EXPECT_EQ(lines[0], kOpened3);
        unsigned long long cut_ms = 0, played = 0, total = 0;
        int parsed = 0;
        ASSERT_EQ(std::sscanf(lines[1].c_str(),
                              "quillmar-modem: TransmitFrame: cut after %llu ms (%llu/%llu "
                              "samples)%n",
                              &cut_ms, &played, &total, &parsed),
                  3)
            << lines[1];
        ASSERT_EQ(static_cast<size_t>(parsed), lines[1].size()) << lines[1];
        if (!c.cut_at_once) {
            EXPECT_GE(cut_ms, uint64_t(c.bound.count()));
        }
        EXPECT_EQ(played, c.played);
        EXPECT_EQ(total, kMinute);
        EXPECT_EQ(lines[2], "quillmar-modem: TransmitFrame: dropped 2 queued transmissions");
    }
}

TEST(TxWorker, ExceptionEndsTheWorkerUnkeyedWithTheSinkDroppedFirstAndLaterSendsFail) {
    struct Case {
        const char* name;
        DriverPlan plan;
        Play play;
        std::string what;
        Lines events;
    };
    DriverPlan key_throws, unkey_throws;
    key_throws.key_throws = true;
    unkey_throws.unkey_throws = true;
    const Case cases[] = {
        {"key",
         key_throws,
         Play::Instant,
         "key exploded",
         {"open card3 device=none", "key A", "unkey A", "release A", "drop card3"}},
        {"submit",
         {},
         Play::SubmitThrows,
         "submit exploded",
         {"open card3 device=none", "key A", "submit card3 480 threw", "drop card3", "unkey A",
          "release A"}},
        {"played",
         {},
         Play::PlayedThrows,
         "played exploded",
         {"open card3 device=none", "key A", "submit card3 480 -> 480", "drop card3", "unkey A",
          "release A"}},
        {"unkey",
         unkey_throws,
         Play::Instant,
         "unkey exploded",
         {"open card3 device=none", "key A", "submit card3 480 -> 480", "unkey A", "release A",
          "drop card3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        auto gate = std::make_shared<Gate>();
        DriverPlan plan = c.plan;
        plan.key_gate = gate;
        s.output.script({c.play});
        s.start();
        s.add_driver(0, "A", plan);
        s.transmit(request(0, 480));
        s.wait_for("key A");
        s.add_driver(5, "Q");  // queued behind the transmission: never built
        gate->open();
        s.wait_until_ended();
        Status after = s.worker->transmit(request(0, 480));
        EXPECT_EQ(after.error_text(), "tx worker transmit: sending on a closed channel");
        Status manual = s.worker->send(TxMessage::ManualKey{0, true});
        EXPECT_EQ(manual.error_text(), "sending on a closed channel");
        EXPECT_EQ(s.finish(), (Lines{kOpened3, "quillmar-modem: tx worker stopped: " + c.what}));
        EXPECT_EQ(s.log.whats(), c.events);
        s.expect_all_on_worker_thread();
        EXPECT_EQ(s.drivers.build_threads().size(), 1u);
    }
}

TEST(TxWorker, AnExceptionWhoseLineCannotBeWrittenStillReleasesEveryDriver) {
    // Opening a sink throws, and the memory to report it is gone too: the
    // worker still ends by releasing its drivers, the one keyed by hand
    // included, instead of ending the process with that radio keyed.
    Station s;
    Gate gate;
    s.start(
        [&s, &gate](const soundcard::OutputSpec& spec,
                    std::optional<modem::OutputDevice>) -> Result<std::unique_ptr<modem::TxSink>> {
            s.log.add("open " + spec.device_name);
            gate.wait();
            std::runtime_error exploded("opener exploded");
            test_support::fail_allocations("quillmar-tx", 1);
            throw exploded;
        });
    s.add_driver(0, "M");
    s.send(TxMessage::ManualKey{0, true});
    s.add_driver(1, "B");
    s.transmit(request(1, 480));
    s.wait_for("open card3");
    s.add_driver(5, "Q");  // queued behind: dropped with the queue, never built
    gate.open();
    s.wait_for("release B");
    test_support::disarm_allocation_failures();
    s.wait_until_ended();
    EXPECT_EQ(s.worker->transmit(request(1, 480)).error_text(),
              "tx worker transmit: sending on a closed channel");
    EXPECT_EQ(s.finish(), Lines{"quillmar-modem: ManualKey channel=0 keyed=true: ok"});
    EXPECT_EQ(s.log.whats(), (Lines{"key M", "open card3", "release M", "release B"}));
    s.expect_all_on_worker_thread();
    EXPECT_EQ(s.drivers.build_threads().size(), 2u);
}

// Sound-card sinks over fake streams, whose buffers a pump thread takes as the
// library's thread would, keeping channel 0 of every frame.
class PumpedSinks {
public:
    PumpedSinks() : pump_([this] { pump(); }) {}
    ~PumpedSinks() {
        stop_ = true;
        pump_.join();
    }

    modem::OutputOpener opener() {
        return
            [this](const soundcard::OutputSpec& spec,
                   std::optional<modem::OutputDevice>) -> Result<std::unique_ptr<modem::TxSink>> {
                Result<soundcard::PlaybackSetup> setup = soundcard::output_setup(spec, 2);
                if (!setup) return setup.error();
                soundcard::StreamThreadOptions options;
                options.log = stream_lines.sink();
                Result<soundcard::AudioSink> sink =
                    soundcard::start_output(*setup, streams->builder(), std::move(options));
                if (!sink) return sink.error();
                return std::unique_ptr<modem::TxSink>(std::make_unique<CountedSink>(
                    open_sinks, modem::as_tx_sink(std::move(sink).value())));
            };
    }

    // Sinks opened and not yet dropped.
    std::atomic<int> open_sinks{0};

    // Channel 0 of every frame taken so far.
    std::vector<int16_t> recorded() const {
        std::lock_guard<std::mutex> guard(lock_);
        return recorded_;
    }
    // Takes buffers only while set.
    std::atomic<bool> pumping{true};

    std::shared_ptr<test_support::FakeStreams> streams =
        std::make_shared<test_support::FakeStreams>();
    test_support::LineLog stream_lines;

private:
    // Passes a sink through, counting it as open while it lives.
    class CountedSink : public modem::TxSink {
    public:
        CountedSink(std::atomic<int>& open, std::unique_ptr<modem::TxSink> inner)
            : open_(open), inner_(std::move(inner)) {
            ++open_;
        }
        ~CountedSink() override {
            inner_.reset();
            --open_;
        }
        Result<uint64_t> submit(audio::SampleBlock block) override {
            return inner_->submit(std::move(block));
        }
        uint64_t played() const override { return inner_->played(); }
        uint64_t failures() const override { return inner_->failures(); }

    private:
        std::atomic<int>& open_;
        std::unique_ptr<modem::TxSink> inner_;
    };

    void pump() {
        std::vector<int16_t> buffer(2 * 48);
        while (!stop_) {
            if (pumping) {
                // Held across the callback, so a reader sees every frame that
                // the played count includes.
                std::lock_guard<std::mutex> guard(lock_);
                if (streams->pump_playback(std::span<int16_t>(buffer))) {
                    for (size_t f = 0; f < buffer.size(); f += 2) recorded_.push_back(buffer[f]);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    mutable std::mutex lock_;
    std::vector<int16_t> recorded_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

TEST(TxWorker, ThroughTheSoundcardSinkEverySamplePlaysOnceBeforeTheUnkey) {
    PumpedSinks sinks;
    Station s;
    size_t taken_at_unkey = 0;
    DriverPlan plan;
    plan.on_unkey = [&] {
        const std::vector<int16_t> r = sinks.recorded();
        taken_at_unkey = static_cast<size_t>(
            std::count_if(r.begin(), r.end(), [](int16_t v) { return v != 0; }));
    };
    s.start(sinks.opener());
    s.add_driver(0, "A", plan);
    TxRequest r = request(0, 4800);
    for (size_t i = 0; i < r.samples.size(); ++i) r.samples[i] = static_cast<int16_t>(i % 999 + 1);
    const audio::SampleBlock sent = r.samples;
    r.output.channels = 2;
    s.transmit(std::move(r));
    s.wait_for("unkey A");
    EXPECT_EQ(taken_at_unkey, sent.size());
    EXPECT_EQ(s.finish(), Lines{kOpened3});

    const std::vector<int16_t> recorded = sinks.recorded();
    const auto first = std::find_if(recorded.begin(), recorded.end(), [](int16_t v) { return v; });
    ASSERT_GE(recorded.end() - first, static_cast<long>(sent.size()));
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), first));
    EXPECT_TRUE(std::all_of(first + static_cast<long>(sent.size()), recorded.end(),
                            [](int16_t v) { return v == 0; }));
}

TEST(TxWorker, ThroughTheSoundcardSinkAStreamFailureEndsTheWaitAndTheSinkGoesBeforeTheUnkey) {
    PumpedSinks sinks;
    Station s;
    int builds_at_unkey = -1;
    bool live_at_unkey = true;
    int open_at_unkey = -1;
    DriverPlan plan;
    plan.on_unkey = [&] {
        builds_at_unkey = sinks.streams->builds();
        live_at_unkey = sinks.streams->live();
        open_at_unkey = sinks.open_sinks;
    };
    s.start(sinks.opener());
    s.add_driver(0, "A", plan);
    TxRequest r = request(0, 48000);  // 1 s
    r.output.channels = 2;
    s.transmit(std::move(r));
    ASSERT_TRUE(test_support::eventually([&] { return sinks.recorded().size() >= 480; }));
    sinks.pumping = false;
    ASSERT_TRUE(sinks.streams->fail("Broken pipe"));
    s.wait_for("unkey A");
    // The failed stream was never rebuilt: its sink was gone before the unkey.
    EXPECT_EQ(builds_at_unkey, 1);
    EXPECT_FALSE(live_at_unkey);
    EXPECT_EQ(open_at_unkey, 0);
    EXPECT_EQ(s.finish(), Lines{kOpened3});
}

// A real sink passed through, noting in the log when its played count first
// reaches the target of the last submit.
class WatchedSink : public modem::TxSink {
public:
    WatchedSink(EventLog& log, std::unique_ptr<modem::TxSink> inner)
        : log_(log), inner_(std::move(inner)) {}

    Result<uint64_t> submit(audio::SampleBlock block) override {
        Result<uint64_t> target = inner_->submit(std::move(block));
        if (target) target_ = *target;
        return target;
    }
    uint64_t played() const override {
        const uint64_t played = inner_->played();
        if (target_ > 0 && played >= target_ && !reached_) {
            reached_ = true;
            log_.add(fmt::format("played reached {}", target_));
        }
        return played;
    }
    uint64_t failures() const override { return inner_->failures(); }

private:
    EventLog& log_;
    std::unique_ptr<modem::TxSink> inner_;
    uint64_t target_ = 0;
    mutable bool reached_ = false;
};

// The recording's 16-bit samples so far.
std::vector<int16_t> recorded_samples(const std::string& path) {
    const std::vector<uint8_t> bytes = test_support::read_bytes(path);
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return out;
}

TEST(TxWorker, OnAPacedSoundDeviceTheSamplesSoundOnceAndTheUnkeyFollowsThePlayout) {
    test_support::ScratchDir dir;
    const std::string recording = dir.file("tx.raw");
    test_support::PacedPcm device;
    device.stream = "playback";
    device.record_file = recording;
    test_support::AlsaConfig config;
    config.pcm("tx", device).hint("tx", "Transmit test", "Output");
    test_support::ScopedAlsaConfig scoped(dir, config);

    Station s;
    s.start(
        [&s, real = modem::soundcard_output_opener()](
            const soundcard::OutputSpec& spec,
            std::optional<modem::OutputDevice> device) -> Result<std::unique_ptr<modem::TxSink>> {
            Result<std::unique_ptr<modem::TxSink>> sink = real(spec, std::move(device));
            if (!sink) return sink;
            return std::unique_ptr<modem::TxSink>(
                std::make_unique<WatchedSink>(s.log, std::move(sink).value()));
        });
    s.add_driver(0, "A");
    TxRequest r = request(0, 4800);
    for (size_t i = 0; i < r.samples.size(); ++i) {
        r.samples[i] = static_cast<int16_t>((i % 2 ? -1 : 1) * static_cast<int>(i % 1000 + 1));
    }
    const audio::SampleBlock sent = r.samples;
    r.output.device_name = "tx";
    s.transmit(std::move(r));
    ASSERT_TRUE(s.log.wait_for("unkey A")) << fmt::format("{}", fmt::join(s.capture.stop(), "\n"));
    EXPECT_EQ(s.log.whats(), (Lines{"key A", "played reached 4800", "unkey A"}));

    // What was handed to the device before the unkey plays out within its buffer.
    auto first_sample = [](const std::vector<int16_t>& r) {
        return std::find_if(r.begin(), r.end(), [](int16_t v) { return v != 0; });
    };
    ASSERT_TRUE(test_support::eventually([&] {
        const std::vector<int16_t> r = recorded_samples(recording);
        return r.end() - first_sample(r) >= static_cast<long>(sent.size());
    }));
    EXPECT_EQ(s.finish(), Lines{kOpened3});
    const std::vector<int16_t> all = recorded_samples(recording);
    const auto first = first_sample(all);
    ASSERT_GE(all.end() - first, static_cast<long>(sent.size()));
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), first));
    EXPECT_TRUE(std::all_of(first + static_cast<long>(sent.size()), all.end(),
                            [](int16_t v) { return v == 0; }));
}

}  // namespace
