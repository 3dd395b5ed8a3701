#pragma once

// Addresses of Unix-domain sockets: a socket file named by its path, and a name
// in the abstract namespace, which no file stands for.

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "result.h"

namespace ipc {

// A filled address and the length to pass with it.
struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The longest name either kind of address holds: 107 bytes.
inline constexpr std::size_t kUnixNameMax = sizeof(sockaddr_un::sun_path) - 1;

// The address of the socket file at `path`. An empty path (which would bind to
// an address chosen by the kernel), one holding a NUL byte and one of 108 bytes
// or more are refused.
Result<UnixAddress> path_address(const std::string& path);

// The abstract-namespace address `name`, at most kUnixNameMax bytes.
UnixAddress abstract_address(std::string_view name);

}  // namespace ipc
