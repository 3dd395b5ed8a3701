#pragma once

// The "rigctld" PTT driver: the PttDriver a channel holds to key its radio
// through a rig-control daemon over TCP. It speaks the protocol of
// rigctld_protocol.h on a command connection of its own, probes the daemon
// before it is accepted, and unkeys with retries over fresh connections,
// saying loudly when the radio may still be keyed. What the daemon is (which
// channels hold a key on it, the unkey it is owed, its crash slot and its
// watch) belongs to its RigDaemon (rigctld_daemon.h), which outlives the
// driver.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/socket_stream.h"
#include "ipc/tcp_line_client.h"
#include "result.h"
#include "tx/ptt.h"
#include "tx/rigctld_daemon.h"
#include "tx/rigctld_protocol.h"

namespace ptt_rigctld {

// The "rigctld" PTT driver: key is set_ptt(true), unkey is
// unkey_with_safety_retries. Built on one thread and used from one thread at
// a time (the registry's, when it has a daemon table); the destructor
// (release) unkeys with the safety retries (a driver whose connect failed
// sends nothing); an unkey still unconfirmed is then owed by its daemon. A
// connection whose command failed or went unanswered is closed abortively,
// so that nothing still queued on it reaches the daemon later; a "T 1" that
// went unanswered is told to the daemon, whose watch then covers it for good.
class RigctldPtt final : public ptt::PttDriver {
public:
    // Connects to the daemon at `addr` ("host:port", the host a name, an IPv4
    // address or a bracketed IPv6 address), probes it ("t" must read 0 or 1)
    // and unkeys it, unless another channel holds a key on it. A failure
    // sends nothing more, except that a daemon found keyed whose unkey fails
    // is owed that unkey. The daemon is the one of `daemons` that the
    // addresses `addr` resolves to name (made there if new), or one of the
    // driver's own without a table; `daemons` must outlive the driver.
    static Result<std::unique_ptr<RigctldPtt>> connect(const std::string& addr);
    static Result<std::unique_ptr<RigctldPtt>> connect(const std::string& addr,
                                                       const Timings& timings,
                                                       DaemonTable* daemons = nullptr);

    RigctldPtt(const RigctldPtt&) = delete;
    RigctldPtt& operator=(const RigctldPtt&) = delete;
    ~RigctldPtt() override;

    Status key() override { return set_ptt(true); }
    Status unkey() override { return unkey_with_safety_retries(); }

    // Sends "T 1" or "T 0" and reads its report; a transport failure is tried
    // once more over a new connection, a daemon error code never. A key
    // counts this channel among the daemon's keyers (refused when the
    // daemon's crash slot cannot be armed); an unkey while another channel
    // holds a key on the daemon sends nothing.
    Status set_ptt(bool keyed);

    // set_ptt(false), then up to three more tries, each over a new connection
    // after a pause, logging each failure; once the release deadline has
    // passed no further try is made. When all fail the radio may still be
    // keyed: that is logged (PANIC-UNKEY), and the daemon is owed the unkey.
    Status unkey_with_safety_retries();

    // The daemon this driver talks to (the one it was merged into, if so).
    std::shared_ptr<RigDaemon> daemon() const;

private:
    RigctldPtt(std::string addr, const Timings& timings);

    // Opens a new command connection to the daemon with read and write
    // timeouts `timeout`, replacing the old one only on success.
    Status open_stream(std::chrono::milliseconds timeout);
    Status write_line(std::string_view bytes);
    Result<std::string> read_line();
    // Reconnects when the watch saw the link go down since this connection
    // opened, or when there is no connection.
    Status ensure_connected();
    // The daemon, following a merge made since the last call.
    RigDaemon& current();
    // One command: the report's code (0 on success), or a transport error.
    // `sent` becomes true once the command was handed to a connection, so
    // that it may reach the daemon whatever came back.
    Result<int32_t> try_set_ptt_once(std::string_view command, bool& sent);
    // The command with its one retry, without the daemon's bookkeeping.
    Status send_ptt(bool keyed);
    // Closes the command connection abortively: nothing it still holds
    // reaches the daemon.
    void close_stream();

    std::string addr_;
    Timings timings_;
    DaemonTable* table_ = nullptr;       // the registry's, or none
    std::shared_ptr<RigDaemon> daemon_;  // set once connected; counts this driver
    uint64_t id_;
    // Bounds every wait of the driver once the releases of the end begin;
    // the readers it makes point here.
    net::Interrupt interrupt_;
    uint64_t losses_seen_ = 0;  // the daemon's link losses when the connection opened
    ipc::UniqueFd stream_;
    std::optional<net::LineReader> reader_;
    bool built_ = false;  // connect succeeded: the release unkeys
};

}  // namespace ptt_rigctld
