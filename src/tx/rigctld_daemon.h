#pragma once

// One rig-control daemon as this modem knows it, whatever happens to the
// drivers that talk to it: which channels hold a key on it, the one unkey it
// is owed, its one crash-unkey slot, and the watch that reads its PTT state
// and unkeys a daemon found keyed while no channel holds a key on it.
//
// A daemon is identified by the address the first connection of a driver
// reached (the host resolved once, with the port), so "localhost:P" and
// "127.0.0.1:P" are one daemon. The port registry owns its daemons, through a
// DaemonTable, for the transmit worker's life; the drivers only use them.
//
// Each daemon has one thread, "quillmar-rigctld", which keeps the watch on a
// connection of its own: while drivers of it exist it reads the state every
// keepalive_up (keepalive_down while the link is down) and logs the link's
// changes (until the end has come); while an unkey is owed it reads it every keepalive_down and pays
// the debt when it reads keyed; for check_window after a failed command,
// after the link came back and after a debt was paid it reads it every
// check_pace. It never keys. It ends by a stop request and a join: a stop
// interrupts its waits at once, then it makes one last attempt at an unkey
// still owed (bounded by the timeouts and the release deadline) and prints
// the PANIC line when that fails too.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "ipc/socket_stream.h"
#include "ipc/tcp_line_client.h"
#include "result.h"
#include "tx/crash_unkey.h"
#include "tx/release_deadline.h"
#include "tx/rigctld_protocol.h"

namespace ptt_rigctld {

// What identifies a daemon: a resolved socket address with its port.
struct DaemonAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;

    bool operator<(const DaemonAddress& other) const;
};

class RigDaemon {
public:
    // `addr` is the text its lines name (the configured "host:port" of the
    // first driver); `deadline`, when given, bounds every wait once the
    // releases of the end have begun. Starts the thread; without one the
    // daemon works on, unwatched, and stop() makes the last attempt itself.
    RigDaemon(std::string addr, const DaemonAddress& address, const Timings& timings,
              std::shared_ptr<const ptt::ReleaseDeadline> deadline);
    RigDaemon(const RigDaemon&) = delete;
    RigDaemon& operator=(const RigDaemon&) = delete;
    ~RigDaemon() { stop(); }

    const std::string& addr() const { return addr_; }
    const DaemonAddress& address() const { return address_; }
    const Timings& timings() const { return timings_; }
    // What bounds the drivers' waits on this daemon: the release deadline.
    const net::Interrupt& driver_interrupt() const { return driver_interrupt_; }

    // The lock under which a driver sends its commands and the watch its
    // corrections and payments, so that no unkey of ours runs between a key
    // of ours and its report. Held for whole exchanges; never taken inside
    // the state's own lock.
    std::unique_lock<std::mutex> hold_wire() { return std::unique_lock(wire_); }

    // --- Under the wire lock ------------------------------------------------

    // Channel `holder` is about to send "T 1": it is counted among those
    // holding a key, the crash slot is armed, and an owed unkey merges into
    // this key's own unkey. Refused, with the error to log, when the crash
    // slot cannot be armed: the key must not go out.
    Status key_starts(uint64_t holder);
    // Whether a channel other than `holder` holds a key: then `holder`'s
    // unkey changes nothing on the wire.
    bool others_hold(uint64_t holder) const;
    // `holder` no longer holds a key. `confirmed` when a "T 0" of it was
    // confirmed by the daemon, which pays an owed unkey too. The crash slot
    // is disarmed once no key is held and nothing is owed.
    void unkey_done(uint64_t holder, bool confirmed);
    // `holder`'s unkey failed for good: the daemon is owed one (merged with
    // any owed before), retried by the watch and at the end.
    void owe_unkey(uint64_t holder, std::string last_error);

    // --- From any thread ----------------------------------------------------

    // A command to it failed or timed out: the watch reads the state at the
    // check pace for the check window from now.
    void open_watch();
    // A driver of it is built, or released: the keepalive runs while any is.
    void attach();
    void detach();
    // How often the watch saw the link go down; a driver whose connection is
    // older than the last loss reconnects before its next command.
    uint64_t link_losses() const;

    // What it holds now, for tests.
    size_t holders() const;
    bool owes_unkey() const;
    bool watching() const;
    bool crash_armed() const;

    // Stops the thread without waiting for it (its waits end at once).
    void request_stop();
    // request_stop(), then the join; the last attempt at an owed unkey is
    // over when it returns. Idempotent.
    void stop();

private:
    using Clock = std::chrono::steady_clock;

    void run();
    // When the next probe is due, or nullopt for none; under state_lock_.
    std::optional<Clock::time_point> next_probe_locked() const;
    void probe_once();
    // A probe failed: the link is down; said once, unless the end has come.
    void link_down_locked(const std::string& error);
    // The end has come: the link's changes go unsaid (see ReleaseDeadline::end).
    bool ended() const;
    // The radio read keyed: unkeys it, under the wire lock, unless a channel
    // holds a key; logs a paid debt or a corrected stale key.
    void correct_keyed();
    // One "T 0" over a fresh connection, for the last attempt at the end.
    void last_attempt();
    void open_watch_locked(Clock::time_point now);
    void disarm_if_idle_locked();

    const std::string addr_;
    const DaemonAddress address_;
    const Timings timings_;
    const std::shared_ptr<const ptt::ReleaseDeadline> deadline_;
    net::Interrupt driver_interrupt_;  // the deadline only
    net::Interrupt watch_interrupt_;   // the stop request and the deadline
    ipc::UniqueFd stop_fd_;            // an eventfd, readable once stopping

    std::mutex wire_;
    mutable std::mutex state_lock_;
    std::condition_variable wake_;
    std::set<uint64_t> holders_;        // guarded by state_lock_
    bool owed_ = false;                 // guarded by state_lock_
    std::string owed_error_;            // guarded by state_lock_
    crash_unkey::ArmedLine crash_;      // guarded by state_lock_
    size_t drivers_ = 0;                // guarded by state_lock_
    Clock::time_point watch_until_{};   // guarded by state_lock_
    Clock::time_point last_probe_{};    // guarded by state_lock_
    bool up_ = true;                    // guarded by state_lock_
    uint64_t link_losses_ = 0;          // guarded by state_lock_
    bool stopping_ = false;             // guarded by state_lock_

    std::optional<net::Connection> connection_;  // the watch's own; its thread only
    std::optional<std::thread> thread_;
    bool stopped_ = false;  // stop() done; the owner's thread only
};

// The daemons of one port registry, by address. The destructor stops them
// all together: every stop request first, then every join, so that their
// last attempts run side by side.
class DaemonTable {
public:
    DaemonTable(const Timings& timings, std::shared_ptr<const ptt::ReleaseDeadline> deadline);
    DaemonTable(const DaemonTable&) = delete;
    DaemonTable& operator=(const DaemonTable&) = delete;
    ~DaemonTable();

    // The daemon at `address`, made now (its lines naming `addr`) if the
    // table has none.
    std::shared_ptr<RigDaemon> daemon_at(const std::string& addr, const DaemonAddress& address);

    const Timings& timings() const { return timings_; }
    const std::shared_ptr<const ptt::ReleaseDeadline>& deadline() const { return deadline_; }

private:
    const Timings timings_;
    const std::shared_ptr<const ptt::ReleaseDeadline> deadline_;
    std::map<DaemonAddress, std::shared_ptr<RigDaemon>> daemons_;  // the registry's thread only
};

}  // namespace ptt_rigctld
