/*
 * Checks the settings store: its channel and device tables, the order they are read back in, the
 * live gain cell that a device's gain requests and its audio settings share, and the limit on
 * stored entries. Each test drives a fresh StationSettings through its public calls only. Call
 * order matters inside a test: a gain set before configure_audio makes the cell that
 * configure_audio later updates.
 */
#include "modem/station_settings.h"

#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace {

using modem::ChannelConfig;
using modem::PttConfig;
using modem::StationSettings;

// Builds a channel with only its number and two device ids set; every other field keeps
// ChannelConfig's own defaults.
ChannelConfig channel(uint32_t number, uint32_t input_device, uint32_t output_device) {
    ChannelConfig c;
    c.channel = number;
    c.input_device_id = input_device;
    c.output_device_id = output_device;
    return c;
}

modem::AudioConfig audio(uint32_t device_id, float gain_db) {
    modem::AudioConfig a = modem::AudioConfig::defaults();
    a.device_id = device_id;
    a.gain_db = gain_db;
    return a;
}

std::vector<uint32_t> numbers(const std::vector<ChannelConfig>& channels) {
    std::vector<uint32_t> out;
    for (const ChannelConfig& c : channels) out.push_back(c.channel);
    return out;
}

// Audio start and the idle reports must not follow the hash order of the
// tables: devices by id, channels by number, output devices by their first
// channel.
TEST(StationSettings, ChannelsAndDevicesComeInTheirNumbersOrder) {
    StationSettings settings;
    // With nothing configured, the grouping still yields one group, keyed by input device 0 and
    // holding the default channel config.
    const auto none = settings.channels_by_input_device();
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none.at(0), std::vector<ChannelConfig>{modem::default_channel_config()});
    EXPECT_TRUE(settings.output_devices().empty());
    EXPECT_TRUE(settings.channel_numbers().empty());

    // Channels go in out of number order, so the reads below show sorting rather than insertion
    // order.
    for (const ChannelConfig& c : {channel(40, 2, 9), channel(3, 5, 7), channel(17, 2, 0),
                                   channel(8, 2, 9), channel(25, 5, 4), channel(1, 0, 7)}) {
        ASSERT_TRUE(settings.configure_channel(c).ok());
    }
    // Configuring channel 3 again moves it from input device 5 to 2, which leaves 25 alone in
    // group 5.
    ASSERT_TRUE(settings.configure_channel(channel(3, 2, 7)).ok());  // in place of the one before
    EXPECT_EQ(settings.channel_numbers(), (std::vector<uint32_t>{1, 3, 8, 17, 25, 40}));
    const auto groups = settings.channels_by_input_device();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(numbers(groups.at(0)), (std::vector<uint32_t>{1}));
    EXPECT_EQ(numbers(groups.at(2)), (std::vector<uint32_t>{3, 8, 17, 40}));
    EXPECT_EQ(numbers(groups.at(5)), (std::vector<uint32_t>{25}));
    EXPECT_EQ(groups.at(2)[0], channel(3, 2, 7));
    // Output devices come in order of their lowest channel: 7 (channel 1), 9 (channel 8), 4
    // (channel 25). Repeats are listed once, and channel 17's output 0 gives no entry.
    EXPECT_EQ(settings.output_devices(), (std::vector<uint32_t>{7, 9, 4}));
}

