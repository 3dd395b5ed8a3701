// ALSA streams on paced test devices: capture delivers the device's frames in
// order, playback hands the device exactly what the callback wrote and keeps
// at most four periods queued, a failing device reports once, and close leaves
// nothing behind.

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/alsa_stream.h"
#include "support/allocation_failure.h"
#include "support/alsa_config.h"
#include "support/scratch_dir.h"

namespace {

using alsa::Direction;
using alsa::SampleFormat;
using namespace std::chrono_literals;

// Device with no description, open to both directions, for a name defined in the test
// configuration.
alsa::Device named(const std::string& name) {
    return {name, std::nullopt, alsa::Ioid::Both};
}

// Maps a stream format to the ALSA format name the test configuration expects; any format not
// listed, I16 included, maps to "S16_LE".
const char* alsa_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::U16:
            return "U16_LE";
        case SampleFormat::F32:
            return "FLOAT_LE";
        default:
            return "S16_LE";
    }
}

// Every sample of a period as raw bytes, whatever its format.
std::vector<uint8_t> bytes_of(alsa::Samples samples) {
    // std::visit hands over the span for whichever format the period carries; size_bytes() counts
    // 2 or 4 bytes per sample, so the copy is the period's raw memory.
    return std::visit(
        [](auto span) {
            const auto* p = reinterpret_cast<const uint8_t*>(span.data());
            return std::vector<uint8_t>(p, p + span.size_bytes());
        },
        samples);
}

// Collects what a stream's callbacks report, from its service thread.
struct Collector {
    // Appends one period and counts it. Every member is reached only under the mutex, because
    // callbacks run on the stream's service thread while the test thread polls.
    void add(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        data.insert(data.end(), bytes.begin(), bytes.end());
        ++periods;
    }
    // Byte count so far, polled by wait_until from the test thread.
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return data.size();
    }
    // Records only the error's text, which is all the tests compare.
    void fail(const Error& e) {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(e.text);
    }
    // Returns a copy, so the caller can inspect it without holding the lock.
    std::vector<std::string> error_texts() {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }

    std::mutex mutex;
    std::vector<uint8_t> data;
    std::vector<std::string> errors;
    int periods = 0;
};

// Waits (a generous hang guard) until `done` holds.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
    // Polls every 2 ms and returns false once the limit has passed, so a stuck stream fails its
    // ASSERT instead of hanging the test.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A distinct, easily told apart value for every sample index.
std::vector<uint8_t> pattern(SampleFormat format, std::size_t samples) {
    // F32 samples are (i mod 4001 - 2000) / 2048, which is exact in float and lies within -0.977
    // to 0.977; for example, i = 0 gives -0.9765625. Other formats get a 16-bit little-endian i *
    // 37 + 11, so i = 1 gives the bytes 0x30 0x00.
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < samples; ++i) {
        if (format == SampleFormat::F32) {
            const float v = static_cast<float>(static_cast<int>(i % 4001) - 2000) / 2048.0f;
            uint8_t b[4];
            std::memcpy(b, &v, 4);
            out.insert(out.end(), b, b + 4);
        } else {
            const uint16_t v = static_cast<uint16_t>(i * 37 + 11);
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    return out;
}

// Silence is zero for F32 and I16, but for U16 it is the midpoint 0x8000, stored little-endian as
// 0x00 0x80.
std::vector<uint8_t> silence(SampleFormat format, std::size_t samples) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < samples; ++i) {
        if (format == SampleFormat::F32) {
            out.insert(out.end(), 4, 0);
        } else {
            out.push_back(0);
            out.push_back(format == SampleFormat::U16 ? 0x80 : 0);
        }
    }
    return out;
}

// The stream formats exercised end to end.
constexpr SampleFormat kStreamFormats[] = {SampleFormat::I16, SampleFormat::U16, SampleFormat::F32};

