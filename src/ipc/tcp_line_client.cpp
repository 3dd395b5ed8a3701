/*
 * Opens TCP connections for a line protocol and reads its replies. Each resolved address gets a
 * non-blocking connect bounded by wait_for. The first socket that connects is made blocking again,
 * given TCP_NODELAY and send and receive timeouts, and split into a write descriptor and a
 * LineReader over a duplicate. Connect and read waits poll the socket together with an Interrupt's
 * stop descriptor and recheck its deadline in 50 ms slices. Commands go out through write_all, and
 * close_abortively drops a connection whose queued bytes must not arrive.
 */
#include "ipc/tcp_line_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "ipc/host_port.h"
#include "ipc/utf8.h"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Milliseconds left until `deadline`, rounded up; 0 once it has passed.
int poll_wait_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<milliseconds>(left).count();
    // Rounding up keeps a 0.3 ms remainder from becoming a 0 ms poll that spins, e.g. 1.2 ms left
    // gives 2; very long waits are capped at INT_MAX ms for poll.
    return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

// How often a wait asks an interrupt's deadline again.
constexpr milliseconds kInterruptSlice{50};

// Waits until `fd` has `events` or `deadline` passes (EAGAIN, as a socket
// timeout reads, or ETIMEDOUT for `timed_out`); an interrupt ends it sooner
// with ECANCELED.
Status wait_for(int fd, short events, Clock::time_point deadline, int timed_out,
                const Interrupt* interrupt) {
    const bool has_fd = interrupt != nullptr && interrupt->fd >= 0;
    const bool has_deadline = interrupt != nullptr && static_cast<bool>(interrupt->deadline);
    for (;;) {
        // The interrupt's deadline is asked anew on every pass, so a function that moves it takes
        // effect within one slice.
        if (has_deadline && Clock::now() >= interrupt->deadline()) {
            return ipc::os_error(ECANCELED);
        }
        int wait_ms = poll_wait_ms(deadline);
        // timed_out lets callers pick the code: connect passes ETIMEDOUT, and reads pass EAGAIN so
        // a timeout reads like the socket's own receive timeout.
        if (wait_ms == 0) return ipc::os_error(timed_out);
        if (has_deadline)
            wait_ms = std::min<int>(wait_ms, static_cast<int>(kInterruptSlice.count()));
        // Without an interrupt descriptor only the first entry is passed to poll, so the -1 entry
        // is never watched.
        pollfd watched[2] = {{fd, events, 0}, {has_fd ? interrupt->fd : -1, POLLIN, 0}};
        const int ready = ::poll(watched, has_fd ? 2 : 1, wait_ms);
        if (ready < 0 && errno != EINTR) return ipc::os_error(errno);
        // A poll timeout or EINTR just loops, where both deadlines are checked again.
        if (ready <= 0) continue;
        // The stop descriptor is checked before the socket, so a stop wins when both are ready.
        if (has_fd && watched[1].revents != 0) return ipc::os_error(ECANCELED);
        if (watched[0].revents != 0) return Status::success();
    }
}

// `addr` split by split_host_port, looked up by the system resolver for TCP.
Result<AddrInfoList> resolve(const std::string& addr) {
    // getaddrinfo takes a C string, so an embedded NUL would silently cut the host short.
    if (addr.find('\0') != std::string::npos) return make_error("address contains a NUL byte");
    Result<HostPort> parts = split_host_port(addr);
    if (!parts.ok()) return parts.error();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(parts->port);
    const int failed = ::getaddrinfo(parts->host.c_str(), service.c_str(), &hints, &list);
    // EAI_SYSTEM means the reason is in errno rather than in the EAI code.
    if (failed == EAI_SYSTEM) return ipc::os_error(errno);
    if (failed != 0) return make_error("{}", ::gai_strerror(failed));
    return AddrInfoList(list);
}

