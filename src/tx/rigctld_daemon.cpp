/*
 * Tracks one rig-control daemon: which channels hold a key on it, an owed unkey, an unanswered key
 * and a crash-unkey slot, all under state_lock_, while a thread started on demand probes its PTT
 * state and unkeys it when it reads keyed with no holder. Drivers report through key_starts,
 * unkey_done and owe_unkey under the wire lock, and the watch takes that same wire lock before it
 * corrects or pays, so its unkey never lands between a driver's key and its report. DaemonTable
 * groups daemons by endpoint keys, merging entries that turn out to share an address and dropping
 * idle ones. Stopping wakes every wait through an eventfd and the condition variable, joins the
 * thread and makes one last unkey attempt if one is owed.
 */
#include "tx/rigctld_daemon.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "logging.h"
#include "named_thread.h"

namespace ptt_rigctld {

namespace {

constexpr std::string_view kThreadName = "quillmar-rigctld";

template <class T>
void append_bytes(std::string& key, const T& value) {
    // Appends the value's raw bytes as held in memory, so ports and addresses enter the key in
    // network byte order.
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The top of a daemon's thread (named_thread): an exception ends the thread
// alone, with the line "quillmar-modem: rigctld watch stopped: {what}".
struct WatchTop {
    RigDaemon* daemon;
    void (RigDaemon::*body)();

    void run() { (daemon->*body)(); }
    // Formatting can throw; the catch keeps this noexcept so a failed log line cannot end the
    // program.
    void stopped(const std::exception& e) noexcept {
        try {
            logging::modem_line(fmt::format("rigctld watch stopped: {}", e.what()));
        } catch (...) {
        }
    }
};

// Closes the watch's connection without letting anything it still holds
// reach the daemon later.
void drop(std::optional<net::Connection>& connection) {
    if (!connection) return;
    // Closed before the optional is emptied, so the next probe finds no connection and opens a
    // fresh one.
    net::close_abortively(std::move(connection->stream));
    connection.reset();
}

}  // namespace

std::string endpoint_key(const DaemonAddress& address) {
    const sockaddr_storage& s = address.storage;
    std::string key;
    if (s.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
        key.push_back('4');
        append_bytes(key, v4.sin_port);
        append_bytes(key, v4.sin_addr);
        return key;
    }
    if (s.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            // The IPv4 address it carries, as that address's own key.
            key.push_back('4');
            append_bytes(key, v6.sin6_port);
            // Bytes 12 to 15 of a v4-mapped address hold the IPv4 address.
            key.append(reinterpret_cast<const char*>(&v6.sin6_addr) + 12, 4);
            return key;
        }
        key.push_back('6');
        append_bytes(key, v6.sin6_port);
        append_bytes(key, v6.sin6_addr);
        // The scope id keeps the same link-local address on different interfaces apart.
        append_bytes(key, v6.sin6_scope_id);
        return key;
    }
    key.push_back('?');
    // Other families key on their raw storage, with the length capped so the copy never exceeds
    // the storage.
    key.append(reinterpret_cast<const char*>(&s), std::min<size_t>(address.size, sizeof s));
    return key;
}

// --- RigDaemon --------------------------------------------------------------

RigDaemon::RigDaemon(std::string addr, const DaemonAddress& address, const Timings& timings,
                     std::shared_ptr<const ptt::ReleaseDeadline> deadline)
    : addr_(std::move(addr)),
      address_(address),
      timings_(timings),
      deadline_(std::move(deadline)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Both interrupts call at() on every wait rather than caching a time, so a cut seen later
    // still shortens them.
    if (deadline_) {
        driver_interrupt_.deadline = [d = deadline_] { return d->at(); };
        watch_interrupt_.deadline = driver_interrupt_.deadline;
    }
    // Only the watch's waits also end on the stop eventfd; the last attempt uses driver_interrupt_
    // and so is not cut short by the stop it follows.
    watch_interrupt_.fd = stop_fd_.get();
    last_probe_ = Clock::now();
}

void RigDaemon::ensure_thread_locked() {
    // Neither a stopping daemon nor one whose thread runs gets a second thread.
    if (stopping_ || thread_running_) return;
    // A thread that ended for want of work set thread_running_ false as its
    // last step under the lock; what is left of it takes no lock.
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
    // The new thread's first probe is timed from its start, one pace later rather than at once.
    last_probe_ = Clock::now();
    Result<std::thread> started = named_thread::start(kThreadName, WatchTop{this, &RigDaemon::run});
    // If the thread cannot start, thread_running_ stays false, so the next call tries again; until
    // then nothing is watched.
    if (!started) return;
    thread_.emplace(std::move(*started));
    thread_running_ = true;
}

Status RigDaemon::key_starts(uint64_t holder) {
    std::lock_guard hold(state_lock_);
    // Arming comes first: when no slot is free the holder is not recorded and the key is refused.
    const bool covered = crash_.arm(crash_unkey::Release::daemon(
        reinterpret_cast<const sockaddr*>(&address_.storage), address_.size));
    if (!covered) {
        // The slot is given back only if no holder, debt or unanswered key still needs it.
        disarm_if_idle_locked();
        return make_error("rigctld ptt: key refused: no crash release slot free for '{}'", addr_);
    }
    holders_.insert(holder);
    // This key's unkey covers what was owed.
    owed_ = false;
    ensure_thread_locked();
    return Status::success();
}

bool RigDaemon::others_hold(uint64_t holder) const {
    std::lock_guard hold(state_lock_);
    return std::any_of(holders_.begin(), holders_.end(),
                       [holder](uint64_t h) { return h != holder; });
}

void RigDaemon::unkey_done(uint64_t holder, bool confirmed) {
    {
        std::lock_guard hold(state_lock_);
        holders_.erase(holder);
        // An unconfirmed unkey leaves an earlier debt standing.
        if (confirmed) owed_ = false;
        disarm_if_idle_locked();
    }
    // Notified after the lock is released, so the woken watch can take it at once.
    wake_.notify_all();
}

void RigDaemon::owe_unkey(uint64_t holder, std::string last_error) {
    {
        std::lock_guard hold(state_lock_);
        holders_.erase(holder);
        // While other channels still hold a key no debt is recorded; only the last holder's failed
        // unkey makes one.
        if (holders_.empty()) {
            owed_ = true;
            owed_error_ = std::move(last_error);
            // The slot armed at the key stays armed; one that never was (a
            // build that found the radio keyed) is armed now if it can be.
            (void)crash_.arm(crash_unkey::Release::daemon(
                reinterpret_cast<const sockaddr*>(&address_.storage), address_.size));
        }
        // The window opens whether or not a debt was recorded, so the watch reads at check pace
        // for check_window either way.
        open_watch_locked(Clock::now());
        ensure_thread_locked();
    }
    wake_.notify_all();
}

void RigDaemon::key_unanswered() {
    {
        std::lock_guard hold(state_lock_);
        // The daemon can no longer turn idle: idle_locked and next_probe_locked both check this
        // flag.
        unanswered_key_ = true;
        // A crash must unkey it too; without a free slot the watch alone
        // covers it.
        (void)crash_.arm(crash_unkey::Release::daemon(
            reinterpret_cast<const sockaddr*>(&address_.storage), address_.size));
        open_watch_locked(Clock::now());
        ensure_thread_locked();
    }
    wake_.notify_all();
}

void RigDaemon::open_watch() {
    {
        std::lock_guard hold(state_lock_);
        open_watch_locked(Clock::now());
        ensure_thread_locked();
    }
    wake_.notify_all();
}

void RigDaemon::open_watch_locked(Clock::time_point now) {
    // max keeps the later end: a window opened at t with a 10 s check_window and opened again at
    // t+3 s ends at t+13 s; a later call can only extend it.
    watch_until_ = std::max(watch_until_, now + timings_.check_window);
}

void RigDaemon::disarm_if_idle_locked() {
    if (holders_.empty() && !owed_ && !unanswered_key_) crash_.disarm();
}

void RigDaemon::settle_locked() {
    // Clearing the debt before the idle check lets a settled debt give back the slot.
    owed_ = false;
    disarm_if_idle_locked();
}

void RigDaemon::attach() {
    {
        std::lock_guard hold(state_lock_);
        ++drivers_;
        ensure_thread_locked();
    }
    wake_.notify_all();
}

void RigDaemon::detach() {
    {
        std::lock_guard hold(state_lock_);
        // The guard keeps a surplus detach from wrapping the unsigned count.
        if (drivers_ > 0) --drivers_;
    }
    // An idle thread ends now rather than at its next probe.
    wake_.notify_all();
}

uint64_t RigDaemon::link_losses() const {
    std::lock_guard hold(state_lock_);
    return link_losses_;
}

bool RigDaemon::idle_locked(Clock::time_point now) const {
    return drivers_ == 0 && holders_.empty() && !owed_ && !unanswered_key_ && now >= watch_until_;
}

bool RigDaemon::idle() const {
    std::lock_guard hold(state_lock_);
    return idle_locked(Clock::now());
}

size_t RigDaemon::holders() const {
    std::lock_guard hold(state_lock_);
    return holders_.size();
}

bool RigDaemon::owes_unkey() const {
    std::lock_guard hold(state_lock_);
    return owed_;
}

bool RigDaemon::watching() const {
    std::lock_guard hold(state_lock_);
    return unanswered_key_ || Clock::now() < watch_until_;
}

bool RigDaemon::crash_armed() const {
    std::lock_guard hold(state_lock_);
    return crash_.armed();
}

bool RigDaemon::holds_crash_slot() const {
    std::lock_guard hold(state_lock_);
    return crash_.holds_slot();
}

bool RigDaemon::key_went_unanswered() const {
    std::lock_guard hold(state_lock_);
    return unanswered_key_;
}

bool RigDaemon::thread_running() const {
    std::lock_guard hold(state_lock_);
    return thread_running_;
}

void RigDaemon::absorb(RigDaemon& other, const std::shared_ptr<RigDaemon>& self) {
    {
        std::lock_guard hold(other.state_lock_);
        // Set before the stop, so the last_attempt inside stop() returns at once and the debt
        // moves here instead.
        other.merged_ = true;
    }
    other.stop();  // its watch ends; with merged_ set it makes no last attempt
    {
        // scoped_lock takes both locks without a lock-order deadlock; other's thread is joined by
        // now.
        std::scoped_lock hold(state_lock_, other.state_lock_);
        // merge moves the holder ids this set lacks; any duplicates stay in other, which is
        // cleared below.
        holders_.merge(other.holders_);
        if (other.owed_ && !owed_) {
            owed_ = true;
            // When both owed, this daemon's own error is kept.
            owed_error_ = std::move(other.owed_error_);
        }
        unanswered_key_ = unanswered_key_ || other.unanswered_key_;
        drivers_ += other.drivers_;
        watch_until_ = std::max(watch_until_, other.watch_until_);
        link_losses_ += other.link_losses_;
        // What `other` covered stays covered: its armed slot comes along
        // unless this one is armed already.
        if (other.crash_.armed() && !crash_.armed()) crash_ = std::move(other.crash_);
        other.holders_.clear();
        other.owed_ = false;
        other.unanswered_key_ = false;
        other.drivers_ = 0;
        // Other is emptied so it holds no key, debt, driver or slot.
        other.crash_ = crash_unkey::ArmedLine{};
        // The merged state may need watching that this daemon's thread, if it had ended, would no
        // longer do.
        if (!idle_locked(Clock::now())) ensure_thread_locked();
    }
    other.merged_into_ = self;
    wake_.notify_all();
}

void RigDaemon::request_stop() {
    {
        std::lock_guard hold(state_lock_);
        stopping_ = true;
    }
    // Writing 1 makes the eventfd readable, which ends a watch connection wait; the notify below
    // wakes a thread waiting between probes.
    if (stop_fd_.valid()) {
        const uint64_t one = 1;
        (void)!::write(stop_fd_.get(), &one, sizeof one);
    }
    wake_.notify_all();
}

void RigDaemon::stop() {
    // A second call returns here, so stop() reaches last_attempt at most once.
    if (stopped_) return;
    stopped_ = true;
    request_stop();
    std::optional<std::thread> thread;
    {
        // Once stopping, nothing starts the thread again.
        std::lock_guard hold(state_lock_);
        // Moved out under the lock but joined outside it, since the thread takes the lock to
        // finish.
        thread = std::move(thread_);
        thread_.reset();
    }
    if (thread && thread->joinable()) thread->join();
    // A thread that ended for want of work, or never started, made no last
    // attempt; the stop makes it.
    last_attempt();
}

std::optional<RigDaemon::Clock::time_point> RigDaemon::next_probe_locked() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](Clock::time_point when) {
        if (!next || when < *next) next = when;
    };
    // An open window paces at check_pace but no probe is scheduled past its end: last probe at t,
    // pace 2 s, window ending at t+1 s gives t+1 s.
    if (last_probe_ < watch_until_) {
        consider(std::min(last_probe_ + timings_.check_pace, watch_until_));
    }
    // Each reason offers its own due time and the earliest wins; with drivers the pace depends on
    // whether the link last read up.
    if (unanswered_key_) consider(last_probe_ + timings_.check_pace);
    if (owed_) consider(last_probe_ + timings_.keepalive_down);
    if (drivers_ > 0)
        consider(last_probe_ + (up_ ? timings_.keepalive_up : timings_.keepalive_down));
    return next;
}

