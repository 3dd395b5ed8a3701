/*
 * Tests the UDP sample source. parse_config turns a "host:port" name, a rate and a format text
 * into a config, and spawn binds that address and delivers each received datagram as one sample
 * block through a capture queue. Each source test reserves a port with free_port, spawns the
 * source on it, and sends raw bytes there from a loopback TestSocket. It then reads the blocks
 * with next_block and finishes with stop_and_join, after which the receiver must report the queue
 * closed. A failed spawn must close the receiver at once, and a full queue drops blocks and counts
 * them.
 */
#include "sdr/udp_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_drain.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using audio::SampleBlock;
using test_support::SteadyClock;

// The host is the text before the last colon, so "::1:7400" splits into "::1" and 7400, and
// brackets stay in the host. A name with no colon gives 127.0.0.1. The port replaces 7355 only if
// it is all digits, with at most one leading '+', and at most 65535. So "h:80x", "h:-1" and
// "h:65536" all keep 7355, but the host is still "h".
TEST(UdpSourceConfig, HostPortAndFormat) {
    const struct {
        const char* name;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"", "127.0.0.1", 7355},
        {"radio", "127.0.0.1", 7355},
        {"0.0.0.0:7400", "0.0.0.0", 7400},
        {"h:", "h", 7355},
        {"h:80x", "h", 7355},
        {"h:+80", "h", 80},
        {"h:++80", "h", 7355},
        {"h:+", "h", 7355},
        {"h:65535", "h", 65535},
        {"h:65536", "h", 7355},
        {"h:99999999999999999999", "h", 7355},
        {"h:-1", "h", 7355},
        {":7400", "", 7400},
        {"::1:7400", "::1", 7400},
        {"[::1]:7400", "[::1]", 7400},
    };
    for (const auto& c : cases) {
        // The rate and format text are passed through for every name, so a mismatch can only come
        // from the host or the port.
        sdr::UdpSourceConfig got = sdr::parse_config(c.name, 96000, "f32");
        EXPECT_EQ(got, (sdr::UdpSourceConfig{c.host, c.port, sdr::SampleFormat::F32le, 96000}))
            << c.name;
    }

    // Only the two lower-case float names read as floats; every other text is
    // 16-bit samples.
    const struct {
        const char* text;
        sdr::SampleFormat format;
    } formats[] = {
        {"f32", sdr::SampleFormat::F32le},   {"f32le", sdr::SampleFormat::F32le},
        {"", sdr::SampleFormat::S16le},      {"s16le", sdr::SampleFormat::S16le},
        {"F32", sdr::SampleFormat::S16le},   {"F32LE", sdr::SampleFormat::S16le},
        {"f32be", sdr::SampleFormat::S16le}, {"f32 ", sdr::SampleFormat::S16le},
        {"f3", sdr::SampleFormat::S16le},    {"f32lef", sdr::SampleFormat::S16le},
    };
    for (const auto& f : formats) {
        EXPECT_EQ(sdr::parse_config("h:1", 8000, f.text).format, f.format) << f.text;
    }
}

// The loopback address of `family` at `port`; returns its length.
socklen_t loopback(int family, uint16_t port, sockaddr_storage& addr) {
    // Zeroing first leaves the fields not set below at zero, for example sin_zero, flowinfo and
    // scope id.
    addr = {};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
}

// A UDP socket of the test's own on loopback, at a free port.
struct TestSocket {
    ipc::UniqueFd fd;
    uint16_t port = 0;
    int family;

    explicit TestSocket(int family = AF_INET) : family(family) {
        // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. If
        // the socket or the bind fails, fd is reset and port stays 0, so callers check fd.valid().
        fd = ipc::UniqueFd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_storage addr;
        socklen_t len = loopback(family, 0, addr);
        if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            fd.reset();
            return;
        }
        len = sizeof addr;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }

    void send_to(uint16_t to, const std::vector<uint8_t>& bytes) {
        sockaddr_storage addr;
        socklen_t len = loopback(family, to, addr);
        // An ASSERT in a void helper returns only from send_to; the calling test goes on running.
        ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&addr), len),
                  static_cast<ssize_t>(bytes.size()));
    }
};

// A port that was free a moment ago.
uint16_t free_port() {
    // The temporary socket closes at the end of this statement, which frees the port. Another
    // socket may still take it before spawn binds it.
    return TestSocket().port;
}