// A blocking socket connected to `address`, the connect bounded by `timeout`.
Result<ipc::UniqueFd> connect_one(const sockaddr* address, socklen_t size, milliseconds timeout,
                                  const Interrupt* interrupt) {
    // The socket starts non-blocking so the connect can be bounded by wait_for; it is made
    // blocking again below.
    ipc::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return ipc::os_error(errno);
    if (::connect(fd.get(), address, size) != 0) {
        // An interrupted non-blocking connect goes on in the background.
        if (errno != EINPROGRESS && errno != EINTR) return ipc::os_error(errno);
        // Writability marks the end of the connect attempt, successful or not; SO_ERROR below
        // tells which.
        if (Status ready =
                wait_for(fd.get(), POLLOUT, Clock::now() + timeout, ETIMEDOUT, interrupt);
            !ready.ok()) {
            return ready.error();
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return ipc::os_error(errno);
        }
        // A refused connect, for instance, arrives here as ECONNREFUSED and becomes its text.
        if (error != 0) return ipc::os_error(error);
    }
    // Clearing O_NONBLOCK here makes both the stream and its later duplicate blocking, since they
    // share the file's flags.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return ipc::os_error(errno);
    }
    return fd;
}

Status set_timeout(int fd, int option, milliseconds timeout) {
    // A zero timeval would mean no timeout at all.
    const auto us = std::max<int64_t>(std::chrono::microseconds(timeout).count(), 1);
    timeval value{};
    // For example, 1500 ms becomes tv_sec 1 and tv_usec 500000.
    value.tv_sec = static_cast<time_t>(us / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
        return ipc::os_error(errno);
    }
    return Status::success();
}

}  // namespace

LineReader::LineReader(ipc::UniqueFd fd, milliseconds timeout, const Interrupt* interrupt)
    : fd_(std::move(fd)), timeout_(timeout), interrupt_(interrupt), buffer_(kMaxLineBytes) {}

Result<std::string> LineReader::read_line() {
    // The deadline is taken once per call, so all the waits for one line share the timeout rather
    // than each getting a fresh one.
    const auto deadline = Clock::now() + timeout_;
    std::string line;
    for (;;) {
        if (begin_ < end_) {
            const char* start = buffer_.data() + begin_;
            const size_t available = end_ - begin_;
            const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
            const size_t content =
                newline != nullptr ? static_cast<size_t>(newline - start) : available;
            // Only the content before the newline counts. With 8191 bytes gathered and one more
            // arriving, the sum 8192 fails, so a line holds at most 8191 bytes plus its newline.
            if (line.size() + content >= kMaxLineBytes) {
                return make_error("line longer than {} bytes", kMaxLineBytes);
            }
            const size_t taken = newline != nullptr ? content + 1 : content;
            line.append(start, taken);
            begin_ += taken;
            if (newline != nullptr) break;
            // No newline yet: the buffered bytes are all taken, so the loop refills the buffer.
            continue;
        }
        begin_ = end_ = 0;
        if (Status ready = wait_for(fd_.get(), POLLIN, deadline, EAGAIN, interrupt_); !ready.ok()) {
            return ready.error();
        }
        // MSG_DONTWAIT keeps the recv from blocking past the deadline should no data be there
        // after all; EAGAIN then leads back to the wait.
        const ssize_t got = ::recv(fd_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return ipc::os_error(errno);
        }
        // End of stream returns whatever was gathered, which is an empty text when nothing was.
        if (got == 0) break;
        end_ = static_cast<size_t>(got);
    }
    // Validity is checked on the whole line, so a multi-byte character split across two recv calls
    // is not refused.
    if (!ipc::utf8::is_valid(line)) return make_error("stream did not contain valid UTF-8");
    return line;
}

std::optional<OpenFailure> set_timeouts(int fd, milliseconds timeout) {
    if (Status set = set_timeout(fd, SO_RCVTIMEO, timeout); !set.ok()) {
        return OpenFailure{OpenStep::ReadTimeout, set.error_text()};
    }
    if (Status set = set_timeout(fd, SO_SNDTIMEO, timeout); !set.ok()) {
        return OpenFailure{OpenStep::WriteTimeout, set.error_text()};
    }
    return std::nullopt;
}

