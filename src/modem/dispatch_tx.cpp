// The requests that reach the transmitter and the sound devices: PTT settings,
// manual keying, frames, test signals, and the one-shot threads that answer
// device listings and level scans.

#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "logging.h"
#include "modem/inventory.h"
#include "modem/level_scan.h"
#include "modem/modem.h"
#include "modem/parent_send.h"
#include "modem/rx_messages.h"
#include "modem/tx_road.h"

namespace modem {

namespace {

using ipc::proto::IpcMessage;

// Scan length used when a request gives duration_ms 0; the result is still clamped to
// options_.max_scan_ms like any other duration.
constexpr uint32_t kDefaultScanMs = 500;

}  // namespace

void Modem::apply_ptt_config(const ipc::proto::ConfigurePtt& config) {
    const uint32_t channel = config.channel();
    // A refused channel returns before anything reaches the tx worker or the stored settings, so
    // both keep whatever the channel had before.
    if (Status room = settings_.may_configure_ptt(channel); !room) {
        lines_.write(
            fmt::format("ConfigurePtt: channel {} refused: {}", channel, room.error_text()));
        return;
    }
    PttConfig stored = fill_ptt_config(config);
    // stored.driver is read here, before `stored` is moved into the settings below; doing these
    // two steps the other way round would hand the worker a moved-from driver.
    if (Status sent = tx_.send(TxMessage::ConfigurePtt{channel, stored.driver}); !sent) {
        lines_.write(fmt::format(
            "ConfigurePtt: register driver for channel {}: tx worker register_driver: {}", channel,
            sent.error_text()));
    }
    // Runs whether or not the worker accepted the driver, so after a failed send
    // settings_.ptt(channel) is still non-null.
    settings_.configure_ptt(channel, std::move(stored));
}

void Modem::transmit_frame(const ipc::proto::TransmitFrame& frame) {
    const uint32_t channel = frame.channel();
    // The channel's transmit settings (channel, output, PTT, gain) are read per request, so a
    // ConfigurePtt handled earlier applies to the next frame.
    const TxSettings s = settings_.tx_settings(channel);
    Result<FrameTransmission> built =
        build_frame_transmission(frame, s.channel, s.output, s.ptt, s.gain_db);
    if (!built) {
        lines_.write(fmt::format("TransmitFrame: {}", built.error_text()));
        return;
    }
    // device_id is read before `built->request` is moved into the transmit queue.
    const uint32_t device_id = built->request.output_device_id;
    // The frame's level goes to the parent before queuing, with no interval check, so it is
    // reported even when the queue then refuses the frame.
    send_to_parent(ipc_, device_level_message(device_id, built->level.peak_dbfs,
                                              built->level.rms_dbfs, built->clipping));
    // This shares one time per device with the idle-output rule, so the device's idle report now
    // waits kIdleOutputInterval from this frame.
    levels_.sent(device_id, options_.clock());

    if (Status queued = tx_.transmit(std::move(built->request)); !queued) {
        lines_.write(fmt::format("TransmitFrame: {}", queued.error_text()));
        return;
    }
    // Counted only once the worker has queued the frame; a build or queue failure is only logged.
    counters_.count_tx_frame(channel);
}

void Modem::transmit_test_signal(const ipc::proto::TransmitTestSignal& signal) {
    const uint32_t channel = signal.channel();
    const TxSettings s = settings_.tx_settings(channel);
    // Built from the same per-channel settings as a frame, but no level report is sent for a test
    // signal.
    Result<TxRequest> built =
        build_test_signal_request(signal, s.channel, s.output, s.ptt, s.gain_db);
    if (!built) {
        // Every path answers the request exactly once under its request_id: failure with the error
        // text, success with an empty error.
        reply_test_signal(signal.request_id(), false, built.error_text());
        return;
    }
    if (Status queued = tx_.transmit(std::move(*built)); !queued) {
        reply_test_signal(signal.request_id(), false, queued.error_text());
        return;
    }
    counters_.count_tx_frame(channel);
    reply_test_signal(signal.request_id(), true, "");
}

void Modem::reply_test_signal(uint32_t request_id, bool success, const std::string& error) {
    IpcMessage reply;
    auto* result = reply.mutable_test_signal_result();
    result->set_request_id(request_id);
    result->set_success(success);
    result->set_error(error);
    send_to_parent(ipc_, reply);
}

void Modem::manual_ptt(const ipc::proto::ManualPtt& request) {
    const uint32_t channel = request.channel();
    // Only PTT settings stored here build a driver, so a channel without them
    // has none: past the worker's bound its unkey is answered here with the
    // worker's own line, and unkeys of ever new channel numbers never grow
    // the queue.
    if (!request.keyed() && settings_.ptt(channel) == nullptr && tx_.past_bound()) {
        lines_.write(fmt::format("ManualKey channel={} no driver registered", channel));
        return;
    }
    // Keying, and every unkey not caught above, goes to the worker; a failed send is only logged
    // and the parent gets no reply.
    Status sent = tx_.send(TxMessage::ManualKey{channel, request.keyed()});
    if (!sent) {
        lines_.write(fmt::format("ManualPtt channel={} keyed={}: tx worker manual_key: {}", channel,
                                 request.keyed(), sent.error_text()));
    }
}

template <class Devices>
InUseDevices Modem::busy_devices(const Devices& devices) const {
    InUseDevices busy;
    for (const auto& entry : devices) {
        const AudioConfig* config = settings_.audio(entry.first);
        if (config == nullptr || config->source_type != SourceType::Soundcard ||
            config->device_name.empty()) {
            continue;
        }
        busy.try_emplace(config->device_name, InUseDevice{config->sample_rate, config->channels});
    }
    return busy;
}

namespace {

// What a busy map holds: its names and its nodes.
std::size_t busy_bytes(const InUseDevices& busy) {
    // A fixed per-entry allowance added to each name's capacity: two names of capacity 15 give 2 ×
    // (15 + 96) = 222 bytes.
    constexpr std::size_t kNodeBytes = 96;
    std::size_t bytes = 0;
    for (const auto& entry : busy) bytes += entry.first.capacity() + kNodeBytes;
    return bytes;
}

// The busy map as text, for telling identical requests apart.
void append_busy(std::string& settings, const InUseDevices& busy) {
    for (const auto& [name, device] : busy) {
        // Each name is prefixed with its length so a name holding '|' or ':' cannot make two
        // different maps print alike; "hw:0" at 48000 Hz, 1 channel prints "|4:hw:0:48000:1".
        fmt::format_to(std::back_inserter(settings), "|{}:{}:{}:{}", name.size(), name,
                       device.sample_rate, device.channels);
    }
    // The ';' closes one map, so capture and playback sections of a key stay apart even when one
    // is empty.
    settings += ';';
}

}  // namespace

void Modem::start_device_listing(const ipc::proto::EnumerateAudioDevices& request) {
    Status posted = Status::success();
    // Building the maps, the key string or the job can throw bad_alloc; it becomes a refusal that
    // is logged like a failed post, and the parent gets no answer.
    try {
        InUseDevices capture = busy_devices(devices_.pipelines());
        InUseDevices playback = busy_devices(devices_.outputs());
        // The key starts with the direction, then both busy maps, so listings of different scope
        // or device use never share a key.
        std::string settings = request.include_output() ? "output;" : "capture;";
        append_busy(settings, capture);
        append_busy(settings, playback);
        const std::size_t bytes = busy_bytes(capture) + busy_bytes(playback);
        posted =
            listings_.post(std::move(settings), request.request_id(), bytes,
                           [writer = ipc_, include_output = request.include_output(),
                            capture = std::move(capture), playback = std::move(playback)](
                               std::stop_token stop, const std::vector<uint32_t>& request_ids) {
                               // One listing is built and then sent to every request id the job is
                               // given, changing only the request id between sends.
                               IpcMessage answer;
                               auto* list = answer.mutable_audio_device_list();
                               for (auto& device : enumerate_audio_devices(include_output, capture,
                                                                           playback, stop)) {
                                   *list->add_devices() = std::move(device);
                               }
                               for (uint32_t request_id : request_ids) {
                                   // Checked before each send, so a listing cut short by a stop
                                   // (and therefore partial) is never sent.
                                   if (stop.stop_requested())
                                       return;  // the modem is ending: nobody asks any more
                                   list->set_request_id(request_id);
                                   send_to_parent(writer, answer);
                               }
                           });
    } catch (const std::bad_alloc&) {
        posted = make_error("out of memory");
    }
    if (!posted) {
        lines_.write(fmt::format("EnumerateAudioDevices: request_id {} refused: {}",
                                 request.request_id(), posted.error_text()));
    }
}

void Modem::start_level_scan(const ipc::proto::ScanInputLevels& request) {
    Status posted = Status::success();
    try {
        // Worked cases: 0 becomes 500; with max_scan_ms 300, 0 and 800 both become 300, and the
        // clamp is logged.
        uint32_t duration_ms = request.duration_ms() != 0 ? request.duration_ms() : kDefaultScanMs;
        if (duration_ms > options_.max_scan_ms) {
            lines_.write(
                fmt::format("ScanInputLevels: duration_ms {} clamped to {} ms (request_id {})",
                            duration_ms, options_.max_scan_ms, request.request_id()));
            duration_ms = options_.max_scan_ms;
        }
        InUseDevices capture = busy_devices(devices_.pipelines());
        // The key starts with the duration after defaulting and clamping, so requests for 0 ms and
        // for 500 ms share the key "500;".
        std::string settings = fmt::format("{};", duration_ms);
        append_busy(settings, capture);
        const std::size_t bytes = busy_bytes(capture);
        posted = scans_.post(
            std::move(settings), request.request_id(), bytes,
            [writer = ipc_, scan = options_.scan_levels, duration_ms, capture = std::move(capture)](
                std::stop_token stop, const std::vector<uint32_t>& request_ids) {
                IpcMessage answer;
                auto* result = answer.mutable_input_level_scan_result();
                // The scan gets the stop token too, so it can end early with the entries it has.
                for (auto& device : scan(duration_ms, capture, stop)) {
                    *result->add_devices() = std::move(device);
                }
                for (uint32_t request_id : request_ids) {
                    // A scan cut short by the modem's end is no answer.
                    if (stop.stop_requested()) return;
                    result->set_request_id(request_id);
                    send_to_parent(writer, answer);
                }
            });
    } catch (const std::bad_alloc&) {
        posted = make_error("out of memory");
    }
    if (!posted) {
        lines_.write(fmt::format("ScanInputLevels: request_id {} refused: {}", request.request_id(),
                                 posted.error_text()));
    }
}

}  // namespace modem
