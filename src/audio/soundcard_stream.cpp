/*
 * Keeps one sound-card stream alive on a thread of its own. start_stream_thread launches a
 * StreamThread and waits on a promise for the outcome of its first build and play. After that, the
 * thread parks in slices and watches the stop and failed flags of the shared StreamControl. When a
 * stream fails, the thread closes it, runs after_failure and rebuilds after a back-off whose row
 * starts over after a long run. stop_stream_thread sets stop and unparks, then joins the thread,
 * or lets it go if `ended` is not set within kStreamStopWait. The free functions choose the
 * channel count, capture rate and sample format from a device's supported configurations.
 */
#include "audio/soundcard_stream.h"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include "named_thread.h"

namespace soundcard {

namespace {

using Clock = std::chrono::steady_clock;

// Linux keeps 15 bytes of a thread name; both directions show as this.
constexpr char kThreadName[] = "audio-soundcard";

// Used by the two-argument backoff_wait; it sleeps the whole slice, and no unpark shortens it.
void sleep_on_this_thread(std::chrono::milliseconds slice) {
    std::this_thread::sleep_for(slice);
}

// Holds the plan, the shared control and the opener's promise. reply_owed_ decides how a failure
// is handled: before the first successful play it becomes the reply and ends the thread, and
// afterwards it is logged and the stream is rebuilt.
class StreamThread {
public:
    StreamThread(StreamThreadPlan plan, std::shared_ptr<StreamControl> control,
                 std::promise<Status> reply)
        : plan_(std::move(plan)), control_(std::move(control)), reply_(std::move(reply)) {}

    // The thread's top (named_thread): the loop, the line of an exception
    // that ends it, then the plan's end however it ended.
    void run() { loop(); }
    void stopped(const std::exception& e) noexcept { report_end(e.what()); }
    // Both calls are wrapped so that an exception from at_end cannot skip setting `ended`, which
    // stop_stream_thread waits on; an exception leaving this noexcept function would terminate the
    // program.
    void finish() noexcept {
        if (plan_.at_end) {
            try {
                plan_.at_end();
            } catch (...) {
            }
        }
        try {
            control_->ended->set();
        } catch (...) {
        }
    }

private:
    std::string_view word() const { return direction_word(plan_.direction); }

    bool stop_asked() const { return control_->stop.load(std::memory_order_relaxed); }

    // Runs at most once, because every caller either checks reply_owed_ first or is the format
    // refusal at the very start; a second set_value on the promise would throw.
    void send_reply(Status status) {
        reply_owed_ = false;
        reply_.set_value(std::move(status));
    }

    void report_end(std::string_view what) noexcept {
        // A thread that still owes its reply ends with the promise broken, which
        // the opener reports; after the start only this line tells of it.
        if (reply_owed_) return;
        try {
            plan_.log(fmt::format("audio {} stream thread ended: {}", word(), what));
        } catch (...) {
        }
    }

    // Only the parker's sleep is cut short by unpark; with a plan-supplied park, stop is seen at
    // the end of the current slice.
    void park(std::chrono::milliseconds slice) {
        if (plan_.park) {
            plan_.park(slice);
        } else {
            control_->parker.park_for(slice);
        }
    }

    // Waits the row given by attempt_, then stamps last_rebuild_ with the time the wait ended,
    // which attempt_resets compares against later.
    void back_off() {
        backoff_wait(attempt_, control_->stop,
                     [this](std::chrono::milliseconds slice) { park(slice); });
        last_rebuild_ = plan_.now();
    }

    // Captures the control, the log and the line head by value, so the callback stays valid on the
    // library's thread without this object. It only sets `failed`; the loop notices within one
    // running_slice.
    StreamErrorCallback error_callback() const {
        std::shared_ptr<StreamControl> control = control_;
        LogLine log = plan_.log;
        std::string line_head = fmt::format("cpal {} stream error: ", word());
        return [control, log, line_head](const std::string& text) {
            control->failed.store(true, std::memory_order_relaxed);
            try {
                log(line_head + text);
            } catch (...) {
            }
        };
    }

