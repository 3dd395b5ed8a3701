#pragma once

// A client of a line protocol over TCP: a connection to "host:port" (see
// ipc/host_port.h) opened with bounded waits, commands written whole, and
// reply lines read through a bounded buffer. Errors carry the system's text
// ("Connection refused (os error 111)"); callers put their context in front.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/socket_stream.h"
#include "result.h"

namespace net {

// Ends a wait before its own timeout: once `fd` reads readable (a stop
// request), or once the time that `deadline` gives has passed (asked at least
// every 50 ms, so it may move). The wait then fails with ECANCELED. The
// object must outlive every wait it is given to.
struct Interrupt {
    int fd = -1;                                                      // none when negative
    std::function<std::chrono::steady_clock::time_point()> deadline;  // none when empty
};

// The longest line a LineReader takes, newline excluded, is one byte shorter
// than this.
inline constexpr size_t kMaxLineBytes = 8192;

// Reads lines from a connected socket through a kMaxLineBytes buffer. One
// deadline, the timeout, bounds each whole line. Owns its descriptor.
class LineReader {
public:
    // `interrupt`, when given, may end each read early.
    LineReader(ipc::UniqueFd fd, std::chrono::milliseconds timeout,
               const Interrupt* interrupt = nullptr);

    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // The next line with its newline (without one when the stream ends in
    // the middle of it); an empty text when the stream ends before any byte.
    // Errors: the OS error (a timeout reads as EAGAIN), "line longer than 8192
    // bytes", "stream did not contain valid UTF-8". After an error the reader
    // is of no further use.
    Result<std::string> read_line();

private:
    ipc::UniqueFd fd_;
    std::chrono::milliseconds timeout_;
    const Interrupt* interrupt_;
    std::vector<char> buffer_;
    size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    size_t end_ = 0;
};

// The steps of opening a connection, for the caller to name the one that failed.
enum class OpenStep : uint8_t { Resolve, Connect, Nodelay, ReadTimeout, WriteTimeout, Clone };

struct OpenFailure {
    OpenStep step;
    std::string detail;  // the step's error text
};

// One address the resolver gave, with its port: `size` bytes of `storage`.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;
};

struct Connection {
    ipc::UniqueFd stream;     // commands are written here
    LineReader reader;        // over a duplicate of `stream`
    sockaddr_storage peer{};  // the address it is connected to
    socklen_t peer_size = 0;
};

// A new connection to `addr` ("host:port", split by net::split_host_port;
// Resolve fails with "address contains a NUL byte", the split's errors or the
// resolver's): each resolved address in order, the connect bounded by
// `connect_timeout`, then no send coalescing, read and write timeouts
// `io_timeout`, and a reader over a duplicate of the descriptor. Both
// descriptors are blocking and close on exec.
// `interrupt`, when given, may end the connect and every read early.
std::variant<Connection, OpenFailure> open_connection(const std::string& addr,
                                                      std::chrono::milliseconds connect_timeout,
                                                      std::chrono::milliseconds io_timeout,
                                                      const Interrupt* interrupt = nullptr);

// Every address `addr` ("host:port", split by net::split_host_port) resolves
// to for TCP, in the resolver's order. Errors: "address contains a NUL byte",
// the split's errors, or the resolver's text.
Result<std::vector<SocketAddress>> resolve_all(const std::string& addr);

// The same to addresses already resolved, tried in order: a failed Connect
// names the last address's error, or "no addresses resolved" for none.
std::variant<Connection, OpenFailure> open_connection(const std::vector<SocketAddress>& addresses,
                                                      std::chrono::milliseconds connect_timeout,
                                                      std::chrono::milliseconds io_timeout,
                                                      const Interrupt* interrupt = nullptr);

// The same to one address already resolved (`size` bytes of `address`):
// there is no Resolve step.
std::variant<Connection, OpenFailure> open_connection(const sockaddr_storage& address,
                                                      socklen_t size,
                                                      std::chrono::milliseconds connect_timeout,
                                                      std::chrono::milliseconds io_timeout,
                                                      const Interrupt* interrupt = nullptr);

// Sets the read and write timeouts of socket `fd` to `timeout`; a failure
// names ReadTimeout or WriteTimeout.
std::optional<OpenFailure> set_timeouts(int fd, std::chrono::milliseconds timeout);

// Closes socket `fd` abortively: whatever it has not yet delivered is
// discarded and the peer sees a reset, so that no command still queued on it
// reaches the peer later. Every other descriptor of the socket must be
// closed already (or closed after, the last one ending it).
void close_abortively(ipc::UniqueFd fd);

// Writes all of `bytes` to socket `fd`, never raising SIGPIPE; the socket's
// write timeout bounds each call.
Status write_all(int fd, std::string_view bytes);

}  // namespace net
