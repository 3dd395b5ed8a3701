#pragma once

// One rig-control daemon as this modem knows it, whatever happens to the
// drivers that talk to it: which channels hold a key on it, the one unkey it
// is owed, whether a "T 1" of ours went unanswered, its one crash-unkey slot,
// and the watch that reads its PTT state and unkeys a daemon found keyed
// while no channel holds a key on it.
//
// A daemon is one object however it is named: the texts that name it are
// resolved when a driver is built, and two texts with the same port whose
// addresses share one (an IPv4-mapped IPv6 address counted as its IPv4
// address) are one daemon, so "localhost:P", "127.0.0.1:P" and
// "[::ffff:127.0.0.1]:P" are one where localhost resolves to both families.
// The port registry owns its daemons, through a DaemonTable, for the
// transmit worker's life; the drivers only use them.
//
// A daemon has a thread, "quillmar-rigctld", while it has something to
// watch, and keeps the watch on a connection of its own: while drivers of it
// exist it reads the state every keepalive_up (keepalive_down while the link
// is down) and logs the link's changes (until the end has come); while an
// unkey is owed it reads it every keepalive_down and pays the debt when it
// reads keyed; for check_window after a failed command, after the link came
// back and after a debt was paid, and for good once a "T 1" went unanswered,
// it reads it every check_pace. It never keys. With nothing left to watch (no
// driver, no key, nothing owed, no unanswered "T 1", no window open) the
// thread ends and the crash slot is given back; the next need starts them
// again. A stop request interrupts every wait at once; the thread then makes
// one last attempt at an unkey still owed (bounded by the timeouts and the
// release deadline) and prints the PANIC line when that fails too.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/socket_stream.h"
#include "ipc/tcp_line_client.h"
#include "result.h"
#include "tx/crash_unkey.h"
#include "tx/release_deadline.h"
#include "tx/rigctld_protocol.h"

namespace ptt_rigctld {

// One resolved address of a daemon, with its port.
using DaemonAddress = net::SocketAddress;

// What tells daemons apart: the family, the host address and the port, with
// an IPv4-mapped IPv6 address taken as its IPv4 address (and an IPv6 scope).
std::string endpoint_key(const DaemonAddress& address);

class RigDaemon {
public:
    // `addr` is the text its lines name (the configured "host:port" of the
    // first driver); `address` is where the watch and the crash release
    // reach it; `deadline`, when given, bounds every wait once the releases
    // of the end have begun. The thread starts with the first need; if it
    // cannot start, the daemon works on, unwatched, and stop() makes the
    // last attempt itself.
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

    // A "T 1" of ours got no answer (its connection is already closed
    // abortively): it may still reach the radio at any time, so from now on
    // the watch reads the state at the check pace for as long as the daemon
    // lives, and a crash unkeys it.
    void key_unanswered();

    // A command to it failed or timed out: the watch reads the state at the
    // check pace for the check window from now.
    void open_watch();
    // A driver of it is built, or released: the watch reads the state at the
    // keepalive pace while any driver is.
    void attach();
    void detach();
    // How often the watch saw the link go down; a driver whose connection is
    // older than the last loss reconnects before its next command.
    uint64_t link_losses() const;

    // Whether nothing keeps it: no driver, no channel's key, no owed
    // unkey, no unanswered "T 1" and no window open. An idle daemon's thread
    // ends and gives back the crash slot.
    bool idle() const;

    // What it holds now, for tests.
    size_t holders() const;
    bool owes_unkey() const;
    bool watching() const;
    bool crash_armed() const;
    bool holds_crash_slot() const;
    bool key_went_unanswered() const;
    bool thread_running() const;

    // --- The registry's thread only ------------------------------------------

    // Takes over everything `other` holds (its keys, debt, drivers, unanswered
    // "T 1", window and armed crash slot) once `other`'s thread has ended, as
    // when a text shows the two to be one daemon. `other` then forwards to
    // this one and watches nothing.
    void absorb(RigDaemon& other, const std::shared_ptr<RigDaemon>& self);
    // The daemon this one was merged into, or null.
    const std::shared_ptr<RigDaemon>& merged_into() const { return merged_into_; }