    void loop() {
        // A format the streams cannot carry is answered with an error before any build is tried.
        if (!plan_.refused_format.empty()) {
            send_reply(
                make_error("unsupported {} sample format: {}", word(), plan_.refused_format));
            return;
        }
        while (!stop_asked()) {
            // Cleared before the build, never after the start: an error reported
            // between play and here would otherwise be lost, and the thread would
            // watch a dead stream forever.
            control_->failed.store(false, std::memory_order_relaxed);
            Result<std::unique_ptr<Stream>> built =
                plan_.builder->build(plan_.make_callback(), error_callback());
            // Failed rebuilds do not reset attempt_, so the waits climb 100, 250, 500, 1000, 2000
            // ms and then repeat 5000 ms.
            if (!built) {
                if (reply_owed_) {
                    send_reply(make_error("build_{}_stream: {}", word(), built.error_text()));
                    return;
                }
                plan_.log(
                    fmt::format("cpal rebuild {} stream failed: {}", word(), built.error_text()));
                back_off();
                continue;
            }
            std::unique_ptr<Stream> stream = std::move(built).value();
            if (Status played = stream->play(); !played) {
                // Closes the stream before replying or backing off.
                stream.reset();
                if (reply_owed_) {
                    send_reply(make_error("{} stream play: {}", word(), played.error_text()));
                    return;
                }
                plan_.log(fmt::format("cpal rebuild {} stream play failed: {}", word(),
                                      played.error_text()));
                back_off();
                continue;
            }
            if (reply_owed_) send_reply(Status::success());
            // The start of this run, which attempt_resets measures once the stream fails.
            const Clock::time_point started = plan_.now();

            while (!stop_asked() && !control_->failed.load(std::memory_order_relaxed)) {
                park(plan_.running_slice);
            }
            // Closing the stream first means no callback of it runs while after_failure works or
            // the back-off waits.
            stream.reset();
            if (stop_asked()) return;

            if (plan_.after_failure) plan_.after_failure();
            // Example: a stream that ran 90 s, with its last rebuild 95 s ago, sets attempt_ to 0,
            // so the next wait is 100 ms; after a 30 s run the row keeps climbing.
            if (attempt_resets(last_rebuild_, started, plan_.now())) attempt_ = 0;
            plan_.log(fmt::format("cpal {} stream failed, rebuilding", word()));
            back_off();
        }
    }

    StreamThreadPlan plan_;
    std::shared_ptr<StreamControl> control_;
    std::promise<Status> reply_;
    // True until the opener has had its one reply.
    bool reply_owed_ = true;
    // Row of kBackoffTable for the next wait.
    unsigned attempt_ = 0;
    // Empty until the first back-off has finished.
    std::optional<Clock::time_point> last_rebuild_;
};

// A built libasound stream; destroying it closes the PCM.
class AlsaStream : public Stream {
public:
    explicit AlsaStream(alsa::Stream stream) : stream_(std::move(stream)) {}
    Status play() override { return stream_.play(); }

private:
    alsa::Stream stream_;
};

// Each build wraps the given callbacks anew for libasound, using the device, direction and config
// fixed at construction.
class AlsaStreamBuilder : public StreamBuilder {
public:
    AlsaStreamBuilder(alsa::Device device, Direction direction, alsa::StreamConfig config)
        : device_(std::move(device)), direction_(direction), config_(config) {}