namespace {

// A connected blocking socket made ready for commands: no send coalescing, the
// timeouts, and a reader over a duplicate.
std::variant<Connection, OpenFailure> finish_connection(ipc::UniqueFd stream,
                                                        milliseconds io_timeout,
                                                        const Interrupt* interrupt) {
    const int on = 1;
    // Without TCP_NODELAY a short command could be held back until an earlier segment is
    // acknowledged.
    if (::setsockopt(stream.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        return OpenFailure{OpenStep::Nodelay, ipc::os_error(errno).text};
    }
    if (auto failed = set_timeouts(stream.get(), io_timeout)) return *std::move(failed);
    // The duplicate refers to the same socket, so the reader's reads and the stream's writes go
    // over one connection, while each owner closes its own descriptor.
    ipc::UniqueFd duplicate(::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate.valid()) return OpenFailure{OpenStep::Clone, ipc::os_error(errno).text};
    Connection connection{std::move(stream),
                          LineReader(std::move(duplicate), io_timeout, interrupt)};
    connection.peer_size = sizeof connection.peer;
    if (::getpeername(connection.stream.get(), reinterpret_cast<sockaddr*>(&connection.peer),
                      &connection.peer_size) != 0) {
        // A failed getpeername is not fatal; peer_size 0 marks the peer as unknown.
        connection.peer_size = 0;
    }
    return connection;
}

}  // namespace

Result<std::vector<SocketAddress>> resolve_all(const std::string& addr) {
    Result<AddrInfoList> list = resolve(addr);
    if (!list.ok()) return list.error();
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = list->get(); entry != nullptr; entry = entry->ai_next) {
        // Entries without an address, or larger than sockaddr_storage, are skipped rather than
        // copied.
        if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.size = entry->ai_addrlen;
        addresses.push_back(address);
    }
    return addresses;
}

std::variant<Connection, OpenFailure> open_connection(const std::vector<SocketAddress>& addresses,
                                                      milliseconds connect_timeout,
                                                      milliseconds io_timeout,
                                                      const Interrupt* interrupt) {
    std::optional<Error> last_error;
    ipc::UniqueFd stream;
    for (const SocketAddress& address : addresses) {
        Result<ipc::UniqueFd> connected =
            connect_one(reinterpret_cast<const sockaddr*>(&address.storage), address.size,
                        connect_timeout, interrupt);
        if (connected.ok()) {
            // The first address that connects is used, and later ones are not tried.
            stream = std::move(connected).value();
            break;
        }
        // Only the last failure is kept, so the error names the final address tried.
        last_error = connected.error();
    }
    if (!stream.valid()) {
        return OpenFailure{OpenStep::Connect,
                           last_error ? last_error->text : std::string("no addresses resolved")};
    }
    return finish_connection(std::move(stream), io_timeout, interrupt);
}

std::variant<Connection, OpenFailure> open_connection(const std::string& addr,
                                                      milliseconds connect_timeout,
                                                      milliseconds io_timeout,
                                                      const Interrupt* interrupt) {
    Result<std::vector<SocketAddress>> addresses = resolve_all(addr);
    if (!addresses.ok()) return OpenFailure{OpenStep::Resolve, addresses.error_text()};
    return open_connection(*addresses, connect_timeout, io_timeout, interrupt);
}

std::variant<Connection, OpenFailure> open_connection(const sockaddr_storage& address,
                                                      socklen_t size, milliseconds connect_timeout,
                                                      milliseconds io_timeout,
                                                      const Interrupt* interrupt) {
    Result<ipc::UniqueFd> connected =
        connect_one(reinterpret_cast<const sockaddr*>(&address), size, connect_timeout, interrupt);
    if (!connected.ok()) return OpenFailure{OpenStep::Connect, connected.error_text()};
    return finish_connection(std::move(connected).value(), io_timeout, interrupt);
}

void close_abortively(ipc::UniqueFd fd) {
    if (!fd.valid()) return;
    // A zero linger time makes the close reset the connection at once.
    const linger abort{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.reset();
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part of the bytes, and the rest goes on the next pass. An expired
        // send timeout comes back as EAGAIN and ends the write.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return ipc::os_error(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return Status::success();
}

}  // namespace net
