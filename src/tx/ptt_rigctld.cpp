#include "tx/ptt_rigctld.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "logging.h"
#include "named_thread.h"

namespace ptt_rigctld {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using net::Connection;
using net::OpenFailure;
using net::open_connection;
using net::set_timeouts;
using net::write_all;

constexpr int kSafetyRetries = 3;
constexpr milliseconds kReleasePoll{20};
constexpr std::string_view kKeepaliveThreadName = "quillmar-rigctld-keepalive";
constexpr std::string_view kCollectorThreadName = "quillmar-debts";
// What the collector's teardown waits for its thread beyond one attempt's bound.
constexpr milliseconds kCollectorStopMargin{500};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Clock::now().time_since_epoch())
        .count();
}

// Each panic-unkey's own id, the value of an owed unkey.
uint64_t next_owed_id() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Whose text a failed open becomes: the driver's own or its keepalive's.
enum class Opener : uint8_t { Driver, Keepalive };

// The text of a failed open, e.g. "rigctld ptt: connect '{addr}': {detail}"
// for the driver and "connect '{addr}': {detail}" for the keepalive.
Error open_error(const OpenFailure& failure, const std::string& addr, Opener opener) {
    struct Names {
        std::string_view driver;
        std::string_view keepalive;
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
    const Names& names = kNames[static_cast<size_t>(failure.step)];
    const bool driver = opener == Opener::Driver;
    std::string text = driver ? "rigctld ptt: " : "";
    text += driver ? names.driver : names.keepalive;
    if (names.names_addr) text += fmt::format(" '{}'", logging::shown(addr));
    return make_error("{}: {}", text, failure.detail);
}

// --- Keepalive --------------------------------------------------------------

// Waits for the next probe: check_pace within the check window, else
// keepalive_up while the link is up and no unkey is owed, otherwise
// keepalive_down; a mark or a window raised during a long wait shortens it.
// False when the thread is to end.
bool wait_for_probe(ipc::QueueReceiver<StopSignal>& stop, const Timings& timings, bool up,
                    const LinkFlags& flags) {
    const auto start = Clock::now();
    for (;;) {
        const bool owed = flags.unkey_owed.load(std::memory_order_relaxed) != 0;
        const bool checking = steady_ns() < flags.check_until_ns.load(std::memory_order_relaxed);
        Clock::duration wait = up && !owed ? timings.keepalive_up : timings.keepalive_down;
        if (checking) wait = std::min<Clock::duration>(wait, timings.check_pace);
        const Clock::duration waited = Clock::now() - start;
        if (waited >= wait) return true;
        Clock::duration slice = wait - waited;
        for (const milliseconds bound : {timings.keepalive_down, timings.check_pace}) {
            if (bound > milliseconds::zero()) slice = std::min<Clock::duration>(slice, bound);
        }
        if (!std::holds_alternative<ipc::QueueEmpty>(stop.recv_timeout(slice))) return false;
    }
}

// "t" over `connection`: the state the daemon reads, '0' or '1'.
Result<char> read_state(Connection& connection);

// One probe over the keepalive's connection, opened first if there is none:
// the state the daemon reads, '0' or '1'.
Result<char> probe(std::optional<Connection>& connection, const std::string& addr,
                   const Timings& timings) {
    if (!connection) {
        auto opened = open_connection(addr, timings.connect, timings.probe);
        if (auto* failure = std::get_if<OpenFailure>(&opened)) {
            return open_error(*failure, addr, Opener::Keepalive);
        }
        connection.emplace(std::get<Connection>(std::move(opened)));
    }
    return read_state(*connection);
}

// "T 0" over `connection`: the report's code, or the transport error.
Result<int32_t> send_unkey(Connection& connection) {
    if (Status written = write_all(connection.stream.get(), "T 0\n"); !written.ok()) {
        return make_error("write: {}", written.error_text());
    }
    Result<std::string> line = connection.reader.read_line();
    if (!line.ok()) return make_error("read: {}", line.error_text());
    if (line->empty()) return make_error("read: peer closed connection");
    return parse_rprt(*line);
}

// "T 0" over a fresh connection to `addr`, confirmed by "RPRT 0".
Status send_unkey_fresh(const std::string& addr, const Timings& timings) {
    auto opened = open_connection(addr, timings.connect, timings.probe);
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        return open_error(*failure, addr, Opener::Keepalive);
    }
    Result<int32_t> code = send_unkey(std::get<Connection>(opened));
    if (!code.ok()) return code.error();
    if (*code != 0) return make_error("hamlib error code {}", *code);
    return Status::success();
}

