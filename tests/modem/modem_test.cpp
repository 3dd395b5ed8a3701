/*
 * Exercises the modem's main loop over a real connection to a test parent. A fixture creates a
 * Modem whose clock only the test moves, injects device pipelines through ModemTestAccess, feeds
 * sample blocks into capture queues and runs one loop turn per block, then reads the IPC messages
 * the parent received. Other tests drive Modem::run to its end (peer close, signals, a broken
 * writer, shutdown) and check the stderr lines and the order in which a logging Station sees key,
 * submit, unkey and release during teardown. The remaining tests send configuration, gain, start
 * and stop requests through handle_ipc and inspect the stored settings, the pipelines and the
 * registered outputs.
 */
#include "modem/modem.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/soundcard_capture.h"
#include "invariant.h"
#include "ipc/inbound_queue.h"
#include "ipc/timestamp.h"
#include "modem/rx_messages.h"
#include "support/afsk_recording.h"
#include "support/afsk_signal.h"
#include "support/alsa_config.h"
#include "support/eventually.h"
#include "support/fake_stream.h"
#include "support/flac_file.h"
#include "support/hdlc_bits.h"
#include "support/modem_test_access.h"
#include "support/scratch_dir.h"
#include "support/stderr_capture.h"
#include "support/test_modulators.h"
#include "support/test_parent.h"

