#include "ipc/reader.h"

#include <cstddef>
#include <exception>
#include <span>
#include <utility>

#include "ipc/framing.h"
#include "named_thread.h"

namespace ipc {

namespace {

// The parent's stream, counting the bytes read: read_frame reads exactly one
// frame, so the count taken after it is what that frame took on the wire.
class CountingStream {
public:
    explicit CountingStream(int fd) : stream_(fd) {}

    Result<size_t> read_some(std::span<uint8_t> buf) {
        Result<size_t> n = stream_.read_some(buf);
        if (n) counted_ += *n;
        return n;
    }

    // The bytes read since the last call.
    std::size_t take_count() { return std::exchange(counted_, 0); }

private:
    SocketStream stream_;
    std::size_t counted_ = 0;
};

void read_until_end(int fd, InboundSender& inbound) {
    CountingStream stream(fd);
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
        const std::size_t wire_bytes = stream.take_count();
        if (!inbound.send(IpcInbound{IpcInbound::Message{std::move(**frame), wire_bytes}})) return;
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
