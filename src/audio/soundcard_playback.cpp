/*
 * Plays 16-bit sample blocks through an output stream. AudioSink::submit queues each block and
 * adds its length to a shared submitted counter. On the stream thread, PlaybackFiller takes
 * samples one at a time through OutputState, which pulls blocks from the queue under the shared
 * lock and counts each sample in played. Shared holds the receiver, lock and counters and is held
 * by the sink and by each stream callback. When a stream fails or ends, release_waiters empties
 * the queue and sets played to submitted. spawn_output resolves and negotiates the device, and
 * start_output starts the stream thread with a plan built from the setup.
 */
#include "audio/soundcard_playback.h"

#include <exception>
#include <utility>
#include <variant>

namespace soundcard {

namespace playback_detail {

void Shared::discard_locked() {
    if (!receiver) return;
    // Callers hold shared.lock. Index 0 of the received variant is a block (next_sample reads it
    // with get<0>); any other result ends the drain. Dropped samples are never added to played.
    while (receiver->try_recv().index() == 0) {
    }
}

}  // namespace playback_detail

namespace {

using playback_detail::Shared;

// One stream's data callback: fills every buffer from the sink's queue.
class PlaybackFiller {
public:
    PlaybackFiller(std::shared_ptr<Shared> shared, const PlaybackSetup& setup)
        : state_(std::move(shared)),
          channels_(setup.channels),
          audio_channel_(setup.audio_channel) {
        // The tone needs a channel other than the audio one, so it is made only for nonzero tone
        // frequencies on two or more channels.
        if (setup.ptt_tone_hz != 0 && setup.channels >= 2) {
            tone_ = make_keying_tone(setup.ptt_tone_hz, setup.sample_rate, setup.audio_channel);
        }
    }