Result<char> read_state(Connection& connection) {
    if (Status written = write_all(connection.stream.get(), "t\n"); !written.ok()) {
        return make_error("write: {}", written.error_text());
    }
    Result<std::string> line = connection.reader.read_line();
    if (!line.ok()) return make_error("read state: {}", line.error_text());
    if (line->empty()) return make_error("peer closed connection");
    const std::string_view state = trim(*line);
    if (state == "0" || state == "1") return state.front();
    const int32_t code = parse_rprt(state);
    if (code != kMalformedReport && code != 0) return make_error("hamlib error code {}", code);
    return make_error("unexpected state line '{}'", state);
}

// The radio read keyed: unless a driver of the address keys it, reads the
// state again and sends "T 0" while it still reads keyed, all under the
// address's lock, so that no key of ours starts in between. Logs an owed
// unkey paid, or a stale key corrected. An owed mark whose unkey the daemon
// did not confirm goes back, unless a new one came meanwhile.
void unkey_unheld(std::optional<Connection>& connection, const std::string& addr,
                  LinkFlags& flags) {
    std::lock_guard hold(flags.address->lock);
    if (flags.address->keyed != 0) return;
    const uint64_t owed = flags.unkey_owed.exchange(0, std::memory_order_relaxed);
    bool confirmed = false;
    Result<char> state = read_state(*connection);
    if (state.ok() && *state == '0') {
        confirmed = true;  // it ran meanwhile
    } else if (state.ok()) {
        Result<int32_t> code = send_unkey(*connection);
        if (!code.ok()) connection.reset();
        confirmed = code.ok() && *code == 0;
        if (confirmed) {
            logging::modem_line(
                owed != 0 ? fmt::format("rigctld keepalive: owed unkey sent for '{}'", addr)
                          : fmt::format("rigctld: {} read keyed while unkeyed; unkeyed", addr));
        }
    } else {
        connection.reset();
    }
    if (confirmed || owed == 0) return;
    uint64_t none = 0;
    flags.unkey_owed.compare_exchange_strong(none, owed, std::memory_order_relaxed);
}

// Opens the check window of `flags` for timings.check_window from now, or
// keeps a window that ends later.
void open_window(LinkFlags& flags, const Timings& timings) noexcept {
    const int64_t now = steady_ns();
    const int64_t window =
        std::max<int64_t>(std::chrono::nanoseconds(timings.check_window).count(), 0);
    const int64_t until =
        window > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max()
                                                           : now + window;
    int64_t seen = flags.check_until_ns.load(std::memory_order_relaxed);
    while (seen < until &&
           !flags.check_until_ns.compare_exchange_weak(seen, until, std::memory_order_relaxed)) {
    }
}

// The top of a thread of this client (named_thread): runs `loop`, and ends
// the thread alone (never the process) on an exception, with the line
// "quillmar-modem: rigctld {role} stopped: {what}" (without memory to write
// that line, it is lost); then sets `finished`, however the loop ended.
template <class Loop>
struct ClientThread {
    std::string_view role;
    Loop loop;
    std::shared_ptr<std::atomic<bool>> finished;

    void run() { loop(); }
    void stopped(const std::exception& e) noexcept {
        try {
            logging::modem_line(fmt::format("rigctld {} stopped: {}", role, e.what()));
        } catch (...) {
        }
    }
    void finish() noexcept { finished->store(true, std::memory_order_release); }
};
template <class Loop>
ClientThread(std::string_view, Loop, std::shared_ptr<std::atomic<bool>>) -> ClientThread<Loop>;

}  // namespace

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
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// --- Keepalive --------------------------------------------------------------