// Copies each float's in-memory bytes, so on a little-endian host the result is f32le data.
std::vector<uint8_t> floats(std::initializer_list<float> values) {
    std::vector<uint8_t> out;
    for (float v : values) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

TEST(UdpSource, EachDatagramIsOneBlock) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* format;
        std::vector<uint8_t> datagram;
        // Sixteen-bit samples drop an odd trailing byte, and a single byte gives no block. Floats
        // are scaled by 32767 and truncated: 0.5 gives 16383 and 0.25 gives 8191. Values beyond ±1
        // clamp to ±32767, NaN gives 0, and the trailing bytes after a whole float are dropped.
        // "F32" reads the bytes of 1.5f (00 00 C0 3F) as two 16-bit samples.
        SampleBlock expected;  // empty: no block
    } cases[] = {
        {"s16le", {0x01, 0x02, 0x03, 0x04, 0x05}, {0x0201, 0x0403}},
        {"", {0xFF, 0xFF}, {-1}},
        {"s16le", {0x07}, {}},
        {"f32",
         [] {
             auto b = floats({0.5f});
             b.insert(b.end(), {1, 2, 3});
             return b;
         }(),
         {16383}},
        {"f32", {0x00, 0x00, 0x80}, {}},
        {"f32le", floats({1.5f, -1.5f, 0.25f, nan}), {32767, -32767, 8191, 0}},
        {"F32", floats({1.5f}), {0x0000, 0x3FC0}},
    };
    TestSocket peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "format '" << c.format << "', " << c.datagram.size() << " bytes");
        auto [sender, receiver] = audio::make_capture_queue();
        const uint16_t port = free_port();
        auto source =
            sdr::spawn(sdr::parse_config("127.0.0.1:" + std::to_string(port), 12000, c.format),
                       std::move(sender));
        ASSERT_TRUE(source.ok()) << source.error_text();
        EXPECT_EQ(source->sample_rate, 12000u);
        peer.send_to(port, c.datagram);
        // Four zero bytes after each case: one or two zero samples in either
        // format, showing what came before it (and that nothing is carried).
        peer.send_to(port, {0, 0, 0, 0});
        // When no block is expected, the first block read is already the four-zero-byte marker.
        SampleBlock first = test_support::next_block(receiver);
        if (!c.expected.empty()) {
            EXPECT_EQ(first, c.expected);
            first = test_support::next_block(receiver);
        }
        const bool read_as_floats =
            std::string(c.format) == "f32" || std::string(c.format) == "f32le";
        // Four zero bytes make one float sample or two 16-bit samples.
        EXPECT_EQ(first, SampleBlock(read_as_floats ? 1 : 2, 0));
        audio::stop_and_join(*source);
        // After the join, the sender is gone, so draining ends with closed.
        EXPECT_TRUE(test_support::drain(receiver).closed);
    }
}

// The held port fails with "Address already in use". An empty host fails name resolution. Either
// error reads "bind UDP <name>: <reason>", and the queue closes without waiting.
TEST(UdpSource, BindFailures) {
    TestSocket holder;
    ASSERT_TRUE(holder.fd.valid());
    const std::string held = "127.0.0.1:" + std::to_string(holder.port);
    const struct {
        std::string name;
        std::string text;
    } cases[] = {
        {held, "bind UDP " + held + ": Address already in use"},
        {":7355", "bind UDP :7355: Name or service not known"},
    };
    for (const auto& c : cases) {
        auto [sender, receiver] = audio::make_capture_queue();
        auto source = sdr::spawn(sdr::parse_config(c.name, 8000, ""), std::move(sender));
        ASSERT_FALSE(source.ok()) << c.name;
        EXPECT_EQ(source.error_text(), c.text);
        EXPECT_TRUE(test_support::closed_at_once(receiver)) << c.name;
    }
}

TEST(UdpSource, BindsABracketedIpv6Literal) {
    TestSocket probe(AF_INET6);
    if (!probe.fd.valid()) GTEST_SKIP() << "no IPv6 loopback here";
    // The port is found with an IPv4 socket and then used on IPv6 loopback.
    const uint16_t port = free_port();
    auto [sender, receiver] = audio::make_capture_queue();
    auto source =
        sdr::spawn(sdr::parse_config("[::1]:" + std::to_string(port), 8000, ""), std::move(sender));
    ASSERT_TRUE(source.ok()) << source.error_text();
    // Bytes 05 00 are the little-endian 16-bit sample 5.
    probe.send_to(port, {0x05, 0x00});
    EXPECT_EQ(test_support::next_block(receiver), (SampleBlock{5}));
    audio::stop_and_join(*source);
}

// No datagram ever arrives, so stopping must interrupt a receive that is still waiting. Five
// seconds bounds a hang.
TEST(UdpSource, StopsWhenIdle) {
    auto [sender, receiver] = audio::make_capture_queue(1);
    const uint16_t port = free_port();
    auto source = sdr::spawn(sdr::parse_config("127.0.0.1:" + std::to_string(port), 8000, ""),
                             std::move(sender));
    ASSERT_TRUE(source.ok()) << source.error_text();
    std::this_thread::sleep_for(250ms);
    const auto asked = SteadyClock::now();
    audio::stop_and_join(*source);
    EXPECT_LT(SteadyClock::now() - asked, 5s);  // hang guard
}

// Datagrams wait for nobody: on a full queue the source drops the block,
// counted for the consumer's line, and goes on reading.
TEST(UdpSource, AFullQueueDropsTheBlockCountedAndTheNextDatagramsStillArrive) {
    // With capacity 1, datagram 1 fills the queue and datagrams 2 to 5 are dropped, which is why
    // the drop count is expected to reach 4.
    auto [sender, receiver] = audio::make_capture_queue(1);
    const uint16_t port = free_port();
    auto source = sdr::spawn(sdr::parse_config("127.0.0.1:" + std::to_string(port), 8000, ""),
                             std::move(sender));
    ASSERT_TRUE(source.ok()) << source.error_text();
    TestSocket peer;
    for (uint8_t i = 1; i <= 5; ++i) peer.send_to(port, {i, 0});
    // Datagrams arrive asynchronously, so the test polls until all four drops are counted before
    // reading.
    ASSERT_TRUE(test_support::eventually([&] { return receiver.dropped() == 4; }));
    EXPECT_EQ(test_support::next_block(receiver), SampleBlock{1});
    // Taking block 1 freed the slot, so datagram 6 is queued and the drop count stays at 4.
    peer.send_to(port, {6, 0});
    EXPECT_EQ(test_support::next_block(receiver), SampleBlock{6});
    EXPECT_EQ(receiver.dropped(), 4u);
    const auto asked = SteadyClock::now();
    audio::stop_and_join(*source);
    EXPECT_LT(SteadyClock::now() - asked, 5s);  // hang guard
}

}  // namespace