namespace {

using namespace std::chrono_literals;
using ipc::proto::IpcMessage;
using modem::ChannelConfig;
using modem::ChannelDemod;
using modem::ChannelPipeline;
using modem::ModemTestAccess;
using Samples = std::vector<int16_t>;

// Rate of every generated AFSK signal, and also the rate given to the sources that add_device
// injects, so the demodulators and the samples agree.
constexpr uint32_t kAfskRate = 44100;
// Default number of samples per block in play; a 10000-sample signal, for example, goes out as
// nine full blocks and one of 784.
constexpr size_t kBlock = 1024;

// A monotonic clock that only the test moves, in whole milliseconds.
class SteppedClock {
public:
    // The value is atomic, so a store made here is seen by the modem's copy of the clock function
    // on its next call.
    void set_ms(int64_t ms) { ms_->store(ms); }
    std::function<modem::MonotonicTime()> function() const {
        // The lambda holds the shared counter rather than a snapshot, so setting the time on the
        // fixture moves the clock the modem was given.
        return [ms = ms_] { return modem::MonotonicTime(std::chrono::milliseconds(ms->load())); };
    }

private:
    // Every clock starts at 0 ms until a test sets it.
    std::shared_ptr<std::atomic<int64_t>> ms_ = std::make_shared<std::atomic<int64_t>>(0);
};

// Fields not set here keep ChannelConfig's defaults; the modem type and ensemble strings go
// through the same parsers the modem uses.
ChannelConfig channel_config(uint32_t channel, std::string_view modem_type,
                             std::string_view ensemble, size_t slicers = 1) {
    ChannelConfig cfg;
    cfg.channel = channel;
    cfg.modem_type = modem::parse_modem_type(modem_type);
    cfg.demod_ensemble = modem::parse_demod_ensemble(ensemble);
    cfg.num_slicers = slicers;
    return cfg;
}

// The main demodulator and one extra per entry of `extras` are all built at `rate`; the pipeline's
// channel number comes from `cfg`, whatever channel the extras carry.
ChannelPipeline pipeline_for(const ChannelConfig& cfg, uint32_t rate,
                             const std::vector<ChannelConfig>& extras = {}) {
    ChannelPipeline pipeline{modem::create_demod(cfg, rate), {}, cfg.channel};
    for (const ChannelConfig& extra : extras) {
        pipeline.extra_demods.push_back(modem::create_demod(extra, rate));
    }
    return pipeline;
}

Samples silence(size_t n) {
    return Samples(n, 0);
}

// Appends the parts in order into a single sample vector.
Samples concat(std::initializer_list<Samples> parts) {
    Samples out;
    for (const Samples& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 1200-baud AFSK of `frames` (each with its FCS) between stretches of silence.
Samples afsk_frames(const std::vector<std::vector<uint8_t>>& frames) {
    test_support::AfskTones tones;
    tones.sample_rate = kAfskRate;
    const auto stream = test_support::frame_stream(frames);
    const auto wave = test_support::afsk_waveform(stream.levels, tones);
    // At 44100 Hz, 4000 samples of lead-in are about 91 ms and 12000 of tail about 272 ms; the DCD
    // tests rely on the tail to see detection drop again by the end.
    return concat({silence(4000), test_support::to_pcm16(wave), silence(12000)});
}

// AFSK of one frame whose FCS is wrong.
Samples afsk_bad_frame() {
    test_hdlc::HdlcBits bits;
    // 32 flags ahead of the frame, then the stuffed frame and 8 closing flags.
    bits.flags(32);
    auto broken = test_hdlc::with_fcs(test_support::test_frame(7, 40));
    // Flips one bit of the frame's final byte, which belongs to the FCS, so the HDLC framing stays
    // intact while the check fails.
    broken.back() ^= 0x10;
    bits.stuffed(broken).flags(8);
    test_support::AfskTones tones;
    tones.sample_rate = kAfskRate;
    const auto levels = test_hdlc::LineEncoder(false).encode(bits.bits());
    return concat({silence(4000),
                   test_support::to_pcm16(test_support::afsk_waveform(levels, tones)),
                   silence(12000)});
}

// Copies every message the predicate accepts, keeping the order in which they were written.
template <class Pred>
std::vector<IpcMessage> only(const std::vector<IpcMessage>& messages, Pred pred) {
    std::vector<IpcMessage> out;
    for (const auto& m : messages) {
        if (pred(m)) out.push_back(m);
    }
    return out;
}

std::vector<IpcMessage> frames_of(const std::vector<IpcMessage>& messages) {
    return only(messages, [](const IpcMessage& m) { return m.has_received_frame(); });
}
std::vector<IpcMessage> dcd_of(const std::vector<IpcMessage>& messages) {
    return only(messages, [](const IpcMessage& m) { return m.has_dcd_change(); });
}
std::vector<IpcMessage> levels_of(const std::vector<IpcMessage>& messages) {
    return only(messages, [](const IpcMessage& m) { return m.has_device_level_update(); });
}

// A Modem over a real connection to the test as its parent, with a stepped
// clock; the test adds input devices and runs single turns of the loop.
class ModemFixture : public ::testing::Test {
protected:
    // Each test starts from a modem with default options; a test may call make_modem again with
    // its own.
    void SetUp() override { make_modem({}); }

    void make_modem(modem::ModemOptions options) {
        auto connection = parent.take_connection();
        // The stepped clock always replaces any clock passed in, so all timing in these tests
        // follows set_ms.
        options.clock = clock.function();
        // A termination signal of 0 unless one is given, so a turn never sees a signal the test
        // did not ask for.
        if (!options.termination_signal) options.termination_signal = [] { return 0; };
        auto made = modem::Modem::create(std::move(connection.handle),
                                         std::move(connection.inbound), std::move(options));
        // ASSERT here returns only from make_modem, not from the test that called it.
        ASSERT_TRUE(made.ok()) << made.error_text();
        modem = std::move(*made);
    }

    // An input device feeding one channel, whose blocks the test sends; its
    // source has no thread.
    audio::CaptureSender add_device(uint32_t device_id, ChannelPipeline channel,
                                    float gain_db = 0.0f) {
        // The device feeds exactly one channel pipeline, which the pipeline takes over.
        std::vector<ChannelPipeline> channels;
        channels.push_back(std::move(channel));
        auto [sender, receiver] = audio::make_capture_queue();
        // The stop flag and the gain cell stay in the fixture's maps, so a test can read whether
        // teardown set the flag and change the gain while the pipeline runs.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        stops[device_id] = stop;
        gains[device_id] = std::make_shared<modem::GainCell>(gain_db);
        // An AudioSource built on an empty std::thread produces nothing; every block the pipeline
        // sees comes through the returned sender.
        modem::DevicePipeline pipeline{audio::AudioSource(stop, std::thread(), kAfskRate),
                                       std::move(receiver), std::move(channels), gains[device_id]};
        // Installs the pipeline directly in the modem's device set, bypassing the start request.
        ModemTestAccess::devices(*modem).run(device_id, std::move(pipeline));
        return std::move(sender);
    }

    const modem::ChannelPipeline& channel(uint32_t device_id, size_t index = 0) {
        const auto& pipelines = ModemTestAccess::devices(*modem).pipelines();
        // at() throws when the device or the index is gone, which is how a removed device would
        // surface here.
        return pipelines.at(device_id).channel_pipelines.at(index);
    }

    modem::ChannelCounters::Counts counts(uint32_t channel) {
        return ModemTestAccess::counters(*modem).of(channel);
    }

    // Runs a single iteration of the loop; every test that calls it expects true back.
    bool turn() { return ModemTestAccess::turn(*modem); }

    // Sends `samples` in blocks of `block` and runs one turn per block;
    // `after_turn` sees the messages each turn wrote.
    std::vector<IpcMessage> play(
        audio::CaptureSender& sender, const Samples& samples, size_t block = kBlock,
        const std::function<void(const std::vector<IpcMessage>&)>& after_turn = nullptr) {
        std::vector<IpcMessage> all;
        // The last block may be short, since end is clamped to the sample count; one block goes
        // out per turn, so the queue never needs room for more than one.
        for (size_t start = 0; start < samples.size(); start += block) {
            const size_t end = std::min(samples.size(), start + block);
            // A failed send is recorded as a test failure, and the loop still runs the turn.
            EXPECT_TRUE(sender.try_send(
                audio::SampleBlock(samples.begin() + start, samples.begin() + end)));
            EXPECT_TRUE(turn());
            // Takes what the parent has received so far, so each turn's batch holds only what that
            // turn wrote.
            auto written = parent.available();
            if (after_turn) after_turn(written);
            all.insert(all.end(), written.begin(), written.end());
        }
        return all;
    }

    // The parent end of the modem's connection; make_modem takes its connection, and the tests
    // read the written messages from it.
    test_support::TestParent parent;
    SteppedClock clock;
    std::unique_ptr<modem::Modem> modem;
    // Stop flags and gain cells of injected devices, keyed by device id.
    std::map<uint32_t, std::shared_ptr<std::atomic<bool>>> stops;
    std::map<uint32_t, modem::SharedGainCell> gains;
};

// Each block is 960 full-scale samples, so peak and RMS are equal; reports come at 0, 200 and 400
// ms, while 199 and 399 fall within 200 ms of the last one.
TEST_F(ModemFixture, InputLevelsAtFirstBlockThenEvery200msWithTheLiveGain) {
    auto sender = add_device(4, pipeline_for(channel_config(1, "afsk", "single"), kAfskRate));
    // (clock ms, gain dB for the block) -> report expected with (peak = RMS dBFS, clipping).
    struct Step {
        int64_t ms;
        float gain_db;
        bool report;
        float dbfs;
        bool clipping;
        float channel_peak;
    };
    // At -6 dB the gain factor is about 0.50119, and 32767 times that truncates to 16422, which is
    // -6.0005 dBFS; at 0 dB, 32767/32768 gives about -0.00027 dBFS.
    const Step steps[] = {
        {0, 0.0f, true, -0.00027f, false, 32767.0f / 32768},
        {199, 0.0f, false, 0, false, 32767.0f / 32768},
        {200, 12.0f, true, -0.0061f, true, 32745.0f / 32768},
        {399, -6.0f, false, 0, false, 16422.0f / 32768},
        {400, -6.0f, true, -6.0005f, false, 16422.0f / 32768},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "at " << s.ms << " ms");
        clock.set_ms(s.ms);
        // The gain is written before the block is sent, so the block processed in this turn uses
        // it.
        gains[4]->store(s.gain_db);
        ASSERT_TRUE(sender.try_send(audio::SampleBlock(960, 32767)));
        ASSERT_TRUE(turn());
        const auto levels = levels_of(parent.available());
        ASSERT_EQ(levels.size(), s.report ? 1u : 0u);
        // The channel's peak is updated on every block, including those that send no report.
        EXPECT_FLOAT_EQ(channel(4).audio_level_peak, s.channel_peak);
        if (!s.report) continue;
        const auto& update = levels[0].device_level_update();
        EXPECT_EQ(update.device_id(), 4u);
        // Report values are compared within 1e-4 dB, since they come from a logarithm.
        EXPECT_NEAR(update.peak_dbfs(), s.dbfs, 1e-4);
        EXPECT_NEAR(update.rms_dbfs(), s.dbfs, 1e-4);
        EXPECT_EQ(update.clipping(), s.clipping);
    }
}

// All three demodulators decode the same frame, and the frames come out main first, then the
// extras in the order they were added.
TEST_F(ModemFixture, ExtraDemodulatorsReportAfterTheMainOneAndAllCount) {
    // A "single" channel with two extra demodulators 1 and 2 Hz up. The extras
    // carry channel numbers 11 and 12 here, so the order of the frames shows.
    ChannelConfig main_cfg = channel_config(1, "afsk", "single");
    // Three decoders with an offset of 1 match the two extras built below, 1 and 2 Hz up.
    main_cfg.num_decoders = 3;
    main_cfg.decoder_offset = 1;
    std::vector<ChannelConfig> extras;
    for (uint32_t i = 1; i <= 2; ++i) {
        // Each extra starts as a copy of the main config, so only the channel and the two tone
        // frequencies differ.
        ChannelConfig extra = main_cfg;
        extra.channel = 10 + i;
        extra.mark_freq += i;
        extra.space_freq += i;
        extras.push_back(extra);
    }
    auto sender = add_device(2, pipeline_for(main_cfg, kAfskRate, extras));
    const auto frame = test_support::test_frame(3, 30);
    const auto t0 = ipc::timestamp_ns();
    const auto frames = frames_of(play(sender, afsk_frames({frame})));
    // The frames' timestamps must lie between t0 and t1, that is, they are taken while play runs.
    const auto t1 = ipc::timestamp_ns();

    ASSERT_EQ(frames.size(), 3u);
    const uint32_t expected_channels[] = {1, 11, 12};
    for (size_t i = 0; i < 3; ++i) {
        const auto& f = frames[i].received_frame();
        EXPECT_EQ(f.channel(), expected_channels[i]);
        EXPECT_EQ(f.data(), std::string(frame.begin(), frame.end()));
        EXPECT_EQ(f.retry(), "none");
        EXPECT_GE(f.timestamp_ns(), t0);
        EXPECT_LE(f.timestamp_ns(), t1);
    }
    // All three frames count under the pipeline's channel 1, while nothing is counted under 11,
    // the channel an extra reports with.
    EXPECT_EQ(counts(1).rx_frames, 3u);
    EXPECT_EQ(counts(11).rx_frames, 0u);
}

// One carrier-detect case: the channel config, the sample rate of its device and a signal holding
// one frame.
struct DcdCase {
    const char* name;
    ChannelConfig cfg;
    uint32_t rate;
    std::function<Samples()> signal;
};

// The PSK burst carries one sample frame with 24000 samples of silence after it and no lead-in.
Samples psk_burst() {
    const auto bits =
        test_modulators::frame_line_bits({test_modulators::sample_frame(40, 1)}, false);
    return concat({test_modulators::psk_signal(bits, {}), silence(24000)});
}

// Baseband NRZ of the same frame with silence on both sides; the final argument to frame_line_bits
// differs from the PSK burst's.
Samples baseband_burst() {
    const auto bits =
        test_modulators::frame_line_bits({test_modulators::sample_frame(40, 1)}, true);
    return concat({silence(4800), test_modulators::baseband_nrz(bits, {}), silence(24000)});
}

// Each case gets its own device id from 10 up and must give exactly one frame and two edges,
// detected then lost, with the channel ending undetected.
TEST_F(ModemFixture, CarrierDetectOfChannelsWithOneStateIsOneEdgeEachWay) {
    ChannelConfig psk = channel_config(5, "psk", "");
    ChannelConfig fsk = channel_config(6, "9600", "");
    // A 9600 channel needs its baud set here; channel_config sets only type, ensemble and slicers.
    fsk.baud = 9600;
    const DcdCase cases[] = {
        {"triple ensemble", channel_config(4, "afsk", "triple"), kAfskRate,
         [] { return afsk_frames({test_support::test_frame(1, 30)}); }},
        {"psk", psk, 48000, psk_burst},
        {"9600", fsk, 48000, baseband_burst},
    };
    uint32_t device = 10;
    std::vector<audio::CaptureSender> senders;  // earlier devices stay open
    for (const DcdCase& c : cases) {
        SCOPED_TRACE(c.name);
        senders.push_back(add_device(device, pipeline_for(c.cfg, c.rate)));
        // Each signal is played to the newest device only; the earlier devices get no blocks.
        const auto written = play(senders.back(), c.signal());
        EXPECT_EQ(frames_of(written).size(), 1u);
        const auto edges = dcd_of(written);
        ASSERT_EQ(edges.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const auto& e = edges[i].dcd_change();
            EXPECT_EQ(e.channel(), c.cfg.channel);
            EXPECT_EQ(e.subchan(), 0u);
            EXPECT_EQ(e.slice(), 0u);
            EXPECT_EQ(e.detected(), i == 0);
            EXPECT_GT(e.timestamp_ns(), 0u);
        }
        // The transition counter must match the two edges sent for the channel.
        EXPECT_EQ(counts(c.cfg.channel).dcd_transitions, 2u);
        EXPECT_FALSE(channel(device).dcd_state);
        ++device;
    }
}

// With nine slicers each slicer reports its own edges, and after every turn the channel's DCD
// state must equal the OR of each slicer's last reported state.
TEST_F(ModemFixture, SingleDemodulatorReportsEachSlicerAndHoldsDetectedWhileAnySlicerDoes) {
    const ChannelConfig cfg = channel_config(3, "afsk", "single", 9);
    auto sender = add_device(1, pipeline_for(cfg, kAfskRate));
    std::map<uint32_t, bool> last_by_slicer;
    size_t events = 0;
    bool ever_detected = false;
    // Two frames back to back give the slicers more than one chance to change state within one
    // run.
    play(sender, afsk_frames({test_support::test_frame(2, 30), test_support::test_frame(4, 50)}),
         kBlock, [&](const std::vector<IpcMessage>& written) {
             for (const auto& m : dcd_of(written)) {
                 EXPECT_EQ(m.dcd_change().channel(), 3u);
                 EXPECT_EQ(m.dcd_change().subchan(), 0u);
                 EXPECT_LT(m.dcd_change().slice(), 9u);
                 // The map keeps only the newest state per slicer, as the channel's summary must.
                 last_by_slicer[m.dcd_change().slice()] = m.dcd_change().detected();
                 ++events;
             }
             // A slicer never heard from counts as not detected.
             const bool any = std::any_of(last_by_slicer.begin(), last_by_slicer.end(),
                                          [](const auto& e) { return e.second; });
             ever_detected = ever_detected || any;
             EXPECT_EQ(channel(1).dcd_state, any);
         });
    EXPECT_TRUE(ever_detected);
    EXPECT_GE(last_by_slicer.size(), 2u);  // several slicers reported their own edges
    // Every slicer edge that went out must also have been counted once.
    EXPECT_EQ(counts(3).dcd_transitions, events);
    EXPECT_FALSE(channel(1).dcd_state);
}

TEST_F(ModemFixture, BadFcsOfEveryDemodulatorIsSummedIntoASaturatingCounter) {
    const ChannelConfig cfg = channel_config(2, "afsk", "single");
    ChannelDemod lone = modem::create_demod(cfg, kAfskRate);
    // A lone demodulator fed the same signal directly gives the baseline, since one bad frame may
    // be counted more than once.
    modem::process_demod_samples(lone, afsk_bad_frame());
    const uint64_t one_demodulator = lone.take_bad_fcs();
    ASSERT_GE(one_demodulator, 1u);

    // The main demodulator plus two identical extras see the same bad frame, so the channel's
    // count is three times the baseline.
    auto sender = add_device(1, pipeline_for(cfg, kAfskRate, {cfg, cfg}));
    EXPECT_TRUE(frames_of(play(sender, afsk_bad_frame())).empty());
    EXPECT_EQ(counts(2).rx_bad_fcs, 3 * one_demodulator);

    // Counted up to one below the largest value.
    ModemTestAccess::counters(*modem).count_bad_fcs(
        2, std::numeric_limits<uint64_t>::max() - 1 - counts(2).rx_bad_fcs);
    play(sender, afsk_bad_frame());
    EXPECT_EQ(counts(2).rx_bad_fcs, std::numeric_limits<uint64_t>::max());
}

// Closing device 1's queue removes only that device, sets its stop flag and logs one line, while
// device 2 goes on decoding.
TEST_F(ModemFixture, AClosedQueueEndsOnlyItsDeviceWithOneLine) {
    auto ending = add_device(1, pipeline_for(channel_config(1, "afsk", "single"), kAfskRate));
    auto going_on = add_device(2, pipeline_for(channel_config(2, "afsk", "single"), kAfskRate));
    test_support::StderrCapture stderr_lines;
    { audio::CaptureSender released = std::move(ending); }
    const auto frame = test_support::test_frame(5, 24);
    const auto written = play(going_on, afsk_frames({frame}));
    EXPECT_EQ(stderr_lines.stop(),
              std::vector<std::string>{"quillmar-modem: audio source 1 ended"});
    EXPECT_EQ(ModemTestAccess::devices(*modem).pipelines().count(1), 0u);
    EXPECT_TRUE(stops[1]->load());
    ASSERT_EQ(frames_of(written).size(), 1u);
    // Only device 2's channel produced the frame, so the frame carries channel 2.
    EXPECT_EQ(frames_of(written)[0].received_frame().channel(), 2u);
}

// A sound card's capture callback drops what a full queue cannot hold while
// the loop stands still; the loop counts every drop and says so when it runs
// again, then at most once a second while the count grows.
TEST_F(ModemFixture, CaptureBlocksDroppedWhileTheLoopStoodStillAreReportedOnceAndCounted) {
    // A fake stream drives the real capture path, so the queue is filled from the callback, not by
    // the test.
    auto streams = std::make_shared<test_support::FakeStreams>();
    auto [sender, receiver] = audio::make_capture_queue();
    soundcard::CaptureSetup setup;
    setup.sample_rate = kAfskRate;
    soundcard::StreamThreadOptions options;
    // The capture's own log is silenced, leaving stderr to the loop's drop reports.
    options.log = [](std::string_view) {};
    auto source = soundcard::start_capture(setup, streams->builder(), std::move(sender), options);
    ASSERT_TRUE(source.ok()) << source.error_text();
    std::vector<ChannelPipeline> channels;
    channels.push_back(pipeline_for(channel_config(1, "afsk", "single"), kAfskRate));
    auto& devices = ModemTestAccess::devices(*modem);
    devices.run(3,
                modem::DevicePipeline{std::move(*source), std::move(receiver), std::move(channels),
                                      std::make_shared<modem::GainCell>(0.0f)});
    // Each pumped buffer becomes one capture block of 960 samples.
    const std::vector<int16_t> buffer(960, 100);
    auto capture = [&](int buffers) {
        for (int i = 0; i < buffers; ++i) {
            ASSERT_TRUE(streams->pump_capture(std::span<const int16_t>(buffer)));
        }
    };
    const std::string line =
        "quillmar-modem: device 3: {} capture blocks dropped (the main loop fell behind)";

    test_support::StderrCapture stderr_lines;
    // The ten turns take ten blocks, the first logs 70 drops; at 999 ms ten of the eleven fit,
    // making 71, but the count grows within a second of that line, so the line for 71 waits for
    // the turn at 1000 ms, and the turn after it logs nothing new.
    capture(64 + 70);  // the queue's 64, then 70 with no room
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(turn());
    // The queue has room for ten again: eleven more, one dropped, within the second.
    clock.set_ms(999);
    capture(11);
    EXPECT_TRUE(turn());
    clock.set_ms(1000);
    EXPECT_TRUE(turn());
    EXPECT_TRUE(turn());
    EXPECT_EQ(stderr_lines.stop(), (std::vector<std::string>{fmt::format(fmt::runtime(line), 70),
                                                             fmt::format(fmt::runtime(line), 71)}));
    // The real capture source must be stopped and joined before the fixture tears down the modem.
    audio::stop_and_join(devices.pipeline(3)->source);
}

// The per-sample reference: the same demodulator fed one sample at a time,
// drained at the same block boundaries.
struct Reference {
    // Frames built from the demodulator's output, the DCD state after each block where it changed,
    // and the summed bad-FCS count.
    std::vector<IpcMessage> frames;
    std::vector<bool> edges;
    uint64_t bad_fcs = 0;
};

// Feeds one sample at a time but drains frames, bad FCS and DCD only at each block boundary, as
// the loop does once per block.
Reference per_sample(const ChannelConfig& cfg, const Samples& samples, size_t block) {
    Reference ref;
    ChannelDemod demod = modem::create_demod(cfg, kAfskRate);
    bool state = false;
    for (size_t start = 0; start < samples.size(); start += block) {
        const size_t end = std::min(samples.size(), start + block);
        for (size_t i = start; i < end; ++i) modem::process_demod_sample(demod, samples[i]);
        ref.bad_fcs += demod.take_bad_fcs();
        for (const auto& f : demod.take_frames())
            ref.frames.push_back(modem::received_frame_message(f, 0));
        // An edge is recorded only when the state after a block differs from the state after the
        // one before, so a change and its reversal within one block leave no trace.
        if (const bool dcd = demod.dcd(); dcd != state) {
            state = dcd;
            ref.edges.push_back(state);
        }
    }
    return ref;
}

TEST_F(ModemFixture, BlockPathGivesWhatAPerSampleFeedGives) {
    const ChannelConfig cfg = channel_config(7, "afsk", "triple");
    std::vector<std::vector<uint8_t>> payloads;
    // Four frames of 20, 45, 70 and 95 bytes, then a bad frame, so frames, bad FCS and DCD edges
    // are all compared.
    for (size_t i = 0; i < 4; ++i) payloads.push_back(test_support::test_frame(i, 20 + 25 * i));
    Samples samples = concat({afsk_frames(payloads), afsk_bad_frame()});
    std::vector<double> noisy(samples.begin(), samples.end());
    test_support::AfskTones tones;
    tones.sample_rate = kAfskRate;
    // Noise is added to the doubles before conversion back to PCM, so both paths see the same
    // noisy samples.
    test_support::add_noise(noisy, tones, 14.0, 9);
    samples = test_support::to_pcm16(noisy);

    // 733 divides none of the stretch lengths, so block boundaries fall inside frames rather than
    // at their edges.
    constexpr size_t kOddBlock = 733;
    const Reference ref = per_sample(cfg, samples, kOddBlock);
    ASSERT_GE(ref.frames.size(), 4u);

    auto sender = add_device(3, pipeline_for(cfg, kAfskRate));
    const auto written = play(sender, samples, kOddBlock);
    auto frames = frames_of(written);
    ASSERT_EQ(frames.size(), ref.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        // The loop's frames carry a capture time; it is zeroed so the serialized bytes can equal
        // the reference's.
        frames[i].mutable_received_frame()->set_timestamp_ns(0);
        EXPECT_EQ(frames[i].SerializeAsString(), ref.frames[i].SerializeAsString())
            << "frame " << i;
    }
    std::vector<bool> edges;
    for (const auto& m : dcd_of(written)) edges.push_back(m.dcd_change().detected());
    // Edges must match in count and in order, not only the final state.
    EXPECT_EQ(edges, ref.edges);
    EXPECT_EQ(counts(7).rx_frames, ref.frames.size());
    EXPECT_EQ(counts(7).rx_bad_fcs, ref.bad_fcs);
    EXPECT_EQ(counts(7).dcd_transitions, ref.edges.size());
}

// How the loop ends, met while idle: one line each, and run() returns with
// the modem torn down.
TEST(ModemRun, EachEndOfTheConnectionEndsTheLoopWithItsLine) {
    // What the parent does before run(), the termination signal the modem sees, and the one line
    // expected on stderr.
    struct Case {
        const char* name;
        std::function<void(test_support::TestParent&)> parent_does;
        int signal_number;
        std::string line;
    };
    IpcMessage status;
    status.mutable_status_update()->set_channel(3);
    const Case cases[] = {
        {"peer closes", [](auto& p) { p.close(); }, 0,
         "quillmar-modem: peer disconnected, exiting"},
        {"ignored messages, then the peer closes",
         [status](auto& p) {
             // An empty message and a status update from the parent do not end the loop; only the
             // close that follows does.
             p.send(IpcMessage());
             p.send(status);
             p.close();
         },
         0, "quillmar-modem: peer disconnected, exiting"},
        {"peer closes after two length bytes",
         [](auto& p) {
             // Two bytes of a length prefix and then a close count as a disconnect, not as a read
             // error.
             const uint8_t partial[] = {0, 0};
             p.send_raw(partial);
             p.close();
         },
         0, "quillmar-modem: peer disconnected, exiting"},
        {"length above the limit",
         [](auto& p) {
             // These four bytes form a length that the expected line reports as 65537, one above
             // the limit of 65536, which ends the loop with a read error although the peer stays
             // open.
             const uint8_t length[] = {0, 1, 0, 1};
             p.send_raw(length);
         },
         0, "quillmar-modem: ipc read error: frame too large: 65537 > 65536, exiting"},
        {"termination signal", [](auto&) {}, SIGTERM, "quillmar-modem: SIGTERM received, exiting"},
        {"second termination signal name", [](auto&) {}, SIGHUP,
         "quillmar-modem: SIGHUP received, exiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TestParent parent;
        auto connection = parent.take_connection();
        modem::ModemOptions options;
        // The signal number is captured by value, so each modem sees only its own case's signal.
        options.termination_signal = [n = c.signal_number] { return n; };
        auto made = modem::Modem::create(std::move(connection.handle),
                                         std::move(connection.inbound), std::move(options));
        ASSERT_TRUE(made.ok());
        test_support::StderrCapture stderr_lines;
        c.parent_does(parent);
        // run() takes ownership and returns only after the loop has ended and the modem is torn
        // down.
        modem::Modem::run(std::move(*made));
        EXPECT_EQ(stderr_lines.stop(), std::vector<std::string>{c.line});
    }
}

// A driver build in hand on the worker when the parent goes: the end's line
// comes when the loop meets the end, and the teardown waits for the build,
// whose own line follows.
TEST(ModemRun, TheEndsLineComesBeforeWhatTheWorkerFinishesInTheTeardown) {
    test_support::TestParent parent;
    auto connection = parent.take_connection();
    auto building = std::make_shared<std::promise<void>>();
    test_support::StderrCapture stderr_lines;
    modem::ModemOptions options;
    options.termination_signal = [] { return 0; };
    // Signals when the build starts, then holds the worker until the end's line is on stderr, so
    // the build's failure can only be logged after it.
    options.build_driver = [building, &stderr_lines](
                               const ptt::PttSettings&) -> Result<std::unique_ptr<ptt::PttDriver>> {
        building->set_value();
        // A daemon slow to answer: it answers once the end is told, or after
        // 10 s if it never is.
        stderr_lines.wait_for_line("quillmar-modem: peer disconnected, exiting", 10s);
        return make_error("probe timed out");
    };
    auto made = modem::Modem::create(std::move(connection.handle), std::move(connection.inbound),
                                     std::move(options));
    ASSERT_TRUE(made.ok());
    IpcMessage configure;
    configure.mutable_configure_ptt()->set_channel(2);
    configure.mutable_configure_ptt()->set_method("rigctld");
    // A PTT configuration sends the worker into build_driver, which is where the test holds it.
    parent.send(configure);
    // The parent closes only once the build has begun, so the end meets a build already in hand.
    std::thread close_when_building([&] {
        building->get_future().wait();
        parent.close();
    });
    modem::Modem::run(std::move(*made));
    close_when_building.join();
    EXPECT_EQ(stderr_lines.stop(),
              (std::vector<std::string>{
                  "quillmar-modem: peer disconnected, exiting",
                  "quillmar-modem: ConfigurePtt: build driver for channel 2 (rigctld): probe timed "
                  "out"}));
}

TEST(ModemRun, AnInboundQueueClosedWithoutAnEndEventEndsTheLoop) {
    test_support::TestParent parent;
    auto connection = parent.take_connection();
    // The test makes its own inbound queue, so it can close the queue without the parent ending
    // the connection.
    auto [sender, receiver] = ipc::make_inbound_queue();
    modem::ModemOptions options;
    options.termination_signal = [] { return 0; };
    auto made =
        modem::Modem::create(std::move(connection.handle), std::move(receiver), std::move(options));
    ASSERT_TRUE(made.ok());
    test_support::StderrCapture stderr_lines;
    sender.send(ipc::IpcInbound{ipc::IpcInbound::Message{IpcMessage()}});
    { auto released = std::move(sender); }
    modem::Modem::run(std::move(*made));
    EXPECT_EQ(stderr_lines.stop(),
              std::vector<std::string>{"quillmar-modem: ipc channel closed, exiting"});
}

// The transmit side of the station as the worker meets it: a driver and a
// sink that plays at 48000 samples per second, both logging.
struct Station {
    // The driver and the sink log from the worker's thread while the test reads, so the log is
    // guarded.
    std::mutex lock;
    std::vector<std::string> log;
    std::atomic<uint64_t> played_at_unkey{0};
    // Shared with the sink's reports, so the driver can snapshot how much had played when it
    // unkeyed.
    std::shared_ptr<std::atomic<uint64_t>> played = std::make_shared<std::atomic<uint64_t>>(0);

    void add(std::string event) {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(std::move(event));
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> guard(lock);
        return log;
    }
};

class StationDriver : public ptt::PttDriver {
public:
    explicit StationDriver(std::shared_ptr<Station> station) : station_(std::move(station)) {}
    // Destruction logs "release", so the log shows when the driver was let go.
    ~StationDriver() override { station_->add("release"); }
    Status key() override {
        station_->add("key");
        return Status::success();
    }
    Status unkey() override {
        // Records the played count at the moment of unkey, letting the test check that all samples
        // played before the key dropped.
        station_->played_at_unkey = station_->played->load();
        station_->add("unkey");
        return Status::success();
    }

private:
    std::shared_ptr<Station> station_;
};

class PacedSink : public modem::TxSink {
public:
    explicit PacedSink(std::shared_ptr<Station> station) : station_(std::move(station)) {}
    ~PacedSink() override { station_->add("sink dropped"); }
    // Returns the running total of samples submitted; each submit restarts the pacing clock.
    Result<uint64_t> submit(audio::SampleBlock block) override {
        start_ = std::chrono::steady_clock::now();
        submitted_ += block.size();
        station_->add(fmt::format("submit {}", block.size()));
        return submitted_;
    }
    uint64_t played() const override {
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        // Elapsed microseconds times 48 / 1000 is the sample count at 48000 Hz; 300 ms, for
        // example, gives 300000 * 48 / 1000 = 14400.
        const auto due = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * 48 / 1000);
        // Never reports more played than was submitted.
        const uint64_t played = std::min(submitted_, due);
        station_->played->store(played);
        return played;
    }
    uint64_t failures() const override { return 0; }

private:
    std::shared_ptr<Station> station_;
    std::chrono::steady_clock::time_point start_;
    uint64_t submitted_ = 0;
};

// A modem's options over `station`: its paced sink and its driver, and
// `signal` as the termination signal.
modem::ModemOptions station_options(const std::shared_ptr<Station>& station,
                                    const std::shared_ptr<std::atomic<int>>& signal) {
    modem::ModemOptions options;
    // Reads the shared atomic on every call, so a test can raise a signal while run() is in
    // progress.
    options.termination_signal = [signal] { return signal->load(); };
    options.open_output =
        [station](const soundcard::OutputSpec&,
                  std::optional<modem::OutputDevice>) -> Result<std::unique_ptr<modem::TxSink>> {
        // Ignores the output spec and device and always returns a new paced sink over the station.
        return std::unique_ptr<modem::TxSink>(std::make_unique<PacedSink>(station));
    };
    options.build_driver =
        [station](const ptt::PttSettings&) -> Result<std::unique_ptr<ptt::PttDriver>> {
        return std::unique_ptr<ptt::PttDriver>(std::make_unique<StationDriver>(station));
    };
    return options;
}

// However the loop ends with a transmission in hand, the teardown lets it play
// to its end, unkeys, and releases the driver before run() is over.
TEST(ModemRun, ATransmissionInHandRunsToItsUnkeyOnEveryWayOut) {
    enum class End { PeerCloses, TerminationSignal, BrokenWriter, Shutdown };
    const End ends[] = {End::PeerCloses, End::TerminationSignal, End::BrokenWriter, End::Shutdown};
    // 14400 samples at 48000 Hz are 300 ms of audio.
    constexpr size_t kSamples = 14400;  // 300 ms
    for (End end : ends) {
        SCOPED_TRACE(static_cast<int>(end));
        auto station = std::make_shared<Station>();
        auto signal = std::make_shared<std::atomic<int>>(0);
        test_support::TestParent parent;
        auto connection = parent.take_connection();
        // A copy of the handle kept so the test can mark the writer broken after the modem has
        // taken its own.
        const ipc::IpcHandle writer = connection.handle;
        modem::ModemOptions options = station_options(station, signal);
        auto made = modem::Modem::create(std::move(connection.handle),
                                         std::move(connection.inbound), std::move(options));
        ASSERT_TRUE(made.ok());
        std::unique_ptr<modem::Modem> m = std::move(*made);
        test_support::StderrCapture stderr_lines;

        modem::TxWorker& tx = ModemTestAccess::tx(*m);
        const ptt::PttSettings settings = ptt::ptt_settings("station", "", 0, 0, false);
        ASSERT_TRUE(tx.send(modem::TxMessage::ConfigurePtt{1, settings}).ok());
        modem::TxRequest request;
        request.samples.assign(kSamples, 1000);
        request.output = {"test-out", 48000, 1, 0, 0};
        request.channel = 1;
        request.sample_rate = 48000;
        request.output_device_id = 3;
        ASSERT_TRUE(tx.transmit(std::move(request)).ok());
        ASSERT_TRUE(
            stderr_lines.wait_until([&](const auto&) { return station->events().size() >= 2; },
                                    std::chrono::steady_clock::now() + 10s));

        switch (end) {
            case End::PeerCloses:
                parent.close();
                modem::Modem::run(std::move(m));
                break;
            case End::TerminationSignal:
                signal->store(SIGINT);
                modem::Modem::run(std::move(m));
                break;
            case End::BrokenWriter: {
                auto [sender, receiver] = audio::make_capture_queue();
                // A device with no channels and a block waiting gives the loop a turn that tries
                // to write through the broken writer.
                ModemTestAccess::devices(*m).run(
                    1, modem::DevicePipeline{
                           audio::AudioSource(std::make_shared<std::atomic<bool>>(false),
                                              std::thread(), 48000),
                           std::move(receiver),
                           {},
                           nullptr});
                ASSERT_TRUE(sender.try_send(audio::SampleBlock(960, 100)));
                writer.mark_broken();
                // The broken writer ends run() with a thrown invariant failure, and the teardown
                // still lets the transmission finish, as the checks below require.
                EXPECT_THROW(modem::Modem::run(std::move(m)), invariant::BrokenInvariant);
                break;
            }
            case End::Shutdown: {
                IpcMessage shutdown;
                shutdown.mutable_shutdown();
                parent.send(shutdown);
                modem::Modem::run(std::move(m));
                break;
            }
        }
        auto events = station->events();
        // Shutdown queues the closing of the sinks behind the transmission; the
        // worker may take it before it sees the end.
        if (end == End::Shutdown && events.size() == 5 && events[3] == "sink dropped") {
            std::swap(events[3], events[4]);
        }
        // The same five events in this order on every way out, Shutdown after the swap above.
        EXPECT_EQ(events, (std::vector<std::string>{"key", fmt::format("submit {}", kSamples),
                                                    "unkey", "release", "sink dropped"}));
        EXPECT_EQ(station->played_at_unkey.load(), kSamples);
        const auto lines = stderr_lines.stop();
        // Shutdown ends without an end line, so only the two setup lines are expected.
        ASSERT_EQ(lines.size(), end == End::Shutdown ? 2u : 3u);
        EXPECT_EQ(lines[0], "quillmar-modem: PTT configured for channel 1 (station)");
        EXPECT_EQ(lines[1], "quillmar-modem: TX sink opened for device_id=3 at 48000 Hz");
        if (end == End::Shutdown) continue;
        const char* expected_end[] = {"quillmar-modem: peer disconnected, exiting",
                                      "quillmar-modem: SIGINT received, exiting",
                                      "quillmar-modem: ipc writer lock poisoned"};
        // The array is indexed by End's value, whose first three members match its order; Shutdown
        // has left the loop above.
        EXPECT_EQ(lines[2], expected_end[static_cast<int>(end)]);
    }
}

// An input-level scan in flight when a termination signal comes, with a
// transmission in hand that the teardown lets play on: the scan is stopped
// when the loop ends, before the teardown, so no answer reaches the parent
// after the end's line (a short scan would otherwise finish during the
// teardown and answer) and the end never waits for it (a long one).
TEST(ModemRun, AScanInFlightAtTheEndStopsBeforeTheTeardownAndNeverAnswers) {
    // 192000 samples at 48000 Hz are 4 s, longer than the 800 ms scan, so without a stop the short
    // scan would finish during the teardown.
    constexpr size_t kSamples = 192000;  // 4 s
    for (const uint32_t scan_ms : {800u, 60000u}) {
        SCOPED_TRACE(scan_ms);
        auto station = std::make_shared<Station>();
        auto signal = std::make_shared<std::atomic<int>>(0);
        auto scanning = std::make_shared<std::promise<void>>();
        test_support::TestParent parent;
        auto connection = parent.take_connection();
        modem::ModemOptions options = station_options(station, signal);
        // A scan that measures for its whole duration unless stopped.
        options.scan_levels = [station, scanning](uint32_t duration_ms, const modem::InUseDevices&,
                                                  std::stop_token stop) {
            scanning->set_value();
            std::mutex lock;
            std::condition_variable_any woken;
            std::unique_lock guard(lock);
            // With a predicate that is never true, wait_for returns false both on timeout and on
            // stop, so only the stop_requested() check tells the two apart.
            const bool stopped = woken.wait_for(guard, stop, std::chrono::milliseconds(duration_ms),
                                                [] { return false; }) ||
                                 stop.stop_requested();
            station->add(stopped ? "scan stopped" : "scan done");
            // One level is returned either way; the test checks that it never reaches the parent.
            std::vector<ipc::proto::InputDeviceLevel> levels(1);
            levels[0].set_name("slow");
            return levels;
        };
        auto made = modem::Modem::create(std::move(connection.handle),
                                         std::move(connection.inbound), std::move(options));
        ASSERT_TRUE(made.ok());
        std::unique_ptr<modem::Modem> m = std::move(*made);
        test_support::StderrCapture stderr_lines;

        modem::TxWorker& tx = ModemTestAccess::tx(*m);
        ASSERT_TRUE(tx.send(modem::TxMessage::ConfigurePtt{
                                1, ptt::ptt_settings("station", "", 0, 0, false)})
                        .ok());
        modem::TxRequest request;
        request.samples.assign(kSamples, 1000);
        request.output = {"test-out", 48000, 1, 0, 0};
        request.channel = 1;
        request.sample_rate = 48000;
        request.output_device_id = 3;
        ASSERT_TRUE(tx.transmit(std::move(request)).ok());
        ASSERT_TRUE(test_support::eventually([&] { return station->events().size() >= 2; }));
        IpcMessage scan;
        scan.mutable_scan_input_levels()->set_request_id(9);
        scan.mutable_scan_input_levels()->set_duration_ms(scan_ms);
        // A scan request does not end the loop; the scan runs off the main thread.
        EXPECT_FALSE(m->handle_ipc(scan));
        ASSERT_EQ(scanning->get_future().wait_for(10s), std::future_status::ready);

        // Two events, key and submit, mean the transmission has not yet unkeyed.
        ASSERT_EQ(station->events().size(), 2u) << "the transmission ended before the end came";
        signal->store(SIGTERM);
        const auto ending = std::chrono::steady_clock::now();
        modem::Modem::run(std::move(m));
        // The 60 s scan must not hold the end; the bound is far below the scan's length.
        EXPECT_LT(std::chrono::steady_clock::now() - ending, 20s) << "the end waited for the scan";
        // "scan stopped" lands between submit and unkey: the scan stops before the teardown lets
        // the transmission finish.
        EXPECT_EQ(station->events(),
                  (std::vector<std::string>{"key", fmt::format("submit {}", kSamples),
                                            "scan stopped", "unkey", "release", "sink dropped"}));
        // No scan result reaches the parent at any point.
        for (const IpcMessage& written : parent.available()) {
            EXPECT_FALSE(written.has_input_level_scan_result()) << "answered after the end";
        }
        const auto lines = stderr_lines.stop();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "quillmar-modem: SIGTERM received, exiting");
    }
}

// Dropping a pipeline only closes its queue: a source thread blocked in a
// waiting send ends on its own, its stop flag never set.
TEST(ModemRun, TeardownLetsASourceThreadGoByClosingItsQueue) {
    test_support::TestParent parent;
    auto connection = parent.take_connection();
    auto made = modem::Modem::create(std::move(connection.handle), std::move(connection.inbound));
    ASSERT_TRUE(made.ok());
    // A queue of capacity 1 fills after one block, so the source thread soon blocks in send.
    auto [sender, receiver] = audio::make_capture_queue(1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::promise<audio::SendResult>>();
    auto result = ended->get_future();
    std::thread source([sender = std::move(sender), stop, ended]() mutable {
        audio::SendResult last = audio::SendResult::Sent;
        // Sends until a result other than Sent, which here comes only from the queue closing.
        while (last == audio::SendResult::Sent)
            last = sender.send(audio::SampleBlock(10, 0), *stop);
        ended->set_value(last);
    });
    ModemTestAccess::devices(**made).run(
        1,
        modem::DevicePipeline{
            audio::AudioSource(stop, std::move(source), 48000), std::move(receiver), {}, nullptr});
    (*made).reset();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), audio::SendResult::Closed);
    // The thread ended through the closed queue alone; its stop flag was never set.
    EXPECT_FALSE(stop->load());
}