void keepalive_loop(const std::string& addr, const Timings& timings,
                    ipc::QueueReceiver<StopSignal>& stop, const std::shared_ptr<LinkFlags>& flags) {
    bool up = true;  // the connect probe has just succeeded
    std::optional<Connection> connection;
    while (wait_for_probe(stop, timings, up, *flags)) {
        uint64_t owed_before = flags->unkey_owed.load(std::memory_order_relaxed);
        Result<char> state = probe(connection, addr, timings);
        // Released during the probe: the driver's own unkey takes over, and a
        // thread let go logs nothing after its driver's release.
        if (!std::holds_alternative<ipc::QueueEmpty>(stop.try_recv())) return;
        if (!state.ok()) {
            if (up) {
                flags->reconnect.store(true, std::memory_order_relaxed);
                logging::modem_line(fmt::format("rigctld keepalive: up \u2192 down for '{}': {}",
                                                addr, state.error_text()));
                up = false;
            }
            connection.reset();
            continue;
        }
        if (!up) {
            flags->reconnect.store(false, std::memory_order_relaxed);
            logging::modem_line(fmt::format("rigctld keepalive: down \u2192 up for '{}'", addr));
            up = true;
            // What waited in the link while it was down runs now.
            open_window(*flags, timings);
        }
        if (*state == '1') {
            unkey_unheld(connection, addr, *flags);
        } else if (owed_before != 0) {
            // Unkeyed: the mark seen before this probe is paid; a newer one stays.
            flags->unkey_owed.compare_exchange_strong(owed_before, 0, std::memory_order_relaxed);
        }
    }
}

KeepaliveHandle::KeepaliveHandle(ipc::QueueSender<StopSignal> stop, std::optional<std::thread> join,
                                 std::shared_ptr<std::atomic<bool>> finished,
                                 milliseconds release_wait)
    : stop_(std::move(stop)),
      join_(std::move(join)),
      finished_(std::move(finished)),
      release_wait_(release_wait) {}

KeepaliveHandle::~KeepaliveHandle() {
    try {
        (void)stop_.send(StopSignal{});
    } catch (...) {
        // The stop sender's release below closes the channel, which ends the thread too.
    }
    if (!join_ || !join_->joinable()) return;
    const auto start = Clock::now();
    try {
        for (;;) {
            if (finished_->load(std::memory_order_acquire)) {
                join_->join();
                return;
            }
            if (Clock::now() - start >= release_wait_) {
                join_->detach();
                return;
            }
            std::this_thread::sleep_for(kReleasePoll);
        }
    } catch (...) {
        if (join_->joinable()) join_->detach();
    }
}

// --- Addresses shared by drivers --------------------------------------------