    Result<std::unique_ptr<Stream>> build(DataCallback data,
                                          StreamErrorCallback on_error) override {
        alsa::DataCallback period;
        // A capture callback gets the library's samples as a CaptureBuffer of const spans of the
        // same element type; a playback callback is moved in as it is.
        if (auto* capture = std::get_if<CaptureCallback>(&data)) {
            period = [callback = std::move(*capture)](alsa::Samples samples) {
                std::visit(
                    [&callback](auto span) {
                        using T = typename decltype(span)::element_type;
                        callback(CaptureBuffer(std::span<const T>(span)));
                    },
                    samples);
            };
        } else {
            period = std::move(std::get<PlaybackCallback>(data));
        }
        // Passes only the error's text to the stream thread's callback.
        alsa::ErrorCallback error = [on_error = std::move(on_error)](const Error& e) {
            on_error(e.text);
        };
        Result<alsa::Stream> stream =
            alsa::build_stream(device_, direction_, config_, std::move(period), std::move(error));
        if (!stream) return stream.error();
        return std::unique_ptr<Stream>(std::make_unique<AlsaStream>(std::move(stream).value()));
    }

private:
    alsa::Device device_;
    Direction direction_;
    alsa::StreamConfig config_;
};

}  // namespace

// The channel count must match exactly; a config with more channels does not count.
bool validate_stream_config(std::span<const alsa::SupportedConfig> configs, uint32_t sample_rate,
                            uint32_t channels, Direction) {
    return std::any_of(configs.begin(), configs.end(), [&](const alsa::SupportedConfig& c) {
        return uint32_t{c.channels} == channels && c.min_sample_rate <= sample_rate &&
               sample_rate <= c.max_sample_rate;
    });
}

Result<uint16_t> negotiate_channels(const ConfigQuery& query, uint32_t sample_rate,
                                    uint32_t channels, Direction direction, const LogLine& log) {
    // A requested 0 channels counts as 1.
    const uint32_t requested = std::max<uint32_t>(channels, 1);
    auto ask = [&]() -> Result<std::vector<alsa::SupportedConfig>> {
        Result<std::vector<alsa::SupportedConfig>> configs = query();
        if (!configs) {
            return make_error("query supported {} configs: {}", direction_word(direction),
                              configs.error_text());
        }
        return configs;
    };
    Result<std::vector<alsa::SupportedConfig>> first = ask();
    if (!first) return first.error();
    if (validate_stream_config(*first, sample_rate, requested, direction)) {
        // A match has a 16-bit count, so the request fits.
        return static_cast<uint16_t>(requested);
    }
    // The smallest channel count offered at the rate is taken from this second query's list.
    // Example: asking for 1 channel at 48000 Hz, with configs of 2 and 4 channels both covering
    // that rate, gives 2 and a log line.
    Result<std::vector<alsa::SupportedConfig>> again = ask();
    if (!again) return again.error();
    std::optional<uint16_t> smallest;
    for (const alsa::SupportedConfig& c : *again) {
        if (c.min_sample_rate <= sample_rate && sample_rate <= c.max_sample_rate &&
            (!smallest || c.channels < *smallest)) {
            smallest = c.channels;
        }
    }
    if (!smallest) {
        return make_error("device does not support {} Hz {} in any channel configuration",
                          sample_rate, direction_word(direction));
    }
    log(
        fmt::format("audio {}: device does not support {}ch, using {}ch (will extract single "
                    "channel)",
                    direction_word(direction), requested, *smallest));
    return *smallest;
}

Result<uint16_t> negotiate_channels(const alsa::Device& device, uint32_t sample_rate,
                                    uint32_t channels, Direction direction) {
    return negotiate_channels([&] { return alsa::supported_configs(device, direction); },
                              sample_rate, channels, direction);
}

// Example: requested 96000 with default 44100 gives 44100, logged; requested 0 with default 0
// gives 48000.
uint32_t choose_capture_rate(const Result<std::vector<alsa::SupportedConfig>>& configs,
                             uint32_t requested, uint32_t default_rate, const LogLine& log) {
    constexpr uint32_t kHighest = 48000;
    auto usable = [](uint32_t rate) { return rate >= 1 && rate <= kHighest; };
    bool offered = false;
    if (configs) {
        offered = std::any_of(configs->begin(), configs->end(), [&](const auto& c) {
            return c.min_sample_rate <= requested && requested <= c.max_sample_rate;
        });
    }
    uint32_t chosen = requested;
    if (!usable(requested) || !offered) chosen = usable(default_rate) ? default_rate : kHighest;
    if (chosen != requested) {
        log(fmt::format("{}input rate {} Hz unsupported/corrupt; opening at {} Hz instead",
                        logging::kModemPrefix, requested, chosen));
    }
    return chosen;
}

// The strict comparison keeps the first listed config within a preference class. Example: [U16,
// F32, I16] all covering the rate gives I16.
alsa::SampleFormat choose_sample_format(const Result<std::vector<alsa::SupportedConfig>>& configs,
                                        uint32_t sample_rate, alsa::SampleFormat default_format) {
    auto preference = [](alsa::SampleFormat f) {
        if (f == alsa::SampleFormat::I16) return 0;
        if (f == alsa::SampleFormat::F32) return 1;
        return 2;
    };
    if (!configs) return default_format;
    const alsa::SupportedConfig* best = nullptr;
    for (const alsa::SupportedConfig& c : *configs) {
        if (c.min_sample_rate > sample_rate || sample_rate > c.max_sample_rate) continue;
        if (!best || preference(c.format) < preference(best->format)) best = &c;
    }
    return best ? best->format : default_format;
}

// Empty for the three formats that the CaptureBuffer and PlaybackBuffer variants carry.
std::string refused_format_name(alsa::SampleFormat format) {
    switch (format) {
        case alsa::SampleFormat::I16:
        case alsa::SampleFormat::U16:
        case alsa::SampleFormat::F32:
            return "";
        default:
            return std::string(alsa::format_short_name(format));
    }
}

std::unique_ptr<StreamBuilder> alsa_stream_builder(alsa::Device device, Direction direction,
                                                   alsa::StreamConfig config) {
    return std::make_unique<AlsaStreamBuilder>(std::move(device), direction, config);
}

std::string_view direction_word(Direction direction) {
    return direction == Direction::Input ? "input" : "output";
}

// Stop is checked before each slice. Example: attempt 1 waits 250 ms as slices of 100, 100 and 50,
// then raises attempt to 2. An attempt past the table reads the last row.
void backoff_wait(unsigned& attempt, const std::atomic<bool>& stop, const SleepFor& sleep) {
    const unsigned last_row = static_cast<unsigned>(kBackoffTable.size() - 1);
    std::chrono::milliseconds left = kBackoffTable[std::min(attempt, last_row)];
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        const std::chrono::milliseconds slice = std::min(left, kStreamSlice);
        sleep(slice);
        left -= slice;
        if (left <= std::chrono::milliseconds::zero()) {
            attempt = std::min(attempt + 1, last_row);
            return;
        }
    }
}

