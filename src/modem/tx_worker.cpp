#include "modem/tx_worker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "audio/soundcard_stream.h"
#include "invariant.h"
#include "logging.h"
#include "named_thread.h"
#include "num.h"
#include "tx/crash_unkey.h"

namespace modem {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDrainPoll{5};
constexpr uint64_t kNanosPerSecond = 1'000'000'000;
constexpr uint64_t kNanosPerMilli = 1'000'000;
constexpr uint64_t kDrainGraceNs = 500 * kNanosPerMilli;
constexpr const char* kClosedChannel = "sending on a closed channel";

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

uint64_t nanos_since(Clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    return elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
}

// This transmission's own samples among the sink's played count: `target` is
// the cumulative count after its `samples`, so it starts at target - samples.
uint64_t played_of_transmission(uint64_t played, uint64_t target, uint64_t samples) {
    uint64_t start = target >= samples ? target - samples : 0;
    uint64_t since = played >= start ? played - start : 0;
    return std::min(since, samples);
}

struct DriverSlot {
    std::unique_ptr<ptt::PttDriver> driver;
};

struct OpenSink {
    std::unique_ptr<TxSink> sink;
    soundcard::OutputSpec spec;  // what it was opened with
};

using SinkTable = std::map<uint32_t, OpenSink>;

// Once a key has been tried, every way out of a transmission or a manual key
// passes through one unkey. On a way out by exception the sink that may still
// hold the transmission's audio is dropped first, so nothing plays unkeyed.
class KeyedSpan {
public:
    // `unkey_failure_prefix` heads the line of a failed unkey at the end.
    KeyedSpan(DriverSlot& slot, std::string unkey_failure_prefix)
        : slot_(slot), unkey_failure_prefix_(std::move(unkey_failure_prefix)) {}
    KeyedSpan(const KeyedSpan&) = delete;
    KeyedSpan& operator=(const KeyedSpan&) = delete;

    ~KeyedSpan() {
        if (!key_tried_ || unkey_tried_ || held_) return;
        try {
            drop_sink();
            Status unkeyed = unkey();
            if (!unkeyed) {
                logging::modem_line(unkey_failure_prefix_, ": ", unkeyed.error_text());
            }
        } catch (...) {
            // The exception that brought us here is the one reported.
        }
    }

    Status key() {
        key_tried_ = true;
        return slot_.driver->key();
    }

    // The unkey; a second call does nothing.
    Status unkey() {
        if (unkey_tried_) return Status::success();
        unkey_tried_ = true;
        return slot_.driver->unkey();
    }

    // A manual key that succeeded lasts past the span.
    void hold() { held_ = true; }

    // From now on the sink `id` of `sinks` may hold audio of this span.
    void guard_sink(SinkTable& sinks, uint32_t id) {
        sinks_ = &sinks;
        sink_id_ = id;
    }

    // Closes the guarded sink, discarding what it has not played.
    void drop_sink() {
        if (sinks_ == nullptr) return;
        sinks_->erase(sink_id_);
        sinks_ = nullptr;
    }

private:
    DriverSlot& slot_;
    std::string unkey_failure_prefix_;
    SinkTable* sinks_ = nullptr;
    uint32_t sink_id_ = 0;
    bool key_tried_ = false;
    bool unkey_tried_ = false;
    bool held_ = false;
};

// The state of the thread "quillmar-tx": everything here is touched by that
// thread alone.
class Worker {
public:
    Worker(ipc::BoundedReceiver<TxMessage> rx, std::shared_ptr<std::atomic<int64_t>> shutdown,
           OutputOpener open_output, DriverBuilder build_driver, TxEnd end)
        : rx_(std::move(rx)),
          shutdown_(std::move(shutdown)),
          open_output_(std::move(open_output)),
          build_driver_(std::move(build_driver)),
          release_deadline_(build_driver_.deadline),
          end_(std::move(end)) {}

    // The thread's top (named_thread): the loop, the line of an exception
    // that ends it, then leaving however the loop ended.
    void run() {
        // The thread that keys: a stack overflow here, leaving included, still
        // unkeys.
        crash_stack_.emplace();
        loop();
    }

    // The line of an abnormal end. Without memory to write it, it is lost, so
    // that leaving still releases the drivers.
    void stopped(const std::exception& e) noexcept {
        try {
            logging::modem_line(fmt::format("tx worker stopped: {}", e.what()));
        } catch (...) {
        }
    }