// The audio requests and the status reports, served through handle_ipc.

IpcMessage channel_message(uint32_t channel, uint32_t input_device = 0,
                           uint32_t output_device = 0) {
    // A channel on the "single" ensemble; device ids 0 mean none given, since the output 0 case
    // shows that id never reported.
    IpcMessage m;
    auto* c = m.mutable_configure_channel();
    c->set_channel(channel);
    c->set_input_device_id(input_device);
    c->set_output_device_id(output_device);
    c->set_demod_ensemble("single");
    return m;
}

IpcMessage audio_message(uint32_t device, const std::string& type, const std::string& name,
                         uint32_t rate, float gain_db = 0.0f) {
    // Sets every field the configure-audio requests here use; a sample rate of 0 is passed for
    // FLAC devices.
    IpcMessage m;
    auto* a = m.mutable_configure_audio();
    a->set_device_id(device);
    a->set_source_type(type);
    a->set_device_name(name);
    a->set_sample_rate(rate);
    a->set_gain_db(gain_db);
    return m;
}

IpcMessage gain_message(uint32_t device, float gain_db) {
    IpcMessage m;
    m.mutable_set_device_gain()->set_device_id(device);
    m.mutable_set_device_gain()->set_gain_db(gain_db);
    return m;
}

IpcMessage start_message() {
    IpcMessage m;
    m.mutable_start_audio();
    return m;
}

