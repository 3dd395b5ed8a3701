/*
 * Speaks the client side of the daemon's line protocol. trim and parse_rprt turn raw reply lines
 * into states and report codes, which check_probe_reply, read_state and send_command build on.
 * read_state and send_command each write one request and then read exactly one line from the
 * connection's reader, so one exchange must finish before the next starts on the same connection.
 * open_error turns a failed open step into the driver's or the watch's error text.
 */
#include "tx/rigctld_protocol.h"

#include <fmt/format.h>

#include "logging.h"

namespace ptt_rigctld {

namespace {

// These are the six characters std::isspace accepts in the C locale, checked here without any
// locale dependence.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

int32_t parse_rprt(std::string_view line) {
    std::string_view text = trim(line);
    constexpr std::string_view kPrefix = "RPRT ";
    if (!text.starts_with(kPrefix)) return kMalformedReport;
    text.remove_prefix(kPrefix.size());
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return kMalformedReport;
    // Accumulated as a magnitude; the negative range reaches one further.
    const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
    int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kMalformedReport;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) return kMalformedReport;
    }
    // Negating 2^31 gives INT32_MIN, which still fits the cast.
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

std::string_view ptt_command(bool keyed) {
    return keyed ? "T 1\n" : "T 0\n";
}

Status check_probe_reply(std::string_view reply) {
    const std::string_view state = trim(reply);
    if (state == "0" || state == "1") return Status::success();
    const int32_t code = parse_rprt(state);
    // "RPRT 0" and malformed lines both fall through to the "expected" text, because a success
    // report is not a PTT state.
    if (code != kMalformedReport && code != 0) {
        return make_error("rigctld ptt: probe: hamlib error code {} (see `rigctl --list`)", code);
    }
    return make_error("rigctld ptt: probe: expected '0' or '1', got '{}'", state);
}

Error open_error(const net::OpenFailure& failure, const std::string& addr, Opener opener) {
    struct Names {
        std::string_view driver;
        std::string_view watch;
        bool names_addr;
    };
    static constexpr Names kNames[] = {
        // in OpenStep order
        {"resolve", "resolve", true},
        {"connect", "connect", true},
        {"set nodelay", "nodelay", false},
        {"set read timeout", "set read timeout", false},
        {"set write timeout", "set write timeout", false},
        {"clone stream", "clone", false},
    };
    // The table is indexed by the enum value of the failed step, so its rows must stay in OpenStep
    // order and cover every step.
    const Names& names = kNames[static_cast<size_t>(failure.step)];
    const bool driver = opener == Opener::Driver;
    std::string text = driver ? "rigctld ptt: " : "";
    text += driver ? names.driver : names.watch;
    if (names.names_addr) text += fmt::format(" '{}'", logging::shown(addr));
    return make_error("{}: {}", text, failure.detail);
}

Result<char> read_state(net::Connection& connection) {
    if (Status written = net::write_all(connection.stream.get(), "t\n"); !written.ok()) {
        return make_error("write: {}", written.error_text());
    }
    Result<std::string> line = connection.reader.read_line();
    if (!line.ok()) return make_error("read state: {}", line.error_text());
    // An empty line is taken to mean the peer closed the connection.
    if (line->empty()) return make_error("peer closed connection");
    const std::string_view state = trim(*line);
    // This returns the character '0' or '1', not a number.
    if (state == "0" || state == "1") return state.front();
    const int32_t code = parse_rprt(state);
    if (code != kMalformedReport && code != 0) return make_error("hamlib error code {}", code);
    return make_error("unexpected state line '{}'", state);
}

Result<int32_t> send_command(net::Connection& connection, std::string_view command) {
    if (Status written = net::write_all(connection.stream.get(), command); !written.ok()) {
        return make_error("write: {}", written.error_text());
    }
    Result<std::string> line = connection.reader.read_line();
    if (!line.ok()) return make_error("read: {}", line.error_text());
    if (line->empty()) return make_error("read: peer closed connection");
    // A malformed line is not an error here; it comes back as kMalformedReport for the caller to
    // judge.
    return parse_rprt(*line);
}

}  // namespace ptt_rigctld