    void finish() noexcept {
        leave();
        crash_stack_.reset();
    }

private:
    bool cut_now() const { return end_.cut_now && end_.cut_now(); }

    // Whether the end has come: TxWorker::end(), or a termination signal,
    // whose time the worker notes itself as the end's (the flag holds it).
    bool ended() const {
        if (shutdown_->load(std::memory_order_relaxed) != 0) return true;
        if (!cut_now() && !(end_.ended && end_.ended())) return false;
        if (release_deadline_) release_deadline_->end();
        int64_t none = 0;
        shutdown_->compare_exchange_strong(none, std::max<int64_t>(now_ns(), 1),
                                           std::memory_order_relaxed);
        return true;
    }

    // Whether the transmission in hand must be cut: at once when asked, else
    // once the end came the bound ago.
    bool must_cut() const {
        if (cut_now()) return true;
        if (!ended()) return false;
        const int64_t since = shutdown_->load(std::memory_order_relaxed);
        const int64_t elapsed = now_ns() - since;
        return elapsed >= 0 && std::chrono::nanoseconds(elapsed) >= end_.bound;
    }

    // After the end, the releases that follow share one deadline from now.
    void begin_release_if_ended() {
        if (release_deadline_ && ended()) release_deadline_->begin(end_.release_bound);
    }

    // The wait for the next message hears the end at once: TxWorker::end()
    // wakes it, and a termination signal makes the end's descriptor readable.
    void loop() {
        while (!ended()) {
            ipc::Received<TxMessage> received = rx_->recv_or_ready(end_.idle_wait, end_.wake_fd);
            if (std::holds_alternative<ipc::QueueEmpty>(received)) {
                lines_.flush();
                continue;
            }
            if (std::holds_alternative<ipc::QueueClosed>(received)) return;
            TxMessage& message = std::get<TxMessage>(received);
            std::visit([this](auto& item) { handle(item); }, message.item);
        }
    }

    // Releases, in this order, the registered devices, the drivers, the driver
    // builder (whose registry gives the unkeys its released drivers still owe
    // one last attempt), the sinks, the flag and the queue; messages still
    // queued are dropped here (a queued ConfigurePtt builds nothing).
    void leave() noexcept {
        if (release_deadline_) release_deadline_->begin(end_.release_bound);
        devices_.clear();
        while (!drivers_.empty()) {
            auto node = drivers_.extract(drivers_.begin());
            release_driver(std::move(node.mapped()));
        }
        retry_.clear();
        build_driver_ = DriverBuilder{};
        sinks_.clear();
        drop_queued();
        lines_.flush_now();
        shutdown_.reset();
        rx_.reset();
    }

    // Closes the queue and drops what is still in it, here on this thread (a
    // queued driver is released), with one line giving the number of
    // transmissions among it.
    void drop_queued() noexcept {
        rx_->close();  // nothing more comes in while the queue empties
        uint64_t transmissions = dropped_;
        for (;;) {
            ipc::Received<TxMessage> received = rx_->try_recv();
            auto* queued = std::get_if<TxMessage>(&received);
            if (queued == nullptr) break;
            if (std::holds_alternative<TxMessage::Transmit>(queued->item)) ++transmissions;
        }
        if (transmissions == 0) return;
        try {
            logging::modem_line(
                fmt::format("TransmitFrame: dropped {} queued transmissions", transmissions));
        } catch (...) {
            // Without memory for the line it is lost; the rest of leaving goes on.
        }
    }

    void handle(TxMessage::Transmit& message) { transmit(message.request); }

    void handle(TxMessage::ConfigurePtt& message) {
        configure_ptt(message.channel, message.settings);
    }

    // Builds the channel's driver and installs it in place of the old one,
    // which is released after the new one's build (so a replacement on the
    // same line ends with the new driver's unkeyed level). A failed build
    // releases the old driver too; a failed "rigctld" build is owed a retry
    // before the channel's next transmission.
    void configure_ptt(uint32_t channel, const ptt::PttSettings& settings) {
        retry_.erase(channel);
        Result<std::unique_ptr<ptt::PttDriver>> built = build_driver_.build(settings);
        if (built && !*built) invariant::broken("tx worker: the driver builder returned no driver");
        if (built) {
            logging::modem_line(fmt::format("PTT configured for channel {} ({})", channel,
                                            logging::shown(settings.method)));
        } else {
            logging::modem_line(fmt::format("ConfigurePtt: build driver for channel {} ({}): {}",
                                            channel, logging::shown(settings.method),
                                            built.error_text()));
            if (settings.kind == ptt::PttMethod::Rigctld) {
                retry_.insert_or_assign(channel, settings);
            }
        }
        if (auto found = drivers_.find(channel); found != drivers_.end()) {
            auto node = drivers_.extract(found);
            release_driver(std::move(node.mapped()));
        }
        if (built) drivers_.emplace(channel, DriverSlot{std::move(*built)});
    }

