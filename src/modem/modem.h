#pragma once

// The modem process's run-time state and its main loop. Modem holds the parent
// connection's writer and inbound queue, the settings the parent sent
// (StationSettings), the sound devices in use (AudioDevices), the transmit
// worker (which owns the PTT drivers and their device registry), the counters
// of the status reports (ChannelCounters) and the times of the level reports
// (LevelReports).
// Modem::run serves one inbound message per turn, or, with none waiting,
// makes one pass over the running input devices and runs the status tick,
// until the connection ends.
//
// Only the thread that runs the loop touches a Modem.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "ipc/handle.h"
#include "ipc/proto.h"
#include "ipc/server.h"
#include "logging.h"
#include "modem/audio_devices.h"
#include "modem/channel_counters.h"
#include "modem/inventory.h"
#include "modem/level_reports.h"
#include "modem/monotonic_time.h"
#include "modem/one_shot.h"
#include "modem/station_settings.h"
#include "modem/tx_worker.h"
#include "result.h"

namespace modem {

// The main loop's end of the inbound queue, as the accept gives it.
using InboundReceiver = decltype(ipc::IpcConnection::inbound);

// The longest input-level scan a parent may ask for; a longer one is clamped.
inline constexpr uint32_t kMaxScanMs = 60000;

// How an input-level scan measures the cards: scan_input_levels's shape.
using ScanLevels = std::function<std::vector<ipc::proto::InputDeviceLevel>(
    uint32_t duration_ms, const InUseDevices& in_use, std::stop_token stop)>;

// What a Modem takes from its environment; the defaults are the real ones.
struct ModemOptions {
    // The monotonic clock of every interval (level throttles, status tick).
    std::function<MonotonicTime()> clock = [] { return MonotonicClock::now(); };
    // How the transmit worker opens its playback sinks.
    OutputOpener open_output = soundcard_output_opener();
    // How the transmit worker builds its PTT drivers.
    DriverBuilder build_driver = registry_driver_builder();
    // The termination signal noted so far, 0 for none (termination::received,
    // whose descriptor then wakes the idle transmit worker).
    std::function<int()> termination_signal;
    // The cap on a scan's duration_ms (lowered by tests).
    uint32_t max_scan_ms = kMaxScanMs;
    // How the scan thread measures the cards (scan_input_levels over the
    // system's cards; a test may make a scan slow).
    ScanLevels scan_levels;
    // True once the transmission in hand must be cut at once
    // (termination::cut_requested).
    std::function<bool()> cut_requested;
    // The bytes at which the transmit worker's queue refuses more work
    // (lowered by tests).
    std::size_t tx_queue_bytes = kTxQueueBytes;
};

class Modem {
public:
    // Starts the transmit worker first, then makes every table empty; the
    // first status tick comes 500 ms after now. Fails with the worker's error
    // text, releasing `ipc` and `inbound`.
    static Result<std::unique_ptr<Modem>> create(ipc::IpcHandle ipc, InboundReceiver inbound,
                                                 ModemOptions options = {});

    // Runs the main loop on this thread until Shutdown, the end of the parent
    // connection or a termination signal, and tears the modem down before it
    // returns; the line that names the end comes before the teardown and its
    // lines. A broken invariant unwinds out of it, the teardown done.
    static void run(std::unique_ptr<Modem> modem);

    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

    // Serves one inbound message; true only for Shutdown, which ends the loop.
    bool handle_ipc(const ipc::proto::IpcMessage& message);

    // One StatusUpdate per configured channel; `final` flags the last one.
    void emit_status(bool final);

    // A -60/-60 dBFS level report for each output device of a configured
    // channel not reported for 750 ms.
    void report_idle_output_levels();

    // Stores the channel's PTT settings and hands their driver part to the
    // transmit worker, which builds the driver between transmissions, logs
    // the outcome and retries a failed "rigctld" build before the channel's
    // next transmission. Waits on no device.
    void apply_ptt_config(const ipc::proto::ConfigurePtt& config);

