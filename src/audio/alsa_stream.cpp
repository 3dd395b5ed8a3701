/*
 * Runs an ALSA PCM as a callback-driven stream on its own thread. build_stream opens the PCM
 * non-blocking, fixes format, channels, exact rate, period and buffer, sets software parameters so
 * the device starts only through play(), and sizes one period buffer in the chosen format. play()
 * prefills playback, starts the PCM and spawns a thread that polls the PCM's descriptors plus an
 * eventfd, handing each ready period to the data callback; a failure goes to the error callback.
 * close() signals the eventfd, joins the thread and drops the PCM before StreamState is freed,
 * since the thread reads that state through a raw pointer.
 */
#include "audio/alsa_stream.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "audio/alsa_pcm.h"
#include "named_thread.h"

namespace alsa {

namespace {

// Gives texts such as "snd_pcm_writei: " followed by snd_strerror's text.
Error call_error(const char* call, int err) {
    return make_error("{}: {}", call, snd_strerror(static_cast<int>(err)));
}

struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

// Only I16, U16 and F32 have a stream format; build_stream refuses the rest.
snd_pcm_format_t stream_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16:
            return SND_PCM_FORMAT_S16;
        case SampleFormat::U16:
            return SND_PCM_FORMAT_U16;
        case SampleFormat::F32:
            return SND_PCM_FORMAT_FLOAT;
        default:
            return SND_PCM_FORMAT_UNKNOWN;
    }
}

}  // namespace