    void operator()(PlaybackBuffer buffer) {
        // A null tone pointer tells the fill functions that no tone is mixed in.
        KeyingTone* tone = tone_ ? &*tone_ : nullptr;
        auto next = [this] { return state_.next_sample(); };
        try {
            std::visit(
                [&](auto out) {
                    using T = typename decltype(out)::element_type;
                    // Dispatches on the buffer's element type; float is the remaining case.
                    if constexpr (std::is_same_v<T, int16_t>) {
                        fill_output_i16(out, channels_, audio_channel_, next, tone);
                    } else if constexpr (std::is_same_v<T, uint16_t>) {
                        fill_output_u16(out, channels_, audio_channel_, next, tone);
                    } else {
                        fill_output_f32(out, channels_, audio_channel_, next, tone);
                    }
                },
                buffer);
        } catch (...) {
            // Nothing here is expected to throw; the library's thread must not
            // see it if it does.
        }
    }

private:
    // Keeps the partly consumed block between callbacks, so a block can span several buffers.
    OutputState state_;
    std::size_t channels_;
    std::size_t audio_channel_;
    std::optional<KeyingTone> tone_;
};

// A failed stream releases whoever waits for the sink: the queue is emptied and
// played jumps to submitted, both under the lock that submit holds.
void release_waiters(Shared& shared, bool close_queue) {
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.discard_locked();
    // Dropping the receiver makes next_sample return none from then on and makes discard_locked a
    // no-op. Only at_end passes true.
    if (close_queue) shared.receiver.reset();
    // With played equal to submitted, every total that submit has returned so far counts as
    // reached.
    shared.played.store(shared.submitted.load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
    shared.failures.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

struct SinkStarter {
    static AudioSink make(ipc::BoundedSender<audio::SampleBlock> sender,
                          std::shared_ptr<Shared> shared, std::shared_ptr<StreamControl> control,
                          std::thread thread, LogLine log) {
        return AudioSink(std::move(sender), std::move(shared), std::move(control),
                         std::move(thread), std::move(log));
    }
};

KeyingTone make_keying_tone(uint32_t tone_hz, uint32_t sample_rate, uint32_t audio_channel) {
    KeyingTone tone;
    // The tone goes on channel 1 when audio uses channel 0, otherwise on channel 0.
    tone.channel = audio_channel == 0 ? 1 : 0;
    // Phase step per sample: 1000 Hz at 48000 Hz gives 1/48 of kFullCircle. A rate of 0 gives a
    // zero step instead of dividing by zero.
    tone.increment = sample_rate == 0 ? 0.0f
                                      : static_cast<float>(tone_hz) * kFullCircle /
                                            static_cast<float>(sample_rate);
    return tone;
}

std::optional<int16_t> OutputState::next_sample() {
    // The lock is taken only when the current block is used up, so most samples are read without
    // it.
    if (position_ >= current_.size()) {
        std::lock_guard<std::mutex> guard(shared_->lock);
        // Empty blocks are skipped until a block with samples arrives or the queue has none.
        do {
            if (!shared_->receiver) return std::nullopt;
            ipc::Received<audio::SampleBlock> received = shared_->receiver->try_recv();
            if (received.index() != 0) return std::nullopt;
            current_ = std::move(std::get<0>(received));
            position_ = 0;
        } while (current_.empty());
    }
    // Counted per sample handed out, so played reaches a submit total only once that block's last
    // sample has been taken.
    shared_->played.fetch_add(1, std::memory_order_relaxed);
    return current_[position_++];
}

AudioSink::AudioSink(ipc::BoundedSender<audio::SampleBlock> sender, std::shared_ptr<Shared> shared,
                     std::shared_ptr<StreamControl> control, std::thread thread, LogLine log)
    : sender_(std::move(sender)),
      shared_(std::move(shared)),
      control_(std::move(control)),
      thread_(std::move(thread)),
      log_(std::move(log)) {}

AudioSink& AudioSink::operator=(AudioSink&& other) noexcept {
    if (this != &other) {
        // Stops this sink's own stream before taking over the other's.
        teardown();
        sender_ = std::move(other.sender_);
        shared_ = std::move(other.shared_);
        control_ = std::move(other.control_);
        thread_ = std::move(other.thread_);
        log_ = std::move(other.log_);
    }
    return *this;
}

AudioSink::~AudioSink() {
    teardown();
}

void AudioSink::teardown() {
    // control_ is null after teardown or after being moved from, so teardown does its work only
    // once and a moved-from sink's destructor does nothing.
    if (!control_) return;
    {
        // Nothing queued reaches the device any more, even before the stream closes.
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->discard_locked();
    }
    // A false return is taken as the thread not ending within kStreamStopWait; the thread is left
    // running and only logged. Formatting or logging errors are swallowed, since teardown runs
    // from the destructor.
    if (!stop_stream_thread(thread_, *control_) && log_) {
        try {
            log_(fmt::format("{}audio output stream thread did not end within {} ms; let go",
                             logging::kModemPrefix, kStreamStopWait.count()));
        } catch (...) {
        }
    }
    control_.reset();
}

Result<uint64_t> AudioSink::submit(audio::SampleBlock block) {
    const uint64_t length = block.size();
    const std::size_t bytes = block.size() * sizeof(int16_t);
    // Counter update and send share the lock with release_waiters, so it never sets played between
    // them.
    std::lock_guard<std::mutex> guard(shared_->lock);
    // Returns the running total: with 100 samples submitted before, a 50-sample block returns 150.
    const uint64_t before = shared_->submitted.fetch_add(length, std::memory_order_relaxed);
    bool queued = false;
    try {
        queued = sender_.try_send(std::move(block), bytes) == ipc::Offer::Queued;
    } catch (const std::exception& e) {
        // No room to queue it: the block was never submitted. Taking the count
        // back under the lock keeps every later target reachable.
        shared_->submitted.fetch_sub(length, std::memory_order_relaxed);
        return make_error("audio sink submit: {}", e.what());
    }
    if (!queued) return make_error("audio sink submit: sending on a closed channel");
    return before + length;
}

Result<PlaybackSetup> output_setup(const OutputSpec& wanted, uint16_t channels,
                                   const LogLine& log) {
    // The audio channel must lie within the negotiated channel count; channel 1 on a mono device
    // is refused.
    if (wanted.audio_channel >= channels) {
        return make_error("output audio_channel {} out of range for {}-channel device",
                          wanted.audio_channel, channels);
    }
    PlaybackSetup setup;
    setup.channels = channels;
    setup.sample_rate = wanted.sample_rate;
    setup.audio_channel = wanted.audio_channel;
    // On a mono device a requested tone is dropped with a log line; the setup still succeeds.
    if (wanted.ptt_tone_hz != 0 && channels < 2) {
        log(
            fmt::format("{}ptt tone requested ({} Hz) but output device is mono; ignoring — "
                        "Digirig Lite tone PTT needs a stereo device",
                        logging::kModemPrefix, wanted.ptt_tone_hz));
    } else {
        setup.ptt_tone_hz = wanted.ptt_tone_hz;
    }
    return setup;
}

Result<AudioSink> start_output(PlaybackSetup setup, std::unique_ptr<StreamBuilder> builder,
                               StreamThreadOptions options) {
    auto [sender, receiver] = ipc::make_bounded_queue<audio::SampleBlock>(ipc::kNoLimit);
    auto shared = std::make_shared<Shared>();
    // The receiver lives in Shared so the filler, release_waiters and teardown all reach it; the
    // sink keeps the sender.
    shared->receiver.emplace(std::move(receiver));
    auto control = std::make_shared<StreamControl>();

    StreamThreadPlan plan;
    plan.direction = Direction::Output;
    plan.builder = std::move(builder);
    plan.refused_format = setup.refused_format;
    // Each call builds a new filler, with its own OutputState, from a copy of the setup.
    plan.make_callback = [shared, setup]() -> DataCallback {
        return PlaybackCallback(PlaybackFiller(shared, setup));
    };
    plan.after_failure = [shared] { release_waiters(*shared, false); };
    plan.at_end = [shared] { release_waiters(*shared, true); };
    plan.log = std::move(options.log);
    plan.park = std::move(options.park);
    plan.running_slice = options.running_slice;
    plan.start_wait = options.start_wait;
    // A copy is kept because plan is moved into the thread; teardown logs through it.
    LogLine log = plan.log;

    Result<std::thread> thread = start_stream_thread(std::move(plan), control);
    if (!thread) return thread.error();
    return SinkStarter::make(std::move(sender), std::move(shared), std::move(control),
                             std::move(thread).value(), std::move(log));
}

Result<AudioSink> spawn_output(const OutputSpec& wanted, std::optional<alsa::Device> device,
                               const SystemFiles& files) {
    constexpr Direction kDirection = Direction::Output;
    // A given device skips resolving by name.
    if (!device) {
        Result<alsa::Device> resolved = resolve_output_device(wanted.device_name, files);
        if (!resolved) return resolved.error();
        device = std::move(resolved).value();
    }
    // The default config serves only for its format, passed as the fallback to
    // choose_sample_format.
    Result<alsa::StreamConfig> defaults = alsa::default_config(*device, kDirection);
    if (!defaults) return make_error("device default config: {}", defaults.error_text());
    Result<uint16_t> channels =
        negotiate_channels(*device, wanted.sample_rate, wanted.channels, kDirection);
    if (!channels) return channels.error();
    // The setup takes the negotiated channel count but the wanted sample rate.
    Result<PlaybackSetup> setup = output_setup(wanted, *channels);
    if (!setup) return setup.error();
    const alsa::SampleFormat format = choose_sample_format(
        alsa::supported_configs(*device, kDirection), wanted.sample_rate, defaults->format);
    setup->refused_format = refused_format_name(format);
    alsa::StreamConfig stream{*channels, wanted.sample_rate, format};
    return start_output(std::move(setup).value(),
                        alsa_stream_builder(std::move(*device), kDirection, stream));
}

}  // namespace soundcard
