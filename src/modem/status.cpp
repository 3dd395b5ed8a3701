// The periodic reports: one StatusUpdate per configured channel, and the idle
// level report of output devices that have not been heard from.

#include <algorithm>
#include <vector>

#include "modem/modem.h"
#include "modem/parent_send.h"
#include "modem/rx_messages.h"

namespace modem {

void Modem::emit_status(bool final) {
    counters_.report(
        settings_.channel_numbers(), devices_.signals(), final,
        [this](const ipc::proto::IpcMessage& message) { send_to_parent(ipc_, message); });
}

void Modem::report_idle_output_levels() {
    const MonotonicTime now = options_.clock();
    std::vector<uint32_t> devices = settings_.output_devices();
    std::sort(devices.begin(), devices.end());

    for (uint32_t device_id : devices) {
        if (!levels_.idle_output_due(device_id, now)) continue;
        send_to_parent(ipc_,
                       device_level_message(device_id, kLevelFloorDbfs, kLevelFloorDbfs, false));
    }
}

}  // namespace modem
