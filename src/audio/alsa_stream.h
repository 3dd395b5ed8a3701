#pragma once

// Capture and playback streams over libasound whose data and error callbacks
// run on a service thread of the stream. A failed step of a stream build or
// start names the call in front of snd_strerror's text
// ("snd_pcm_hw_params_set_rate: Invalid argument").

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>

#include "audio/alsa_devices.h"
#include "result.h"

namespace alsa {

// The interleaved samples of one period (channels x frames values) in the
// stream's format. Capture: what was captured. Playback: to be filled; it holds
// silence when the callback is called.
using Samples = std::variant<std::span<int16_t>, std::span<uint16_t>, std::span<float>>;
using DataCallback = std::function<void(Samples)>;
using ErrorCallback = std::function<void(const Error&)>;

namespace detail {
struct StreamState;
}

// An open PCM with its service thread. Move-only; destroying it closes it.
//
// Periods: playback about 10 ms with at most 4 periods queued on the device,
// even when the device grants a larger buffer (a transmission's end is then at
// most about 40 ms behind the samples handed over); capture about 20 ms in a
// buffer of about 10 periods.
class Stream {
public:
    Stream() = default;
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // Starts the stream. Playback first fills the queue through the data
    // callback on the calling thread; then the service thread calls the data
    // callback once per period and the error callback once, on the first error
    // (an xrun reads "Broken pipe"), after which it calls nothing more. A second
    // call does nothing.
    Status play();

    // Stops the service thread, drops what is queued (never drains) and closes
    // the PCM. No callback runs after it returns. Never call it from a callback.
    void close();

    // The granted sizes, in frames.
    uint32_t period_frames() const;
    uint32_t buffer_frames() const;

private:
    friend Result<Stream> build_stream(const Device&, Direction, const StreamConfig&, DataCallback,
                                       ErrorCallback);
    explicit Stream(std::unique_ptr<detail::StreamState> state);

    std::unique_ptr<detail::StreamState> state_;
};

// Opens `device` without waiting (a busy device fails at once) at exactly the
// given rate, in I16, U16 or F32 (other formats are refused), and sets periods
// and buffer as Stream says. The stream does not run until play().
Result<Stream> build_stream(const Device& device, Direction direction, const StreamConfig& config,
                            DataCallback data, ErrorCallback error);

}  // namespace alsa