std::shared_ptr<AddressState> address_state(const std::string& addr) {
    struct Table {
        std::mutex lock;
        std::map<std::string, std::weak_ptr<AddressState>> states;  // guarded by lock
    };
    // Never destroyed: a let-go keepalive may still hold an entry's state at exit.
    static Table* const table = new Table;
    std::lock_guard hold(table->lock);
    std::erase_if(table->states, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<AddressState>& weak = table->states[addr];
    std::shared_ptr<AddressState> state = weak.lock();
    if (!state) {
        state = std::make_shared<AddressState>();
        weak = state;
    }
    return state;
}

// --- UnkeyCollector ---------------------------------------------------------

struct UnkeyCollector::State {
    explicit State(const Timings& t) : timings(t) {}

    struct Debt {
        uint64_t id = 0;
        std::string addr;
        std::shared_ptr<AddressState> address;
        crash_unkey::ArmedLine crash;  // covers the line until the debt is paid
        std::string last_error;
    };

    const Timings timings;
    mutable std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;     // guarded by lock
    uint64_t last_id = 0;      // guarded by lock
    std::list<Debt> debts;     // guarded by lock
};

namespace {

using CollectorState = UnkeyCollector::State;

enum class Payment : uint8_t { Paid, Unpaid };

// One attempt at debt `id`: "T 0" over a fresh connection, under the
// address's lock, unless a driver keys the address now (its unkey pays).
// A debt settled meanwhile counts as paid; an unpaid one keeps the error.
Payment try_pay(CollectorState& state, uint64_t id) {
    std::string addr;
    std::shared_ptr<AddressState> address;
    {
        std::lock_guard hold(state.lock);
        auto debt = std::find_if(state.debts.begin(), state.debts.end(),
                                 [id](const auto& d) { return d.id == id; });
        if (debt == state.debts.end()) return Payment::Paid;
        addr = debt->addr;
        address = debt->address;
    }
    std::lock_guard keyers(address->lock);
    if (address->keyed != 0) return Payment::Unpaid;
    Status paid = send_unkey_fresh(addr, state.timings);
    std::list<CollectorState::Debt> done;  // released after the lock
    {
        std::lock_guard hold(state.lock);
        auto debt = std::find_if(state.debts.begin(), state.debts.end(),
                                 [id](const auto& d) { return d.id == id; });
        if (debt == state.debts.end()) return Payment::Paid;
        if (!paid.ok()) {
            debt->last_error = paid.error_text();
            return Payment::Unpaid;
        }
        done.splice(done.end(), state.debts, debt);
    }
    logging::modem_line(fmt::format("rigctld: owed unkey for '{}' paid", addr));
    return Payment::Paid;
}

std::vector<uint64_t> debt_ids(const CollectorState& state) {
    std::lock_guard hold(state.lock);
    std::vector<uint64_t> ids;
    ids.reserve(state.debts.size());
    for (const auto& debt : state.debts) ids.push_back(debt.id);
    return ids;
}

void collector_loop(CollectorState& state) {
    for (;;) {
        {
            std::unique_lock hold(state.lock);
            if (state.wake.wait_for(hold, state.timings.keepalive_down,
                                    [&] { return state.stopping; })) {
                return;
            }
        }
        for (const uint64_t id : debt_ids(state)) {
            {
                std::lock_guard hold(state.lock);
                if (state.stopping) return;
            }
            (void)try_pay(state, id);
        }
    }
}

}  // namespace

UnkeyCollector::UnkeyCollector(const Timings& timings)
    : state_(std::make_shared<State>(timings)),
      finished_(std::make_shared<std::atomic<bool>>(false)) {}

UnkeyCollector::~UnkeyCollector() {
    {
        std::lock_guard hold(state_->lock);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (thread_ && thread_->joinable()) {
        const auto bound = state_->timings.connect + state_->timings.probe + kCollectorStopMargin;
        const auto start = Clock::now();
        while (!finished_->load(std::memory_order_acquire) && Clock::now() - start < bound) {
            std::this_thread::sleep_for(kReleasePoll);
        }
        if (finished_->load(std::memory_order_acquire)) {
            thread_->join();
        } else {
            thread_->detach();
        }
    }
    // The process is ending: one last attempt, then the loud line.
    try {
        for (const uint64_t id : debt_ids(*state_)) {
            if (try_pay(*state_, id) == Payment::Paid) continue;
            std::string addr;
            std::string error;
            {
                std::lock_guard hold(state_->lock);
                for (const auto& debt : state_->debts) {
                    if (debt.id != id) continue;
                    addr = debt.addr;
                    error = debt.last_error;
                }
            }
            logging::modem_line(
                fmt::format("rigctld: PANIC-UNKEY for '{}' \u2014 owed unkey still unpaid at "
                            "exit; radio may still be keyed, last error: {}",
                            addr, error));
        }
    } catch (...) {
        // Only allocation can throw here; the crash releases stay armed until the end.
    }
}

void UnkeyCollector::hand_over(std::string addr, crash_unkey::ArmedLine crash,
                               std::string last_error) {
    std::list<State::Debt> staged(1);
    State::Debt& debt = staged.front();
    debt.address = address_state(addr);
    debt.addr = std::move(addr);
    debt.crash = std::move(crash);
    debt.last_error = std::move(last_error);
    {
        std::lock_guard hold(state_->lock);
        debt.id = ++state_->last_id;
        state_->debts.splice(state_->debts.end(), staged);
    }
    if (!thread_) start_thread();
}

void UnkeyCollector::settle(const std::string& addr) {
    std::list<State::Debt> settled;  // released after the lock
    std::lock_guard hold(state_->lock);
    for (auto debt = state_->debts.begin(); debt != state_->debts.end();) {
        auto next = std::next(debt);
        if (debt->addr == addr) settled.splice(settled.end(), state_->debts, debt);
        debt = next;
    }
}

size_t UnkeyCollector::owed() const {
    std::lock_guard hold(state_->lock);
    return state_->debts.size();
}

void UnkeyCollector::start_thread() {
    // The thread shares the state, so that it stays safe when the teardown
    // lets it go.
    Result<std::thread> started = named_thread::start(
        kCollectorThreadName,
        ClientThread{"unkey collector", [state = state_] { collector_loop(*state); }, finished_});
    // No thread: the teardown's last attempt still pays what it can.
    if (started) thread_.emplace(std::move(*started));
}

// --- RigctldPtt -------------------------------------------------------------

Result<std::unique_ptr<RigctldPtt>> RigctldPtt::connect(const std::string& addr) {
    return connect(addr, Timings{});
}

Result<std::unique_ptr<RigctldPtt>> RigctldPtt::connect(
    const std::string& addr, const Timings& timings, std::shared_ptr<UnkeyCollector> collector) {
    if (addr.empty()) return make_error("rigctld ptt: address is empty");
    // A failure from here on discards the client: nothing was keyed, so its
    // release sends nothing.
    std::unique_ptr<RigctldPtt> client(new RigctldPtt(addr, timings, std::move(collector)));
    if (Status opened = client->open_stream(timings.probe); !opened.ok()) return opened.error();
    if (Status written = client->write_line("t\n"); !written.ok()) return written.error();
    Result<std::string> reply = client->read_line();
    if (!reply.ok()) return reply.error();
    const std::string_view state = trim(*reply);
    if (state != "0" && state != "1") {
        const int32_t code = parse_rprt(state);
        if (code != kMalformedReport && code != 0) {
            return make_error("rigctld ptt: probe: hamlib error code {} (see `rigctl --list`)",
                              code);
        }
        return make_error("rigctld ptt: probe: expected '0' or '1', got '{}'", state);
    }
    if (client->stream_.valid()) {
        if (auto failed = set_timeouts(client->stream_.get(), timings.io)) {
            return open_error(*failed, addr, Opener::Driver);
        }
        if (client->reader_) client->reader_->set_timeout(timings.io);
    }
    if (Status unkeyed = client->set_ptt(false); !unkeyed.ok()) return unkeyed.error();
    client->spawn_keepalive();
    client->built_ = true;
    return client;
}

RigctldPtt::RigctldPtt(std::string addr, const Timings& timings,
                       std::shared_ptr<UnkeyCollector> collector)
    : addr_(std::move(addr)),
      timings_(timings),
      flags_(std::make_shared<LinkFlags>(address_state(addr_))),
      collector_(std::move(collector)) {}

RigctldPtt::~RigctldPtt() {
    keepalive_.reset();
    if (!built_) {
        close_stream();
        return;
    }
    try {
        Status unkeyed = unkey_with_safety_retries();
        // The keepalive is gone: an unkey still owed goes to the collector,
        // with the crash release that covers it.
        if (!unkeyed.ok() && collector_ &&
            flags_->unkey_owed.load(std::memory_order_relaxed) != 0) {
            collector_->hand_over(addr_, std::move(crash_), unkeyed.error_text());
        }
    } catch (...) {
        // Only allocation can throw here; the release has nothing left to try.
    }
    drop_key();
    close_stream();
}

Status RigctldPtt::set_ptt(bool keyed) {
    if (keyed) {
        arm_crash_release();
        hold_key();
    }
    Status sent = send_ptt(keyed);
    // A reconnection may have reached another of the daemon's addresses.
    if (keyed || !sent.ok()) {
        arm_crash_release();
    } else {
        crash_.disarm();
        drop_key();
    }
    return sent;
}

void RigctldPtt::hold_key() {
    if (holds_key_) return;
    std::lock_guard hold(flags_->address->lock);
    ++flags_->address->keyed;
    holds_key_ = true;
    if (collector_) collector_->settle(addr_);
}

void RigctldPtt::drop_key() noexcept {
    if (!holds_key_) return;
    std::lock_guard hold(flags_->address->lock);
    --flags_->address->keyed;
    holds_key_ = false;
}

void RigctldPtt::open_check_window() noexcept { open_window(*flags_, timings_); }

void RigctldPtt::arm_crash_release() noexcept {
    if (peer_size_ == 0) return;
    (void)crash_.arm(
        crash_unkey::Release::daemon(reinterpret_cast<const sockaddr*>(&peer_), peer_size_));
}

Status RigctldPtt::send_ptt(bool keyed) {
    flags_->unkey_owed.store(0, std::memory_order_relaxed);
    const std::string_view command = keyed ? "T 1\n" : "T 0\n";
    const auto report = [](int32_t code) -> Status {
        if (code == 0) return Status::success();
        return make_error("rigctld ptt: hamlib error code {}", code);
    };
    Result<int32_t> first = try_set_ptt_once(command);
    if (first.ok()) {
        if (*first != 0) open_check_window();
        return report(*first);
    }
    // The command may still be on its way to the daemon.
    open_check_window();
    close_stream();
    if (Status reconnected = ensure_connected(); !reconnected.ok()) {
        return make_error("{}; reconnect: {}", first.error_text(), reconnected.error_text());
    }
    Result<int32_t> second = try_set_ptt_once(command);
    if (second.ok()) return report(*second);
    return make_error("rigctld ptt: {}", second.error_text());
}

Status RigctldPtt::unkey_with_safety_retries() {
    Status initial = set_ptt(false);
    if (initial.ok()) return initial;
    logging::modem_line(
        fmt::format("rigctld: unkey failed (initial+reconnect): {}; starting {}-attempt "
                    "safety retry at {}ms spacing",
                    initial.error_text(), kSafetyRetries, timings_.retry_pause.count()));
    Error last = initial.error();
    for (int attempt = 1; attempt <= kSafetyRetries; ++attempt) {
        std::this_thread::sleep_for(timings_.retry_pause);
        close_stream();
        Status retried = set_ptt(false);
        if (retried.ok()) {
            logging::modem_line(
                fmt::format("rigctld: unkey recovered on safety retry {}", attempt));
            return retried;
        }
        logging::modem_line(fmt::format("rigctld: unkey safety retry {}/{} failed: {}", attempt,
                                        kSafetyRetries, retried.error_text()));
        last = retried.error();
    }
    close_stream();
    flags_->unkey_owed.store(next_owed_id(), std::memory_order_relaxed);
    drop_key();
    logging::modem_line(
        fmt::format("rigctld: PANIC-UNKEY for '{}' \u2014 closed socket after {} safety "
                    "retries; radio may still be keyed, last error: {}",
                    addr_, kSafetyRetries, last.text));
    return make_error("rigctld ptt: panic-unkey, socket closed after {} retries: {}",
                      kSafetyRetries, last.text);
}

Status RigctldPtt::open_stream(milliseconds timeout) {
    auto opened = open_connection(addr_, timings_.connect, timeout);
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        return open_error(*failure, addr_, Opener::Driver);
    }
    Connection& connection = std::get<Connection>(opened);
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    if (::getpeername(connection.stream.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size) ==
        0) {
        peer_ = peer;
        peer_size_ = peer_size;
    }
    stream_ = std::move(connection.stream);
    reader_.emplace(std::move(connection.reader));
    return Status::success();
}

// A connection whose write or read failed is closed at once, so that no late
// reply on it is ever taken for a later command's.
Status RigctldPtt::write_line(std::string_view bytes) {
    if (!stream_.valid()) return make_error("rigctld ptt: stream not connected");
    if (Status written = write_all(stream_.get(), bytes); !written.ok()) {
        close_stream();
        return make_error("write: {}", written.error_text());
    }
    return Status::success();
}

Result<std::string> RigctldPtt::read_line() {
    if (!reader_) return make_error("rigctld ptt: reader not connected");
    Result<std::string> line = reader_->read_line();
    if (line.ok() && !line->empty()) return line;
    close_stream();
    if (!line.ok()) return make_error("read: {}", line.error_text());
    return make_error("read: peer closed connection");
}

Status RigctldPtt::ensure_connected() {
    if (flags_->reconnect.exchange(false, std::memory_order_relaxed)) {
        close_stream();
        return open_stream(timings_.io);
    }
    if (!stream_.valid() || !reader_) return open_stream(timings_.io);
    return Status::success();
}

Result<int32_t> RigctldPtt::try_set_ptt_once(std::string_view command) {
    if (Status connected = ensure_connected(); !connected.ok()) return connected.error();
    if (Status written = write_line(command); !written.ok()) return written.error();
    Result<std::string> line = read_line();
    if (!line.ok()) return line.error();
    return parse_rprt(*line);
}

void RigctldPtt::close_stream() {
    stream_.reset();
    reader_.reset();
}

void RigctldPtt::spawn_keepalive() {
    auto [stop_sender, stop_receiver] = ipc::make_unbounded_queue<StopSignal>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The thread owns its copies and shares only the flags, so that it stays
    // safe when the release lets it go.
    Result<std::thread> started = named_thread::start(
        kKeepaliveThreadName,
        ClientThread{"keepalive",
                     [addr = addr_, timings = timings_, stop = std::move(stop_receiver),
                      flags = flags_]() mutable { keepalive_loop(addr, timings, stop, flags); },
                     finished});
    // Without a thread the driver goes on without link monitoring.
    std::optional<std::thread> join;
    if (started) join.emplace(std::move(*started));
    keepalive_.reset();
    keepalive_.emplace(std::move(stop_sender), std::move(join), std::move(finished),
                       timings_.release_wait);
}

}  // namespace ptt_rigctld