void RigDaemon::run() {
    for (;;) {
        {
            std::unique_lock hold(state_lock_);
            for (;;) {
                if (stopping_) break;
                const std::optional<Clock::time_point> next = next_probe_locked();
                const Clock::time_point now = Clock::now();
                // The exit happens under the lock, so ensure_thread_locked sees thread_running_
                // false only after the connection and slot are gone.
                if (!next && idle_locked(now)) {
                    // Nothing left to watch: the connection, the slot and the
                    // thread are given back; the next need starts them again.
                    drop(connection_);
                    crash_ = crash_unkey::ArmedLine{};
                    thread_running_ = false;
                    return;
                }
                // With nothing due the thread sleeps until notified, otherwise until the due time,
                // and re-evaluates after every wake since the state may have changed.
                if (!next) {
                    wake_.wait(hold);
                } else if (now < *next) {
                    wake_.wait_until(hold, *next);
                } else {
                    break;
                }
            }
            if (stopping_) break;
            // Stamped before the probe, so the next one is paced from this one's start.
            last_probe_ = Clock::now();
        }
        // Run without state_lock_, since it does network I/O.
        probe_once();
    }
    // Reached only when stopping: the watch's connection goes before the last attempt opens its
    // own.
    drop(connection_);
    last_attempt();
    std::lock_guard hold(state_lock_);
    thread_running_ = false;
}