TEST(StationSettings, TheTransmitRoadsReadTheChannelsOutputDeviceAndItsLiveGain) {
    StationSettings settings;
    EXPECT_EQ(settings.tx_settings(3).channel, nullptr);

    ASSERT_TRUE(settings.configure_channel(channel(3, 0, 5)).ok());
    modem::PttConfig ptt;
    ptt.txdelay_ms = 250;
    settings.configure_ptt(3, ptt);
    modem::TxSettings read = settings.tx_settings(3);
    ASSERT_NE(read.channel, nullptr);
    EXPECT_EQ(read.channel->output_device_id, 5u);
    EXPECT_EQ(read.output, nullptr);
    ASSERT_NE(read.ptt, nullptr);
    EXPECT_EQ(read.ptt->txdelay_ms, 250u);
    // Channel 3 names output 5, but no audio config and no gain exist yet, so output is null and
    // gain_db is empty.
    EXPECT_FALSE(read.gain_db.has_value());

    // A gain request before the device's settings makes the live cell; the
    // settings then set it in place.
    ASSERT_TRUE(settings.set_device_gain(5, -6.0f).ok());
    EXPECT_EQ(settings.tx_settings(3).gain_db, -6.0f);
    const modem::SharedGainCell cell = settings.live_gain(5);
    ASSERT_TRUE(settings.configure_audio(audio(5, 3.0f)).ok());
    read = settings.tx_settings(3);
    ASSERT_NE(read.output, nullptr);
    EXPECT_EQ(read.output->gain_db, 3.0f);
    EXPECT_EQ(read.gain_db, 3.0f);
    // configure_audio wrote 3 dB into the existing cell rather than replacing it, so anyone
    // holding the old pointer sees the new gain.
    EXPECT_EQ(settings.live_gain(5), cell);

    ASSERT_TRUE(settings.set_device_gain(5, 9.0f).ok());
    EXPECT_EQ(settings.audio(5)->gain_db, 9.0f);
    EXPECT_EQ(settings.tx_settings(3).gain_db, 9.0f);
    // An existing cell is returned as it is, and the 0.0 passed in is ignored.
    EXPECT_EQ(settings.live_gain_or_make(5, 0.0f), cell);
    EXPECT_EQ(cell->load(), 9.0f);

    // Audio start makes a cell at the device's gain only where none is.
    EXPECT_EQ(settings.live_gain(8), nullptr);
    EXPECT_EQ(settings.live_gain_or_make(8, -3.0f)->load(), -3.0f);
    // Making a cell creates no audio config for that device.
    EXPECT_EQ(settings.audio(8), nullptr);
}

// A parent cannot make the tables grow without bound: a new channel or device
// beyond 256 is refused and nothing stored changes, while a stored one is
// still replaced.
TEST(StationSettings, NewChannelsAndDevicesBeyond256AreRefusedAndNothingChanges) {
    StationSettings settings;
    // The even numbers 0 to 510 fill every table to the limit, which leaves odd numbers such as 1
    // new. Devices alternate between a full audio config and a gain alone, and both kinds count
    // toward the one device limit.
    for (uint32_t n = 0; n < modem::kMaxStoredSettings; ++n) {
        ASSERT_TRUE(settings.configure_channel(channel(n * 2, 0, 0)).ok());
        ASSERT_TRUE(settings.may_configure_ptt(n * 2).ok());
        settings.configure_ptt(n * 2, PttConfig{});
        if (n % 2 == 0) {
            ASSERT_TRUE(settings.configure_audio(audio(n * 2, 0.0f)).ok());
        } else {
            ASSERT_TRUE(settings.set_device_gain(n * 2, 1.0f).ok());
        }
    }
    const auto channels = settings.channel_numbers();
    EXPECT_EQ(settings.configure_channel(channel(1, 0, 0)).error_text(),
              "256 channels configured (limit 256)");
    EXPECT_EQ(settings.may_configure_ptt(1).error_text(),
              "256 channels with PTT settings configured (limit 256)");
    EXPECT_EQ(settings.configure_audio(audio(1, 3.0f)).error_text(),
              "256 devices configured (limit 256)");
    EXPECT_EQ(settings.set_device_gain(1, 3.0f).error_text(), "256 devices configured (limit 256)");
    EXPECT_EQ(settings.channel_numbers(), channels);
    EXPECT_EQ(settings.audio(1), nullptr);
    EXPECT_EQ(settings.live_gain(1), nullptr);
    EXPECT_EQ(settings.channel(1), nullptr);

    // At the limit, stored entries can still change: channel 4 takes a new input device, and
    // device 2, stored by gain only (n = 1), accepts a full config.
    ASSERT_TRUE(settings.configure_channel(channel(4, 9, 0)).ok());
    EXPECT_EQ(settings.channel(4)->input_device_id, 9u);
    ASSERT_TRUE(settings.may_configure_ptt(4).ok());
    ASSERT_TRUE(settings.configure_audio(audio(2, 6.0f)).ok());  // had a gain only
    ASSERT_TRUE(settings.set_device_gain(4, -3.0f).ok());
    EXPECT_EQ(settings.live_gain(4)->load(), -3.0f);
}

}  // namespace