IpcMessage stop_message() {
    IpcMessage m;
    m.mutable_stop_audio();
    return m;
}

IpcMessage shutdown_message() {
    IpcMessage m;
    m.mutable_shutdown();
    return m;
}

std::vector<IpcMessage> statuses_of(const std::vector<IpcMessage>& messages) {
    return only(messages, [](const IpcMessage& m) { return m.has_status_update(); });
}

// Channels configured as 7, 2, 5 report as 2, 5, 7 on each 500 ms tick; the shutdown's final
// report flags only its last status as complete.
TEST_F(ModemFixture, StatusGoesOutInChannelOrderAndOnlyTheLastOfTheFinalReportIsFlagged) {
    for (uint32_t c : {7u, 2u, 5u}) EXPECT_FALSE(modem->handle_ipc(channel_message(c)));
    auto& counters = ModemTestAccess::counters(*modem);
    for (int i = 0; i < 3; ++i) counters.count_rx_frame(5);
    for (int i = 0; i < 4; ++i) counters.count_rx_frame(9);  // no such channel: pruned at the tick
    // Ticks at 500 and 1000 ms each send one status per configured channel.
    for (int tick = 1; tick <= 2; ++tick) {
        clock.set_ms(500 * tick);
        EXPECT_TRUE(turn());
        const auto statuses = statuses_of(parent.available());
        ASSERT_EQ(statuses.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const auto& s = statuses[i].status_update();
            EXPECT_EQ(s.channel(), std::vector<uint32_t>({2, 5, 7})[i]);
            EXPECT_EQ(s.rx_frames(), s.channel() == 5 ? 3u : 0u);
            EXPECT_FALSE(s.shutdown_complete());
            EXPECT_GT(s.timestamp_ns(), 0u);
        }
    }
    EXPECT_EQ(counts(9).rx_frames, 0u);
    // Shutdown is the one request here for which handle_ipc returns true.
    EXPECT_TRUE(modem->handle_ipc(shutdown_message()));
    // read_to_end reads up to the modem's half-close, so the final report is complete.
    const auto final = statuses_of(parent.read_to_end());
    ASSERT_EQ(final.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(final[i].status_update().channel(), std::vector<uint32_t>({2, 5, 7})[i]);
        EXPECT_EQ(final[i].status_update().shutdown_complete(), i == 2);
    }
}