    // Answers a test signal with TestSignalResult; a failed send is dropped.
    void reply_test_signal(uint32_t request_id, bool success, const std::string& error);

    // Stops whatever runs, registers the playback devices the channels name
    // with the transmit worker, and starts one pipeline per input device that
    // some channel listens to (input device 0 with the default channel when no
    // channel is configured). Fails with the text of the first device that
    // does not start; the devices started before it keep running.
    Status start_audio();

    // Stops every source and drops every pipeline, then has the transmit
    // worker close its playback sinks. Returns within about 150 ms per device
    // (1 s for a sound card whose thread is stuck in the sound library, which
    // is then let go).
    void stop_all_audio();

private:
    friend struct ModemTestAccess;

    Modem(ipc::IpcHandle ipc, InboundReceiver inbound, TxWorker tx, ModemOptions options);

    // One turn of the loop; false once the loop ends.
    bool turn();
    // What an inbound event asks of the loop.
    enum class Step { Continue, End, NothingWaiting };
    Step serve(ipc::Received<ipc::IpcInbound> received);
    // One block from each running device; true when some block came.
    bool audio_pass();
    void process_block(uint32_t device_id, DevicePipeline& pipeline, audio::SampleBlock& block,
                       MonotonicTime now);
    void report_carrier_detect(ChannelPipeline& pipeline);
    // A line for the device's capture blocks dropped on a full queue, at most
    // once a second while their count grows.
    void report_drops(uint32_t device_id, DevicePipeline& pipeline, MonotonicTime now);
    void status_tick();

    // The transmit requests and the device requests (dispatch_tx.cpp).
    void transmit_frame(const ipc::proto::TransmitFrame& frame);
    void transmit_test_signal(const ipc::proto::TransmitTestSignal& signal);
    void manual_ptt(const ipc::proto::ManualPtt& request);
    // The "soundcard" names of the configured devices among `devices`' keys.
    template <class Devices>
    InUseDevices busy_devices(const Devices& devices) const;
    // Queue the request to the listing or the scan thread, which answers it
    // in its turn.
    void start_device_listing(const ipc::proto::EnumerateAudioDevices& request);
    void start_level_scan(const ipc::proto::ScanInputLevels& request);

    // The audio requests.
    void configure_channel(const ipc::proto::ConfigureChannel& message);
    void configure_audio(const ipc::proto::ConfigureAudio& message);
    void set_device_gain(const ipc::proto::SetDeviceGain& message);
    void start_audio_with_retry();
    void shutdown();
    // Audio start's steps: the playback devices, then one input device.
    void register_output_devices();
    Status start_input_device(uint32_t device_id, const std::vector<ChannelConfig>& channels);

    // The fields, declared in the reverse of their order of release, so that
    // the teardown is: writer, inbound receiver, settings and gain cells,
    // playback devices, pipelines (capture queues closed, source threads let
    // go), then the transmit worker (the message in hand finishes, a
    // transmission runs to its unkey or is cut 10 s after the teardown began,
    // drivers released), then the listing and scan threads (stopped by run()
    // before the teardown: waiting requests dropped, a run in hand stopped at
    // its next step; each joined, or let go after 1 s), then the counters, the
    // level report times and the options.
    ModemOptions options_;
    // The line of the end that stopped the loop (after logging::kModemPrefix),
    // printed when the loop ends, before the teardown.
    std::string end_line_;
    MonotonicTime last_status_;
    // The lines a parent's messages can repeat (refused or dropped requests,
    // clamps); flushed at each status tick and before the end's line.
    logging::RepeatedLines lines_;
    LevelReports levels_;
    ChannelCounters counters_;
    OneShotThread scans_{"scan-input-levels"};
    OneShotThread listings_{"enumerate-devices"};
    TxWorker tx_;
    AudioDevices devices_;
    StationSettings settings_;
    InboundReceiver inbound_;
    ipc::IpcHandle ipc_;
};

}  // namespace modem
