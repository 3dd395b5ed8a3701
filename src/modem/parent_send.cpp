/*
 * Sends one message to the parent and, when the send fails, writes a line naming the error for
 * received frames and device lists only; every other kind fails silently.
 */
#include "modem/parent_send.h"

#include "logging.h"

namespace modem {

void send_to_parent(const ipc::IpcHandle& parent, const ipc::proto::IpcMessage& message) {
    const Status sent = parent.send(message);
    if (sent) return;
    switch (message.payload_case()) {
        case ipc::proto::IpcMessage::kReceivedFrame:
            logging::modem_line("ipc send failed: ", sent.error_text());
            break;
        case ipc::proto::IpcMessage::kAudioDeviceList:
            logging::modem_line("send AudioDeviceList failed: ", sent.error_text());
            break;
        default:
            break;
    }
}

}  // namespace modem
