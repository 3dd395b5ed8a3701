#include "ipc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "invariant.h"
#include "ipc/reader.h"
#include "ipc/unix_address.h"
#include "named_thread.h"
#include "version.h"

namespace ipc {

namespace {

// A backlog of -1 is clamped by the kernel to its maximum (somaxconn).
constexpr int kLargestBacklog = -1;

// How often a waiting accept asks whether to give up.
constexpr int kGiveUpSliceMs = 100;

}  // namespace

Result<IpcServer> IpcServer::bind(SocketPathClaim claim) {
    const std::string& path = claim.path();
    Result<UnixAddress> address = path_address(path);
    if (!address) return address.error();

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return os_error(errno);
    if (::bind(socket.get(), address->get(), address->length) != 0) return os_error(errno);
    // The file just created: nothing else can have replaced it yet, since no
    // other modem binds at a claimed path.
    struct stat bound {};
    if (::lstat(path.c_str(), &bound) != 0) return os_error(errno);
    if (::listen(socket.get(), kLargestBacklog) != 0) return os_error(errno);
    return IpcServer(std::move(claim), std::move(socket), bound.st_dev, bound.st_ino);
}

IpcServer::IpcServer(SocketPathClaim claim, UniqueFd listener, dev_t device, ino_t inode)
    : claim_(std::move(claim)), listener_(std::move(listener)), device_(device), inode_(inode) {}

IpcServer& IpcServer::operator=(IpcServer&& other) noexcept {
    if (this != &other) {
        teardown();
        claim_ = std::move(other.claim_);
        listener_ = std::move(other.listener_);
        device_ = other.device_;
        inode_ = other.inode_;
        accepted_ = other.accepted_;
    }
    return *this;
}

IpcServer::~IpcServer() {
    teardown();
}

void IpcServer::close_leaving_file() {
    listener_.reset();
}

void IpcServer::teardown() {
    if (!listener_.valid()) return;
    const std::string& path = claim_.path();
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == device_ &&
        now.st_ino == inode_) {
        ::unlink(path.c_str());
    }
    listener_.reset();
}

Result<IpcConnection> IpcServer::accept(const std::function<bool()>& give_up) {
    if (accepted_) return make_error("the connection was already accepted");
    int fd = -1;
    for (;;) {
        if (give_up && give_up()) return make_error("accept abandoned");
        pollfd waiting{listener_.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kGiveUpSliceMs);
        if (ready < 0 && errno != EINTR) return os_error(errno);
        if (ready <= 0) continue;
        fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) break;
        if (errno != EINTR) return os_error(errno);
    }
    accepted_ = true;
    return finish_accept(UniqueFd(fd));
}

Result<IpcConnection> IpcServer::finish_accept(UniqueFd connection) {
    UniqueFd read_side(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
    if (!read_side.valid()) return os_error(errno);

    IpcHandle handle(std::move(connection));
    proto::IpcMessage greeting;
    greeting.mutable_modem_ready()->set_version(quillmar_modem::full_version());
    greeting.mutable_modem_ready()->set_pid(static_cast<uint32_t>(::getpid()));
    if (auto sent = handle.send(greeting); !sent) return sent.error();

    auto [sender, receiver] = make_inbound_queue();
    Result<std::thread> reader =
        named_thread::start("ipc-reader", Reader(std::move(read_side), std::move(sender)));
    if (!reader) {
        // No thread (no resources, or no memory for its start-up): fatal. The
        // unwinding reaches the process entry, and this server's teardown
        // removes the socket file on the way.
        invariant::broken("failed to spawn ipc reader thread");
    }
    reader->detach();
    return IpcConnection{std::move(receiver), std::move(handle)};
}

}  // namespace ipc