// With no channel configured, ticks send no status, and the final report is one status with only
// two fields set.
TEST_F(ModemFixture, WithoutChannelsTicksAreSilentAndTheFinalReportHoldsOnlyFlagAndTime) {
    clock.set_ms(500);
    EXPECT_TRUE(turn());
    EXPECT_TRUE(statuses_of(parent.available()).empty());
    EXPECT_TRUE(modem->handle_ipc(shutdown_message()));
    const auto final = parent.read_to_end();  // up to the half-close
    ASSERT_EQ(final.size(), 1u);
    ASSERT_TRUE(final[0].has_status_update());
    const auto& status = final[0].status_update();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    // Reflection lists only the fields that are set, so defaulted fields don't appear.
    status.GetReflection()->ListFields(status, &fields);
    std::vector<int> numbers;
    for (const auto* field : fields) numbers.push_back(field->number());
    EXPECT_EQ(numbers, (std::vector<int>{10, 11}));
    EXPECT_TRUE(status.shutdown_complete());
}

// Channels 1 to 3 name output devices 5, 4 and 4, so each report holds 4 and 5 once; reports come
// at 500, 1500 and 2500 ms, as 1000 and 2000 are only 500 ms after the last.
TEST_F(ModemFixture, IdleOutputLevelsGoOutPerDistinctDeviceEvery750ms) {
    modem->handle_ipc(channel_message(1, 0, 5));  // device 5 has no audio settings
    modem->handle_ipc(channel_message(2, 0, 4));
    modem->handle_ipc(channel_message(3, 1, 4));
    modem->handle_ipc(channel_message(6, 0, 0));  // output 0: never reported
    const std::vector<std::vector<uint32_t>> expected = {{4, 5}, {}, {4, 5}, {}, {4, 5}};
    for (size_t tick = 0; tick < expected.size(); ++tick) {
        clock.set_ms(500 * static_cast<int64_t>(tick + 1));
        EXPECT_TRUE(turn());
        std::vector<uint32_t> devices;
        for (const auto& m : levels_of(parent.available())) {
            const auto& level = m.device_level_update();
            devices.push_back(level.device_id());
            // An idle output is reported at a floor of -60 dBFS with no clipping.
            EXPECT_EQ(level.peak_dbfs(), -60.0f);
            EXPECT_EQ(level.rms_dbfs(), -60.0f);
            EXPECT_FALSE(level.clipping());
        }
        std::sort(devices.begin(), devices.end());
        EXPECT_EQ(devices, expected[tick]) << "tick " << tick + 1;
    }
}

