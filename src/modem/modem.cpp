/*
 * Runs the modem process's main loop. create fills in the default level scan, termination signal
 * and cut check, then spawns the transmit worker before the Modem exists. Each turn checks for a
 * termination signal and serves at most one waiting inbound message. With no message waiting, the
 * turn makes one audio pass over the running input devices, runs the status tick, and waits up to
 * 20 ms for a message if no block came. run repeats turns until one returns false, then ends the
 * transmitter, flushes the held lines, logs the end line and stops the one-shot threads before
 * destroying the Modem.
 */
#include "modem/modem.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ipc/timestamp.h"
#include "logging.h"
#include "modem/level_scan.h"
#include "modem/parent_send.h"
#include "modem/rx_messages.h"
#include "num.h"
#include "termination.h"

namespace modem {

namespace {

using namespace std::chrono_literals;

// The wait on each device's block queue in a pass, so a pass over several empty devices costs up
// to this much per device.
constexpr auto kBlockWait = 1ms;
// How long an idle turn blocks on the inbound queue; it bounds how late a message or a signal is
// noticed.
constexpr auto kIdleWait = 20ms;
constexpr auto kStatusInterval = 500ms;
constexpr auto kDropReportInterval = 1s;

}  // namespace

Result<std::unique_ptr<Modem>> Modem::create(ipc::IpcHandle ipc, InboundReceiver inbound,
                                             ModemOptions options) {
    // Without a caller's scan, scans measure the system's sound cards.
    if (!options.scan_levels) {
        options.scan_levels = [](uint32_t duration_ms, const InUseDevices& in_use,
                                 std::stop_token stop) {
            return scan_input_levels(duration_ms, in_use, std::move(stop));
        };
    }
    // The worker hears the first signal itself, even while this thread is
    // busy, and at once while it waits idle: the signal makes the end's
    // descriptor readable.
    TxEnd end;
    // Only the default signal gets the wake descriptor; a caller's own signal leaves end.wake_fd
    // unset.
    if (!options.termination_signal) {
        options.termination_signal = termination::received;
        end.wake_fd = termination::wake_fd();
    }
    if (!options.cut_requested) options.cut_requested = termination::cut_requested;
    // Captures its own copy of the signal function because options is moved into the Modem
    // afterwards.
    end.ended = [signal = options.termination_signal] { return signal() != 0; };
    end.cut_now = options.cut_requested;
    Result<TxWorker> tx = TxWorker::spawn(options.open_output, std::move(options.build_driver),
                                          std::move(end), options.tx_queue_bytes);
    // On failure, ipc and inbound are released when this returns, since they were taken by value.
    if (!tx) return tx.error();
    return std::unique_ptr<Modem>(
        new Modem(std::move(ipc), std::move(inbound), std::move(*tx), std::move(options)));
}

Modem::Modem(ipc::IpcHandle ipc, InboundReceiver inbound, TxWorker tx, ModemOptions options)
    : options_(std::move(options)),
      tx_(std::move(tx)),
      inbound_(std::move(inbound)),
      ipc_(std::move(ipc)) {
    // Starts the status interval now, so the first tick comes kStatusInterval later.
    last_status_ = options_.clock();
}

void Modem::run(std::unique_ptr<Modem> modem) {
    if (!modem) return;
    while (modem->turn()) {
    }
    // Nothing new is keyed from here on, whatever the rest of the teardown does.
    modem->tx_.end();
    // The lines held back before the end are counted first; then the end is
    // told when the loop meets it, and what the teardown finishes or releases
    // (a transmission cut, a driver's unkey) follows it.
    modem->lines_.flush_now();
    if (!modem->end_line_.empty()) logging::modem_line(modem->end_line_);
    // The one-shot threads stop first and are waited for last: the release of
    // the transmitter never waits for a listing or a scan.
    modem->listings_.stop();
    modem->scans_.stop();
    modem.reset();
}

bool Modem::turn() {
    // Checked before any message, so a signal ends the loop even while messages are still queued.
    if (const int signal_number = options_.termination_signal(); signal_number != 0) {
        end_line_ = fmt::format("{} received, exiting", termination::name(signal_number));
        return false;
    }
    // A turn that serves a message skips the audio pass; Continue keeps the loop going and End
    // stops it.
    if (Step step = serve(inbound_.try_recv()); step != Step::NothingWaiting) {
        return step == Step::Continue;
    }
    const bool block_received = audio_pass();
    status_tick();
    // A block arrived, so the loop goes straight to the next turn to drain any backlog without
    // idling.
    if (block_received) return true;
    // A timeout here yields NothingWaiting, which still continues the loop.
    return serve(inbound_.recv_timeout(kIdleWait)) != Step::End;
}

Modem::Step Modem::serve(ipc::Received<ipc::IpcInbound> received) {
    if (std::holds_alternative<ipc::QueueEmpty>(received)) return Step::NothingWaiting;
    if (std::holds_alternative<ipc::QueueClosed>(received)) {
        end_line_ = "ipc channel closed, exiting";
        return Step::End;
    }
    ipc::IpcInbound& inbound = std::get<ipc::IpcInbound>(received);
    if (auto* message = std::get_if<ipc::IpcInbound::Message>(&inbound.event)) {
        // handle_ipc returns true only for Shutdown; end_line_ is not set on this path.
        return handle_ipc(message->message) ? Step::End : Step::Continue;
    }
    if (std::holds_alternative<ipc::IpcInbound::Closed>(inbound.event)) {
        end_line_ = "peer disconnected, exiting";
        return Step::End;
    }
    const auto& error = std::get<ipc::IpcInbound::ReadError>(inbound.event);
    end_line_ = fmt::format("ipc read error: {}, exiting", error.text);
    return Step::End;
}

bool Modem::audio_pass() {
    // With no pipelines the pass reports nothing, and the turn then idles on the inbound queue.
    if (devices_.pipelines().empty()) return false;
    const MonotonicTime now = options_.clock();
    bool block_received = false;
    for (uint32_t device_id : devices_.pass_devices()) {
        DevicePipeline* running = devices_.pipeline(device_id);
        // Skips ids that no longer have a pipeline.
        if (running == nullptr) continue;
        DevicePipeline& pipeline = *running;
        ipc::Received<audio::SampleBlock> received = pipeline.blocks.recv_timeout(kBlockWait);
        report_drops(device_id, pipeline, now);
        if (auto* block = std::get_if<audio::SampleBlock>(&received)) {
            // Channel pipelines are built on the first block that carries a known rate. While the
            // rate is 0 the waiting channels stay queued, and the block goes only to the existing
            // channel pipelines.
            if (!pipeline.waiting_channels.empty()) {
                // The rate came with the block, announced before it was sent.
                if (const uint32_t rate = pipeline.blocks.sample_rate(); rate != 0) {
                    pipeline.channel_pipelines =
                        make_channel_pipelines(pipeline.waiting_channels, rate);
                    pipeline.waiting_channels.clear();
                }
            }
            process_block(device_id, pipeline, *block, now);
            block_received = true;
        } else if (std::holds_alternative<ipc::QueueClosed>(received)) {
            // A closed queue means the source ended; any failure text is logged before the device
            // is ended.
            if (std::optional<std::string> failure = pipeline.blocks.failure()) {
                logging::modem_line(fmt::format("audio source {} failed: {}", device_id, *failure));
            }
            logging::modem_line(fmt::format("audio source {} ended", device_id));
            devices_.end(device_id);
        }
    }
    return block_received;
}

void Modem::process_block(uint32_t device_id, DevicePipeline& pipeline, audio::SampleBlock& block,
                          MonotonicTime now) {
    // A pipeline without a gain cell runs at 0 dB.
    const float gain_db = pipeline.gain ? pipeline.gain->load() : 0.0f;
    const bool clipping = apply_rx_gain(block, gain_db);
    const BlockLevel level = measure_block_level(block);

    // levels_ throttles the per-device level reports sent to the parent.
    if (levels_.input_due(device_id, now)) {
        send_to_parent(ipc_,
                       device_level_message(device_id, level.peak_dbfs, level.rms_dbfs, clipping));
    }

    for (ChannelPipeline& channel : pipeline.channel_pipelines) {
        channel.audio_level_peak = level.linear_peak;
        process_demod_samples(channel.demod, block);
        for (ChannelDemod& extra : channel.extra_demods) process_demod_samples(extra, block);

        // Bad-FCS counts from the main and extra demodulators are summed with saturation, then
        // counted once.
        uint64_t bad_fcs = channel.demod.take_bad_fcs();
        for (ChannelDemod& extra : channel.extra_demods) {
            bad_fcs = num::saturating_add(bad_fcs, extra.take_bad_fcs());
        }
        if (bad_fcs != 0) counters_.count_bad_fcs(channel.channel, bad_fcs);

        auto send_frames = [&](ChannelDemod& demod) {
            for (const hdlc::DecodedFrame& frame : demod.take_frames()) {
                counters_.count_rx_frame(channel.channel);
                send_to_parent(ipc_, received_frame_message(frame, ipc::timestamp_ns()));
            }
        };
        send_frames(channel.demod);
        for (ChannelDemod& extra : channel.extra_demods) send_frames(extra);

        // Only the main demodulator's carrier detect is reported; the records an
        // extra single demodulator keeps are dropped so they never pile up.
        for (ChannelDemod& extra : channel.extra_demods) (void)extra.take_dcd_changes();
        report_carrier_detect(channel);
    }
}

void Modem::report_drops(uint32_t device_id, DevicePipeline& pipeline, MonotonicTime now) {
    const uint64_t dropped = pipeline.blocks.dropped();
    if (dropped == pipeline.drops_reported) return;
    // The first report goes out at once; later ones wait a second. Example: 5 drops are logged at
    // t=0, a count of 8 at t=0.4 s waits, and 8 is logged at t=1.0 s. The logged number is
    // cumulative.
    if (pipeline.drops_reported_at && now - *pipeline.drops_reported_at < kDropReportInterval) {
        return;
    }
    logging::modem_line(fmt::format(
        "device {}: {} capture blocks dropped (the main loop fell behind)", device_id, dropped));
    pipeline.drops_reported = dropped;
    pipeline.drops_reported_at = now;
}

void Modem::report_carrier_detect(ChannelPipeline& channel) {
    for (const demod::DcdChange& change : channel.demod.take_dcd_changes()) {
        counters_.count_dcd_transition(channel.channel);
        send_to_parent(ipc_, dcd_change_message(change, ipc::timestamp_ns()));
    }
    // Read after the changes are drained, so the stored state matches the last change sent.
    channel.dcd_state = channel.demod.dcd();
}

void Modem::status_tick() {
    // last_status_ is taken from a fresh clock read after the tick's work, so the interval counts
    // from the end of the previous tick.
    if (options_.clock() - last_status_ < kStatusInterval) return;
    lines_.flush();
    emit_status(false);
    report_idle_output_levels();
    last_status_ = options_.clock();
}

}  // namespace modem
