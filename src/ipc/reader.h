#pragma once

// The loop of the "ipc-reader" thread: frames from the parent become events on
// the inbound queue.

#include <exception>

#include "ipc/inbound.h"
#include "ipc/inbound_queue.h"
#include "ipc/socket_stream.h"

namespace ipc {

// The reader as the top of its thread (named_thread): run() queues frames as
// run_reader describes; an exception that leaves it (out of memory for a frame)
// ends the reading like any other read failure, with IpcInbound::ReadError;
// finish() then releases the queue's sending end and closes the read side.
class Reader {
public:
    Reader(UniqueFd read_side, InboundSender inbound);

    void run();
    void stopped(const std::exception& e) noexcept;
    void finish() noexcept;

private:
    UniqueFd read_side_;
    InboundSender inbound_;
};

// Reads frames from `read_side` and queues each as IpcInbound::Message until
// the stream ends (IpcInbound::Closed), a read fails (IpcInbound::ReadError) or
// the receiver is gone. While the queue is over its bound the reader waits
// before queuing and reads nothing, so the parent's writes block in the socket. Then releases the
// queue's sending end, so the consumer sees the queue closed after the last event, and closes
// `read_side`. Owns both arguments; never writes. Runs a Reader on the calling
// thread under named_thread's rule.
void run_reader(UniqueFd read_side, InboundSender inbound);

}  // namespace ipc
