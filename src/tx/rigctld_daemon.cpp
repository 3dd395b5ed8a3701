#include "tx/rigctld_daemon.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "logging.h"
#include "named_thread.h"

namespace ptt_rigctld {

namespace {

constexpr std::string_view kThreadName = "quillmar-rigctld";

// The bytes that tell two addresses apart: family, port and host.
std::string address_key(const DaemonAddress& address) {
    const sockaddr_storage& s = address.storage;
    if (s.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
        std::string key(1, '4');
        key.append(reinterpret_cast<const char*>(&v4.sin_port), sizeof v4.sin_port);
        key.append(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
        return key;
    }
    if (s.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
        std::string key(1, '6');
        key.append(reinterpret_cast<const char*>(&v6.sin6_port), sizeof v6.sin6_port);
        key.append(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
        key.append(reinterpret_cast<const char*>(&v6.sin6_scope_id), sizeof v6.sin6_scope_id);
        return key;
    }
    return std::string(reinterpret_cast<const char*>(&s), address.size);
}

// The top of a daemon's thread (named_thread): an exception ends the thread
// alone, with the line "quillmar-modem: rigctld watch stopped: {what}".
struct WatchTop {
    RigDaemon* daemon;
    void (RigDaemon::*body)();

    void run() { (daemon->*body)(); }
    void stopped(const std::exception& e) noexcept {
        try {
            logging::modem_line(fmt::format("rigctld watch stopped: {}", e.what()));
        } catch (...) {
        }
    }
};

}  // namespace

bool DaemonAddress::operator<(const DaemonAddress& other) const {
    return address_key(*this) < address_key(other);
}

// --- RigDaemon --------------------------------------------------------------

RigDaemon::RigDaemon(std::string addr, const DaemonAddress& address, const Timings& timings,
                     std::shared_ptr<const ptt::ReleaseDeadline> deadline)
    : addr_(std::move(addr)),
      address_(address),
      timings_(timings),
      deadline_(std::move(deadline)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (deadline_) {
        driver_interrupt_.deadline = [d = deadline_] { return d->at(); };
        watch_interrupt_.deadline = driver_interrupt_.deadline;
    }
    watch_interrupt_.fd = stop_fd_.get();
    const Clock::time_point now = Clock::now();
    last_probe_ = now;
    Result<std::thread> started =
        named_thread::start(kThreadName, WatchTop{this, &RigDaemon::run});
    if (started) thread_.emplace(std::move(*started));
}

Status RigDaemon::key_starts(uint64_t holder) {
    std::lock_guard hold(state_lock_);
    const bool covered = crash_.arm(crash_unkey::Release::daemon(
        reinterpret_cast<const sockaddr*>(&address_.storage), address_.size));
    if (!covered) {
        disarm_if_idle_locked();
        return make_error("rigctld ptt: key refused: no crash release slot free for '{}'", addr_);
    }
    holders_.insert(holder);
    // This key's unkey covers what was owed.
    owed_ = false;
    return Status::success();
}

bool RigDaemon::others_hold(uint64_t holder) const {
    std::lock_guard hold(state_lock_);
    return std::any_of(holders_.begin(), holders_.end(),
                       [holder](uint64_t h) { return h != holder; });
}

void RigDaemon::unkey_done(uint64_t holder, bool confirmed) {
    std::lock_guard hold(state_lock_);
    holders_.erase(holder);
    if (confirmed) owed_ = false;
    disarm_if_idle_locked();
}

void RigDaemon::owe_unkey(uint64_t holder, std::string last_error) {
    {
        std::lock_guard hold(state_lock_);
        holders_.erase(holder);
        if (holders_.empty()) {
            owed_ = true;
            owed_error_ = std::move(last_error);
            // The slot armed at the key stays armed; one that never was (a
            // build that found the radio keyed) is armed now if it can be.
            (void)crash_.arm(crash_unkey::Release::daemon(
                reinterpret_cast<const sockaddr*>(&address_.storage), address_.size));
        }
        open_watch_locked(Clock::now());
    }
    wake_.notify_all();
}

void RigDaemon::open_watch() {
    {
        std::lock_guard hold(state_lock_);
        open_watch_locked(Clock::now());
    }
    wake_.notify_all();
}

void RigDaemon::open_watch_locked(Clock::time_point now) {
    watch_until_ = std::max(watch_until_, now + timings_.check_window);
}

void RigDaemon::disarm_if_idle_locked() {
    if (holders_.empty() && !owed_) crash_.disarm();
}

void RigDaemon::attach() {
    {
        std::lock_guard hold(state_lock_);
        ++drivers_;
    }
    wake_.notify_all();
}

void RigDaemon::detach() {
    std::lock_guard hold(state_lock_);
    if (drivers_ > 0) --drivers_;
}

uint64_t RigDaemon::link_losses() const {
    std::lock_guard hold(state_lock_);
    return link_losses_;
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
    return Clock::now() < watch_until_;
}

bool RigDaemon::crash_armed() const {
    std::lock_guard hold(state_lock_);
    return crash_.armed();
}

void RigDaemon::request_stop() {
    {
        std::lock_guard hold(state_lock_);
        stopping_ = true;
    }
    if (stop_fd_.valid()) {
        const uint64_t one = 1;
        (void)!::write(stop_fd_.get(), &one, sizeof one);
    }
    wake_.notify_all();
}

void RigDaemon::stop() {
    if (stopped_) return;
    stopped_ = true;
    request_stop();
    if (thread_ && thread_->joinable()) {
        thread_->join();
    } else {
        last_attempt();
    }
}

std::optional<RigDaemon::Clock::time_point> RigDaemon::next_probe_locked() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](Clock::time_point when) {
        if (!next || when < *next) next = when;
    };
    if (last_probe_ < watch_until_) {
        consider(std::min(last_probe_ + timings_.check_pace, watch_until_));
    }
    if (owed_) consider(last_probe_ + timings_.keepalive_down);
    if (drivers_ > 0) consider(last_probe_ + (up_ ? timings_.keepalive_up : timings_.keepalive_down));
    return next;
}

void RigDaemon::run() {
    for (;;) {
        {
            std::unique_lock hold(state_lock_);
            for (;;) {
                if (stopping_) break;
                const std::optional<Clock::time_point> next = next_probe_locked();
                if (!next) {
                    wake_.wait(hold);
                } else if (Clock::now() < *next) {
                    wake_.wait_until(hold, *next);
                } else {
                    break;
                }
            }
            if (stopping_) break;
            last_probe_ = Clock::now();
        }
        probe_once();
    }
    connection_.reset();
    last_attempt();
}

void RigDaemon::probe_once() {
    if (!connection_) {
        auto opened = net::open_connection(address_.storage, address_.size, timings_.connect,
                                           timings_.probe, &watch_interrupt_);
        if (auto* connection = std::get_if<net::Connection>(&opened)) {
            connection_.emplace(std::move(*connection));
        } else {
            const Error error = open_error(std::get<net::OpenFailure>(opened), addr_, Opener::Watch);
            std::lock_guard hold(state_lock_);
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
            connection_.reset();
            link_down_locked(state.error_text());
            return;
        }
        if (!up_) {
            up_ = true;
            if (!ended()) {
                logging::modem_line(
                    fmt::format("rigctld keepalive: down \u2192 up for '{}'", addr_));
            }
            // What waited in the link while it was down runs now.
            open_watch_locked(Clock::now());
        }
        if (*state == '0' && holders_.empty()) {
            // Nothing keyed: an owed unkey has nothing left to do.
            owed_ = false;
            disarm_if_idle_locked();
        }
    }
    if (*state == '1') correct_keyed();
}

void RigDaemon::link_down_locked(const std::string& error) {
    if (!up_) return;
    up_ = false;
    ++link_losses_;
    if (!ended()) {
        logging::modem_line(
            fmt::format("rigctld keepalive: up \u2192 down for '{}': {}", addr_, error));
    }
}

bool RigDaemon::ended() const { return deadline_ && deadline_->ended(); }

void RigDaemon::correct_keyed() {
    std::unique_lock wire = hold_wire();
    bool owed = false;
    {
        std::lock_guard hold(state_lock_);
        if (!holders_.empty() || stopping_) return;
        owed = owed_;
    }
    // Read again under the wire lock: a command of a driver may have run.
    Result<char> state = read_state(*connection_);
    if (!state.ok()) {
        connection_.reset();
        return;
    }
    bool confirmed = *state == '0';
    bool sent = false;
    if (!confirmed) {
        Result<int32_t> code = send_command(*connection_, ptt_command(false));
        if (!code.ok()) connection_.reset();
        confirmed = code.ok() && *code == 0;
        sent = confirmed;
        if (!confirmed) {
            std::lock_guard hold(state_lock_);
            if (owed_) {
                owed_error_ = code.ok() ? fmt::format("hamlib error code {}", *code)
                                        : code.error_text();
            }
            return;
        }
    }
    std::lock_guard hold(state_lock_);
    owed_ = false;
    disarm_if_idle_locked();
    if (!sent) return;
    if (owed) {
        logging::modem_line(fmt::format("rigctld: owed unkey for '{}' paid", addr_));
        open_watch_locked(Clock::now());
    } else {
        logging::modem_line(fmt::format("rigctld: {} read keyed while unkeyed; unkeyed", addr_));
    }
}

void RigDaemon::last_attempt() {
    std::unique_lock wire = hold_wire();
    std::string error;
    {
        std::lock_guard hold(state_lock_);
        if (!owed_ || !holders_.empty()) return;
        error = owed_error_;
    }
    bool paid = false;
    if (!deadline_ || !deadline_->passed()) {
        auto opened = net::open_connection(address_.storage, address_.size, timings_.connect,
                                           timings_.probe, &driver_interrupt_);
        if (auto* connection = std::get_if<net::Connection>(&opened)) {
            Result<int32_t> code = send_command(*connection, ptt_command(false));
            paid = code.ok() && *code == 0;
            if (!paid) {
                error = code.ok() ? fmt::format("hamlib error code {}", *code) : code.error_text();
            }
        } else {
            error = open_error(std::get<net::OpenFailure>(opened), addr_, Opener::Watch).text;
        }
    }
    std::lock_guard hold(state_lock_);
    if (paid) {
        owed_ = false;
        disarm_if_idle_locked();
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
    for (auto& [address, daemon] : daemons_) daemon->request_stop();
    for (auto& [address, daemon] : daemons_) daemon->stop();
}

std::shared_ptr<RigDaemon> DaemonTable::daemon_at(const std::string& addr,
                                                  const DaemonAddress& address) {
    auto found = daemons_.find(address);
    if (found != daemons_.end()) return found->second;
    auto daemon = std::make_shared<RigDaemon>(addr, address, timings_, deadline_);
    daemons_.emplace(address, daemon);
    return daemon;
}

}  // namespace ptt_rigctld