void RigDaemon::probe_once() {
    // The watch connects lazily and keeps the connection until a read fails.
    if (!connection_) {
        auto opened = net::open_connection(address_.storage, address_.size, timings_.connect,
                                           timings_.probe, &watch_interrupt_);
        if (auto* connection = std::get_if<net::Connection>(&opened)) {
            connection_.emplace(std::move(*connection));
        } else {
            const Error error =
                open_error(std::get<net::OpenFailure>(opened), addr_, Opener::Watch);
            std::lock_guard hold(state_lock_);
            // A failure caused by the stop itself is not counted as a link loss.
            if (stopping_) return;
            link_down_locked(error.text);
            return;
        }
    }
    Result<char> state = read_state(*connection_);
    {
        std::lock_guard hold(state_lock_);
        // Stopped during the probe: a thread stopping says nothing more of the link.
        if (stopping_) return;
        if (!state.ok()) {
            drop(connection_);
            link_down_locked(state.error_text());
            return;
        }
        // Only the first good read after a loss logs and opens the window.
        if (!up_) {
            up_ = true;
            if (!ended()) {
                logging::modem_line(
                    fmt::format("rigctld keepalive: down \u2192 up for '{}'", addr_));
            }
            // What waited in the link while it was down runs now.
            open_watch_locked(Clock::now());
        }
        if (*state == '0' && holders_.empty() && owed_) {
            // Nothing keyed: an owed unkey has nothing left to do.
            settle_locked();
            logging::modem_line(
                fmt::format("rigctld: owed unkey for '{}' settled: the rig reads unkeyed", addr_));
        }
    }
    // Called outside state_lock_, since correct_keyed takes the wire lock first and the wire lock
    // is never taken inside the state lock.
    if (*state == '1') correct_keyed();
}

