#include "modem/audio_devices.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/soundcard_capture.h"
#include "support/eventually.h"
#include "support/fake_stream.h"
#include "support/stderr_capture.h"

namespace {

using modem::AudioDevices;
using modem::ChannelConfig;
using modem::DevicePipeline;

// A device whose source has no thread, its stop flag and the sending end of
// its capture queue kept by the test.
struct TestDevice {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    audio::CaptureSender sender;
    DevicePipeline pipeline;

    explicit TestDevice(uint32_t sample_rate)
        : TestDevice(audio::make_capture_queue(4), sample_rate) {}

private:
    TestDevice(std::pair<audio::CaptureSender, audio::CaptureReceiver> queue, uint32_t sample_rate)
        : sender(std::move(queue.first)),
          pipeline{audio::AudioSource(stop, std::thread(), sample_rate),
                   std::move(queue.second),
                   {},
                   nullptr} {}
};

// Whether the queue's receiver is gone, as its sender sees it.
bool queue_dropped(audio::CaptureSender& sender) {
    return !sender.try_send({1});
}

ChannelConfig channel(uint32_t number, modem::ModemType type, uint32_t num_decoders,
                      int32_t decoder_offset) {
    ChannelConfig c;
    c.channel = number;
    c.modem_type = type;
    c.num_decoders = num_decoders;
    c.decoder_offset = decoder_offset;
    return c;
}

// Each channel gets its pipeline in the given order, with its main
// demodulator and as many frequency-offset ones as its settings ask for, all
// of the channel's kind.
TEST(AudioDevices, ChannelPipelinesFollowTheChannelsWithTheirOffsetDemodulators) {
    using modem::ModemType;
    const std::vector<ChannelConfig> channels = {
        channel(9, ModemType::Psk, 3, 100),    channel(2, ModemType::Afsk, 40, -50),
        channel(5, ModemType::Afsk, 4, 0),     channel(7, ModemType::Fsk9600, 2, 10),
        channel(1, ModemType::Unknown, 1, 30),
    };
    const auto pipelines = modem::make_channel_pipelines(channels, 48000);
    const struct {
        uint32_t channel;
        std::size_t extras;
    } expected[] = {{9, 2}, {2, modem::kMaxDecoders - 1}, {5, 0}, {7, 1}, {1, 0}};
    ASSERT_EQ(pipelines.size(), std::size(expected));
    for (std::size_t i = 0; i < pipelines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pipelines[i].channel, expected[i].channel);
        EXPECT_EQ(pipelines[i].extra_demods.size(), expected[i].extras);
        for (const modem::ChannelDemod& extra : pipelines[i].extra_demods) {
            EXPECT_EQ(extra.kind().index(), pipelines[i].demod.kind().index());
        }
    }
    EXPECT_NE(pipelines[0].demod.get_if<modem_psk::PskDemodulator>(), nullptr);
    EXPECT_NE(pipelines[3].demod.get_if<modem_9600::Demod9600>(), nullptr);
}

// A device id holds one pipeline and a playback id one device: the last one
// given replaces the one before.
TEST(AudioDevices, EachIdKeepsTheLastPipelineAndTheLastOutputGiven) {
    AudioDevices devices;
    EXPECT_EQ(devices.pipeline(4), nullptr);
    TestDevice first(8000), second(48000);
    devices.run(4, std::move(first.pipeline));
    devices.run(4, std::move(second.pipeline));
    ASSERT_EQ(devices.pipelines().size(), 1u);
    ASSERT_NE(devices.pipeline(4), nullptr);
    EXPECT_EQ(devices.pipeline(4)->source.sample_rate, 48000u);
    EXPECT_EQ(devices.pipeline(4)->source.stop, second.stop);
    EXPECT_TRUE(queue_dropped(first.sender));
    EXPECT_FALSE(queue_dropped(second.sender));
    EXPECT_EQ(devices.pipeline(5), nullptr);

    const modem::OutputDevice a{"hw:0", std::nullopt}, b{"hw:1", "USB"},
        c{"plughw:2", std::nullopt};
    devices.register_output(2, a);
    devices.register_output(3, c);
    devices.register_output(2, b);
    EXPECT_EQ(devices.outputs(),
              (std::unordered_map<uint32_t, modem::OutputDevice>{{2, b}, {3, c}}));
    devices.clear_outputs();
    EXPECT_TRUE(devices.outputs().empty());
    EXPECT_EQ(devices.pipelines().size(), 1u);  // the inputs stay
}

// Ending a device drops its pipeline and its capture queue and raises its
// stop flag; the other devices run on. Stopping them all does the same to
// every one.
TEST(AudioDevices, EndAndStopAllDropTheQueuesAndRaiseTheStopFlags) {
    AudioDevices devices;
    std::vector<std::unique_ptr<TestDevice>> made;
    for (uint32_t id : {1u, 2u, 3u}) {
        made.push_back(std::make_unique<TestDevice>(8000 * id));
        devices.run(id, std::move(made.back()->pipeline));
    }
    devices.end(2);
    devices.end(7);  // not running: nothing happens
    EXPECT_EQ(devices.pipeline(2), nullptr);
    EXPECT_EQ(devices.pipelines().size(), 2u);
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(made[i]->stop->load(), i == 1);
        EXPECT_EQ(queue_dropped(made[i]->sender), i == 1);
    }

    devices.stop_all();
    EXPECT_TRUE(devices.pipelines().empty());
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_TRUE(made[i]->stop->load());
        EXPECT_TRUE(queue_dropped(made[i]->sender));
    }
}