// Gain values are limited before they are stored: -100 becomes -60 and NaN becomes 0; a gain for a
// device without audio settings sets only its live cell.
TEST_F(ModemFixture, GainRequestsSetTheLiveCellAndAStoredConfigOnly) {
    const auto& settings = ModemTestAccess::settings(*modem);
    modem->handle_ipc(audio_message(2, "stdin", "", 48000, 20.0f));
    // The live cell for device 2 exists once its audio is configured.
    const modem::SharedGainCell cell = settings.live_gain(2);
    ASSERT_NE(cell, nullptr);
    struct Row {
        IpcMessage message;
        uint32_t device;
        float live_db;
        std::optional<float> stored_db;  // none: no audio settings for the device
    };
    const std::vector<Row> rows = {
        {gain_message(2, -100.0f), 2, -60.0f, -60.0f},
        {gain_message(2, std::numeric_limits<float>::quiet_NaN()), 2, 0.0f, 0.0f},
        {gain_message(2, 6.0f), 2, 6.0f, 6.0f},
        {gain_message(9, 5.0f), 9, 5.0f, std::nullopt},
        {audio_message(9, "stdin", "", 48000, -3.0f), 9, -3.0f, -3.0f},
    };
    for (const Row& row : rows) {
        EXPECT_FALSE(modem->handle_ipc(row.message));
        ASSERT_NE(settings.live_gain(row.device), nullptr);
        EXPECT_EQ(settings.live_gain(row.device)->load(), row.live_db);
        if (row.stored_db) {
            ASSERT_NE(settings.audio(row.device), nullptr);
            EXPECT_EQ(settings.audio(row.device)->gain_db, *row.stored_db);
        } else {
            EXPECT_EQ(settings.audio(row.device), nullptr);
        }
    }
    EXPECT_EQ(settings.live_gain(2), cell);  // changed in place, so a running pipeline sees it
    // Gain requests leave the stored config's other fields as configured.
    EXPECT_EQ(settings.audio(2)->sample_rate, 48000u);
}

