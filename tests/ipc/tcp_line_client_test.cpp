/*
 * Tests the line-oriented TCP client. LineReader returns one line with its newline per call and an
 * empty string at the end of the stream. It gives errors for lines over the limit, invalid UTF-8
 * and a deadline passing while a line is incomplete. write_all reports a closed peer as an error
 * rather than a signal. open_connection either yields a Connection, with a stream and a reader on
 * their own descriptors, or an OpenFailure naming the resolve or connect step. close_abortively
 * makes the peer see a reset. Unix socket pairs and loopback listeners act as the peer, so each
 * test controls exactly which bytes arrive.
 */
#include "ipc/tcp_line_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "support/loopback_tcp.h"

namespace {

using namespace std::chrono_literals;
using net::LineReader;

// The two ends of a local stream: `reader` over one, the other kept to write.
struct SocketPair {
    // If socketpair fails, both ends stay empty and every later call on them fails.
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            near = ipc::UniqueFd(fds[0]);
            far = ipc::UniqueFd(fds[1]);
        }
    }
    ipc::UniqueFd near;
    ipc::UniqueFd far;
};

// What a reader gives, line after line, for bytes sent and then ended; the
// last entry is the error or the empty end.
std::vector<std::string> read_all(const std::string& bytes) {
    // The whole input is sent before the write side is shut down, so the reader sees every byte
    // and then the end of the stream.
    SocketPair pair;
    EXPECT_EQ(::send(pair.far.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    ::shutdown(pair.far.get(), SHUT_WR);
    LineReader reader(std::move(pair.near), 10s);
    std::vector<std::string> got;
    for (;;) {
        Result<std::string> line = reader.read_line();
        got.push_back(line.ok() ? *line : "error: " + line.error_text());
        // Stops at the first error or at the empty end; a blank line is "\n", not empty, so
        // reading continues past it.
        if (!line.ok() || line->empty()) return got;
    }
}

TEST(LineReader, ReadsBoundedValidLinesUntilTheEnd) {
    const std::string a5000(5000, 'a');
    // 8191 bytes plus the newline make 8192, the largest accepted line; "one byte too long" makes
    // 8193 and fails, with or without a newline.
    const std::string longest(net::kMaxLineBytes - 1, 'x');
    // 8190 bytes plus the newline come to 8191, so the next character's first byte is byte 8192 of
    // the stream and its second byte is byte 8193.
    const std::string after_fill(net::kMaxLineBytes - 2, 'f');
    // "across reads" sends 10002 bytes, more than one line's limit, so the second line is carried
    // over. "cut character at the end" shows that a lone leading byte at the end is an error, not
    // a partial line.
    const struct {
        std::string name;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty", "", {""}},
        {"lines", "RPRT 0\n0\n\n", {"RPRT 0\n", "0\n", "\n", ""}},
        {"no newline at the end", "RPRT 0\nRPRT -1", {"RPRT 0\n", "RPRT -1", ""}},
        {"longest", longest + "\nok\n", {longest + "\n", "ok\n", ""}},
        {"one byte too long", longest + "x\n", {"error: line longer than 8192 bytes"}},
        {"too long without a newline", longest + "x", {"error: line longer than 8192 bytes"}},
        // Lines carried over from one read of the buffer into the next.
        {"across reads", a5000 + "\n" + a5000 + "\n", {a5000 + "\n", a5000 + "\n", ""}},
        {"too long across reads",
         a5000 + "\n" + longest + "x\n",
         {a5000 + "\n", "error: line longer than 8192 bytes"}},
        // A character cut by the end of a read is whole in its line.
        {"character across reads",
         after_fill + "\n\xC3\xA9\n",
         {after_fill + "\n", "\xC3\xA9\n", ""}},
        {"not utf-8", "ok\n\xFF\n", {"ok\n", "error: stream did not contain valid UTF-8"}},
        {"cut character at the end", "\xC3", {"error: stream did not contain valid UTF-8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(c.bytes), c.lines);
    }
}

TEST(LineReader, OneDeadlineBoundsAWholeLine) {
    SocketPair pair;
    LineReader reader(std::move(pair.near), 50ms);
    // Nothing arrives, so the 50 ms deadline passes and the error is EAGAIN's text.
    EXPECT_EQ(reader.read_line().error_text(), "Resource temporarily unavailable (os error 11)");

    SocketPair partial;
    // Four bytes with no newline: the partial line does not reset the deadline, so the read still
    // times out.
    ASSERT_EQ(::send(partial.far.get(), "RPRT", 4, MSG_NOSIGNAL), 4);
    LineReader waiting(std::move(partial.near), 50ms);
    EXPECT_EQ(waiting.read_line().error_text(), "Resource temporarily unavailable (os error 11)");
}

TEST(WriteAll, WritesEveryByteAndReportsAClosedPeerWithoutASignal) {
    SocketPair pair;
    ASSERT_TRUE(net::write_all(pair.near.get(), "T 1\n").ok());
    char got[8] = {};
    ASSERT_EQ(::recv(pair.far.get(), got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "T 1\n");

    // Closing the far end makes the next write fail with EPIPE, which must come back as an error.
    pair.far.reset();
    // A SIGPIPE would end the test process here.
    EXPECT_EQ(net::write_all(pair.near.get(), "T 0\n").error_text(), "Broken pipe (os error 32)");
}

net::OpenFailure open_failure(const std::string& addr) {
    // Both timeouts are 2 s. If the address opens, the failure is recorded and a default
    // OpenFailure is returned.
    auto opened = net::open_connection(addr, 2s, 2s);
    if (auto* failure = std::get_if<net::OpenFailure>(&opened)) return *failure;
    ADD_FAILURE() << addr << " opened";
    return {};
}

TEST(OpenConnection, ResolveAndConnectFailuresNameTheirStep) {
    // The rows are a missing port, a non-numeric port, an embedded NUL, which the 13-byte
    // constructor keeps, and an empty host.
    const struct {
        std::string addr;
        std::string detail;
    } resolves[] = {
        {"127.0.0.1", "invalid socket address"},
        {"127.0.0.1:x", "invalid port value"},
        {std::string("127.0.0.1\0:80", 13), "address contains a NUL byte"},
        {":4532", "Name or service not known"},
    };
    for (const auto& c : resolves) {
        SCOPED_TRACE(c.addr);
        const net::OpenFailure failure = open_failure(c.addr);
        EXPECT_EQ(failure.step, net::OpenStep::Resolve);
        EXPECT_EQ(failure.detail, c.detail);
    }
    // Bound but not listening: nobody takes the port meanwhile.
    ipc::UniqueFd holder = test_support::bind_loopback(0, -1);
    ASSERT_TRUE(holder.valid());
    const net::OpenFailure refused =
        open_failure("127.0.0.1:" + std::to_string(test_support::port_of(holder.get())));
    EXPECT_EQ(refused.step, net::OpenStep::Connect);
    EXPECT_EQ(refused.detail, "Connection refused (os error 111)");
}

// Returns -1 when getsockopt fails, which no checked option can equal.
int int_option(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, level, option, &value, &length) == 0 ? value : -1;
}

// Returns zero on failure; otherwise the seconds and microseconds are summed.
std::chrono::microseconds timeout_option(int fd, int option) {
    timeval value{};
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return {};
    return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
}

TEST(OpenConnection, OpensABlockingUncoalescedStreamWithItsTimeoutsAndAReader) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        // The connection waits in the listener's backlog until accepted.
        ipc::UniqueFd listener = test_support::bind_loopback(0, 1, ipv6);
        ASSERT_TRUE(listener.valid());
        const std::string port = std::to_string(test_support::port_of(listener.get()));
        auto opened =
            net::open_connection(ipv6 ? "[::1]:" + port : "localhost:" + port, 2s, 1500ms);
        ASSERT_TRUE(std::holds_alternative<net::Connection>(opened))
            << std::get<net::OpenFailure>(opened).detail;
        net::Connection& connection = std::get<net::Connection>(opened);
        const int fd = connection.stream.get();
        EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(timeout_option(fd, SO_RCVTIMEO), 1500ms);
        EXPECT_EQ(timeout_option(fd, SO_SNDTIMEO), 1500ms);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

        ipc::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(peer.valid());
        ASSERT_TRUE(net::write_all(fd, "t\n").ok());
        char got[4] = {};
        ASSERT_EQ(::recv(peer.get(), got, sizeof got, 0), 2);
        EXPECT_EQ(std::string(got, 2), "t\n");
        ASSERT_EQ(::send(peer.get(), "0\n", 2, MSG_NOSIGNAL), 2);
        // The reader reads the same connection through a descriptor of its own.
        EXPECT_EQ(connection.reader.read_line().value(), "0\n");
        // Closing the stream's descriptor leaves the reader's own descriptor open, so the
        // connection still delivers the next line.
        connection.stream.reset();
        ASSERT_EQ(::send(peer.get(), "1\n", 2, MSG_NOSIGNAL), 2);
        EXPECT_EQ(connection.reader.read_line().value(), "1\n");
    }
}

// An abortive close resets the connection: the peer reads a reset, not an
// orderly end, and the bytes the closed side had not delivered are gone.
TEST(CloseAbortively, ThePeerSeesAResetRatherThanAnOrderlyEnd) {
    for (const bool abortive : {false, true}) {
        SCOPED_TRACE(abortive ? "abortive" : "orderly");
        ipc::UniqueFd listener = test_support::bind_loopback(0, 1);
        ASSERT_TRUE(listener.valid());
        auto opened = net::open_connection(
            "127.0.0.1:" + std::to_string(test_support::port_of(listener.get())), 2s, 2s);
        ASSERT_TRUE(std::holds_alternative<net::Connection>(opened));
        net::Connection& connection = std::get<net::Connection>(opened);
        ipc::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(peer.valid());
        ASSERT_TRUE(net::write_all(connection.stream.get(), "T 1\n").ok());
        char got[8] = {};
        ASSERT_EQ(::recv(peer.get(), got, sizeof got, 0), 4);

        // Replacing the reader closes its descriptor. Otherwise the connection would stay open
        // after the stream is closed, and neither kind of close would reach the peer.
        connection.reader = net::LineReader(ipc::UniqueFd(), 1s);
        if (abortive) {
            net::close_abortively(std::move(connection.stream));
        } else {
            connection.stream.reset();
        }
        EXPECT_FALSE(connection.stream.valid());
        // An abortive close makes recv fail with ECONNRESET, while an orderly one reads 0 for the
        // end of the stream.
        const ssize_t read = ::recv(peer.get(), got, sizeof got, 0);
        if (abortive) {
            EXPECT_EQ(read, -1);
            EXPECT_EQ(errno, ECONNRESET);
        } else {
            EXPECT_EQ(read, 0);
        }
    }
}

}  // namespace
