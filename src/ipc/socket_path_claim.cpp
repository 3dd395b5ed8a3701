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
#include "ipc/unix_listeners.h"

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

    Result<bool> listening = unix_socket_listening(st.st_dev, st.st_ino);
    // A socket whose state cannot be told is left for the bind to report.
    if (!listening) return Status::success();
    if (*listening) return make_error("{} is in use by another process", path_);
    ::unlink(path_.c_str());
    return Status::success();
}

}  // namespace ipc
