/*
 * Builds sockaddr_un addresses. A path is copied only after the checks a bindable file name needs,
 * and an abstract name is placed after a leading NUL. Each result carries the exact length to pass
 * to bind or connect.
 */
#include "ipc/unix_address.h"

#include <cstddef>
#include <cstring>

#include "invariant.h"

namespace ipc {

Result<UnixAddress> path_address(const std::string& path) {
    if (path.empty()) return make_error("socket path is empty");
    if (path.find('\0') != std::string::npos) return make_error("socket path contains a NUL byte");
    if (path.size() > kUnixNameMax) {
        return make_error("socket path too long: {} bytes, at most {}", path.size(), kUnixNameMax);
    }
    UnixAddress unix_address;
    unix_address.address.sun_family = AF_UNIX;
    std::memcpy(unix_address.address.sun_path, path.data(), path.size());
    // The length counts the terminating NUL, which the zeroed address already holds at
    // sun_path[size]; a 5-byte path gives offsetof(sun_path) + 6.
    unix_address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return unix_address;
}

UnixAddress abstract_address(std::string_view name) {
    if (name.size() > kUnixNameMax) invariant::broken("abstract socket name too long");
    UnixAddress unix_address;
    unix_address.address.sun_family = AF_UNIX;
    // A leading NUL byte names the abstract namespace; the length ends the name.
    std::memcpy(unix_address.address.sun_path + 1, name.data(), name.size());
    // No terminating NUL is counted here: every byte within the length belongs to the abstract
    // name.
    unix_address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return unix_address;
}

}  // namespace ipc