void RigDaemon::link_down_locked(const std::string& error) {
    // Counted and logged once per loss: further failures while down change nothing.
    if (!up_) return;
    up_ = false;
    ++link_losses_;
    if (!ended()) {
        logging::modem_line(
            fmt::format("rigctld keepalive: up \u2192 down for '{}': {}", addr_, error));
    }
}

bool RigDaemon::ended() const {
    return deadline_ && deadline_->ended();
}

void RigDaemon::correct_keyed() {
    // Wire lock before state lock, the same order the drivers use.
    std::unique_lock wire = hold_wire();
    bool owed = false;
    {
        std::lock_guard hold(state_lock_);
        // A channel keyed meanwhile makes the keyed reading expected, so nothing is sent.
        if (!holders_.empty() || stopping_) return;
        owed = owed_;
    }
    // Read again under the wire lock: a command of a driver may have run.
    Result<char> state = read_state(*connection_);
    if (!state.ok()) {
        drop(connection_);
        return;
    }
    bool confirmed = *state == '0';
    bool sent = false;
    if (!confirmed) {
        // A nonzero hamlib code counts as failure, as does a transport error; only the transport
        // error drops the connection.
        Result<int32_t> code = send_command(*connection_, ptt_command(false));
        if (!code.ok()) drop(connection_);
        confirmed = code.ok() && *code == 0;
        sent = confirmed;
        if (!confirmed) {
            std::lock_guard hold(state_lock_);
            // Only a debt records the error; a stale key left keyed is seen again at the next
            // probe's reading.
            if (owed_) {
                owed_error_ =
                    code.ok() ? fmt::format("hamlib error code {}", *code) : code.error_text();
            }
            return;
        }
    }
    std::lock_guard hold(state_lock_);
    const bool was_owed = owed_;
    settle_locked();
    // The second read found the rig unkeyed, so nothing was sent; only a settled debt is worth a
    // line.
    if (!sent) {
        if (was_owed) {
            logging::modem_line(
                fmt::format("rigctld: owed unkey for '{}' settled: the rig reads unkeyed", addr_));
        }
        return;
    }
    // owed was read before the send; after a payment the window reopens, so the state is read at
    // check pace for check_window afterwards.
    if (owed) {
        logging::modem_line(fmt::format("rigctld: owed unkey for '{}' paid", addr_));
        open_watch_locked(Clock::now());
    } else {
        logging::modem_line(fmt::format("rigctld: {} read keyed while unkeyed; unkeyed", addr_));
    }
}

