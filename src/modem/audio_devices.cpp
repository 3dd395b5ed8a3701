/*
 * Keeps, for the modem loop, the running input pipelines and the registered playback devices, both
 * keyed by device id. make_channel_pipelines builds the demodulators for each channel. run, end
 * and stop_all start and release the pipelines, pass_devices takes a snapshot of the ids for one
 * pass, and signals collects the receive state of each channel.
 */
#include "modem/audio_devices.h"

#include <utility>

#include <fmt/format.h>

#include "logging.h"

namespace modem {

std::vector<ChannelPipeline> make_channel_pipelines(const std::vector<ChannelConfig>& channels,
                                                    uint32_t sample_rate) {
    std::vector<ChannelPipeline> pipelines;
    pipelines.reserve(channels.size());
    for (const ChannelConfig& c : channels) {
        ChannelPipeline& pipeline =
            pipelines.emplace_back(ChannelPipeline{create_demod(c, sample_rate), {}, c.channel});
        for (const ChannelConfig& extra : extra_demod_configs(c)) {
            pipeline.extra_demods.push_back(create_demod(extra, sample_rate));
        }
    }
    return pipelines;
}

DevicePipeline* AudioDevices::pipeline(uint32_t device_id) {
    auto found = pipelines_.find(device_id);
    return found == pipelines_.end() ? nullptr : &found->second;
}

void AudioDevices::run(uint32_t device_id, DevicePipeline pipeline) {
    pipelines_.insert_or_assign(device_id, std::move(pipeline));
}

void AudioDevices::end(uint32_t device_id) {
    auto found = pipelines_.find(device_id);
    if (found == pipelines_.end()) return;
    // The pipeline is taken out of the map before its stop flag is raised. Nothing waits for its
    // thread, and the pipeline is released on return.
    DevicePipeline ended = std::move(found->second);
    pipelines_.erase(found);
    if (ended.source.stop) ended.source.stop->store(true, std::memory_order_relaxed);
}

void AudioDevices::stop_all() {
    std::unordered_map<uint32_t, DevicePipeline> stopping = std::move(pipelines_);
    // A moved-from map is valid but its contents are unspecified, so clearing it guarantees that
    // pipelines_ is empty.
    pipelines_.clear();
    for (auto& [device_id, pipeline] : stopping) {
        if (pipeline.source.stop) pipeline.source.stop->store(true, std::memory_order_relaxed);
        // Without its receiver a source waiting for room in the queue ends at once.
        { audio::CaptureReceiver dropped = std::move(pipeline.blocks); }
        if (!audio::stop_and_join(pipeline.source)) {
            logging::modem_line(
                fmt::format("audio source {}: its thread did not end within {} ms; let go",
                            device_id, audio::kSourceStopWait.count()));
        }
    }
}

std::span<const uint32_t> AudioDevices::pass_devices() {
    // clear keeps the vector's capacity, so a pass after the first usually allocates nothing.
    pass_devices_.clear();
    for (const auto& entry : pipelines_) pass_devices_.push_back(entry.first);
    return pass_devices_;
}

ChannelSignals AudioDevices::signals() const {
    ChannelSignals signals;
    for (const auto& [device_id, device] : pipelines_) {
        for (const ChannelPipeline& pipeline : device.channel_pipelines) {
            // try_emplace keeps the first pipeline seen for a channel. Any later pipeline for the
            // same channel, in map iteration order, is ignored.
            signals.try_emplace(pipeline.channel,
                                ChannelSignal{pipeline.audio_level_peak, pipeline.dcd_state});
        }
    }
    return signals;
}

void AudioDevices::register_output(uint32_t device_id, OutputDevice device) {
    outputs_.insert_or_assign(device_id, std::move(device));
}

}  // namespace modem
