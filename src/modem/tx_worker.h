#pragma once

// The transmit worker: the thread "quillmar-tx" that builds and owns the
// channels' PTT drivers, the output devices registered for transmission and
// the playback sinks opened on them, and plays one transmission at a time
// between a key and an unkey of the channel's PTT. All its work comes through
// one first-in-first-out queue filled by its owner, so that building a driver
// (which may wait seconds on a device or a daemon) never holds the owner.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/alsa_devices.h"
#include "audio/sample_queue.h"
#include "audio/soundcard_playback.h"
#include "ipc/bounded_queue.h"
#include "result.h"
#include "tx/port_registry.h"
#include "tx/ptt.h"
#include "tx/ptt_rigctld.h"

namespace modem {

// The sound library's handle of an output device, as the audio start
// resolves it.
using OutputDevice = alsa::Device;

// One transmission: a frame or a test signal.
struct TxRequest {
    audio::SampleBlock samples;     // lead-in and device gain already applied
    soundcard::OutputSpec output;   // how to open the output device
    uint32_t channel = 0;           // selects the PTT driver
    uint32_t sample_rate = 0;       // Hz the samples were made at; drives the drain timing
    uint32_t output_device_id = 0;  // selects the open sink and the registered device
};

// One item of the worker's queue.
struct TxMessage {
    // Play the request between a key and an unkey.
    struct Transmit {
        TxRequest request;
    };
    // Build the channel's driver from `settings` and install it, releasing
    // the one installed before; a failed build releases it too and leaves the
    // channel without a driver. Logs the outcome.
    struct ConfigurePtt {
        uint32_t channel = 0;
        ptt::PttSettings settings;
    };
    // Remember the device under its id; an open sink for the id stays as it is.
    struct RegisterOutputDevice {
        uint32_t device_id = 0;
        OutputDevice device;
    };
    // Close every open sink, then forget every registered device.
    struct ClearOutputDevices {};
    // Key (true) or unkey (false) the channel's driver.
    struct ManualKey {
        uint32_t channel = 0;
        bool keyed = false;
    };

    using Item =
        std::variant<Transmit, ConfigurePtt, RegisterOutputDevice, ClearOutputDevices, ManualKey>;

    template <class M>
    requires std::is_constructible_v<Item, M&&> TxMessage(M&& message)
        : item(std::forward<M>(message)) {}

    Item item;
};

// What the worker needs of an open playback sink. Destroying it stops its
// playback and discards every sample not yet played.
class TxSink {
public:
    virtual ~TxSink() = default;

    // Queues `block` behind everything submitted before; returns the number of
    // samples submitted since the sink opened, this block included.
    virtual Result<uint64_t> submit(audio::SampleBlock block) = 0;
    // Samples handed to the device since the sink opened.
    virtual uint64_t played() const = 0;
    // Stream failures since the sink opened; each one discards the queued
    // audio and sets the played count to the submitted one.
    virtual uint64_t failures() const = 0;
};

// Opens the playback sink for `spec`, on `device` when given, else by the
// spec's device name. Called on the worker thread.
using OutputOpener = std::function<Result<std::unique_ptr<TxSink>>(
    const soundcard::OutputSpec& spec, std::optional<OutputDevice> device)>;

// Builds a channel's PTT driver from its settings. Called on the worker
// thread, between transmissions; may wait on a device or a daemon. Its
// `deadline`, when it has one, is the one that bounds the releases of the
// drivers it built once the worker ends.
struct DriverBuilder {
    using Build =
        std::function<Result<std::unique_ptr<ptt::PttDriver>>(const ptt::PttSettings& settings)>;

    DriverBuilder() = default;
    template <class F>
    requires std::is_constructible_v<Build, F&&> DriverBuilder(
        F&& build, std::shared_ptr<ptt::ReleaseDeadline> release_deadline = nullptr)
        : build(std::forward<F>(build)), deadline(std::move(release_deadline)) {}

    explicit operator bool() const { return static_cast<bool>(build); }

