#include "ipc/reader.h"

#include <exception>
#include <utility>

#include "ipc/framing.h"
#include "named_thread.h"

namespace ipc {

namespace {

void read_until_end(int fd, InboundSender& inbound) {
    SocketStream stream(fd);
    for (;;) {
        auto frame = framing::read_frame(stream);
        if (!frame) {
            inbound.send(IpcInbound{IpcInbound::ReadError{frame.error_text()}});
            return;
        }
        if (!frame->has_value()) {
            inbound.send(IpcInbound{IpcInbound::Closed{}});
            return;
        }
        if (!inbound.send(IpcInbound{IpcInbound::Message{std::move(**frame)}})) return;
    }
}

}  // namespace

Reader::Reader(UniqueFd read_side, InboundSender inbound)
    : read_side_(std::move(read_side)), inbound_(std::move(inbound)) {}

void Reader::run() {
    read_until_end(read_side_.get(), inbound_);
}

void Reader::stopped(const std::exception& e) noexcept {
    try {
        inbound_.send(IpcInbound{IpcInbound::ReadError{e.what()}});
    } catch (...) {
    }
}

void Reader::finish() noexcept {
    { InboundSender released = std::move(inbound_); }
    read_side_.reset();
}

void run_reader(UniqueFd read_side, InboundSender inbound) {
    Reader reader(std::move(read_side), std::move(inbound));
    named_thread::run_top(reader);
}

}  // namespace ipc
