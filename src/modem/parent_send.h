#pragma once

// How the modem sends to its parent, and the one rule for a send that fails.

#include "ipc/handle.h"
#include "ipc/proto.h"

namespace modem {

// Sends `message` to the parent through `parent`, from any thread. A send that
// fails (the parent gone or stuck, the write given up at the end) is decided
// by the message's kind, here and nowhere else:
//   ReceivedFrame    the line "quillmar-modem: ipc send failed: {error}";
//   AudioDeviceList  the line "quillmar-modem: send AudioDeviceList failed: {error}";
//   any other kind   dropped without a line (status, levels, carrier detect
//                    and the other answers).
// Nothing is retried, and the caller goes on either way.
void send_to_parent(const ipc::IpcHandle& parent, const ipc::proto::IpcMessage& message);

}  // namespace modem
