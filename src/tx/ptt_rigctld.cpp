/*
 * Keys a radio through a rig-control daemon over TCP. connect resolves the address, opens a
 * command connection, probes with "t" and switches to I/O timeouts. It then unkeys unless another
 * channel holds a key on the same RigDaemon. Every key and unkey goes through set_ptt under the
 * daemon's wire lock, where the keyer bookkeeping is done, and then through send_ptt, which sends
 * one command with one retry over a fresh connection. A failed write or read closes the connection
 * abortively. An unkey that still fails after unkey_with_safety_retries is left owed by the
 * daemon.
 */
#include "tx/ptt_rigctld.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "logging.h"

namespace ptt_rigctld {

namespace {

using std::chrono::milliseconds;

// These tries come on top of set_ptt(false)'s own retry, so a daemon down throughout sees up to 4
// set_ptt calls of 2 commands each.
constexpr int kSafetyRetries = 3;

// Each driver's own id: the channel it serves, as its daemon counts keyers.
uint64_t next_driver_id() {
    static std::atomic<uint64_t> last{0};
    // fetch_add returns the previous value, so ids start at 1. Relaxed order is enough for the
    // values to be distinct across threads.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Result<std::unique_ptr<RigctldPtt>> RigctldPtt::connect(const std::string& addr) {
    return connect(addr, Timings{});
}

Result<std::unique_ptr<RigctldPtt>> RigctldPtt::connect(const std::string& addr,
                                                        const Timings& timings,
                                                        DaemonTable* daemons) {
    if (addr.empty()) return make_error("rigctld ptt: address is empty");
    // A failure from here on discards the client: nothing was keyed, so its
    // release sends nothing.
    std::unique_ptr<RigctldPtt> client(new RigctldPtt(addr, timings));
    // Once the table has a deadline, every wait bounded by interrupt_ ends there.
    if (daemons != nullptr && daemons->deadline()) {
        client->interrupt_.deadline = [d = daemons->deadline()] { return d->at(); };
    }
    // The host is resolved once: every address it gives identifies the daemon.
    Result<std::vector<DaemonAddress>> resolved = net::resolve_all(addr);
    if (!resolved.ok()) {
        return open_error(net::OpenFailure{net::OpenStep::Resolve, resolved.error_text()}, addr,
                          Opener::Driver);
    }
    auto opened =
        net::open_connection(*resolved, timings.connect, timings.probe, &client->interrupt_);
    if (auto* failure = std::get_if<net::OpenFailure>(&opened)) {
        return open_error(*failure, addr, Opener::Driver);
    }
    net::Connection& connection = std::get<net::Connection>(opened);
    DaemonAddress reached;
    reached.storage = connection.peer;
    reached.size = connection.peer_size;
    // With a table, the daemon is found or made from the resolved addresses, so two spellings of
    // one host share a RigDaemon.
    if (daemons != nullptr) {
        client->table_ = daemons;
        client->daemon_ = daemons->attach(addr, *resolved, reached);
    } else {
        client->daemon_ = std::make_shared<RigDaemon>(addr, reached, timings, nullptr);
        client->daemon_->attach();
    }
    // This snapshot lets ensure_connected see a link loss the watch recorded after this connection
    // opened.
    client->losses_seen_ = client->daemon_->link_losses();
    client->stream_ = std::move(connection.stream);
    client->reader_.emplace(std::move(connection.reader));
    // A probe failure returns with built_ still false, so the destructor sends no unkey.
    if (Status written = client->write_line("t\n"); !written.ok()) return written.error();
    Result<std::string> reply = client->read_line();
    if (!reply.ok()) return reply.error();
    if (Status accepted = check_probe_reply(*reply); !accepted.ok()) return accepted.error();
    // "1" means the radio was found keyed; that matters only if the unkey below fails.
    const bool found_keyed = trim(*reply) == "1";
    if (client->stream_.valid()) {
        // The connect and probe ran under timings.probe; from here on, reads and writes use
        // timings.io.
        if (auto failed = net::set_timeouts(client->stream_.get(), timings.io)) {
            return open_error(*failed, addr, Opener::Driver);
        }
        if (client->reader_) client->reader_->set_timeout(timings.io);
    }

    RigDaemon& daemon = client->current();
    std::unique_lock wire = daemon.hold_wire();
    // set_ptt takes this same lock, so no other channel's key on this daemon falls between the
    // check and the unkey.
    if (!daemon.others_hold(client->id_)) {
        Status unkeyed = client->send_ptt(false);
        if (!unkeyed.ok()) {
            // A radio found keyed stays owed its unkey, whatever becomes of
            // this build.
            if (found_keyed) daemon.owe_unkey(client->id_, unkeyed.error_text());
            return unkeyed.error();
        }
        // true: an unkey was actually sent and answered with code 0.
        daemon.unkey_done(client->id_, true);
    }
    wire.unlock();
    // Set only on success, so only a driver that connect returned unkeys at release.
    client->built_ = true;
    return client;
}

RigctldPtt::RigctldPtt(std::string addr, const Timings& timings)
    : addr_(std::move(addr)), timings_(timings), id_(next_driver_id()) {}

RigctldPtt::~RigctldPtt() {
    if (built_) {
        try {
            // A failure leaves the unkey owed by the daemon.
            (void)unkey_with_safety_retries();
        } catch (...) {
            // Only allocation can throw here; the daemon's watch goes on.
        }
    }
    close_stream();
    if (!daemon_) return;
    // Follows any merge first, so the daemon released is the one the driver ended up on.
    current();
    if (table_ != nullptr) {
        // The daemon leaves the table if nothing keeps it any more.
        table_->release(daemon_);
    } else {
        daemon_->detach();
    }
}

std::shared_ptr<RigDaemon> RigctldPtt::daemon() const {
    std::shared_ptr<RigDaemon> daemon = daemon_;
    while (daemon && daemon->merged_into()) daemon = daemon->merged_into();
    return daemon;
}

RigDaemon& RigctldPtt::current() {
    while (const std::shared_ptr<RigDaemon>& next = daemon_->merged_into()) {
        // next may refer to storage inside the old daemon, which the assignment could destroy, so
        // a copy is taken first.
        std::shared_ptr<RigDaemon> kept = next;
        daemon_ = std::move(kept);
        // The loss count is taken from the daemon merged into, so ensure_connected compares counts
        // of the same daemon.
        losses_seen_ = daemon_->link_losses();
    }
    return *daemon_;
}

Status RigctldPtt::set_ptt(bool keyed) {
    RigDaemon& daemon = current();
    std::unique_lock wire = daemon.hold_wire();
    if (keyed) {
        // key_starts counts this channel as a keyer; if the crash slot cannot be armed, nothing is
        // sent.
        if (Status covered = daemon.key_starts(id_); !covered.ok()) return covered;
        return send_ptt(true);
    }
    // Another channel still needs the radio keyed, so this channel only leaves the keyers, without
    // sending anything.
    if (daemon.others_hold(id_)) {
        daemon.unkey_done(id_, false);
        return Status::success();
    }
    Status sent = send_ptt(false);
    // A failed unkey leaves this channel counted among the keyers.
    if (sent.ok()) daemon.unkey_done(id_, true);
    return sent;
}

Status RigctldPtt::send_ptt(bool keyed) {
    RigDaemon& daemon = current();
    const std::string_view command = ptt_command(keyed);
    const auto report = [&daemon](int32_t code) -> Status {
        // A nonzero daemon code is final: it is never retried, and it opens the daemon's watch.
        if (code == 0) return Status::success();
        daemon.open_watch();
        return make_error("rigctld ptt: hamlib error code {}", code);
    };
    // A command sent without its answer may still be on its way to the
    // daemon; its connection is already closed abortively. A key so lost
    // could key the radio at any time: the daemon watches for it for good.
    const auto unanswered = [&](bool sent) {
        if (sent && keyed) {
            daemon.key_unanswered();
        } else {
            daemon.open_watch();
        }
    };
    bool sent = false;
    Result<int32_t> first = try_set_ptt_once(command, sent);
    if (first.ok()) return report(*first);
    unanswered(sent);
    // The first connection is closed before the retry, so a late reply to the first command is
    // never read as the second's.
    close_stream();
    if (Status reconnected = ensure_connected(); !reconnected.ok()) {
        return make_error("{}; reconnect: {}", first.error_text(), reconnected.error_text());
    }
    sent = false;
    Result<int32_t> second = try_set_ptt_once(command, sent);
    if (second.ok()) return report(*second);
    unanswered(sent);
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
    int retries = 0;
    for (int attempt = 1; attempt <= kSafetyRetries; ++attempt) {
        // The deadline is checked before each pause, so no pause starts after it; retries counts
        // only the tries actually made.
        if (interrupt_.deadline && std::chrono::steady_clock::now() >= interrupt_.deadline()) {
            logging::modem_line(
                fmt::format("rigctld: the release deadline ended the safety retries after {} of {}",
                            retries, kSafetyRetries));
            break;
        }
        std::this_thread::sleep_for(timings_.retry_pause);
        // Dropping the connection makes set_ptt reconnect afresh for each try.
        close_stream();
        ++retries;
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
    {
        RigDaemon& daemon = current();
        std::unique_lock wire = daemon.hold_wire();
        // Recorded under the wire lock, with the last error's text.
        daemon.owe_unkey(id_, last.text);
    }
    logging::modem_line(
        fmt::format("rigctld: PANIC-UNKEY for '{}' \u2014 closed socket after {} safety "
                    "retries; radio may still be keyed, last error: {}",
                    addr_, retries, last.text));
    return make_error("rigctld ptt: panic-unkey, socket closed after {} retries: {}", retries,
                      last.text);
}

Status RigctldPtt::open_stream(milliseconds timeout) {
    RigDaemon& daemon = current();
    const DaemonAddress& address = daemon.address();
    // On failure, stream_ and reader_ are left as they were.
    auto opened =
        net::open_connection(address.storage, address.size, timings_.connect, timeout, &interrupt_);
    if (auto* failure = std::get_if<net::OpenFailure>(&opened)) {
        return open_error(*failure, addr_, Opener::Driver);
    }
    net::Connection& connection = std::get<net::Connection>(opened);
    losses_seen_ = daemon.link_losses();
    stream_ = std::move(connection.stream);
    reader_.emplace(std::move(connection.reader));
    return Status::success();
}

// A connection whose write or read failed is closed at once, so that no late
// reply on it is ever taken for a later command's.
Status RigctldPtt::write_line(std::string_view bytes) {
    if (!stream_.valid()) return make_error("rigctld ptt: stream not connected");
    if (Status written = net::write_all(stream_.get(), bytes); !written.ok()) {
        close_stream();
        return make_error("write: {}", written.error_text());
    }
    return Status::success();
}

Result<std::string> RigctldPtt::read_line() {
    if (!reader_) return make_error("rigctld ptt: reader not connected");
    Result<std::string> line = reader_->read_line();
    // An empty line is treated as the peer having closed the connection.
    if (line.ok() && !line->empty()) return line;
    close_stream();
    if (!line.ok()) return make_error("read: {}", line.error_text());
    return make_error("read: peer closed connection");
}

Status RigctldPtt::ensure_connected() {
    // The watch saw the link drop, so this connection may be dead even though it still looks
    // valid.
    if (current().link_losses() != losses_seen_) close_stream();
    if (!stream_.valid() || !reader_) return open_stream(timings_.io);
    return Status::success();
}

Result<int32_t> RigctldPtt::try_set_ptt_once(std::string_view command, bool& sent) {
    if (Status connected = ensure_connected(); !connected.ok()) return connected.error();
    // Set before writing, so a write that fails part-way still counts the command as possibly
    // delivered.
    sent = true;
    if (Status written = write_line(command); !written.ok()) return written.error();
    Result<std::string> line = read_line();
    if (!line.ok()) return line.error();
    return parse_rprt(*line);
}

void RigctldPtt::close_stream() {
    // With reader_ empty, ensure_connected opens a new connection on the next command.
    reader_.reset();
    net::close_abortively(std::move(stream_));
}

}  // namespace ptt_rigctld