namespace detail {

// Owned by Stream and read by the stream thread through a raw pointer; close() joins that thread
// before freeing it.
struct StreamState {
    ~StreamState() {
        if (pcm != nullptr) snd_pcm_close(pcm);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // The period buffer as the callback sees it.
    Samples period_samples() {
        switch (config.format) {
            case SampleFormat::U16:
                return std::span<uint16_t>(u16);
            case SampleFormat::F32:
                return std::span<float>(f32);
            default:
                return std::span<int16_t>(i16);
        }
    }
    void* period_data() {
        switch (config.format) {
            case SampleFormat::U16:
                return u16.data();
            case SampleFormat::F32:
                return f32.data();
            default:
                return i16.data();
        }
    }
    // Four bytes per F32 sample, two for I16 and U16: two channels of F32 give 8.
    std::size_t frame_bytes() const {
        return config.channels * (config.format == SampleFormat::F32 ? 4u : 2u);
    }
    uint8_t* frame_at(snd_pcm_uframes_t frame) {
        return static_cast<uint8_t*>(period_data()) + frame * frame_bytes();
    }
    // Unsigned 16-bit silence is the midpoint 32768; filling all three is cheap since the unused
    // two are empty.
    void fill_silence() {
        std::fill(i16.begin(), i16.end(), int16_t{0});
        std::fill(u16.begin(), u16.end(), uint16_t{32768});
        std::fill(f32.begin(), f32.end(), 0.0f);
    }

    snd_pcm_t* pcm = nullptr;
    Direction direction = Direction::Input;
    StreamConfig config;
    DataCallback data;
    ErrorCallback error;
    // The sizes the device granted, which can differ from those asked.
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t target_fill = 0;  // playback: frames kept queued on the device at most
    snd_pcm_uframes_t pending = 0;      // frames of the period buffer not yet written or read
    std::vector<int16_t> i16;
    std::vector<uint16_t> u16;
    std::vector<float> f32;
    // The eventfd close() writes to so the thread's poll returns.
    int wake_fd = -1;
    std::thread thread;
    bool playing = false;
};

namespace {

// Writes what is left of the period buffer; false when the device took not all of it.
Status write_pending(StreamState& s, bool& complete) {
    // Resumes at frame period - pending, where an earlier short write stopped.
    complete = true;
    while (s.pending > 0) {
        const snd_pcm_uframes_t done = s.period - s.pending;
        const snd_pcm_sframes_t n = snd_pcm_writei(s.pcm, s.frame_at(done), s.pending);
        // A full device: the rest stays pending and is written on a later wakeup.
        if (n == -EAGAIN) {
            complete = false;
            return Status::success();
        }
        // Any other failure, an underrun among them, ends serving with that error.
        if (n < 0) return call_error("snd_pcm_writei", static_cast<int>(n));
        s.pending -= static_cast<snd_pcm_uframes_t>(n);
    }
    return Status::success();
}

// Hands the next period to the callback and writes it.
Status write_period(StreamState& s, bool& complete) {
    // Silence first, so samples the callback leaves unwritten play as silence.
    s.fill_silence();
    if (s.data) s.data(s.period_samples());
    s.pending = s.period;
    return write_pending(s, complete);
}

Status serve_playback(StreamState& s) {
    bool complete = true;
    // The leftover of an earlier period goes out before any new one is asked of the callback.
    if (Status st = write_pending(s, complete); !st || !complete) return st;
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(s.pcm);
    if (avail < 0) return call_error("snd_pcm_avail_update", static_cast<int>(avail));
    snd_pcm_uframes_t queued =
        static_cast<snd_pcm_uframes_t>(avail) >= s.buffer ? 0 : s.buffer - avail;
    // With 480 queued, period 480 and target_fill 1920, three periods are written, leaving 1920
    // queued.
    while (queued + s.period <= s.target_fill) {
        if (Status st = write_period(s, complete); !st || !complete) return st;
        queued += s.period;
    }
    return Status::success();
}

Status serve_capture(StreamState& s) {
    snd_pcm_sframes_t avail = snd_pcm_avail_update(s.pcm);
    if (avail < 0) return call_error("snd_pcm_avail_update", static_cast<int>(avail));
    // Reads only when enough frames wait to finish the period; with period 960 and 2000 available,
    // two periods reach the callback and 80 frames wait for the next wakeup.
    while (static_cast<snd_pcm_uframes_t>(avail) >= s.pending) {
        const snd_pcm_uframes_t done = s.period - s.pending;
        const snd_pcm_sframes_t n = snd_pcm_readi(s.pcm, s.frame_at(done), s.pending);
        if (n == -EAGAIN) break;
        if (n < 0) return call_error("snd_pcm_readi", static_cast<int>(n));
        s.pending -= static_cast<snd_pcm_uframes_t>(n);
        avail -= n;
        if (s.pending == 0) {
            if (s.data) s.data(s.period_samples());
            s.pending = s.period;
        }
    }
    return Status::success();
}

// Serves the PCM until close wakes the thread (success) or the PCM fails.
Status serve(StreamState& s) {
    const int count = snd_pcm_poll_descriptors_count(s.pcm);
    if (count < 0) return call_error("snd_pcm_poll_descriptors_count", count);
    // The extra last slot holds the wake descriptor.
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    const int filled = snd_pcm_poll_descriptors(s.pcm, fds.data(), static_cast<unsigned>(count));
    if (filled < 0) return call_error("snd_pcm_poll_descriptors", filled);
    fds[static_cast<std::size_t>(count)] = {s.wake_fd, POLLIN, 0};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return make_error("poll: {}", std::strerror(errno));
        }
        // A close request wins even when the PCM is ready at the same time.
        if (fds[static_cast<std::size_t>(count)].revents != 0) return Status::success();
        unsigned short revents = 0;
        // The library turns the raw descriptor events into the PCM's own.
        const int err = snd_pcm_poll_descriptors_revents(s.pcm, fds.data(),
                                                         static_cast<unsigned>(count), &revents);
        if (err < 0) return call_error("snd_pcm_poll_descriptors_revents", err);
        if (revents & (POLLERR | POLLNVAL)) {
            // The avail call supplies the PCM's error code, such as an overrun; EIO stands in when
            // it reports none.
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(s.pcm);
            return call_error("snd_pcm_avail_update", avail < 0 ? static_cast<int>(avail) : -EIO);
        }
        if ((revents & (POLLIN | POLLOUT)) == 0) continue;
        Status st = s.direction == Direction::Output ? serve_playback(s) : serve_capture(s);
        if (!st) return st;
    }
}

void wait_for_close(StreamState& s) {
    pollfd fd = {s.wake_fd, POLLIN, 0};
    // Retries on poll errors until the eventfd is readable, so this thread ends only once close()
    // signals it.
    while (::poll(&fd, 1, -1) <= 0 || fd.revents == 0) {
    }
}

// The error of a callback that threw `what`; without memory to build its text,
// an error without one, so that the failure is still reported.
Error callback_failure(const char* what) noexcept {
    // Building the text can throw; the catch keeps this noexcept.
    try {
        return make_error("stream callback: {}", what);
    } catch (...) {
        return Error{};
    }
}

// The top of a stream's thread (named_thread): serves the PCM; a failure, its
// own or a callback's exception, goes to the error callback, and the thread
// then waits for the close.
class StreamThread {
public:
    // The state pointer stays valid while the thread runs, since close() joins before freeing it.
    explicit StreamThread(StreamState* s) : s_(s) {}

