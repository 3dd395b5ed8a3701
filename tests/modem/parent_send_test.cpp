/*
 * Checks which failed sends to the parent leave a line on stderr. Each message kind is sent over a
 * socket whose peer is already closed, and what send_to_parent prints is compared with the lines
 * expected for that kind.
 */
#include "modem/parent_send.h"

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/stderr_capture.h"

namespace {

using ipc::proto::IpcMessage;
using Lines = std::vector<std::string>;

// A handle whose parent has closed its end: every send fails.
ipc::IpcHandle handle_to_a_gone_parent() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        // On failure the test is marked failed but goes on, using a handle that owns no
        // descriptor.
        ADD_FAILURE() << "socketpair failed";
        return ipc::IpcHandle(ipc::UniqueFd());
    }
    ipc::UniqueFd parent(fds[1]);
    // Closing the peer end at once leaves fds[0] connected to nothing, so every write on it fails
    // with a broken pipe, which is the error text the table expects.
    parent.reset();
    return ipc::IpcHandle(ipc::UniqueFd(fds[0]));
}

// Every kind the modem sends: a failed send of a received frame or a device
// list is told in its own line, one of any other kind is dropped silently.
TEST(SendToParent, AFailedSendIsToldOrDroppedByItsKind) {
    struct Row {
        std::string kind;
        std::function<void(IpcMessage&)> fill;
        Lines lines;
    };
    const std::vector<Row> rows = {
        {"ReceivedFrame",
         [](IpcMessage& m) { m.mutable_received_frame()->set_data("frame"); },
         {"quillmar-modem: ipc send failed: Broken pipe (os error 32)"}},
        {"AudioDeviceList",
         [](IpcMessage& m) { m.mutable_audio_device_list()->set_request_id(7); },
         {"quillmar-modem: send AudioDeviceList failed: Broken pipe (os error 32)"}},
        {"DcdChange", [](IpcMessage& m) { m.mutable_dcd_change()->set_detected(true); }, {}},
        {"StatusUpdate", [](IpcMessage& m) { m.mutable_status_update()->set_channel(1); }, {}},
        {"DeviceLevelUpdate",
         [](IpcMessage& m) { m.mutable_device_level_update()->set_device_id(2); },
         {}},
        {"InputLevelScanResult",
         [](IpcMessage& m) { m.mutable_input_level_scan_result()->set_request_id(3); },
         {}},
        {"TestSignalResult",
         [](IpcMessage& m) { m.mutable_test_signal_result()->set_request_id(4); },
         {}},
        {"ModemReady", [](IpcMessage& m) { m.mutable_modem_ready()->set_pid(5); }, {}},
    };
    const ipc::IpcHandle parent = handle_to_a_gone_parent();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        IpcMessage message;
        row.fill(message);
        // The handle's own send is checked to fail before the capture starts, so the captured
        // lines come only from send_to_parent.
        ASSERT_FALSE(parent.send(message)) << "the send was meant to fail";
        test_support::StderrCapture capture;
        modem::send_to_parent(parent, message);
        EXPECT_EQ(capture.stop(), row.lines);
    }
}

}  // namespace