void RigDaemon::last_attempt() {
    // The wire lock keeps this attempt from interleaving with a driver's exchange.
    std::unique_lock wire = hold_wire();
    std::string error;
    {
        std::lock_guard hold(state_lock_);
        // At most one attempt, none for an absorbed daemon, none without a debt and none while a
        // channel still holds a key.
        if (last_attempt_made_ || merged_ || !owed_ || !holders_.empty()) return;
        last_attempt_made_ = true;
        error = owed_error_;
    }
    bool paid = false;
    // With the deadline passed no connection is tried, and the PANIC line carries the last
    // recorded error.
    if (!deadline_ || !deadline_->passed()) {
        auto opened = net::open_connection(address_.storage, address_.size, timings_.connect,
                                           timings_.probe, &driver_interrupt_);
        if (auto* connection = std::get_if<net::Connection>(&opened)) {
            Result<int32_t> code = send_command(*connection, ptt_command(false));
            paid = code.ok() && *code == 0;
            if (!paid) {
                error = code.ok() ? fmt::format("hamlib error code {}", *code) : code.error_text();
            }
            net::close_abortively(std::move(connection->stream));
        } else {
            error = open_error(std::get<net::OpenFailure>(opened), addr_, Opener::Watch).text;
        }
    }
    std::lock_guard hold(state_lock_);
    if (paid) {
        settle_locked();
        logging::modem_line(fmt::format("rigctld: owed unkey for '{}' paid", addr_));
        return;
    }
    logging::modem_line(fmt::format(
        "rigctld: PANIC-UNKEY for '{}' \u2014 owed unkey still unpaid at exit; radio may still "
        "be keyed, last error: {}",
        addr_, error));
}