    void run() {
        // A success means close() woke the thread, which then returns.
        if (Status st = serve(*s_); !st) fail(st.error());
    }
    void stopped(const std::exception& e) noexcept { fail(callback_failure(e.what())); }

private:
    // An exception from the error callback is swallowed; the thread still waits for close.
    void fail(const Error& failure) noexcept {
        try {
            if (s_->error) s_->error(failure);
        } catch (...) {
        }
        wait_for_close(*s_);
    }

    StreamState* s_;
};

}  // namespace

}  // namespace detail

Stream::Stream(std::unique_ptr<detail::StreamState> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
// The target's own stream is closed first, so its thread is joined before its state is replaced.
Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}
Stream::~Stream() {
    close();
}

uint32_t Stream::period_frames() const {
    // Zero for a moved-from stream.
    return state_ ? static_cast<uint32_t>(state_->period) : 0;
}
uint32_t Stream::buffer_frames() const {
    return state_ ? static_cast<uint32_t>(state_->buffer) : 0;
}

Status Stream::play() {
    // A moved-from stream has no PCM to start.
    if (!state_) return alsa_error(-EBADFD);
    detail::StreamState& s = *state_;
    // A second play() does nothing.
    if (s.playing) return Status::success();
    try {
        if (s.direction == Direction::Output) {
            // Prefill, so the device starts with its queue full.
            for (snd_pcm_uframes_t queued = 0; queued + s.period <= s.target_fill;
                 queued += s.period) {
                bool complete = true;
                Status st = detail::write_period(s, complete);
                if (!st) return st;
                if (!complete) return call_error("snd_pcm_writei", -EAGAIN);
            }
        }
    } catch (const std::exception& e) {
        return make_error("stream callback: {}", e.what());
    }
    // Needed because the start threshold set in build_stream never starts the device on its own.
    const int err = snd_pcm_start(s.pcm);
    if (err < 0) return call_error("snd_pcm_start", err);
    Result<std::thread> thread =
        named_thread::start(s.direction == Direction::Input ? "alsa-capture" : "alsa-playback",
                            detail::StreamThread(&s));
    if (!thread) {
        // A stream that cannot be served is stopped again and stays not playing.
        snd_pcm_drop(s.pcm);
        return thread.error().with_context("spawn alsa stream thread");
    }
    s.thread = std::move(*thread);
    s.playing = true;
    return Status::success();
}