    // Builds the channel's driver again when its last build is owed a retry.
    void retry_ptt(uint32_t channel) {
        auto owed = retry_.find(channel);
        if (owed == retry_.end()) return;
        const ptt::PttSettings settings = owed->second;
        configure_ptt(channel, settings);
    }

    void handle(TxMessage::RegisterOutputDevice& message) {
        devices_.insert_or_assign(message.device_id, std::move(message.device));
    }

    void handle(TxMessage::ClearOutputDevices&) {
        sinks_.clear();
        devices_.clear();
    }

    void handle(TxMessage::ManualKey& message) { manual_key(message.channel, message.keyed); }

    // Drops a driver: its release behaviour runs here. No unkey goes first: on
    // a line that a newer driver has written since (the same line configured
    // again, perhaps with the other polarity), this driver's unkeyed level
    // could be the newer one's keyed level.
    void release_driver(DriverSlot slot) noexcept { slot.driver.reset(); }

    // The open sink for the request's device, opened (or reopened, when the
    // request asks for another spec) as needed; null when opening failed.
    TxSink* sink_for(const TxRequest& r) {
        const uint32_t id = r.output_device_id;
        auto open = sinks_.find(id);
        if (open != sinks_.end()) {
            if (open->second.spec == r.output) return open->second.sink.get();
            sinks_.erase(open);
        }
        std::optional<OutputDevice> device;
        if (auto registered = devices_.find(id); registered != devices_.end()) {
            device = std::move(registered->second);
            devices_.erase(registered);
        }
        Result<std::unique_ptr<TxSink>> opened = open_output_(r.output, std::move(device));
        if (!opened) {
            lines_.write(fmt::format("TransmitFrame: open output device_id={}: {}", id,
                                     opened.error_text()));
            return nullptr;
        }
        if (!*opened) invariant::broken("tx worker: the output opener returned no sink");
        logging::modem_line(
            fmt::format("TX sink opened for device_id={} at {} Hz", id, r.sample_rate));
        OpenSink& entry = sinks_[id] = OpenSink{std::move(*opened), r.output};
        return entry.sink.get();
    }

    void transmit(TxRequest& r) {
        // After the end nothing new is keyed, and no driver is built for it.
        if (ended()) {
            ++dropped_;
            return;
        }
        retry_ptt(r.channel);
        auto found = drivers_.find(r.channel);
        if (found == drivers_.end()) {
            lines_.write(
                fmt::format("TransmitFrame: no PTT driver registered for channel {}", r.channel));
            return;
        }
        TxSink* sink = sink_for(r);
        if (sink == nullptr) return;

        // The end may have come during a build or while the sink opened.
        if (ended()) {
            ++dropped_;
            return;
        }
        KeyedSpan span(found->second, "TransmitFrame: ptt_unkey");
        Status keyed = span.key();
        if (!keyed) {
            Status unkeyed = span.unkey();
            if (!unkeyed) {
                logging::modem_line("TransmitFrame: ptt_unkey after key failure: ",
                                    unkeyed.error_text());
            }
            logging::modem_line("TransmitFrame: ptt_key: ", keyed.error_text());
            return;
        }

        const uint64_t n = r.samples.size();
        const uint64_t failures_before = sink->failures();
        const Clock::time_point t0 = Clock::now();
        span.guard_sink(sinks_, r.output_device_id);
        Result<uint64_t> submitted = sink->submit(std::move(r.samples));
        if (!submitted) {
            span.drop_sink();
            Status unkeyed = span.unkey();
            if (!unkeyed) {
                logging::modem_line("TransmitFrame: ptt_unkey after submit failure: ",
                                    unkeyed.error_text());
            }
            logging::modem_line("TransmitFrame: sink submit: ", submitted.error_text());
            return;
        }

        const uint64_t target = *submitted;
        const DrainTiming timing = drain_timing(n, r.sample_rate);
        for (;;) {
            const uint64_t played = sink->played();
            if (sink->failures() != failures_before) {
                // The failed stream discarded the queue; blocks that reached it
                // afterwards must not play once the stream is rebuilt.
                span.drop_sink();
                break;
            }
            const uint64_t elapsed = nanos_since(t0);
            if (played >= target && elapsed >= timing.nominal_ns) break;
            if (must_cut()) {
                // Nothing more is submitted; the sink goes first, so nothing
                // of this transmission sounds after the unkey.
                const uint64_t shown = played_of_transmission(sink->played(), target, n);
                span.drop_sink();
                logging::modem_line(fmt::format("TransmitFrame: cut after {} ms ({}/{} samples)",
                                                elapsed / kNanosPerMilli, shown, n));
                break;
            }
            if (elapsed >= timing.deadline_ns) {
                const uint64_t shown = played_of_transmission(sink->played(), target, n);
                span.drop_sink();
                logging::modem_line(
                    fmt::format("TransmitFrame: drain timeout after {} ms ({}/{} samples)",
                                timing.deadline_ns / kNanosPerMilli, shown, n));
                break;
            }
            std::this_thread::sleep_for(kDrainPoll);
        }

        begin_release_if_ended();
        Status unkeyed = span.unkey();
        if (!unkeyed) {
            logging::modem_line("TransmitFrame: ptt_unkey: ", unkeyed.error_text());
        }
    }

