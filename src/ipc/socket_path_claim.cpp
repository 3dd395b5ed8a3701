#include "ipc/socket_path_claim.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "ipc/unix_address.h"
#include "ipc/unix_socket_table.h"

namespace ipc {

namespace {

// What every claim's abstract name begins with.
constexpr std::string_view kNamePrefix = "quillmar-modem socket ";

// The path with its directory resolved through every link (and "." and ".."),
// then its file name as given: one text for every spelling of one file.
Result<std::string> canonical_form(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return os_error(errno);
    std::string canonical = resolved.get();
    if (canonical.back() != '/') canonical += '/';
    return canonical + file;
}

// 64-bit FNV-1a.
uint64_t fnv1a(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return hash;
}

// The claim's abstract name. A canonical form too long for an address is
// named by its hash and as much of its end as fits; such a name begins with
// "#", never with the "/" of a name that holds the whole form. Two forms that
// shared a hash and an end would share a claim: a start would be refused,
// never let through.
std::string claim_name(const std::string& canonical) {
    std::string name = fmt::format("{}{}", kNamePrefix, canonical);
    if (name.size() <= kUnixNameMax) return name;
    name = fmt::format("{}#{:016x} ", kNamePrefix, fnv1a(canonical));
    return name + canonical.substr(canonical.size() - (kUnixNameMax - name.size()));
}

// How a connection to the socket file at `path` ends at once: 0 when it was
// taken, otherwise the error number (ECONNREFUSED when nothing listens). It
// never waits: a listener whose queue is full gives EAGAIN.
int connection_outcome(const std::string& path) {
    Result<UnixAddress> address = path_address(path);
    if (!address) return EINVAL;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) return errno;
    while (::connect(probe.get(), address->get(), address->length) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

SocketPathClaim::SocketPathClaim(std::string path, UniqueFd holder)
    : path_(std::move(path)), holder_(std::move(holder)) {}

Result<std::optional<SocketPathClaim>> SocketPathClaim::take(const std::string& path) {
    if (Result<UnixAddress> checked = path_address(path); !checked) return checked.error();
    Result<std::string> canonical = canonical_form(path);
    if (!canonical) return canonical.error();

    // A stream socket that never listens: nobody can connect to it or send it
    // anything; it only holds the name.
    UniqueFd holder(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!holder.valid()) return os_error(errno);
    const UnixAddress name = abstract_address(claim_name(*canonical));
    if (::bind(holder.get(), name.get(), name.length) != 0) {
        if (errno == EADDRINUSE) return std::optional<SocketPathClaim>();
        return os_error(errno);
    }
    return std::optional<SocketPathClaim>(SocketPathClaim(path, std::move(holder)));
}

Status SocketPathClaim::clear_stale_socket() const {
    struct stat st {};
    // Nothing there (or nothing that can be seen): the bind reports the rest.
    if (::lstat(path_.c_str(), &st) != 0) return Status::success();
    if (!S_ISSOCK(st.st_mode)) return make_error("{} exists and is not a socket", path_);

    Result<std::optional<UnixSocketEntry>> user = unix_socket_bound_to(st.st_dev, st.st_ino);
    if (user && *user) {
        return make_error("{} is in use by another process ({})", path_, describe(**user));
    }
    if (!user) {
        // No table to read (a sandbox that refuses netlink sockets): a
        // connection decides. Only a server of another program can take it.
        const int outcome = connection_outcome(path_);
        if (outcome == 0) {
            return make_error(
                "{} is in use by another process (a connection to it was taken; the kernel's "
                "socket table cannot be read: {})",
                path_, user.error_text());
        }
        if (outcome != ECONNREFUSED) {
            return make_error(
                "{} is in use by another process (a connection to it failed with {}; the "
                "kernel's socket table cannot be read: {})",
                path_, os_error(outcome).text, user.error_text());
        }
    }
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        return make_error("{}: the stale socket cannot be removed: {}", path_,
                          os_error(errno).text);
    }
    return Status::success();
}

}  // namespace ipc
