/*
 * Picks a capture configuration from a device's ranges and runs a short capture stream to learn
 * whether the device delivers audio. probe_capture reads the ranges through DeviceAccess, chooses
 * one configuration and refuses formats that capture streams cannot carry. It then builds and
 * plays a stream whose callbacks only set the two ProbeFlags atomics, which the calling thread
 * polls until data, an error or the deadline.
 */
#include "audio/probe.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "logging.h"

namespace soundcard {

namespace {

// Both bounds are inclusive: a range of 8000 to 48000 holds 48000.
bool holds(const alsa::SupportedConfig& range, uint32_t rate) {
    return range.min_sample_rate <= rate && rate <= range.max_sample_rate;
}

}  // namespace

bool stream_format_accepted(alsa::SampleFormat format) {
    return format == alsa::SampleFormat::I16 || format == alsa::SampleFormat::U16 ||
           format == alsa::SampleFormat::F32;
}

Result<alsa::StreamConfig> choose_input_probe_config(
    const std::vector<alsa::SupportedConfig>& ranges) {
    if (ranges.empty()) return make_error("no supported input configurations");
    uint16_t fewest = ranges.front().channels;
    for (const alsa::SupportedConfig& r : ranges) fewest = std::min(fewest, r.channels);
    const alsa::SupportedConfig* chosen = nullptr;
    // Formats are the outer loop, so a signed 16-bit range wins over a float one wherever it sits,
    // and the null test keeps the first match. Example: ranges 2-ch I16, 1-ch F32, 1-ch I16 give
    // the 1-ch I16 range.
    for (alsa::SampleFormat wanted : {alsa::SampleFormat::I16, alsa::SampleFormat::F32}) {
        for (const alsa::SupportedConfig& r : ranges) {
            if (chosen == nullptr && r.channels == fewest && r.format == wanted) chosen = &r;
        }
    }
    // fewest was taken from some range, so at least one range has that many channels and chosen is
    // never null after this loop.
    for (const alsa::SupportedConfig& r : ranges) {
        if (chosen == nullptr && r.channels == fewest) chosen = &r;
    }
    // Example: a range of 8000 to 22050 Hz holds neither 48000 nor 44100, so 22050 is used.
    uint32_t rate = chosen->max_sample_rate;
    if (holds(*chosen, 48000)) {
        rate = 48000;
    } else if (holds(*chosen, 44100)) {
        rate = 44100;
    }
    return alsa::StreamConfig{chosen->channels, rate, chosen->format};
}

Result<alsa::StreamConfig> pick_input_probe_config(DeviceAccess& access,
                                                   const alsa::Device& device) {
    Result<std::vector<alsa::SupportedConfig>> ranges =
        access.supported_configs(device, alsa::Direction::Input);
    if (!ranges) return ranges.error();
    return choose_input_probe_config(*ranges);
}

alsa::DataCallback probe_data_callback(ProbeFlags& flags) {
    return
        [seen = &flags.data_seen](alsa::Samples) { seen->store(true, std::memory_order_relaxed); };
}

alsa::ErrorCallback probe_error_callback(ProbeFlags& flags) {
    return [seen = &flags.error_seen](const Error& error) {
        logging::write_parts({"probe_capture stream error: ", error.text});
        seen->store(true, std::memory_order_relaxed);
    };
}

bool probe_capture(DeviceAccess& access, const alsa::Device& device,
                   std::chrono::milliseconds duration) {
    Result<alsa::StreamConfig> config = pick_input_probe_config(access, device);
    if (!config) return false;
    // The fallback can pick a format such as i24; it is refused here, before any stream is built.
    if (!stream_format_accepted(config->format)) return false;
    // Declared before the stream, so the stream goes first on every way out.
    ProbeFlags flags;
    Result<std::unique_ptr<CaptureStream>> built = access.build_capture(
        device, *config, probe_data_callback(flags), probe_error_callback(flags));
    if (!built) return false;
    std::unique_ptr<CaptureStream> stream = std::move(*built);
    if (!stream->play()) {
        stream->close();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + duration;
    bool delivered = false;
    // Error is tested before data, so a stream that reported both gives false. After the first
    // buffer the loop waits kProbeSettle once more, which may run past the deadline, so that an
    // error right after start still counts.
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            delivered = flags.data_seen.load(std::memory_order_relaxed) &&
                        !flags.error_seen.load(std::memory_order_relaxed);
            break;
        }
        if (flags.error_seen.load(std::memory_order_relaxed)) break;
        if (flags.data_seen.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(kProbeSettle);
            delivered = !flags.error_seen.load(std::memory_order_relaxed);
            break;
        }
        std::this_thread::sleep_for(kProbePoll);
    }
    stream->close();
    return delivered;
}

}  // namespace soundcard