    void manual_key(uint32_t channel, bool keyed) {
        auto found = drivers_.find(channel);
        if (found == drivers_.end()) {
            lines_.write(fmt::format("ManualKey channel={} no driver registered", channel));
            return;
        }
        DriverSlot& slot = found->second;
        Status done;
        if (keyed && ended()) return;  // nothing new is keyed after the end
        if (keyed) {
            KeyedSpan span(slot, fmt::format("ManualKey channel={} keyed=false", channel));
            done = span.key();
            if (done) {
                span.hold();
            } else {
                Status unkeyed = span.unkey();
                if (!unkeyed) {
                    logging::modem_line(
                        fmt::format("ManualKey channel={} ptt_unkey after key failure: {}", channel,
                                    unkeyed.error_text()));
                }
            }
        } else {
            done = slot.driver->unkey();
        }
        if (done) {
            logging::modem_line(fmt::format("ManualKey channel={} keyed={}: ok", channel, keyed));
        } else {
            logging::modem_line(fmt::format("ManualKey channel={} keyed={}: {}", channel, keyed,
                                            done.error_text()));
        }
    }

    std::optional<crash_unkey::ThreadStack> crash_stack_;  // while the thread runs
    // The lines a parent's messages can repeat (a device that fails to open,
    // a channel without a driver); flushed when idle and when leaving.
    logging::RepeatedLines lines_;
    std::optional<ipc::BoundedReceiver<TxMessage>> rx_;
    std::shared_ptr<std::atomic<int64_t>> shutdown_;
    OutputOpener open_output_;
    DriverBuilder build_driver_;  // holds the port registry, released after the drivers
    std::shared_ptr<ptt::ReleaseDeadline> release_deadline_;  // the registry's, or null
    TxEnd end_;
    uint64_t dropped_ = 0;  // transmissions dropped after the end before leaving
    std::map<uint32_t, OutputDevice> devices_;
    std::map<uint32_t, DriverSlot> drivers_;
    std::map<uint32_t, ptt::PttSettings> retry_;  // channels owed a "rigctld" build
    SinkTable sinks_;
};

// The worker as its thread's top; it stays in one place while the thread runs.
struct WorkerTop {
    std::unique_ptr<Worker> worker;

    void run() { worker->run(); }
    void stopped(const std::exception& e) noexcept { worker->stopped(e); }
    void finish() noexcept { worker->finish(); }
};

// A sound-card sink as the worker sees it.
class SoundcardTxSink : public TxSink {
public:
    explicit SoundcardTxSink(soundcard::AudioSink sink) : sink_(std::move(sink)) {}
    Result<uint64_t> submit(audio::SampleBlock block) override {
        return sink_.submit(std::move(block));
    }
    uint64_t played() const override { return sink_.played(); }
    uint64_t failures() const override { return sink_.failures(); }

private:
    soundcard::AudioSink sink_;
};

}  // namespace

std::unique_ptr<TxSink> as_tx_sink(soundcard::AudioSink sink) {
    return std::make_unique<SoundcardTxSink>(std::move(sink));
}

DrainTiming drain_timing(uint64_t samples, uint32_t sample_rate) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t scaled = samples > kMax / kNanosPerSecond ? kMax : samples * kNanosPerSecond;
    const uint64_t nominal = scaled / std::max<uint64_t>(sample_rate, 1);
    return {nominal, num::saturating_add(nominal, kDrainGraceNs)};
}