    // Stops the thread without waiting for it (its waits end at once).
    void request_stop();
    // request_stop(), then the join; the last attempt at an owed unkey is
    // over when it returns. Idempotent.
    void stop();

private:
    using Clock = std::chrono::steady_clock;

    // Starts the thread unless it runs (or the daemon is stopping); a thread
    // that ended for want of work is joined first. Under state_lock_.
    void ensure_thread_locked();
    bool idle_locked(Clock::time_point now) const;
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
    // An owed unkey is settled, by a "T 0" of ours or by reading the radio
    // unkeyed.
    void settle_locked();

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
    std::set<uint64_t> holders_;         // guarded by state_lock_
    bool owed_ = false;                  // guarded by state_lock_
    std::string owed_error_;             // guarded by state_lock_
    crash_unkey::ArmedLine crash_;       // guarded by state_lock_
    size_t drivers_ = 0;                 // guarded by state_lock_
    Clock::time_point watch_until_{};    // guarded by state_lock_
    Clock::time_point last_probe_{};     // guarded by state_lock_
    bool up_ = true;                     // guarded by state_lock_
    uint64_t link_losses_ = 0;           // guarded by state_lock_
    bool stopping_ = false;              // guarded by state_lock_
    bool unanswered_key_ = false;        // guarded by state_lock_; never cleared
    bool merged_ = false;                // guarded by state_lock_: absorbed, no last attempt
    bool thread_running_ = false;        // guarded by state_lock_
    bool last_attempt_made_ = false;     // guarded by state_lock_
    std::optional<std::thread> thread_;  // guarded by state_lock_

    std::optional<net::Connection> connection_;  // the watch's own; its thread only
    std::shared_ptr<RigDaemon> merged_into_;     // the registry's thread only
    bool stopped_ = false;                       // stop() done; the owner's thread only
};

// The daemons of one port registry, by the addresses their texts resolve
// to. Used from the registry's thread. Idle daemons leave the table (their
// threads and crash slots are given back) and are made again when a driver
// needs them. The destructor stops them all together: every stop request
// first, then every join, so that their last attempts run side by side.
class DaemonTable {
public:
    DaemonTable(const Timings& timings, std::shared_ptr<const ptt::ReleaseDeadline> deadline);
    DaemonTable(const DaemonTable&) = delete;
    DaemonTable& operator=(const DaemonTable&) = delete;
    ~DaemonTable();

    // The daemon that `addr`, resolved to `resolved`, names, with one more
    // driver counted on it: the daemon whose addresses share one with
    // `resolved` (several such are merged into one), or one made now that
    // the watch reaches at `reached` and whose lines name `addr`.
    std::shared_ptr<RigDaemon> attach(const std::string& addr,
                                      const std::vector<DaemonAddress>& resolved,
                                      const DaemonAddress& reached);
    // One driver of `daemon` is gone; the daemon leaves the table if that
    // left it idle.
    void release(const std::shared_ptr<RigDaemon>& daemon);

    // The daemon at `address`, made now (its lines naming `addr`) if the
    // table has none; no driver is counted. For tests.
    std::shared_ptr<RigDaemon> daemon_at(const std::string& addr, const DaemonAddress& address);

    // The daemons the table holds now.
    size_t size() const { return entries_.size(); }

    const Timings& timings() const { return timings_; }
    const std::shared_ptr<const ptt::ReleaseDeadline>& deadline() const { return deadline_; }

private:
    struct Entry {
        std::set<std::string> endpoints;  // endpoint_key of every address seen for it
        std::shared_ptr<RigDaemon> daemon;
    };

    std::shared_ptr<RigDaemon> find_or_make(const std::string& addr,
                                            const std::set<std::string>& endpoints,
                                            const DaemonAddress& reached);
    // Drops the idle daemons; each is stopped once nothing else holds it.
    void give_back_idle();

    const Timings timings_;
    const std::shared_ptr<const ptt::ReleaseDeadline> deadline_;
    std::vector<Entry> entries_;
};

}  // namespace ptt_rigctld