void Stream::close() {
    if (!state_) return;
    detail::StreamState& s = *state_;
    if (s.thread.joinable()) {
        const uint64_t one = 1;
        // Retried only on EINTR; the eventfd is non-blocking.
        while (::write(s.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        // Joined before the drop, so the thread no longer touches the PCM.
        s.thread.join();
    }
    // Discards anything still queued, so playback stops without draining.
    snd_pcm_drop(s.pcm);
    state_.reset();  // closes the PCM and the wake descriptor
}

Result<Stream> build_stream(const Device& device, Direction direction, const StreamConfig& config,
                            DataCallback data, ErrorCallback error) {
    const snd_pcm_format_t format = stream_format(config.format);
    if (format == SND_PCM_FORMAT_UNKNOWN) {
        return make_error("unsupported stream sample format: {}", format_short_name(config.format));
    }
    if (!name_is_usable(device.name)) return call_error("snd_pcm_open", -EINVAL);
    auto s = std::make_unique<detail::StreamState>();
    s->direction = direction;
    s->config = config;
    s->data = std::move(data);
    s->error = std::move(error);
    int err = snd_pcm_open(&s->pcm, device.name.c_str(), stream_of(direction), SND_PCM_NONBLOCK);
    // The handle is reset so the state's destructor does not close a PCM that never opened; every
    // later error return frees the state, closing the PCM.
    if (err < 0) {
        s->pcm = nullptr;
        return call_error("snd_pcm_open", err);
    }
    snd_pcm_t* pcm = s->pcm;

    Result<HwParams> hw = new_hw_params();
    if (!hw) return hw.error();
    snd_pcm_hw_params_t* h = hw->get();
    if ((err = snd_pcm_hw_params_any(pcm, h)) < 0) return call_error("snd_pcm_hw_params_any", err);
    if ((err = snd_pcm_hw_params_set_access(pcm, h, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        return call_error("snd_pcm_hw_params_set_access", err);
    }
    if ((err = snd_pcm_hw_params_set_format(pcm, h, format)) < 0) {
        return call_error("snd_pcm_hw_params_set_format", err);
    }
    if ((err = snd_pcm_hw_params_set_channels(pcm, h, config.channels)) < 0) {
        return call_error("snd_pcm_hw_params_set_channels", err);
    }
    // Exactly the rate asked: the demodulators are built for the rate reported.
    if ((err = snd_pcm_hw_params_set_rate(pcm, h, config.sample_rate, 0)) < 0) {
        return call_error("snd_pcm_hw_params_set_rate", err);
    }
    // Playback: about 10 ms periods, of which at most 4 stay queued, so the end
    // of a transmission sounds soon after its last sample is handed over.
    // Capture: about 20 ms periods, about 10 of them in the buffer.
    const bool playback = direction == Direction::Output;
    // At 48000 Hz, playback asks 480-frame periods and a 1920-frame buffer, capture 960 and 9600;
    // the floor of 1 covers rates below 100.
    snd_pcm_uframes_t period =
        std::max<snd_pcm_uframes_t>(config.sample_rate / (playback ? 100 : 50), 1);
    int dir = 0;
    // The near calls may adjust the sizes; the values actually installed are read back below.
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, h, &period, &dir)) < 0) {
        return call_error("snd_pcm_hw_params_set_period_size_near", err);
    }
    snd_pcm_uframes_t buffer = period * (playback ? 4 : 10);
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, h, &buffer)) < 0) {
        return call_error("snd_pcm_hw_params_set_buffer_size_near", err);
    }
    if ((err = snd_pcm_hw_params(pcm, h)) < 0) return call_error("snd_pcm_hw_params", err);
    dir = 0;
    if ((err = snd_pcm_hw_params_get_period_size(h, &period, &dir)) < 0) {
        return call_error("snd_pcm_hw_params_get_period_size", err);
    }
    if ((err = snd_pcm_hw_params_get_buffer_size(h, &buffer)) < 0) {
        return call_error("snd_pcm_hw_params_get_buffer_size", err);
    }
    // A zero period or a buffer smaller than one period is refused.
    if (period == 0 || buffer < period) return call_error("snd_pcm_hw_params", -EINVAL);
    s->period = period;
    s->buffer = buffer;
    // Playback caps the queue at four periods, rounded down to whole periods: buffer 2048 with
    // period 480 gives 1920, buffer 1000 gives 960.
    s->target_fill = playback ? std::min(buffer, 4 * period) / period * period : buffer;

    SwParams sw;
    {
        snd_pcm_sw_params_t* p = nullptr;
        if ((err = snd_pcm_sw_params_malloc(&p)) < 0)
            return call_error("snd_pcm_sw_params_malloc", err);
        sw.reset(p);
    }
    if ((err = snd_pcm_sw_params_current(pcm, sw.get())) < 0) {
        return call_error("snd_pcm_sw_params_current", err);
    }
    // Playback wakes once a period fits under the queue limit, even when the
    // device's buffer is larger than that.
    const snd_pcm_uframes_t avail_min = playback ? buffer - s->target_fill + period : period;
    if ((err = snd_pcm_sw_params_set_avail_min(pcm, sw.get(), avail_min)) < 0) {
        return call_error("snd_pcm_sw_params_set_avail_min", err);
    }
    // Started by play() alone: a start threshold of the buffer size would start
    // playback during the prefill.
    snd_pcm_uframes_t boundary = 0;
    if ((err = snd_pcm_sw_params_get_boundary(sw.get(), &boundary)) < 0) {
        return call_error("snd_pcm_sw_params_get_boundary", err);
    }
    if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), boundary)) < 0) {
        return call_error("snd_pcm_sw_params_set_start_threshold", err);
    }
    if ((err = snd_pcm_sw_params(pcm, sw.get())) < 0) return call_error("snd_pcm_sw_params", err);

    // One period in interleaved samples: frames times channels.
    const std::size_t samples = static_cast<std::size_t>(period) * config.channels;
    switch (config.format) {
        case SampleFormat::U16:
            s->u16.resize(samples);
            break;
        case SampleFormat::F32:
            s->f32.resize(samples);
            break;
        default:
            s->i16.resize(samples);
            break;
    }
    // Playback has nothing waiting to write; capture needs a whole period before its first
    // callback.
    s->pending = playback ? 0 : period;
    // Non-blocking, so close()'s write never waits; close-on-exec keeps it from child processes.
    s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake_fd < 0) return make_error("eventfd: {}", std::strerror(errno));
    return Stream(std::move(s));
}

}  // namespace alsa
