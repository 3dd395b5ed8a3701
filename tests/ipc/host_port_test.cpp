#include "ipc/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sdr/udp_source.h"

namespace {

TEST(HostPort, SplitsAtTheLastColonWithADecimalPort) {
    const struct {
        std::string address;
        std::string host;  // empty with an error
        uint16_t port;
        std::string error;
    } cases[] = {
        {"127.0.0.1:4532", "127.0.0.1", 4532, ""},
        {"localhost:0", "localhost", 0, ""},
        {"h:65535", "h", 65535, ""},
        {"h:0004532", "h", 4532, ""},
        // An IPv6 literal bare or in brackets; only a closed pair of brackets goes.
        {"::1:4532", "::1", 4532, ""},
        {"[::1]:4532", "::1", 4532, ""},
        {"[::1:4532", "[::1", 4532, ""},
        {"[]:1", "", 1, ""},
        // The host is left for the resolver to judge.
        {":4532", "", 4532, ""},
        {"", "", 0, "invalid socket address"},
        {"127.0.0.1", "", 0, "invalid socket address"},
        {"[::1]", "", 0, "invalid port value"},
        {"h:", "", 0, "invalid port value"},
        {"h:http", "", 0, "invalid port value"},
        {"h:65536", "", 0, "invalid port value"},
        {"h:99999999999999999999", "", 0, "invalid port value"},
        {"h:-1", "", 0, "invalid port value"},
        {"h:+80", "", 0, "invalid port value"},
        {"h: 80", "", 0, "invalid port value"},
        {"h:80 ", "", 0, "invalid port value"},
        {"h:80:", "", 0, "invalid port value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Result<net::HostPort> parts = net::split_host_port(c.address);
        if (c.error.empty()) {
            ASSERT_TRUE(parts.ok()) << parts.error_text();
            EXPECT_EQ(*parts, (net::HostPort{c.host, c.port}));
        } else {
            ASSERT_FALSE(parts.ok());
            EXPECT_EQ(parts.error_text(), c.error);
        }
    }
}

// Two callers share the split and the port's reading, each with its own policy
// on top: the rigctld driver's split_host_port refuses what does not read, the
// UDP source falls back to 127.0.0.1 and port 7355, takes one "+" before the
// port and keeps the brackets of its host text.
TEST(HostPort, OneSplitUnderTheRefusingAndTheFallingBackPolicy) {
    const struct {
        std::string address;
        std::string split;    // "host|port" as written, or "none" without a colon
        std::string rigctld;  // "host port" or the error
        std::string udp;      // "host port"
    } cases[] = {
        {"", "none", "invalid socket address", "127.0.0.1 7355"},
        {"radio", "none", "invalid socket address", "127.0.0.1 7355"},
        {"h:4532", "h|4532", "h 4532", "h 4532"},
        {"h:004532", "h|004532", "h 4532", "h 4532"},
        {":4532", "|4532", " 4532", " 4532"},
        {"::1:4532", "::1|4532", "::1 4532", "::1 4532"},
        {"[::1]:4532", "[::1]|4532", "::1 4532", "[::1] 4532"},
        {"[::1]", "[:|1]", "invalid port value", "[: 7355"},
        {"h:", "h|", "invalid port value", "h 7355"},
        {"h:+80", "h|+80", "invalid port value", "h 80"},
        {"h:++80", "h|++80", "invalid port value", "h 7355"},
        {"h:+", "h|+", "invalid port value", "h 7355"},
        {"h:-1", "h|-1", "invalid port value", "h 7355"},
        {"h:80x", "h|80x", "invalid port value", "h 7355"},
        {"h: 80", "h| 80", "invalid port value", "h 7355"},
        {"h:65535", "h|65535", "h 65535", "h 65535"},
        {"h:65536", "h|65536", "invalid port value", "h 7355"},
        {"h:80:", "h:80|", "invalid port value", "h:80 7355"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const std::optional<net::AddressText> split = net::split_at_last_colon(c.address);
        EXPECT_EQ(split ? std::string(split->host) + "|" + std::string(split->port) : "none",
                  c.split);

        Result<net::HostPort> rigctld = net::split_host_port(c.address);
        EXPECT_EQ(rigctld.ok() ? rigctld->host + " " + std::to_string(rigctld->port)
                               : rigctld.error_text(),
                  c.rigctld);

        const sdr::UdpSourceConfig udp = sdr::parse_config(c.address, 8000, "");
        EXPECT_EQ(udp.host + " " + std::to_string(udp.port), c.udp);
    }
}

TEST(HostPort, PortAndHostAloneFollowTheSameRule) {
    EXPECT_EQ(net::parse_port("7355"), 7355);
    EXPECT_EQ(net::parse_port("00000"), 0);
    EXPECT_EQ(net::parse_port(""), std::nullopt);
    EXPECT_EQ(net::parse_port("+7355"), std::nullopt);
    EXPECT_EQ(net::parse_port("65536"), std::nullopt);

    EXPECT_EQ(net::unbracketed("[fe80::1]"), "fe80::1");
    EXPECT_EQ(net::unbracketed("[]"), "");
    EXPECT_EQ(net::unbracketed("["), "[");
    EXPECT_EQ(net::unbracketed("::1]"), "::1]");
    EXPECT_EQ(net::unbracketed("radio.local"), "radio.local");
}

}  // namespace