    Build build;
    std::shared_ptr<ptt::ReleaseDeadline> deadline;
};

// Builds drivers through a port registry of its own, which opens devices with
// `openers` (and connects "rigctld" drivers with `rigctld_timings`) and lives
// as long as the builder.
DriverBuilder registry_driver_builder(ptt::DeviceOpeners openers = ptt::DeviceOpeners::system());
DriverBuilder registry_driver_builder(ptt::DeviceOpeners openers,
                                      const ptt_rigctld::Timings& rigctld_timings);

// The worker's view of an open sound-card sink, which it takes over.
std::unique_ptr<TxSink> as_tx_sink(soundcard::AudioSink sink);

// Opens sound-card playback sinks.
OutputOpener soundcard_output_opener();

// The drain timing of a transmission of `samples` samples at `sample_rate` Hz
// (0 counts as 1): its nominal playing time D, and the deadline D + 500 ms
// after which the worker stops waiting for the played count. Both in
// nanoseconds, saturating at the largest 64-bit value.
struct DrainTiming {
    uint64_t nominal_ns = 0;
    uint64_t deadline_ns = 0;
};
DrainTiming drain_timing(uint64_t samples, uint32_t sample_rate);

// How the worker ends: from the first termination signal (`ended`), or from
// TxWorker::end() (Shutdown, the end of the parent, the owner's teardown), it
// starts nothing new: no queued transmission or manual key is keyed, no
// driver is built, and what is queued is dropped with one line giving the
// number of transmissions. The transmission in hand plays on for at most
// `bound` and is then cut: a cut submits nothing more, drops the sink (its
// unplayed audio never sounds) and then unkeys. Once it has ended or been
// cut, releasing every driver and attempting every owed unkey take at most
// `release_bound` together, and at most `cut_release_bound` after the cut at
// once was asked for; a line not confirmed released by then gets the PANIC
// line.
struct TxEnd {
    std::chrono::nanoseconds bound = std::chrono::seconds(10);
    std::chrono::nanoseconds release_bound = std::chrono::seconds(5);
    std::chrono::nanoseconds cut_release_bound = std::chrono::seconds(1);
    // True from the first termination signal on. Null for never.
    std::function<bool()> ended;
    // True once the cut at once is asked for (a second termination signal):
    // the transmission in hand is cut, and no key starts. Null for never.
    std::function<bool()> cut_now;
    // A descriptor that reads readable from the first termination signal on
    // (termination::wake_fd()): the idle worker's wait for its queue hears it
    // at once, as it hears TxWorker::end(). -1 for none.
    int wake_fd = -1;
    // How long the idle worker waits before it looks again unwoken: at most
    // this late it notices an `ended` that comes without the descriptor, and
    // writes the lines it held back.
    std::chrono::nanoseconds idle_wait = std::chrono::seconds(1);
};

// Bytes the queued messages may hold (samples, texts and their slots) at
// which the worker's queue refuses another one that adds work.
inline constexpr std::size_t kTxQueueBytes = std::size_t{128} << 20;

// What a message counts for in the worker's queue: its slot and what it holds
// (a transmission's samples and device name, the PTT settings' texts, a
// registered device's name and description).
std::size_t tx_message_bytes(const TxMessage& message);

// The owner's handle of the worker. Dropping it ends the worker as end() does
// and waits for it: the message in hand is finished (a transmission runs to
// its unkey, or is cut by the bound of TxEnd; a driver build to its end,
// which for "rigctld" is bounded by its connect and probe timeouts and by the
// cut), the rest are dropped unhandled, with one line giving the number of
// transmissions among them.
class TxWorker {
public:
    // Starts "quillmar-tx" with an empty queue; sinks are opened with
    // `open_output`, drivers built with `build_driver`. Fails with "spawn
    // quillmar-tx thread: {}".
    // The queue refuses messages while it holds `queue_bytes` or more.
    static Result<TxWorker> spawn(OutputOpener open_output = soundcard_output_opener(),
                                  DriverBuilder build_driver = registry_driver_builder(),
                                  TxEnd end = {}, std::size_t queue_bytes = kTxQueueBytes);

    TxWorker(TxWorker&&) noexcept = default;
    TxWorker& operator=(TxWorker&&) = delete;
    ~TxWorker();

    // Queues a transmission. Fails, dropping it, with send()'s text after
    // "tx worker transmit: ".
    Status transmit(TxRequest request);

    // Queues any message (a Transmit goes through transmit()). Fails,
    // dropping it, with "sending on a closed channel" once the worker has
    // ended. What adds work (a transmission, a hand key, a registered output
    // device) also fails with "{} bytes already queued (limit {})" while the
    // queued messages hold the queue's limit or more. What lowers or releases
    // (a hand unkey, PTT settings, the clear of the output devices) always
    // goes in, behind what is queued. Past the limit it may be folded into a
    // release waiting behind the last work, with the same outcome: there
    // waits at most one clear, and per channel one PTT settings and one hand
    // unkey, so releases for a bounded set of channels never grow the queue
    // without bound.
    Status send(TxMessage message);

    // Whether the queued messages hold the queue's limit or more.
    bool past_bound() const;

    // The end has come (Shutdown, the end of the parent): the worker starts
    // nothing new from now on (see TxEnd) and ends once the transmission in
    // hand is over. The destructor waits for it.
    void end();

private:
    Status offer(TxMessage message);
    Status release(TxMessage message);

    TxWorker(std::shared_ptr<std::atomic<int64_t>> shutdown,
             std::shared_ptr<ptt::ReleaseDeadline> release_deadline,
             ipc::BoundedSender<TxMessage> tx, std::thread thread);

    // Declared in reverse order of release: the thread is joined in the
    // destructor's body, then the sender goes, then the flag. The flag holds
    // 0, or the monotonic time (in nanoseconds, at least 1) at which the
    // teardown began.
    std::shared_ptr<std::atomic<int64_t>> shutdown_;
    std::shared_ptr<ptt::ReleaseDeadline> release_deadline_;  // the drivers' builder's, or null
    ipc::BoundedSender<TxMessage> tx_;
    std::thread thread_;
};

}  // namespace modem
