/*
 * Opens a sound card for capture and forwards one chosen channel of its audio, as signed 16-bit
 * blocks, into a capture queue. spawn resolves the device and negotiates rate, channels and
 * format, and start_capture hands a plan to the stream thread. On each buffer the thread's
 * callback runs a CaptureForwarder, which extracts the channel, converts it and offers the block
 * without waiting. The returned AudioSource shares the stream's control block for its stop flag
 * and end signal.
 */
#include "audio/soundcard_capture.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/sample_convert.h"

namespace soundcard {

namespace {

// Fewer than two channels, including 0, treats the buffer as mono and converts every sample.
// Otherwise the buffer is read as interleaved frames: a trailing partial frame still yields one
// sample, 0 when it lacks the channel, and a channel at or past channels yields 0 for every frame.
// Example: channels 2, channel 1, buffer a b c d e gives b, d, 0.
template <class T, class Convert>
audio::SampleBlock extract(std::span<const T> buffer, std::size_t channels, std::size_t channel,
                           Convert convert) {
    audio::SampleBlock block;
    if (channels < 2) {
        block.reserve(buffer.size());
        for (T sample : buffer) block.push_back(convert(sample));
        return block;
    }
    // The extra one leaves room for a trailing partial frame.
    block.reserve(buffer.size() / channels + 1);
    for (std::size_t base = 0; base < buffer.size(); base += channels) {
        const std::size_t frame_length = std::min(channels, buffer.size() - base);
        block.push_back(channel < frame_length ? convert(buffer[base + channel]) : int16_t{0});
    }
    return block;
}

// One stream's data callback: one block per buffer, offered without waiting.
class CaptureForwarder {
public:
    CaptureForwarder(audio::CaptureSender sender, const CaptureSetup& setup)
        : sender_(std::move(sender)), channels_(setup.channels), channel_(setup.audio_channel) {}

    // The span's element type picks the converter; every type other than the two 16-bit ones goes
    // to the float path.
    void operator()(CaptureBuffer buffer) {
        try {
            audio::SampleBlock block = std::visit(
                [this](auto samples) {
                    using T = typename decltype(samples)::element_type;
                    if constexpr (std::is_same_v<T, const int16_t>) {
                        return extract_channel_i16(samples, channels_, channel_);
                    } else if constexpr (std::is_same_v<T, const uint16_t>) {
                        return extract_channel_u16(samples, channels_, channel_);
                    } else {
                        return extract_channel_f32(samples, channels_, channel_);
                    }
                },
                buffer);
            // A full or closed queue drops the block: a slow consumer costs
            // blocks, never capture timing.
            (void)sender_.try_send(std::move(block));
        } catch (...) {
            // An allocation that fails costs this block only.
        }
    }

private:
    audio::CaptureSender sender_;
    std::size_t channels_;
    std::size_t channel_;
};

}  // namespace

audio::SampleBlock extract_channel_f32(std::span<const float> buffer, std::size_t channels,
                                       std::size_t channel) {
    return extract(buffer, channels, channel, audio::float_sample_to_i16);
}

audio::SampleBlock extract_channel_i16(std::span<const int16_t> buffer, std::size_t channels,
                                       std::size_t channel) {
    return extract(buffer, channels, channel, [](int16_t s) { return s; });
}

audio::SampleBlock extract_channel_u16(std::span<const uint16_t> buffer, std::size_t channels,
                                       std::size_t channel) {
    // Unsigned samples are centred on 32768: 0 becomes -32768, 32768 becomes 0, and 65535 becomes
    // 32767.
    return extract(buffer, channels, channel, [](uint16_t s) {
        return static_cast<int16_t>(static_cast<int32_t>(s) - 32768);
    });
}

Result<audio::AudioSource> start_capture(CaptureSetup setup, std::unique_ptr<StreamBuilder> builder,
                                         audio::CaptureSender sender, StreamThreadOptions options) {
    auto control = std::make_shared<StreamControl>();
    StreamThreadPlan plan;
    plan.direction = Direction::Input;
    plan.builder = std::move(builder);
    plan.refused_format = setup.refused_format;
    // Each call copies the sender into a new forwarder, which adds a sender to the queue's count.
    // The receiver therefore sees the queue closed only after the plan and every callback made
    // from it are gone.
    plan.make_callback = [sender = std::move(sender), setup]() -> DataCallback {
        return CaptureCallback(CaptureForwarder(sender, setup));
    };
    plan.log = std::move(options.log);
    plan.park = std::move(options.park);
    plan.running_slice = options.running_slice;
    plan.start_wait = options.start_wait;

    Result<std::thread> thread = start_stream_thread(std::move(plan), control);
    if (!thread) return thread.error();
    // The aliasing constructor points at the stop flag while sharing ownership of the whole
    // control block, so the flag stays valid for as long as the AudioSource holds it. Passing
    // control->ended, when it is set, makes stop_and_join wait for the thread at most
    // kSourceStopWait.
    std::shared_ptr<std::atomic<bool>> stop(control, &control->stop);
    return audio::AudioSource(std::move(stop), std::move(thread).value(), setup.sample_rate,
                              control->ended);
}

Result<audio::AudioSource> spawn(SoundcardSourceConfig config, audio::CaptureSender sender,
                                 const SystemFiles& files) {
    constexpr Direction kDirection = Direction::Input;
    alsa::Device device;
    // An empty name and "default" both mean the default capture device. Any other name is looked
    // up only among the listed devices that support capture.
    if (config.device_name.empty() || config.device_name == "default") {
        std::optional<alsa::Device> found = alsa::default_device_for(kDirection);
        if (!found) return make_error("no default input device");
        device = std::move(*found);
    } else {
        Result<std::vector<alsa::Device>> listed = alsa::list_devices();
        if (!listed) return make_error("enumerate input devices: {}", listed.error_text());
        std::vector<alsa::Device> capture;
        for (alsa::Device& d : *listed) {
            if (alsa::supports(d, kDirection)) capture.push_back(std::move(d));
        }
        std::optional<alsa::Device> found =
            find_device_by_id_or_alias(capture, config.device_name, read_proc_asound_cards(files));
        if (!found) return make_error("input device not found: {}", config.device_name);
        device = std::move(*found);
    }

    Result<alsa::StreamConfig> defaults = alsa::default_config(device, kDirection);
    if (!defaults) return make_error("device default config: {}", defaults.error_text());
    // The rate is settled first, since both channel negotiation and format choice take it.
    const uint32_t rate = choose_capture_rate(alsa::supported_configs(device, kDirection),
                                              config.sample_rate, defaults->sample_rate);
    Result<uint16_t> channels = negotiate_channels(device, rate, config.channels, kDirection);
    if (!channels) return channels.error();
    const alsa::SampleFormat format =
        choose_sample_format(alsa::supported_configs(device, kDirection), rate, defaults->format);

    CaptureSetup setup;
    setup.channels = *channels;
    setup.sample_rate = rate;
    setup.audio_channel = config.audio_channel;
    setup.refused_format = refused_format_name(format);
    alsa::StreamConfig stream{*channels, rate, format};
    return start_capture(std::move(setup),
                         alsa_stream_builder(std::move(device), kDirection, stream),
                         std::move(sender));
}

}  // namespace soundcard