// 1000 stereo frames at 8000 Hz play for 125 ms, and the expected period of 160 frames is 20 ms.
// The test waits for twice the file so that it also sees what follows the end of the capture data.
TEST(AlsaStream, CaptureDeliversTheDeviceFramesInOrderInEachFormat) {
    for (SampleFormat format : kStreamFormats) {
        SCOPED_TRACE(alsa::format_short_name(format));
        test_support::ScratchDir dir;
        const std::size_t channels = 2, frames = 1000;
        const std::vector<uint8_t> file = pattern(format, channels * frames);
        test_support::write_bytes(dir.file("capture.raw"), file);
        test_support::AlsaConfig config;
        config.pcm("cap", {.formats = {alsa_format_name(format)},
                           .channels = {2},
                           .rates = {8000},
                           .capture_file = dir.file("capture.raw")});
        test_support::ScopedAlsaConfig scoped(dir, config);

        Collector got;
        Result<alsa::Stream> stream = alsa::build_stream(
            named("cap"), Direction::Input, {2, 8000, format},
            [&](alsa::Samples s) { got.add(bytes_of(s)); }, [&](const Error& e) { got.fail(e); });
        ASSERT_TRUE(stream) << stream.error_text();
        EXPECT_EQ(stream->period_frames(), 160u);
        ASSERT_TRUE(stream->play());
        ASSERT_TRUE(wait_until([&] { return got.size() >= 2 * file.size(); }));
        stream->close();

        // Taken even after close, so the data is read under the same lock its writers used.
        std::lock_guard<std::mutex> lock(got.mutex);
        EXPECT_TRUE(got.errors.empty());
        // Data arrives in whole periods: 160 frames × 2 channels × 2 bytes is 640 bytes for the
        // 16-bit formats and 1280 for F32.
        EXPECT_EQ(got.data.size() % (160 * channels * (format == SampleFormat::F32 ? 4 : 2)), 0u);
        ASSERT_GE(got.data.size(), 2 * file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), got.data.begin()));
        const std::vector<uint8_t> after(got.data.begin() + static_cast<long>(file.size()),
                                         got.data.end());
        // Once the file is exhausted the device delivers silence, so the rest must equal silence
        // of the same sample count.
        EXPECT_EQ(after, silence(format, after.size() / (format == SampleFormat::F32 ? 4 : 2)));
    }
}

// The card supplies S16 data, and the plug layer must hand the stream F32 equal to s / 32768; for
// example, the first pattern sample, 11, becomes 11 / 32768.
TEST(AlsaStream, CaptureThroughPlugOverACardConvertsTheDeviceFormat) {
    test_support::ScratchDir dir;
    const std::vector<uint8_t> file = pattern(SampleFormat::I16, 800);
    test_support::write_bytes(dir.file("capture.raw"), file);
    test_support::AlsaConfig config;
    config.card("Device", 1, {{.rates = {8000}, .capture_file = dir.file("capture.raw")}});
    test_support::ScopedAlsaConfig scoped(dir, config);

    Collector got;
    Result<alsa::Stream> stream = alsa::build_stream(
        named("plughw:CARD=Device,DEV=0"), Direction::Input, {1, 8000, SampleFormat::F32},
        [&](alsa::Samples s) { got.add(bytes_of(s)); }, [&](const Error& e) { got.fail(e); });
    ASSERT_TRUE(stream) << stream.error_text();
    ASSERT_TRUE(stream->play());
    // 800 mono F32 samples take 4 × 800 bytes.
    ASSERT_TRUE(wait_until([&] { return got.size() >= 4 * 800; }));
    stream->close();
    std::lock_guard<std::mutex> lock(got.mutex);
    for (std::size_t i = 0; i < 800; ++i) {
        const int16_t s = static_cast<int16_t>(file[2 * i] | (file[2 * i + 1] << 8));
        float f;
        std::memcpy(&f, &got.data[4 * i], 4);
        ASSERT_EQ(f, static_cast<float>(s) / 32768.0f) << "sample " << i;
    }
}

