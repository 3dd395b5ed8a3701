/*
 * Sends framed IPC messages over one stream socket, with a mutex on the shared stream state
 * serializing writers. A send after a partial frame fails, since the peer would misread what
 * follows. Once the stream is marked broken, by a throw during a send or by mark_broken, every
 * send or write shutdown reports a broken invariant instead. The descriptor set by
 * give_up_when_readable is handed to each send's socket writer.
 */
#include "ipc/handle.h"

#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "invariant.h"
#include "ipc/framing.h"
#include "logging.h"

namespace ipc {

namespace {

[[noreturn]] void broken_writer() {
    invariant::broken(fmt::format("{}ipc writer lock poisoned", logging::kModemPrefix));
}

}  // namespace

IpcHandle::IpcHandle(UniqueFd stream) : stream_(std::make_shared<Stream>()) {
    stream_->fd = std::move(stream);
}

Status IpcHandle::send(const proto::IpcMessage& message) const {
    std::lock_guard<std::mutex> guard(stream_->lock);
    if (stream_->broken) broken_writer();
    // The peer would read whatever follows a partial frame as its rest.
    if (stream_->cut_short) return make_error("an earlier frame was cut short");
    try {
        SocketStream socket(stream_->fd.get(), stream_->give_up_fd);
        Status written = framing::write_frame(socket, message);
        // A failed write that put out no bytes leaves the stream usable, while any partial output
        // makes every later send fail.
        if (!written && socket.written() != 0) stream_->cut_short = true;
        return written;
    } catch (const std::exception& e) {
        // Only allocation can throw here; the frame may be cut short.
        stream_->broken = true;
        return make_error("ipc send: {}", e.what());
    }
}

void IpcHandle::give_up_when_readable(int fd) const {
    std::lock_guard<std::mutex> guard(stream_->lock);
    stream_->give_up_fd = fd;
}

void IpcHandle::mark_broken() const {
    std::lock_guard<std::mutex> guard(stream_->lock);
    stream_->broken = true;
}

Status IpcHandle::shutdown_write() const {
    std::lock_guard<std::mutex> guard(stream_->lock);
    if (stream_->broken) broken_writer();
    if (::shutdown(stream_->fd.get(), SHUT_WR) != 0) return os_error(errno);
    return Status::success();
}

}  // namespace ipc