DriverBuilder registry_driver_builder(ptt::DeviceOpeners openers) {
    return registry_driver_builder(std::move(openers), ptt_rigctld::Timings{});
}

DriverBuilder registry_driver_builder(ptt::DeviceOpeners openers,
                                      const ptt_rigctld::Timings& rigctld_timings) {
    auto deadline = std::make_shared<ptt::ReleaseDeadline>();
    auto registry =
        std::make_shared<ptt::PortRegistry>(std::move(openers), rigctld_timings, deadline);
    return DriverBuilder(
        [registry](const ptt::PttSettings& settings) { return registry->build_driver(settings); },
        deadline);
}

OutputOpener soundcard_output_opener() {
    return [](const soundcard::OutputSpec& spec,
              std::optional<OutputDevice> device) -> Result<std::unique_ptr<TxSink>> {
        Result<soundcard::AudioSink> sink = soundcard::spawn_output(spec, std::move(device));
        if (!sink) return sink.error();
        return as_tx_sink(std::move(sink).value());
    };
}

namespace {

// What a queue slot of a message costs beyond the message object: the
// deque's share and the allocator's.
constexpr std::size_t kTxSlotOverhead = 32;

std::size_t text_bytes(const std::string& text) {
    return text.capacity();
}

std::size_t held_bytes(const TxMessage::Transmit& m) {
    return m.request.samples.capacity() * sizeof(int16_t) +
           text_bytes(m.request.output.device_name);
}

std::size_t held_bytes(const TxMessage::ConfigurePtt& m) {
    return text_bytes(m.settings.method) + text_bytes(m.settings.device);
}

std::size_t held_bytes(const TxMessage::RegisterOutputDevice& m) {
    return text_bytes(m.device.name) +
           (m.device.description ? text_bytes(*m.device.description) : 0);
}

std::size_t held_bytes(const TxMessage::ClearOutputDevices&) {
    return 0;
}

std::size_t held_bytes(const TxMessage::ManualKey&) {
    return 0;
}

// What lowers or releases: a hand unkey, PTT settings (a replacement or a
// removal releases the channel's driver), the clear of the output devices.
bool is_release(const TxMessage& message) {
    if (const auto* manual = std::get_if<TxMessage::ManualKey>(&message.item)) {
        return !manual->keyed;
    }
    return std::holds_alternative<TxMessage::ConfigurePtt>(message.item) ||
           std::holds_alternative<TxMessage::ClearOutputDevices>(message.item);
}

// The channel whose driver a hand unkey or PTT settings touch.
std::optional<uint32_t> release_channel(const TxMessage& message) {
    if (const auto* manual = std::get_if<TxMessage::ManualKey>(&message.item)) {
        return manual->channel;
    }
    if (const auto* settings = std::get_if<TxMessage::ConfigurePtt>(&message.item)) {
        return settings->channel;
    }
    return std::nullopt;
}

// Whether the queued message `queued` takes in the release `offered`, sent
// while the queue is past its bound; asked newest first, it sees only the
// releases queued behind the last work (a transmission, a hand key, a
// registered device), since nothing is moved across work. Within that tail
// every message is a release, and the worker handles the tail with nothing
// in between that keys, plays or registers, so a fold keeps what each
// release does:
// - A clear folds into a clear already there: a clear touches no driver,
//   and with nothing played or registered in between the sinks and devices
//   it closes and forgets are the same; once the first has run, a second
//   finds nothing.
// - PTT settings for channel c take the place of the settings for c already
//   there: the driver then built is the same final one, and the driver c
//   holds before the tail is released by that build either way; the driver
//   the older settings would have built only lived until the newer ones, so
//   it never keys, and the releases of other channels in between touch no
//   driver of c.
// - A hand unkey of c folds into the newest release of c there when that is
//   a hand unkey of c (nothing keys c after it) or PTT settings for c (a
//   build leaves c's line unkeyed: the driver before it is released and the
//   new one never keyed).
// So the tail holds at most one clear, and per channel one PTT settings and
// one hand unkey.
ipc::Absorb absorb_release(TxMessage& queued, TxMessage& offered) {
    if (!is_release(queued)) return ipc::Absorb::append();
    if (std::holds_alternative<TxMessage::ClearOutputDevices>(offered.item)) {
        return std::holds_alternative<TxMessage::ClearOutputDevices>(queued.item)
                   ? ipc::Absorb::absorbed()
                   : ipc::Absorb::look_further();
    }
    if (release_channel(queued) != release_channel(offered)) return ipc::Absorb::look_further();
    if (auto* settings = std::get_if<TxMessage::ConfigurePtt>(&offered.item)) {
        auto* older = std::get_if<TxMessage::ConfigurePtt>(&queued.item);
        if (older == nullptr) return ipc::Absorb::look_further();  // past a hand unkey of c
        // The older settings leave with `offered`, outside the queue's lock.
        std::swap(older->settings, settings->settings);
        return ipc::Absorb::absorbed(tx_message_bytes(queued));
    }
    return ipc::Absorb::absorbed();  // a hand unkey
}

}  // namespace

