#pragma once

// StationSettings: the settings the parent sent, kept until an audio start or
// a transmission reads them. Per radio channel its ChannelConfig and
// PttConfig; per audio device its AudioConfig and its live gain cell, which
// the device's running pipeline shares, so that a gain change reaches the
// next block.
//
// Only the thread that runs the modem's loop touches a StationSettings.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "modem/config.h"
#include "modem/levels.h"
#include "modem/tx_road.h"
#include "result.h"

namespace modem {

// What the transmit roads read for a channel; null where nothing is stored.
struct TxSettings {
    const ChannelConfig* channel = nullptr;
    const AudioConfig* output = nullptr;  // of the channel's output device
    const PttConfig* ptt = nullptr;
    std::optional<float> gain_db;  // the output device's live gain
};

// The most channels and audio devices a parent may configure: each table
// refuses a new key once it holds this many.
inline constexpr std::size_t kMaxStoredSettings = 256;

class StationSettings {
public:
    // Stores `config` as the settings of its channel, in place of any before.
    // A new channel beyond kMaxStoredSettings is refused, nothing changed.
    Status configure_channel(const ChannelConfig& config);

    // Stores `config` as the settings of its device, in place of any before,
    // and sets the device's live gain to its gain. A new device beyond
    // kMaxStoredSettings (devices with settings or a live gain) is refused,
    // nothing changed.
    Status configure_audio(AudioConfig config);

    // Sets a device's live gain to `gain_db` (already in range), and the gain
    // of its stored settings if it has any. Refused as configure_audio is.
    Status set_device_gain(uint32_t device_id, float gain_db);

    // Whether `channel` may get PTT settings: it has some, or fewer than
    // kMaxStoredSettings channels do; the refusal's text otherwise.
    Status may_configure_ptt(uint32_t channel) const;

    // Stores a channel's PTT settings, in place of any before (within the
    // bound, see may_configure_ptt).
    void configure_ptt(uint32_t channel, PttConfig config);

    // The stored settings; null where none are stored.
    const ChannelConfig* channel(uint32_t channel) const;
    const AudioConfig* audio(uint32_t device_id) const;
    const PttConfig* ptt(uint32_t channel) const;

    // The device's live gain cell; null where it has none. A live gain is
    // set by the device's settings or a gain request, or made at audio start.
    SharedGainCell live_gain(uint32_t device_id) const;

    // The device's live gain cell, made at `gain_db` where it has none.
    SharedGainCell live_gain_or_make(uint32_t device_id, float gain_db);

    // The numbers of the configured channels, ascending.
    std::vector<uint32_t> channel_numbers() const;

    // What an audio start runs: the configured channels by input device,
    // devices ascending, each device's channels in ascending channel number
    // (so which channel leads a device does not follow hash order). With no
    // channel configured, input device 0 with default_channel_config().
    std::map<uint32_t, std::vector<ChannelConfig>> channels_by_input_device() const;

    // The output devices the configured channels name, 0 left out, each once,
    // in the order of the first channel (ascending) that names it.
    std::vector<uint32_t> output_devices() const;

    // The settings the transmit roads read for `channel`.
    TxSettings tx_settings(uint32_t channel) const;

private:
    // The live gain cell of `device_id`, set to `gain_db` or made at it.
    void set_live_gain(uint32_t device_id, float gain_db);

    // Declared in the reverse of their release.
    std::unordered_map<uint32_t, SharedGainCell> live_gains_;
    std::unordered_map<uint32_t, PttConfig> ptt_configs_;
    std::unordered_map<uint32_t, ChannelConfig> channel_configs_;
    std::unordered_map<uint32_t, AudioConfig> audio_configs_;
};

}  // namespace modem
