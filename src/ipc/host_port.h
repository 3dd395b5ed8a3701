#pragma once

// The text of a network address, "host:port": split at its last colon, so
// that a bare IPv6 literal keeps its own colons ("::1:4532" is host "::1"), an
// IPv6 literal may also stand in brackets ("[::1]:4532"), and the port is
// decimal. The owner of the system resolver's answer is here too.

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace net {

// A decimal port 0 to 65535, leading zeros allowed; none for anything else
// (empty, signed, with a blank, a service name, too large).
std::optional<uint16_t> parse_port(std::string_view text);

// The host as the resolver takes it: "[::1]" gives "::1"; a host not both
// opened and closed by a bracket is returned as it is.
std::string_view unbracketed(std::string_view host);

// The two texts of "host:port" as written: the host, brackets and all, and the
// port text, unread.
struct AddressText {
    std::string_view host;
    std::string_view port;
};

// `address` split at its last colon; none without a colon. The views point
// into `address`.
std::optional<AddressText> split_at_last_colon(std::string_view address);

struct HostPort {
    std::string host;  // unbracketed
    uint16_t port = 0;

    bool operator==(const HostPort&) const = default;
};

// `address` split by split_at_last_colon into the host, unbracketed, and the
// port by parse_port. Errors: "invalid socket address" without a colon,
// "invalid port value". The host may be empty; the resolver judges it.
Result<HostPort> split_host_port(std::string_view address);

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
// What getaddrinfo found, freed with its owner.
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

}  // namespace net