std::size_t tx_message_bytes(const TxMessage& message) {
    return sizeof(ipc::bounded_detail::Entry<TxMessage>) + kTxSlotOverhead +
           std::visit([](const auto& item) { return held_bytes(item); }, message.item);
}

Result<TxWorker> TxWorker::spawn(OutputOpener open_output, DriverBuilder build_driver, TxEnd end,
                                 std::size_t queue_bytes) {
    if (!open_output) invariant::broken("tx worker: spawned without an output opener");
    if (!build_driver) invariant::broken("tx worker: spawned without a driver builder");
    if (build_driver.deadline) {
        build_driver.deadline->set_cut(end.cut_now, end.cut_release_bound);
    }
    auto shutdown = std::make_shared<std::atomic<int64_t>>(0);
    std::shared_ptr<ptt::ReleaseDeadline> release_deadline = build_driver.deadline;
    auto [tx, rx] = ipc::make_bounded_queue<TxMessage>(queue_bytes);
    auto worker = std::make_unique<Worker>(std::move(rx), shutdown, std::move(open_output),
                                           std::move(build_driver), std::move(end));
    Result<std::thread> thread = named_thread::start("quillmar-tx", WorkerTop{std::move(worker)});
    if (!thread) return thread.error().with_context("spawn quillmar-tx thread");
    return TxWorker(std::move(shutdown), std::move(release_deadline), std::move(tx),
                    std::move(*thread));
}

TxWorker::TxWorker(std::shared_ptr<std::atomic<int64_t>> shutdown,
                   std::shared_ptr<ptt::ReleaseDeadline> release_deadline,
                   ipc::BoundedSender<TxMessage> tx, std::thread thread)
    : shutdown_(std::move(shutdown)),
      release_deadline_(std::move(release_deadline)),
      tx_(std::move(tx)),
      thread_(std::move(thread)) {}

void TxWorker::end() {
    if (!shutdown_) return;
    if (release_deadline_) release_deadline_->end();
    int64_t none = 0;
    shutdown_->compare_exchange_strong(none, std::max<int64_t>(now_ns(), 1),
                                       std::memory_order_relaxed);
    tx_.wake();
}

TxWorker::~TxWorker() {
    end();
    if (thread_.joinable()) thread_.join();
}

Status TxWorker::transmit(TxRequest request) {
    Status sent = offer(TxMessage::Transmit{std::move(request)});
    if (!sent) return sent.error().with_context("tx worker transmit");
    return sent;
}

Status TxWorker::send(TxMessage message) {
    if (auto* transmission = std::get_if<TxMessage::Transmit>(&message.item)) {
        return transmit(std::move(transmission->request));
    }
    if (is_release(message)) return release(std::move(message));
    return offer(std::move(message));
}

bool TxWorker::past_bound() const {
    return tx_.queued_bytes() >= tx_.limit();
}

Status TxWorker::release(TxMessage message) {
    const std::size_t bytes = tx_message_bytes(message);
    switch (tx_.force_send(std::move(message), bytes, absorb_release)) {
        case ipc::Forced::Queued:
        case ipc::Forced::Absorbed:
            return Status::success();
        case ipc::Forced::Closed:
            break;
    }
    return make_error("{}", kClosedChannel);
}

Status TxWorker::offer(TxMessage message) {
    const std::size_t bytes = tx_message_bytes(message);
    switch (tx_.try_send(std::move(message), bytes)) {
        case ipc::Offer::Queued:
            return Status::success();
        case ipc::Offer::Full:
            return make_error("{} bytes already queued (limit {})", tx_.queued_bytes(),
                              tx_.limit());
        case ipc::Offer::Closed:
            break;
    }
    return make_error("{}", kClosedChannel);
}

}  // namespace modem
