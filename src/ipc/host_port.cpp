/*
 * Splits "host:port" text into its parts: split_host_port cuts at the last colon with
 * split_at_last_colon, reads the port text with parse_port and strips one pair of surrounding
 * brackets from the host with unbracketed, turning each failed step into its own error text.
 */
#include "ipc/host_port.h"

namespace net {

std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after every digit, so a long run of digits stops before the 32-bit value can
        // wrap: "65536" fails at its last digit, while "0080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

std::optional<AddressText> split_at_last_colon(std::string_view address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return AddressText{address.substr(0, colon), address.substr(colon + 1)};
}

Result<HostPort> split_host_port(std::string_view address) {
    const std::optional<AddressText> parts = split_at_last_colon(address);
    if (!parts) return make_error("invalid socket address");
    const std::optional<uint16_t> port = parse_port(parts->port);
    if (!port) return make_error("invalid port value");
    return HostPort{std::string(unbracketed(parts->host)), *port};
}

}  // namespace net
