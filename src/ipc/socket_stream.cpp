/*
 * Implements the owned descriptor and the socket stream. Reads and writes retry on EINTR. A write
 * with a give-up descriptor sends without blocking, then polls the socket and that descriptor
 * together, so a stop request ends a wait for room; OS errors become texts through os_error.
 */
#include "ipc/socket_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ipc {

Error os_error(int errnum) {
    return make_error("{} (os error {})", std::system_category().message(errnum), errnum);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // A self-move would otherwise close the very descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    reset();
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<size_t> SocketStream::read_some(std::span<uint8_t> buf) {
    for (;;) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return os_error(errno);
    }
}

Result<size_t> SocketStream::write_some(std::span<const uint8_t> buf) {
    // With a give-up descriptor each attempt is non-blocking (the socket itself
    // stays blocking: its reading duplicate shares the file's flags), and the
    // wait for room watches both.
    const int flags = MSG_NOSIGNAL | (give_up_fd_ >= 0 ? MSG_DONTWAIT : 0);
    for (;;) {
        const ssize_t n = ::send(fd_, buf.data(), buf.size(), flags);
        if (n >= 0) {
            written_ += static_cast<size_t>(n);
            return static_cast<size_t>(n);
        }
        if (errno == EINTR) continue;
        // Without a give-up descriptor the send blocked, so any error, EAGAIN from a send timeout
        // included, is returned as it is.
        if (give_up_fd_ < 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return os_error(errno);
        pollfd waits[2] = {{fd_, POLLOUT, 0}, {give_up_fd_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) return os_error(errno);
        // The give-up descriptor is checked even when the socket also became writable, so a stop
        // request wins over room that appeared at the same moment.
        if (waits[1].revents != 0) return make_error("terminating");
    }
}

}  // namespace ipc
