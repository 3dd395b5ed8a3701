// Audio start and stop, and the requests that set what the next start uses:
// channel and device settings and the live gains.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/flac.h"
#include "audio/soundcard_capture.h"
#include "audio/soundcard_names.h"
#include "audio/soundcard_stream.h"
#include "audio/stdin_raw.h"
#include "logging.h"
#include "modem/config_proto.h"
#include "modem/modem.h"
#include "sdr/udp_source.h"

namespace modem {

namespace {

// The pause before the one second attempt in start_audio_with_retry. The log line there spells the
// wait as 500ms, so both must change together.
constexpr auto kStartRetryPause = std::chrono::milliseconds(500);

// Starts the source of `source_type` on `sender`; `input_channel` is the one
// channel it extracts.
Result<audio::AudioSource> spawn_source(uint32_t device_id, const AudioConfig& cfg,
                                        uint32_t input_channel, audio::CaptureSender sender) {
    // Each case returns either a started source or an error. SourceType::Unknown breaks out of the
    // switch to the final error, which quotes the text the parent sent.
    switch (cfg.source_type) {
        case SourceType::Soundcard:
            return soundcard::spawn(
                soundcard::SoundcardSourceConfig{cfg.device_name, cfg.sample_rate, cfg.channels,
                                                 input_channel},
                std::move(sender));
        case SourceType::Flac:
        case SourceType::FlacFast: {
            // The source's own thread opens and decodes the file. What is checked
            // here never waits: a FIFO would block in its open, and a device or a
            // directory is no recording.
            struct stat st {};
            // stat reads the path's metadata without opening it, so a missing or unreadable path
            // fails here with errno's message, before any source thread exists.
            if (::stat(cfg.device_name.c_str(), &st) != 0) {
                return make_error("open flac {}: {}", logging::shown(cfg.device_name),
                                  std::strerror(errno));
            }
            if (!S_ISREG(st.st_mode)) {
                return make_error("device {}: {} is not a regular file", device_id,
                                  logging::shown(cfg.device_name));
            }
            // Flac and FlacFast differ only in which spawn function gets the path and the input
            // channel.
            if (cfg.source_type == SourceType::Flac) {
                return flac::spawn(flac::FlacSourceConfig{cfg.device_name, 0, input_channel},
                                   std::move(sender));
            }
            return flac::spawn_fast(cfg.device_name, input_channel, std::move(sender));
        }
        case SourceType::Stdin:
        case SourceType::SdrUdp:
            // These sources take the configured rate as it is: demodulators built
            // at 0 Hz would decode nothing while the device looked alive.
            if (cfg.sample_rate == 0) {
                // The check comes before any spawn, so a zero rate starts no thread. Soundcard and
                // flac sources are not held to it.
                return make_error("device {}: sample rate must be non-zero", device_id);
            }
            if (cfg.source_type == SourceType::Stdin) {
                return stdin_raw::spawn(cfg.sample_rate, std::move(sender));
            }
            // The SDR source's settings are parsed from device_name, the configured rate and
            // format, the sample format of an sdr_udp source.
            return sdr::spawn(sdr::parse_config(cfg.device_name, cfg.sample_rate, cfg.format),
                              std::move(sender));
        case SourceType::Unknown:
            break;
    }
    return make_error("unknown source_type: {}", logging::shown(cfg.source_type_text));
}

}  // namespace

// A refusal is only written as a line naming the channel and the reason. The caller gets no status
// back, and no audio is restarted here.
void Modem::configure_channel(const ipc::proto::ConfigureChannel& message) {
    if (Status stored = settings_.configure_channel(fill_channel_config(message)); !stored) {
        lines_.write(fmt::format("ConfigureChannel: channel {} refused: {}", message.channel(),
                                 stored.error_text()));
    }
}

void Modem::configure_audio(const ipc::proto::ConfigureAudio& message) {
    if (Status stored = settings_.configure_audio(fill_audio_config(message)); !stored) {
        lines_.write(fmt::format("ConfigureAudio: device {} refused: {}", message.device_id(),
                                 stored.error_text()));
    }
}

// The gain is clamped before it is stored, so a request for -100 dB stores -60 dB and a NaN
// request stores 0 dB.
void Modem::set_device_gain(const ipc::proto::SetDeviceGain& message) {
    Status stored =
        settings_.set_device_gain(message.device_id(), clamp_gain_db(message.gain_db()));
    if (!stored) {
        lines_.write(fmt::format("SetDeviceGain: device {} refused: {}", message.device_id(),
                                 stored.error_text()));
    }
}

// There are two attempts at most. Each start_audio first stops all audio, so the second begins
// with nothing running. This blocks the calling thread for the pause, and a second failure is only
// logged.
void Modem::start_audio_with_retry() {
    Status started = start_audio();
    if (started) return;
    logging::modem_line("start_audio failed (", started.error_text(), "), retrying in 500ms");
    std::this_thread::sleep_for(kStartRetryPause);
    started = start_audio();
    if (!started) {
        logging::modem_line("start_audio failed: ", started.error_text());
    }
}

// Audio is stopped before the status is emitted, and the IPC write side is shut only after that,
// so the status is written before the write side closes. A failed shutdown_write is ignored.
void Modem::shutdown() {
    // The worker starts nothing new from here on.
    tx_.end();
    stop_all_audio();
    emit_status(true);
    (void)ipc_.shutdown_write();
}

// The order is: stop all audio, rebuild the outputs, then start the inputs in ascending device_id
// (std::map order). The first input device that fails returns its error at once. Devices started
// before it keep running, and later ones are not started.
Status Modem::start_audio() {
    stop_all_audio();

    const std::map<uint32_t, std::vector<ChannelConfig>> groups =
        settings_.channels_by_input_device();

    // Outputs are cleared and registered afresh on every start, so an output no longer in the
    // settings does not stay registered.
    devices_.clear_outputs();
    register_output_devices();

    for (const auto& [device_id, channels] : groups) {
        Status started = start_input_device(device_id, channels);
        if (!started) return started;
    }
    return Status::success();
}

// A device with no AudioConfig is skipped. One whose name does not resolve is logged and skipped.
// Failed pre-negotiation is only a warning, and the device is still registered. max(channels, 1)
// asks for one channel when zero is configured.
void Modem::register_output_devices() {
    for (const uint32_t device_id : settings_.output_devices()) {
        const AudioConfig* configured = settings_.audio(device_id);
        if (configured == nullptr) continue;
        const AudioConfig& out = *configured;

        Result<alsa::Device> device = soundcard::resolve_output_device(out.device_name);
        if (!device) {
            logging::modem_line(fmt::format("failed to resolve output device_id={} ({}): {}",
                                            device_id, logging::shown(out.device_name),
                                            device.error_text()));
            continue;
        }
        const bool negotiated =
            soundcard::negotiate_channels(*device, out.sample_rate, std::max(out.channels, 1u),
                                          soundcard::Direction::Output)
                .ok() &&
            alsa::default_config(*device, alsa::Direction::Output).ok();
        if (!negotiated) {
            logging::modem_line(
                fmt::format("failed to pre-negotiate output configs for device_id={} ({}); TX "
                            "may fail later if device gets busy",
                            device_id, logging::shown(out.device_name)));
        }
        // The tx worker is told first, and then devices_ takes the device by move. A failed send
        // is written as a line, but the device is still registered here.
        if (Status sent = tx_.send(TxMessage::RegisterOutputDevice{device_id, *device}); !sent) {
            lines_.write(fmt::format(
                "StartAudio: register output device_id={}: tx worker register_output_device: {}",
                device_id, sent.error_text()));
        }
        devices_.register_output(device_id, std::move(*device));
    }
}

// A device never given ConfigureAudio runs on AudioConfig::defaults(). channels must hold at least
// one entry, because front() reads the first.
Status Modem::start_input_device(uint32_t device_id, const std::vector<ChannelConfig>& channels) {
    const AudioConfig* configured = settings_.audio(device_id);
    const AudioConfig cfg = configured != nullptr ? *configured : AudioConfig::defaults();

    // The source extracts one input channel, the lowest-numbered channel's.
    const uint32_t input_channel = channels.front().input_channel;
    // The sender goes into the spawned source and the receiver into the pipeline. If the spawn
    // fails, its error is returned and the receiver is dropped with it.
    auto [sender, receiver] = audio::make_capture_queue();
    Result<audio::AudioSource> source =
        spawn_source(device_id, cfg, input_channel, std::move(sender));
    if (!source) return source.error();

    // Both checks only log. A mismatched channel still gets its demodulators, fed from the one
    // extracted input channel. The decoder warning needs a non-zero decoder_offset, as
    // extra_demod_configs does: num_decoders 40 with offset 100 logs "limited to 32".
    for (const ChannelConfig& c : channels) {
        if (c.input_channel != input_channel) {
            logging::modem_line(
                fmt::format("channel {} asks for input channel {} of device {}, which "
                            "delivers input channel {}",
                            c.channel, c.input_channel, device_id, input_channel));
        }
        if (c.num_decoders > kMaxDecoders && c.decoder_offset != 0) {
            logging::modem_line(fmt::format("channel {}: num_decoders {} limited to {}", c.channel,
                                            c.num_decoders, kMaxDecoders));
        }
    }

    SharedGainCell gain = settings_.live_gain_or_make(device_id, cfg.gain_db);
    // A source that knows no rate yet announces it with its first block.
    const uint32_t rate = source->sample_rate;
    DevicePipeline pipeline{std::move(*source), std::move(receiver), {}, std::move(gain)};
    // With a known rate, the demodulators are built now. With rate 0, the channel settings wait in
    // the pipeline so they can be built once the first block gives the rate.
    if (rate != 0) {
        pipeline.channel_pipelines = make_channel_pipelines(channels, rate);
    } else {
        pipeline.waiting_channels = channels;
    }
    devices_.run(device_id, std::move(pipeline));
    return Status::success();
}

// Input pipelines stop first. The tx worker is then asked to drop its output devices, and the
// send's result is ignored as the comment explains.
void Modem::stop_all_audio() {
    devices_.stop_all();
    // The clear is never refused for room; once the worker has ended it is
    // refused, and the worker's leaving closed every sink.
    (void)tx_.send(TxMessage::ClearOutputDevices{});
}

}  // namespace modem