// At 48000 Hz a 1000 Hz tone has 48 samples per cycle, so 4800 samples cover 100 cycles. F32
// values are scaled by 32768 so that both formats are checked against the same 16384 peak.
TEST(AlsaStream, CaptureToneIsASineOfTheGivenPeak) {
    test_support::ScratchDir dir;
    test_support::AlsaConfig config;
    config.pcm("tone", {.formats = {"S16_LE", "FLOAT_LE"}, .tone_hz = 1000});
    test_support::ScopedAlsaConfig scoped(dir, config);
    for (SampleFormat format : {SampleFormat::I16, SampleFormat::F32}) {
        SCOPED_TRACE(alsa::format_short_name(format));
        std::mutex mutex;
        std::vector<double> samples;
        Result<alsa::Stream> stream = alsa::build_stream(
            named("tone"), Direction::Input, {1, 48000, format},
            [&](alsa::Samples s) {
                std::lock_guard<std::mutex> lock(mutex);
                std::visit(
                    [&](auto span) { samples.insert(samples.end(), span.begin(), span.end()); }, s);
            },
            nullptr);
        ASSERT_TRUE(stream) << stream.error_text();
        ASSERT_TRUE(stream->play());
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return samples.size() >= 4800;
        }));
        stream->close();
        const double scale = format == SampleFormat::F32 ? 32768.0 : 1.0;
        double peak = 0;
        for (std::size_t n = 0; n < 4800; ++n) {
            const double expected = 16384.0 * std::sin(2.0 * M_PI * 1000.0 * n / 48000.0);
            ASSERT_NEAR(samples[n] * scale, expected, 0.5) << "sample " << n;
            peak = std::max(peak, std::abs(samples[n] * scale));
        }
        EXPECT_NEAR(peak, 16384.0, 0.5);
    }
}

// The first callback stalls for 400 ms, longer than the 100 to 300 ms buffer asserted below.
// Without xrun mode the device waits and every frame still arrives in order; in xrun mode the
// overrun is reported once, as a broken pipe.
TEST(AlsaStream, ALateCaptureWaitsUnlessTheDeviceIsInXrunMode) {
    for (bool xrun : {false, true}) {
        SCOPED_TRACE(xrun ? "xrun" : "waits");
        test_support::ScratchDir dir;
        const std::vector<uint8_t> file = pattern(SampleFormat::I16, 8000);
        test_support::write_bytes(dir.file("capture.raw"), file);
        test_support::AlsaConfig config;
        config.pcm("cap", {.rates = {8000}, .capture_file = dir.file("capture.raw"), .xrun = xrun});
        test_support::ScopedAlsaConfig scoped(dir, config);

        Collector got;
        bool stalled = false;
        Result<alsa::Stream> stream = alsa::build_stream(
            named("cap"), Direction::Input, {1, 8000, SampleFormat::I16},
            [&](alsa::Samples s) {
                // Once, longer than the whole capture buffer.
                if (!stalled) std::this_thread::sleep_for(400ms);
                // Only the service thread touches stalled, so it needs no lock.
                stalled = true;
                got.add(bytes_of(s));
            },
            [&](const Error& e) { got.fail(e); });
        ASSERT_TRUE(stream) << stream.error_text();
        // buffer_frames * 1000 / 8000 is the buffer length in milliseconds at 8000 Hz.
        ASSERT_GE(stream->buffer_frames() * 1000 / 8000, 100u);
        ASSERT_LE(stream->buffer_frames() * 1000 / 8000, 300u);
        ASSERT_TRUE(stream->play());
        // Stops at whichever comes first: the whole 8000-sample (one second) file or an error.
        ASSERT_TRUE(
            wait_until([&] { return got.size() >= file.size() || !got.error_texts().empty(); }));
        stream->close();
        if (xrun) {
            ASSERT_EQ(got.error_texts().size(), 1u);
            EXPECT_TRUE(got.error_texts()[0].ends_with(": Broken pipe")) << got.error_texts()[0];
        } else {
            EXPECT_TRUE(got.error_texts().empty());
            std::lock_guard<std::mutex> lock(got.mutex);
            ASSERT_GE(got.data.size(), file.size());
            EXPECT_TRUE(std::equal(file.begin(), file.end(), got.data.begin()));
        }
    }
}