IpcMessage ptt_message(uint32_t channel, uint32_t txdelay_ms) {
    IpcMessage m;
    auto* p = m.mutable_configure_ptt();
    p->set_channel(channel);
    p->set_method("none");
    p->set_txdelay_ms(txdelay_ms);
    return m;
}

// A parent cannot make the stored settings grow without bound: once 256
// channels or devices have settings of a kind, a message of that kind for a
// new one is refused with one line and stores nothing, while a stored one is
// still replaced.
TEST_F(ModemFixture, SettingsForANewChannelOrDeviceBeyond256AreRefusedWithOneLine) {
    const auto& settings = ModemTestAccess::settings(*modem);
    for (uint32_t n = 0; n < 256; ++n) {
        // Each kind has its own count, so filling channels does not count against PTT or audio
        // settings.
        ASSERT_FALSE(modem->handle_ipc(channel_message(n * 2)));
        ASSERT_FALSE(modem->handle_ipc(ptt_message(n * 2, 250)));
        ASSERT_FALSE(modem->handle_ipc(audio_message(n * 2, "stdin", "", 48000)));
    }
    struct Row {
        IpcMessage message;
        std::function<bool()> stored;  // whether channel or device 1 has settings
        std::string line;
    };
    const std::vector<Row> rows = {
        {channel_message(1), [&] { return settings.channel(1) != nullptr; },
         "ConfigureChannel: channel 1 refused: 256 channels configured (limit 256)"},
        {ptt_message(1, 250), [&] { return settings.ptt(1) != nullptr; },
         "ConfigurePtt: channel 1 refused: 256 channels with PTT settings configured (limit 256)"},
        {audio_message(1, "stdin", "", 48000), [&] { return settings.audio(1) != nullptr; },
         "ConfigureAudio: device 1 refused: 256 devices configured (limit 256)"},
        {gain_message(1, 3.0f), [&] { return settings.live_gain(1) != nullptr; },
         "SetDeviceGain: device 1 refused: 256 devices configured (limit 256)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        test_support::StderrCapture capture;
        EXPECT_FALSE(modem->handle_ipc(row.message));
        // The worker may still be telling the drivers it built above.
        std::vector<std::string> lines = capture.stop();
        // Lines from the worker announcing the PTT drivers built above may arrive late and are
        // dropped before comparing.
        std::erase_if(lines, [](const std::string& line) {
            return line.starts_with("quillmar-modem: PTT configured for channel ");
        });
        EXPECT_EQ(lines, std::vector<std::string>{"quillmar-modem: " + row.line});
        EXPECT_FALSE(row.stored());
    }
    EXPECT_EQ(settings.channel_numbers().size(), 256u);
    // Channel 4 already has PTT settings, so replacing them is accepted at the limit.
    EXPECT_FALSE(modem->handle_ipc(ptt_message(4, 400)));
    ASSERT_NE(settings.ptt(4), nullptr);
    EXPECT_EQ(settings.ptt(4)->txdelay_ms, 400u);
}

// Device 1 carries channels 3 and 9 in ascending order, not the order configured, and device 2
// carries channel 4; a second start gives the same pipelines and stop removes them all.
TEST_F(ModemFixture, StartBuildsOnePipelinePerInputDeviceWithItsChannelsInOrder) {
    modem->handle_ipc(audio_message(1, "sdr_udp", "127.0.0.1:0", 48000, 6.0f));
    modem->handle_ipc(audio_message(2, "sdr_udp", "127.0.0.1:0", 8000));
    IpcMessage offsets = channel_message(9, 1);
    offsets.mutable_configure_channel()->set_num_decoders(3);
    // Three decoders give two extra demodulators on top of the main one, as checked below.
    offsets.mutable_configure_channel()->set_decoder_offset(-100);
    modem->handle_ipc(offsets);
    modem->handle_ipc(channel_message(3, 1));
    modem->handle_ipc(channel_message(4, 2));
    const auto& pipelines = ModemTestAccess::devices(*modem).pipelines();
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(modem->handle_ipc(start_message()));
        ASSERT_EQ(pipelines.size(), 2u);
        const auto& first = pipelines.at(1);
        EXPECT_EQ(first.source.sample_rate, 48000u);
        ASSERT_EQ(first.channel_pipelines.size(), 2u);
        EXPECT_EQ(first.channel_pipelines[0].channel, 3u);
        EXPECT_EQ(first.channel_pipelines[0].extra_demods.size(), 0u);
        EXPECT_EQ(first.channel_pipelines[1].channel, 9u);
        EXPECT_EQ(first.channel_pipelines[1].extra_demods.size(), 2u);
        // The pipeline holds the same live cell the settings hold, so later gain requests reach
        // it.
        EXPECT_EQ(first.gain, ModemTestAccess::settings(*modem).live_gain(1));
        EXPECT_EQ(first.gain->load(), 6.0f);
        EXPECT_EQ(pipelines.at(2).source.sample_rate, 8000u);
        ASSERT_EQ(pipelines.at(2).channel_pipelines.size(), 1u);
        EXPECT_EQ(pipelines.at(2).channel_pipelines[0].channel, 4u);
    }
    EXPECT_FALSE(modem->handle_ipc(stop_message()));
    EXPECT_TRUE(pipelines.empty());
}