// A source blocked on a full queue that never looks at its stop flag still
// ends, because stop_all drops the queue before it joins; and the thread has
// ended when stop_all returns.
TEST(AudioDevices, StopAllReleasesASourceWaitingForRoomThenJoinsIt) {
    auto [sender, receiver] = audio::make_capture_queue(1);
    ASSERT_TRUE(sender.try_send({1}));
    std::atomic<bool> ended{false};
    std::atomic<int> result{-1};
    std::thread source([&, sender = std::move(sender)]() mutable {
        const std::atomic<bool> never{false};
        result = static_cast<int>(sender.send({2}, never));
        ended = true;
    });
    auto stop = std::make_shared<std::atomic<bool>>(false);
    AudioDevices devices;
    devices.run(
        1,
        DevicePipeline{
            audio::AudioSource(stop, std::move(source), 8000), std::move(receiver), {}, nullptr});
    devices.stop_all();  // a hang here is the fault
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(result.load(), static_cast<int>(audio::SendResult::Closed));
    EXPECT_TRUE(stop->load());
}

// A sound card's capture stream whose close does not return (a call into a
// wedged driver) holds the stop no longer than the source's stop wait: its
// thread is let go with a line, and ends once the close returns.
TEST(AudioDevices, StopAllLetsGoASoundCardThreadThatDoesNotEnd) {
    auto streams = std::make_shared<test_support::FakeStreams>();
    streams->script({test_support::FakeBuild::stalls_close()});
    auto [sender, receiver] = audio::make_capture_queue();
    soundcard::CaptureSetup setup;
    setup.channels = 1;
    setup.sample_rate = 48000;
    Result<audio::AudioSource> source =
        soundcard::start_capture(setup, streams->builder(), std::move(sender));
    ASSERT_TRUE(source.ok()) << source.error_text();
    AudioDevices devices;
    devices.run(3, DevicePipeline{std::move(*source), std::move(receiver), {}, nullptr});
    test_support::StderrCapture lines;
    const auto asked = std::chrono::steady_clock::now();
    devices.stop_all();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));  // hang guard
    EXPECT_EQ(lines.stop(), std::vector<std::string>{"quillmar-modem: audio source 3: its thread "
                                                     "did not end within 1000 ms; let go"});
    EXPECT_TRUE(streams->stalled());
    streams->release_stalls();
    // The thread has let go of its builder, and so of everything, at its end.
    EXPECT_TRUE(test_support::eventually([&] { return streams.use_count() == 1; }));
    EXPECT_FALSE(streams->live());
}

// The pass list names the running devices in table order and stays as taken
// while the pass ends devices; the next pass sees what runs then, in the same
// room.
TEST(AudioDevices, PassDevicesAreTheRunningOnesAsTakenBeforeThePass) {
    AudioDevices devices;
    EXPECT_TRUE(devices.pass_devices().empty());
    std::vector<std::unique_ptr<TestDevice>> made;
    for (uint32_t id : {6u, 1u, 9u, 4u}) {
        made.push_back(std::make_unique<TestDevice>(8000));
        devices.run(id, std::move(made.back()->pipeline));
    }
    std::vector<uint32_t> table_order;
    for (const auto& entry : devices.pipelines()) table_order.push_back(entry.first);

    const std::span<const uint32_t> pass = devices.pass_devices();
    ASSERT_EQ(std::vector<uint32_t>(pass.begin(), pass.end()), table_order);
    for (uint32_t id : table_order) devices.end(id);
    EXPECT_EQ(std::vector<uint32_t>(pass.begin(), pass.end()), table_order);
    EXPECT_TRUE(devices.pipelines().empty());

    TestDevice again(8000);
    devices.run(9, std::move(again.pipeline));
    const std::span<const uint32_t> next = devices.pass_devices();
    EXPECT_EQ(std::vector<uint32_t>(next.begin(), next.end()), std::vector<uint32_t>{9});
    EXPECT_EQ(next.data(), pass.data());
}

// Each channel's signal comes from the first of its pipelines in table order,
// whichever device feeds it; a channel without a pipeline has none.
TEST(AudioDevices, SignalsTakeEachChannelFromItsFirstPipeline) {
    AudioDevices devices;
    EXPECT_TRUE(devices.signals().empty());
    const struct {
        uint32_t device_id;
        uint32_t channels[2];
        modem::ChannelSignal signals[2];
    } rows[] = {
        {1, {3, 5}, {{0.25f, true}, {0.5f, false}}},
        {2, {7, 3}, {{0.125f, true}, {0.75f, false}}},  // channel 3 a second time
    };
    std::vector<std::unique_ptr<TestDevice>> made;
    for (const auto& row : rows) {
        made.push_back(std::make_unique<TestDevice>(48000));
        DevicePipeline& pipeline = made.back()->pipeline;
        for (std::size_t i = 0; i < 2; ++i) {
            pipeline.channel_pipelines.push_back(
                modem::ChannelPipeline{modem::create_demod(ChannelConfig{}, 48000),
                                       {},
                                       row.channels[i],
                                       row.signals[i].audio_level_peak,
                                       row.signals[i].dcd_state});
        }
        devices.run(row.device_id, std::move(pipeline));
    }
    // Channel 3 of whichever device the table holds first.
    const modem::ChannelSignal three =
        devices.pipelines().begin()->first == 1 ? rows[0].signals[0] : rows[1].signals[1];
    const modem::ChannelSignals signals = devices.signals();
    ASSERT_EQ(signals.size(), 3u);
    const struct {
        uint32_t channel;
        modem::ChannelSignal signal;
    } expected[] = {{3, three}, {5, rows[0].signals[1]}, {7, rows[1].signals[0]}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.channel);
        ASSERT_EQ(signals.count(e.channel), 1u);
        EXPECT_EQ(signals.at(e.channel).audio_level_peak, e.signal.audio_level_peak);
        EXPECT_EQ(signals.at(e.channel).dcd_state, e.signal.dcd_state);
    }
}

}  // namespace
