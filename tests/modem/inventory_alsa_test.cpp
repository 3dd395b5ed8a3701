// The inventory over real libasound and paced test devices: a default device
// that both captures and plays, and a playback-only USB card.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/device_access.h"
#include "modem/inventory.h"
#include "support/alsa_config.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Creates any missing parent directories first, so a nested path under the scratch tree can be
// written in one call; the text goes out as raw bytes, with no newline added.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    test_support::write_bytes(path.string(), std::vector<uint8_t>(text.begin(), text.end()));
}

// Linear search over a repeated protobuf field; used where the test needs one rate or channel
// count to be present without fixing the whole list.
bool holds(const google::protobuf::RepeatedField<uint32_t>& values, uint32_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

TEST(EnumerateAudioDevicesAlsa, HintedDefaultCaptureAndAPlaybackCard) {
    test_support::ScratchDir dir;
    test_support::AlsaConfig config;
    // The "default" PCM offers three rates in both directions, while card "Out" has one
    // playback-only device at 48000 Hz; the hints supply the names the inventory reports.
    config.pcm("default", {.rates = {8000, 22050, 48000}, .tone_hz = 1000})
        .card("Out", 0, {{.rates = {48000}, .stream = "playback"}})
        .hint("default", "Default test device\nPaced")
        .hint("plughw:CARD=Out,DEV=0", "Out card, USB Audio", "Output");
    test_support::ScopedAlsaConfig scoped(dir, config);

    // Card 0 is a CM108AH by its USB ids.
    const soundcard::SystemFiles files{dir.file("cards"), dir.file("sound")};
    write_text(files.cards_file, test_support::cards_file_text({{0, "Out", "Out Test Card"}}));
    // The sound class entry card0/device is made a symlink to this USB directory, which is the
    // only route by which the access reaches the ids written below for card 0.
    const fs::path usb = dir.path() / "usb1/1-1";
    write_text(usb / "idVendor", "0d8c\n");
    write_text(usb / "idProduct", "0012\n");
    fs::create_directories(fs::path(files.sound_class_dir) / "card0");
    fs::create_directory_symlink(usb, fs::path(files.sound_class_dir) / "card0/device");

    soundcard::AlsaDeviceAccess access(files);
    // Three entries are expected: the default device once for capture and once for playback, then
    // the card's playback device.
    const auto entries = modem::enumerate_audio_devices(access, true, {}, {});
    ASSERT_EQ(entries.size(), 3u);

    const ipc::proto::AudioDeviceInfo& capture = entries[0];
    EXPECT_EQ(capture.kind(), 1);
    EXPECT_EQ(capture.stable_id(), "default");
    // Only the hint's first line becomes the name; the text after the newline appears neither here
    // nor in the description.
    EXPECT_EQ(capture.name(), "Default test device");
    EXPECT_EQ(capture.description(), "");
    EXPECT_EQ(capture.host_api(), "Alsa");
    EXPECT_TRUE(capture.is_default());
    EXPECT_TRUE(capture.recommended());
    EXPECT_EQ(std::vector<uint32_t>(capture.sample_rates().begin(), capture.sample_rates().end()),
              (std::vector<uint32_t>{8000, 22050, 48000}));
    EXPECT_EQ(
        std::vector<uint32_t>(capture.channel_counts().begin(), capture.channel_counts().end()),
        (std::vector<uint32_t>{1}));

    const ipc::proto::AudioDeviceInfo& default_playback = entries[1];
    EXPECT_EQ(default_playback.kind(), 2);
    EXPECT_EQ(default_playback.stable_id(), "default");
    EXPECT_TRUE(default_playback.is_default());
    // Of the two entries for the default device, only the capture one is recommended.
    EXPECT_FALSE(default_playback.recommended());

    const ipc::proto::AudioDeviceInfo& playback = entries[2];
    EXPECT_EQ(playback.kind(), 2);
    EXPECT_EQ(playback.stable_id(), "plughw:CARD=Out,DEV=0");
    EXPECT_EQ(playback.name(), "Out card, USB Audio");
    // The description comes from the USB ids reached through the symlink, not from the hint or the
    // cards file.
    EXPECT_EQ(playback.description(), "CM108AH USB Audio");
    EXPECT_EQ(playback.host_api(), "Alsa");
    EXPECT_FALSE(playback.is_default());
    EXPECT_TRUE(playback.recommended());
    EXPECT_TRUE(holds(playback.sample_rates(), 48000));
    EXPECT_TRUE(holds(playback.channel_counts(), 1));
}

// A device with separate rates offers each candidate rate it takes, 44100 Hz
// among them, which lies between its lowest and highest rate.
TEST(EnumerateAudioDevicesAlsa, ACardWithSeparateRatesOffersEachCandidateItTakes) {
    test_support::ScratchDir dir;
    test_support::AlsaConfig config;
    config.pcm("default", {.rates = {8000, 16000, 44100, 96000}, .stream = "capture"})
        .hint("default", "Separate rates", "Input");
    test_support::ScopedAlsaConfig scoped(dir, config);
    soundcard::AlsaDeviceAccess access(
        soundcard::SystemFiles{dir.file("cards"), dir.file("sound")});
    const auto entries = modem::enumerate_audio_devices(access, false, {}, {});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].stable_id(), "default");
    EXPECT_EQ(
        std::vector<uint32_t>(entries[0].sample_rates().begin(), entries[0].sample_rates().end()),
        (std::vector<uint32_t>{8000, 16000, 44100}));
}

}  // namespace