// Playback: the callback writes consecutive sample numbers; the recording is
// what the device consumed.
struct PlaybackRun {
    // written holds what the callback produced, recorded what the device consumed, and period and
    // buffer the stream's reported sizes in frames.
    std::vector<uint8_t> written;
    std::vector<uint8_t> recorded;
    uint32_t period = 0;
    uint32_t buffer = 0;
    std::vector<std::string> errors;
};

// Plays until the callback has written `frames` frames (stereo), then closes.
PlaybackRun run_playback(SampleFormat format, uint32_t rate, unsigned min_buffer_ms,
                         std::size_t frames) {
    test_support::ScratchDir dir;
    test_support::AlsaConfig config;
    config.pcm("play", {.formats = {alsa_format_name(format)},
                        .channels = {2},
                        .rates = {rate},
                        .record_file = dir.file("played.raw"),
                        .min_buffer_ms = min_buffer_ms});
    test_support::ScopedAlsaConfig scoped(dir, config);

    PlaybackRun run;
    Collector got;
    std::size_t next = 0;
    // Numbers samples consecutively modulo 30000, cast to the span's element type. The period is
    // copied only after it is filled, so written is exactly what the device was given.
    auto fill = [&](alsa::Samples s) {
        std::visit(
            [&](auto span) {
                for (auto& v : span) {
                    using T = std::remove_reference_t<decltype(v)>;
                    v = static_cast<T>(next++ % 30000);
                }
            },
            s);
        got.add(bytes_of(s));
    };
    Result<alsa::Stream> stream =
        alsa::build_stream(named("play"), Direction::Output, {2, rate, format}, fill,
                           [&](const Error& e) { got.fail(e); });
    // A build failure is returned as the only error, with nothing played.
    if (!stream) {
        run.errors.push_back(stream.error_text());
        return run;
    }
    run.period = stream->period_frames();
    run.buffer = stream->buffer_frames();
    Status played = stream->play();
    if (!played) run.errors.push_back(played.error_text());
    // Frames × 2 channels × bytes per sample, for example 2400 × 2 × 2 = 9600 for I16.
    const std::size_t bytes = frames * 2 * (format == SampleFormat::F32 ? 4 : 2);
    // A timeout is recorded as "hang" rather than asserted, so the stream is still closed and the
    // recording still read.
    if (!wait_until([&] { return got.size() >= bytes; })) run.errors.push_back("hang");
    stream->close();
    run.written = got.data;
    for (auto& e : got.errors) run.errors.push_back(e);
    // Read after close, so the record holds everything the device consumed.
    run.recorded = test_support::read_bytes(dir.file("played.raw"));
    return run;
}

TEST(AlsaStream, PlaybackRecordingIsWhatTheCallbackWroteInEachFormat) {
    for (SampleFormat format : kStreamFormats) {
        SCOPED_TRACE(alsa::format_short_name(format));
        // 2400 frames at 8000 Hz is 300 ms; the expected period of 80 frames is 10 ms.
        PlaybackRun run = run_playback(format, 8000, 0, 2400);
        ASSERT_TRUE(run.errors.empty()) << run.errors.front();
        EXPECT_EQ(run.period, 80u);
        const std::size_t frame = 2 * (format == SampleFormat::F32 ? 4 : 2);
        // Everything played was written, in order.
        ASSERT_GE(run.written.size(), 2400 * frame);
        ASSERT_LE(run.recorded.size(), run.written.size());
        EXPECT_TRUE(std::equal(run.recorded.begin(), run.recorded.end(), run.written.begin()));
        // Dropped, never drained: at most the four queued periods were not played.
        EXPECT_LE(run.written.size() - run.recorded.size(), 4 * run.period * frame);
    }
}

