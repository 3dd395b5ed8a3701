#pragma once

// Ownership of a socket path, taken before anything at the path is touched. The
// claim is a Unix-domain socket bound in the abstract namespace under a name
// made from the path's canonical form (its directory resolved through every
// link, then its file name), so the kernel grants it to one process at a time
// however the path is spelled, and drops it when the process ends however it
// ends. Abstract names belong to a network namespace: a process in another
// one, on the same file system, is not seen.
//
// Only the claim's holder removes, binds or listens at the path: the removal
// is this class's own, and the server's bind takes the claim.

#include <optional>
#include <string>

#include "ipc/socket_stream.h"
#include "result.h"

namespace ipc {

class SocketPathClaim {
public:
    // Takes the claim on the socket path `path`, or returns none while another
    // process holds it. Fails for a path that no socket can be bound to (the
    // texts of path_address), and with the system's text when the path's
    // directory cannot be resolved.
    static Result<std::optional<SocketPathClaim>> take(const std::string& path);

    // Clears the path for the bind. A socket file there is removed only when
    // no process uses it: no socket of any type or state in the kernel's
    // table is bound to its inode; where the table cannot be read, a
    // connection attempt decides (refused: stale; anything else: in use),
    // which reaches no modem, since none holds this claim. Anything else is
    // refused untouched, and the error names what was found: "{path} exists
    // and is not a socket", "{path} is in use by another process ({what})", or
    // the removal's own failure. With nothing at the path, nothing is done.
    Status clear_stale_socket() const;

    // The path as given.
    const std::string& path() const { return path_; }

    SocketPathClaim(SocketPathClaim&&) noexcept = default;
    SocketPathClaim& operator=(SocketPathClaim&&) noexcept = default;
    SocketPathClaim(const SocketPathClaim&) = delete;
    SocketPathClaim& operator=(const SocketPathClaim&) = delete;

    // Dropping the claim closes its socket, and another start may take it.
    ~SocketPathClaim() = default;

private:
    SocketPathClaim(std::string path, UniqueFd holder);

    std::string path_;
    UniqueFd holder_;
};

}  // namespace ipc