// --- DaemonTable ------------------------------------------------------------

DaemonTable::DaemonTable(const Timings& timings,
                         std::shared_ptr<const ptt::ReleaseDeadline> deadline)
    : timings_(timings), deadline_(std::move(deadline)) {}

DaemonTable::~DaemonTable() {
    // Each thread starts its last attempt on the request, so the joins below wait for them side by
    // side rather than one after another.
    for (Entry& entry : entries_) entry.daemon->request_stop();
    for (Entry& entry : entries_) entry.daemon->stop();
}

std::shared_ptr<RigDaemon> DaemonTable::attach(const std::string& addr,
                                               const std::vector<DaemonAddress>& resolved,
                                               const DaemonAddress& reached) {
    std::set<std::string> endpoints;
    for (const DaemonAddress& address : resolved) endpoints.insert(endpoint_key(address));
    // The reached address is keyed too, since it need not appear among the resolved ones.
    endpoints.insert(endpoint_key(reached));
    std::shared_ptr<RigDaemon> daemon = find_or_make(addr, endpoints, reached);
    daemon->attach();
    return daemon;
}

void DaemonTable::release(const std::shared_ptr<RigDaemon>& daemon) {
    daemon->detach();
    // The detach may have left the daemon idle; the sweep drops it from the table.
    give_back_idle();
}

std::shared_ptr<RigDaemon> DaemonTable::daemon_at(const std::string& addr,
                                                  const DaemonAddress& address) {
    return find_or_make(addr, {endpoint_key(address)}, address);
}

std::shared_ptr<RigDaemon> DaemonTable::find_or_make(const std::string& addr,
                                                     const std::set<std::string>& endpoints,
                                                     const DaemonAddress& reached) {
    // Idle daemons are swept first, so a need that finds only an idle one gets a fresh daemon.
    give_back_idle();
    const auto shares = [&](const Entry& entry) {
        return std::any_of(endpoints.begin(), endpoints.end(),
                           [&](const std::string& key) { return entry.endpoints.count(key) > 0; });
    };
    // The first entry that shares any key is kept; later sharers are absorbed into it.
    auto found = std::find_if(entries_.begin(), entries_.end(), shares);
    if (found == entries_.end()) {
        auto daemon = std::make_shared<RigDaemon>(addr, reached, timings_, deadline_);
        entries_.push_back(Entry{endpoints, daemon});
        return daemon;
    }
    // Every other daemon that shares an address with these is the same one.
    Entry& kept = *found;
    kept.endpoints.insert(endpoints.begin(), endpoints.end());
    // shares tests against the new set, not kept's grown set, so only entries sharing a key with
    // the new addresses are merged.
    for (auto other = std::next(found); other != entries_.end();) {
        if (!shares(*other)) {
            ++other;
            continue;
        }
        // absorb stops the other daemon and moves its state here before its entry is erased.
        kept.daemon->absorb(*other->daemon, kept.daemon);
        kept.endpoints.merge(other->endpoints);
        other = entries_.erase(other);
    }
    return kept.daemon;
}

void DaemonTable::give_back_idle() {
    // The idle daemons leave the table and are stopped after it, outside the walk.
    std::vector<std::shared_ptr<RigDaemon>> idle;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (entry->daemon->idle()) {
            // The pointers are released when idle goes out of scope after the walk; each daemon's
            // destructor stops it once no other holder keeps it.
            idle.push_back(std::move(entry->daemon));
            entry = entries_.erase(entry);
        } else {
            ++entry;
        }
    }
}

}  // namespace ptt_rigctld