// Audio started with no channel configured runs the default channel 0 on
// device 0; its frames go out, but channel 0 is not configured, so no status
// report names it and its counter goes at the next tick.
TEST_F(ModemFixture, TheDefaultChannelDecodesYetNoStatusNamesIt) {
    test_support::ScratchDir dir;
    test_support::RecordingPlan plan;
    plan.frames = 2;
    const auto samples = test_support::afsk_recording(plan);
    const std::string path = dir.file("frames.flac");
    test_support::write_flac(path, plan.sample_rate, 1, 16,
                             std::vector<int32_t>(samples.begin(), samples.end()));
    // Sample rate 0 here; the source runs at the file's own rate.
    modem->handle_ipc(audio_message(0, "flac_fast", path, 0));
    test_support::StderrCapture stderr_lines;
    modem->handle_ipc(start_message());
    std::vector<IpcMessage> written;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The source ending removes its pipeline; the deadline keeps a stuck source from hanging the
    // test.
    while (!ModemTestAccess::devices(*modem).pipelines().empty() &&
           std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(turn());
        auto more = parent.available();
        written.insert(written.end(), more.begin(), more.end());
    }
    EXPECT_EQ(stderr_lines.stop(),
              std::vector<std::string>{"quillmar-modem: audio source 0 ended"});
    const auto frames = frames_of(written);
    ASSERT_EQ(frames.size(), 2u);
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto payload = test_support::recording_frame(i);
        EXPECT_EQ(frames[i].received_frame().channel(), 0u);
        EXPECT_EQ(frames[i].received_frame().data(), std::string(payload.begin(), payload.end()));
    }
    // The counter holds both frames until the tick, which prunes it because channel 0 was never
    // configured.
    EXPECT_EQ(counts(0).rx_frames, 2u);
    clock.set_ms(500);
    EXPECT_TRUE(turn());
    EXPECT_TRUE(statuses_of(parent.available()).empty());
    EXPECT_EQ(counts(0).rx_frames, 0u);
}

// A FLAC device is only looked at on the main thread, never opened there: a
// path that names no regular file fails the start; what is wrong inside the
// file ends the source with its failure, after the blocks before it.
TEST_F(ModemFixture, AFlacDeviceIsCheckedAtStartAndReadOnItsOwnThread) {
    test_support::ScratchDir dir;
    test_support::RecordingPlan plan;
    plan.frames = 2;
    const auto samples = test_support::afsk_recording(plan);
    const std::string good = dir.file("frames.flac");
    test_support::write_flac(good, plan.sample_rate, 1, 16,
                             std::vector<int32_t>(samples.begin(), samples.end()));
    auto bytes = test_support::read_bytes(good);
    bytes.back() ^= 0x01;  // the check of the last audio frame, in the silence after both
    const std::string damaged = dir.file("damaged.flac");
    test_support::write_bytes(damaged, bytes);
    const std::string text = dir.file("text.flac");
    test_support::write_bytes(text, {'n', 'o', 't', ' ', 'F', 'L', 'A', 'C'});
    const std::string missing = dir.file("missing.flac");
    const std::string fifo = dir.file("fifo.flac");
    // A FIFO exists as a path but is no regular file, so the start must refuse it without opening
    // it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Two lines for a refused start: one announcing a retry, then the final failure.
    auto refused = [](const std::string& why) {
        return std::vector<std::string>{
            fmt::format("quillmar-modem: start_audio failed ({}), retrying in 500ms", why),
            fmt::format("quillmar-modem: start_audio failed: {}", why)};
    };
    // The source's failure line, then the line saying it ended.
    auto failed = [](const std::string& why) {
        return std::vector<std::string>{
            fmt::format("quillmar-modem: audio source 0 failed: {}", why),
            "quillmar-modem: audio source 0 ended"};
    };
    const struct {
        const char* what;
        std::string path;
        std::vector<std::string> lines;
        size_t frames;
    } rows[] = {
        {"missing", missing, refused("open flac " + missing + ": No such file or directory"), 0},
        {"FIFO", fifo, refused("device 0: " + fifo + " is not a regular file"), 0},
        {"directory", dir.path().string(),
         refused("device 0: " + dir.path().string() + " is not a regular file"), 0},
        {"not FLAC", text,
         failed("open flac " + text + ": FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC"), 0},
        {"damaged at its end", damaged,
         failed("flac decode: FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH"), 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Reconfiguring device 0 before each start points it at the next row's file.
        modem->handle_ipc(audio_message(0, "flac_fast", row.path, 0));
        test_support::StderrCapture stderr_lines;
        modem->handle_ipc(start_message());
        std::vector<IpcMessage> written;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!ModemTestAccess::devices(*modem).pipelines().empty() &&
               std::chrono::steady_clock::now() < deadline) {
            EXPECT_TRUE(turn());
            auto more = parent.available();
            written.insert(written.end(), more.begin(), more.end());
        }
        EXPECT_EQ(stderr_lines.stop(), row.lines);
        EXPECT_EQ(frames_of(written).size(), row.frames);
    }
}

// A sound card that fails its first start (unplugged for a moment) is started
// again after the pause, and then runs: its audio is decoded.
TEST_F(ModemFixture, ADeviceThatFailsItsFirstStartRunsAfterTheRetry) {
    test_support::ScratchDir dir;
    test_support::RecordingPlan plan;
    plan.sample_rate = 48000;
    plan.frames = 1;
    std::vector<uint8_t> raw;
    for (const int16_t sample : test_support::afsk_recording(plan)) {
        // Each sample becomes two bytes, low byte first, for the raw capture file.
        raw.push_back(static_cast<uint8_t>(sample));
        raw.push_back(static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8));
    }
    test_support::write_bytes(dir.file("capture.raw"), raw);
    const std::string opened_once = dir.file("opened-once");
    test_support::AlsaConfig config;
    config
        .pcm("quillmar_cap", {.stream = "capture",
                              .capture_file = dir.file("capture.raw"),
                              .fail_first_open = opened_once})
        .hint("quillmar_cap", "Paced capture", "Input");
    test_support::ScopedAlsaConfig scoped(dir, config);
    modem->handle_ipc(audio_message(1, "soundcard", "quillmar_cap", 48000));
    modem->handle_ipc(channel_message(5, 1));

    test_support::StderrCapture stderr_lines;
    EXPECT_FALSE(modem->handle_ipc(start_message()));
    // The marker exists right after the start returns, so the failing open happened within it.
    EXPECT_TRUE(std::filesystem::exists(opened_once));  // the first start met the failure
    std::vector<IpcMessage> written;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Turns run until a frame arrives or 20 s pass.
    while (frames_of(written).empty() && std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(turn());
        auto more = parent.available();
        written.insert(written.end(), more.begin(), more.end());
    }
    EXPECT_EQ(stderr_lines.stop(),
              std::vector<std::string>{"quillmar-modem: start_audio failed (input device not "
                                       "found: quillmar_cap), retrying in 500ms"});
    const auto frames = frames_of(written);
    ASSERT_EQ(frames.size(), 1u) << "the device never ran";
    const auto payload = test_support::recording_frame(0);
    EXPECT_EQ(frames[0].received_frame().channel(), 5u);
    EXPECT_EQ(frames[0].received_frame().data(), std::string(payload.begin(), payload.end()));
}

// Each output device named by a channel and configured is resolved and
// registered once; one that does not resolve is left out with a line, one
// that cannot open as configured is registered with a line.
TEST_F(ModemFixture, StartRegistersEachConfiguredOutputDeviceOnce) {
    test_support::ScratchDir dir;
    test_support::AlsaConfig config;
    config.pcm("quillmar_out", {.rates = {48000}, .stream = "playback"})
        .hint("quillmar_out", "Paced playback", "Output");
    test_support::ScopedAlsaConfig scoped(dir, config);
    // Device 1 serves only as the input for every channel and is not an output.
    modem->handle_ipc(audio_message(1, "sdr_udp", "127.0.0.1:0", 48000));
    modem->handle_ipc(audio_message(4, "soundcard", "quillmar_out", 48000));
    modem->handle_ipc(audio_message(5, "soundcard", "missing_out", 48000));
    modem->handle_ipc(audio_message(8, "soundcard", "quillmar_out", 44100));
    const std::vector<std::pair<uint32_t, uint32_t>> channels = {
        {1, 4}, {2, 4}, {3, 5}, {4, 8}, {6, 7} /* no audio settings: skipped silently */};
    for (const auto& [channel, output] : channels) {
        modem->handle_ipc(channel_message(channel, 1, output));
    }
    test_support::StderrCapture stderr_lines;
    EXPECT_FALSE(modem->handle_ipc(start_message()));
    const auto lines = stderr_lines.stop();
    ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(
        lines[0].rfind("quillmar-modem: failed to resolve output device_id=5 (missing_out): ", 0),
        0u);
    EXPECT_EQ(lines[1],
              "quillmar-modem: failed to pre-negotiate output configs for device_id=8 "
              "(quillmar_out); TX may fail later if device gets busy");
    const auto& outputs = ModemTestAccess::devices(*modem).outputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs.at(4).name, "quillmar_out");
    EXPECT_EQ(outputs.at(8).name, "quillmar_out");
    // The channels share one input device, so a single capture pipeline is built.
    EXPECT_EQ(ModemTestAccess::devices(*modem).pipelines().size(), 1u);
}

}  // namespace