void backoff_wait(unsigned& attempt, const std::atomic<bool>& stop) {
    backoff_wait(attempt, stop, sleep_on_this_thread);
}

// duration_cast truncates, so 59.9 s counts as 59 and does not reset.
bool attempt_resets(std::optional<Clock::time_point> last_rebuild, Clock::time_point started,
                    Clock::time_point now) {
    auto whole_seconds = [now](Clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - since);
    };
    const bool rebuild_long_ago =
        !last_rebuild || whole_seconds(*last_rebuild) >= kAttemptResetAfter;
    return rebuild_long_ago && whole_seconds(started) >= kAttemptResetAfter;
}

// The predicate returns at once when a token is already set; the token is cleared either way, so
// one unpark ends at most one sleep.
void Parker::park_for(std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> guard(lock_);
    woken_.wait_for(guard, slice, [this] { return token_; });
    token_ = false;
}

// The lock only orders the token; notify comes after it is released.
void Parker::unpark() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        token_ = true;
    }
    woken_.notify_all();
}

// Stop is set before unparking, so the woken thread sees it. A thread that is not joinable counts
// as stopped. The wait is on `ended`, because join has no timeout; a thread still stuck in a call
// is detached and runs to its own end.
bool stop_stream_thread(std::thread& thread, StreamControl& control) {
    control.stop.store(true, std::memory_order_relaxed);
    control.parker.unpark();
    if (!thread.joinable()) return true;
    if (!control.ended->wait_for(kStreamStopWait)) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

Result<std::thread> start_stream_thread(StreamThreadPlan plan,
                                        std::shared_ptr<StreamControl> control) {
    // Copied before the plan moves into the thread.
    const Direction direction = plan.direction;
    const std::chrono::milliseconds start_wait = plan.start_wait;
    std::promise<Status> reply;
    std::future<Status> reply_received = reply.get_future();
    Result<std::thread> started =
        named_thread::start(kThreadName, StreamThread(std::move(plan), control, std::move(reply)));
    if (!started) {
        return started.error().with_context(direction == Direction::Input
                                                ? "spawn soundcard thread"
                                                : "spawn soundcard output thread");
    }
    std::thread thread = std::move(*started);

    Status outcome;
    try {
        // On a timeout the thread is still in its first build or play; it is told to stop, woken
        // and detached.
        if (reply_received.wait_for(start_wait) != std::future_status::ready) {
            // Still in its first build or start: it stops when that returns.
            control->stop.store(true, std::memory_order_relaxed);
            control->parker.unpark();
            thread.detach();
            return make_error("audio {} stream did not start within {} ms",
                              direction_word(direction), start_wait.count());
        }
        outcome = reply_received.get();
    } catch (const std::future_error&) {
        thread.join();
        return make_error("audio {} thread exited unexpectedly", direction_word(direction));
    }
    // The thread has left its loop after replying, so this join waits only for finish.
    if (!outcome) {
        thread.join();
        return make_error("cpal {}", outcome.error_text());
    }
    return thread;
}

}  // namespace soundcard
