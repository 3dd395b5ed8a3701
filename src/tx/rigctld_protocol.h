#pragma once

// The rig-control daemon's line protocol, as this client speaks it: "t" reads
// the PTT state (a line "0" or "1"), "T 1" and "T 0" key and unkey (a report
// line "RPRT <code>", 0 for success). Plain exchanges over one connection and
// the texts of their failures; who sends what and when is the daemon
// object's (rigctld_daemon.h) and the driver's (ptt_rigctld.h).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/tcp_line_client.h"
#include "result.h"

namespace ptt_rigctld {

// What parse_rprt gives for a line that is no report.
inline constexpr int32_t kMalformedReport = -9999;

// Every wait of the client. The defaults are the station's; tests shorten them.
struct Timings {
    std::chrono::milliseconds connect{3000};         // per resolved address
    std::chrono::milliseconds probe{2000};           // connect probe and the watch's connection I/O
    std::chrono::milliseconds io{500};               // command connection after the probe
    std::chrono::milliseconds keepalive_up{30000};   // between probes while the link is up
    std::chrono::milliseconds keepalive_down{5000};  // while down, and between owed-unkey attempts
    std::chrono::milliseconds retry_pause{150};      // before each safety retry of an unkey
    // After a command that failed or timed out, after the link comes back and
    // after an owed unkey is paid, the daemon's watch reads the PTT state at
    // `check_pace` for `check_window`: a command stuck in a stalled link may
    // still run.
    std::chrono::milliseconds check_pace{1000};
    std::chrono::milliseconds check_window{30000};
};

// The code of a report line "RPRT <code>": after trimming ASCII whitespace,
// exactly "RPRT", one blank, an optional sign and one or more digits within
// the signed 32-bit range. 0 is success; anything malformed gives
// kMalformedReport.
int32_t parse_rprt(std::string_view line);

// `text` without ASCII whitespace at either end.
std::string_view trim(std::string_view text);

// The command that keys ("T 1\n") or unkeys ("T 0\n").
std::string_view ptt_command(bool keyed);

// The first reply of a daemon, to the driver's probe: "0" or "1" (trimmed)
// is accepted; otherwise "rigctld ptt: probe: hamlib error code {} (see
// `rigctl --list`)" for a report with an error code, else "rigctld ptt:
// probe: expected '0' or '1', got '{}'".
Status check_probe_reply(std::string_view reply);

// Whose text a failed open becomes: the driver's or the daemon watch's.
enum class Opener : uint8_t { Driver, Watch };

// The text of a failed open, e.g. "rigctld ptt: connect '{addr}': {detail}"
// for the driver and "connect '{addr}': {detail}" for the watch.
Error open_error(const net::OpenFailure& failure, const std::string& addr, Opener opener);

// "t" over `connection`: the state the daemon reads, '0' or '1'. Errors:
// "write: {}", "read state: {}", "peer closed connection", "hamlib error
// code {}", "unexpected state line '{}'".
Result<char> read_state(net::Connection& connection);

// `command` over `connection`: the report's code (kMalformedReport for a line
// that is none), or the transport error ("write: {}", "read: {}", "read: peer
// closed connection").
Result<int32_t> send_command(net::Connection& connection, std::string_view command);

}  // namespace ptt_rigctld
