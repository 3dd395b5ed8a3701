#pragma once

// AudioDevices: the sound devices in use since the last audio start. Each
// running input device has its pipeline (its source, its capture queue and
// one demodulating pipeline per channel it feeds); the playback devices that
// start registered with the transmit worker are kept by id.
//
// Only the thread that runs the modem's loop touches an AudioDevices.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "audio/sample_queue.h"
#include "modem/channel_counters.h"
#include "modem/channel_demod.h"
#include "modem/config.h"
#include "modem/levels.h"
#include "modem/monotonic_time.h"
#include "modem/tx_worker.h"

namespace modem {

// One channel fed by an input device.
struct ChannelPipeline {
    ChannelDemod demod;                      // the main demodulator
    std::vector<ChannelDemod> extra_demods;  // the frequency-offset ones, possibly none
    uint32_t channel = 0;                    // key of the counters
    float audio_level_peak = 0.0f;           // linear peak of the device's last block after gain
    bool dcd_state = false;                  // the channel's carrier detect after the last block
};

// One running input device.
struct DevicePipeline {
    audio::AudioSource source;      // stop flag, source thread, the rate actually opened
    audio::CaptureReceiver blocks;  // the device's capture queue
    std::vector<ChannelPipeline> channel_pipelines;  // in the order audio start made them
    SharedGainCell gain;  // the device's live gain cell, shared with the station settings
    // The channels of a source that learns its rate once running (a FLAC
    // file): their pipelines are made at the rate the source announces with
    // its first block.
    std::vector<ChannelConfig> waiting_channels{};
    // The capture queue's drop count as last reported, and when.
    uint64_t drops_reported = 0;
    std::optional<MonotonicTime> drops_reported_at{};
};

// The channel pipelines of one input device at `sample_rate`, in the order of
// `channels`: each channel's main demodulator and its frequency-offset ones.
std::vector<ChannelPipeline> make_channel_pipelines(const std::vector<ChannelConfig>& channels,
                                                    uint32_t sample_rate);

class AudioDevices {
public:
    // The running input devices' pipelines, by device id.
    const std::unordered_map<uint32_t, DevicePipeline>& pipelines() const { return pipelines_; }

    // The input device's pipeline; null where the device is not running.
    DevicePipeline* pipeline(uint32_t device_id);

    // Runs `pipeline` as the input device's, in place of any before.
    void run(uint32_t device_id, DevicePipeline pipeline);

    // Drops the pipeline of an input device whose queue closed, its stop flag
    // raised, without a join: its thread is ending or let go.
    void end(uint32_t device_id);

    // Stops every input device: each source's stop flag is raised and its
    // capture queue dropped (so that a source waiting for room ends at once),
    // then its thread is joined. Returns within about 150 ms per device; a
    // sound card's thread still in a call of the sound library after
    // audio::kSourceStopWait is let go, with a line.
    void stop_all();

    // The running input devices in table order, for one audio pass: taken
    // before the pass, which may end devices as it goes. The list's room is
    // reused from pass to pass, and the list is valid until the next call.
    std::span<const uint32_t> pass_devices();

    // Each channel's receive state, from the first of its pipelines in table
    // order.
    ChannelSignals signals() const;

    // The playback devices registered at the last audio start, by device id.
    const std::unordered_map<uint32_t, OutputDevice>& outputs() const { return outputs_; }

    // Keeps `device` as the playback device `device_id`, in place of any before.
    void register_output(uint32_t device_id, OutputDevice device);

    // Forgets every playback device.
    void clear_outputs() { outputs_.clear(); }

private:
    // Declared in the reverse of their release: the playback devices go
    // first, then the pipelines (capture queues closed, source threads let go).
    std::vector<uint32_t> pass_devices_;
    std::unordered_map<uint32_t, DevicePipeline> pipelines_;
    std::unordered_map<uint32_t, OutputDevice> outputs_;
};

}  // namespace modem
