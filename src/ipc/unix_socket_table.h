#pragma once

// The sockets bound to a Unix-domain socket file, told from the kernel's table
// of Unix sockets (sock_diag) rather than by connecting: a connection would be
// taken by a server that accepts one client, a modem waiting for its parent
// among them. The table holds the sockets of this network namespace only.

#include <sys/types.h>

#include <optional>
#include <string>

#include "result.h"

namespace ipc {

// One socket of the table.
struct UnixSocketEntry {
    int type = 0;        // SOCK_STREAM, SOCK_DGRAM or SOCK_SEQPACKET
    unsigned state = 0;  // TCP_LISTEN, TCP_ESTABLISHED (connected) or TCP_CLOSE (neither)
};

// A socket of any type and state that the table shows bound to the file with
// device `device` and inode `inode` (as lstat gives them), or none: an accepted
// connection counts, since it keeps its listener's file. Fails with the
// system's text when the table cannot be read.
Result<std::optional<UnixSocketEntry>> unix_socket_bound_to(dev_t device, ino_t inode);

// What `entry` is, for a line: "a listening stream socket", "a bound datagram
// socket", "a connected sequenced-packet socket".
std::string describe(const UnixSocketEntry& entry);

}  // namespace ipc
