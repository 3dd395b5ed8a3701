#pragma once

// Whether some process listens on a Unix-domain socket file, told from the
// kernel's table of listening Unix sockets (sock_diag) rather than by
// connecting: a connection would be taken by a server that accepts one
// client, a modem waiting for its parent among them.

#include <sys/types.h>

#include "result.h"

namespace ipc {

// Whether a listening Unix-domain socket is bound to the file with device
// `device` and inode `inode` (as lstat gives them). Fails with the system's
// text when the kernel's table cannot be read.
Result<bool> unix_socket_listening(dev_t device, ino_t inode);

}  // namespace ipc