// A device minimum of 500 ms makes the buffer at least rate / 2, yet the queue must stay within
// four 10 ms periods: 80 frames at 8000 Hz and 480 at 48000 Hz. At most 4 × period × 4 bytes may
// go unplayed.
TEST(AlsaStream, PlaybackQueuesAtMostFourPeriodsOnALargeDeviceBuffer) {
    for (uint32_t rate : {8000u, 48000u}) {
        SCOPED_TRACE(rate);
        PlaybackRun run = run_playback(SampleFormat::I16, rate, 500, rate / 5);
        ASSERT_TRUE(run.errors.empty()) << run.errors.front();
        EXPECT_GE(run.buffer, rate / 2);
        EXPECT_EQ(run.period, rate / 100);
        const std::size_t frame = 4;
        ASSERT_LE(run.recorded.size(), run.written.size());
        EXPECT_TRUE(std::equal(run.recorded.begin(), run.recorded.end(), run.written.begin()));
        EXPECT_LE(run.written.size() - run.recorded.size(), 4 * run.period * frame);
    }
}

// The device fails after 100 ms. The extra 200 ms wait gives any second report time to appear, and
// calls counts both callbacks, so no invocation of either may follow close().
TEST(AlsaStream, AFailingDeviceReportsOnceAndNothingAfterClose) {
    for (Direction direction : {Direction::Input, Direction::Output}) {
        SCOPED_TRACE(direction == Direction::Input ? "input" : "output");
        test_support::ScratchDir dir;
        test_support::AlsaConfig config;
        config.pcm("failing", {.fail_after_ms = 100});
        test_support::ScopedAlsaConfig scoped(dir, config);

        Collector got;
        std::atomic<int> calls{0};
        Result<alsa::Stream> stream = alsa::build_stream(
            named("failing"), direction, {1, 48000, SampleFormat::I16},
            [&](alsa::Samples) { ++calls; },
            [&](const Error& e) {
                got.fail(e);
                ++calls;
            });
        ASSERT_TRUE(stream) << stream.error_text();
        ASSERT_TRUE(stream->play());
        ASSERT_TRUE(wait_until([&] { return !got.error_texts().empty(); }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(got.error_texts(), std::vector<std::string>{"snd_pcm_avail_update: Broken pipe"});
        stream->close();
        const int at_close = calls.load();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(calls.load(), at_close);
    }
}

// Each row expects one report; with memory for the text it is "stream callback: callback
// exploded", and without that memory it is empty.
TEST(AlsaStream, ACallbackThatThrowsIsReportedOnceEvenWithoutMemoryForItsText) {
    // The callback throws on the service thread; in the second row, building
    // the error's text fails as well. Either way the error callback hears of
    // it once and nothing escapes the thread.
    struct Row {
        const char* name;
        bool out_of_memory;
        std::string error;
    };
    const Row rows[] = {
        {"with memory", false, "stream callback: callback exploded"},
        {"out of memory", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::ScratchDir dir;
        test_support::AlsaConfig config;
        config.pcm("dev", {});
        test_support::ScopedAlsaConfig scoped(dir, config);

        Collector got;
        const std::thread::id test_thread = std::this_thread::get_id();
        Result<alsa::Stream> stream = alsa::build_stream(
            named("dev"), Direction::Output, {1, 48000, SampleFormat::I16},
            [&](alsa::Samples) {
                // Calls on the test thread are the prefill and return normally; only the service
                // thread throws.
                if (std::this_thread::get_id() == test_thread) return;  // the prefill
                // The exception and its message are created before allocation failure is armed, so
                // arming only affects what the stream allocates afterwards.
                std::runtime_error exploded("callback exploded");
                if (row.out_of_memory) test_support::fail_allocations("alsa-playback", 1);
                throw exploded;
            },
            [&](const Error& e) { got.fail(e); });
        ASSERT_TRUE(stream) << stream.error_text();
        ASSERT_TRUE(stream->play());
        ASSERT_TRUE(wait_until([&] { return !got.error_texts().empty(); }));
        stream->close();
        // Disarmed after close, so later allocations in this test are unaffected.
        test_support::disarm_allocation_failures();
        EXPECT_EQ(got.error_texts(), std::vector<std::string>{row.error});
    }
}

// Each row must fail in both directions with the text of the step that refused it, so no callbacks
// are needed. 46000 Hz lies between the device's two rates, and I24 is refused before ALSA is
// reached.
TEST(AlsaStream, BuildRefusesWhatTheDeviceCannotDo) {
    test_support::ScratchDir dir;
    test_support::write_bytes(dir.file("busy"), {});
    test_support::AlsaConfig config;
    config.pcm("dev", {.rates = {44100, 48000}}).pcm("busy", {.busy_while = dir.file("busy")});
    test_support::ScopedAlsaConfig scoped(dir, config);
    struct Row {
        std::string name;
        alsa::StreamConfig config;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"dev", {1, 46000, SampleFormat::I16}, "snd_pcm_hw_params_set_rate: Invalid argument"},
        {"dev", {2, 48000, SampleFormat::I16}, "snd_pcm_hw_params_set_channels: Invalid argument"},
        {"dev", {1, 48000, SampleFormat::F32}, "snd_pcm_hw_params_set_format: Invalid argument"},
        {"dev", {1, 48000, SampleFormat::I24}, "unsupported stream sample format: I24"},
        {"busy", {1, 48000, SampleFormat::I16}, "snd_pcm_open: Device or resource busy"},
        {"missing", {1, 48000, SampleFormat::I16}, "snd_pcm_open: No such file or directory"},
        {std::string("dev\0", 4), {1, 48000, SampleFormat::I16}, "snd_pcm_open: Invalid argument"},
    };
    for (const Row& row : rows) {
        for (Direction direction : {Direction::Input, Direction::Output}) {
            Result<alsa::Stream> stream =
                alsa::build_stream(named(row.name), direction, row.config, nullptr, nullptr);
            ASSERT_FALSE(stream) << row.name << " " << row.config.sample_rate;
            EXPECT_EQ(stream.error_text(), row.error);
        }
    }
}

// Counts a directory's entries, "." and ".." included, and gives 0 if it cannot be opened; the
// test compares counts only, so the constant entries cancel out.
std::size_t entries(const char* path) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(path)) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

// Two warm-up cycles run before the baseline, so anything created once on first use is already
// counted. Fifty more alternating cycles must then leave the process's descriptor and thread
// counts unchanged.
TEST(AlsaStream, BuildPlayCloseCyclesLeaveNoThreadOrDescriptor) {
    test_support::ScratchDir dir;
    test_support::AlsaConfig config;
    config.pcm("dev", {.tone_hz = 1000, .record_file = dir.file("played.raw")});
    test_support::ScopedAlsaConfig scoped(dir, config);
    auto cycle = [](Direction direction) {
        std::atomic<int> periods{0};
        Result<alsa::Stream> stream = alsa::build_stream(
            named("dev"), direction, {1, 48000, SampleFormat::I16},
            [&](alsa::Samples) { ++periods; }, nullptr);
        ASSERT_TRUE(stream) << stream.error_text();
        ASSERT_TRUE(stream->play());
        if (direction == Direction::Input) {
            // Input waits for a delivered period, so the service thread has really run before
            // close.
            ASSERT_TRUE(wait_until([&] { return periods.load() > 0; }));
        }
        stream->close();
    };
    cycle(Direction::Input);
    cycle(Direction::Output);
    const std::size_t fds = entries("/proc/self/fd");
    const std::size_t threads = entries("/proc/self/task");
    for (int i = 0; i < 50; ++i) {
        cycle(i % 2 == 0 ? Direction::Input : Direction::Output);
    }
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(entries("/proc/self/task"), threads);
}

}  // namespace
