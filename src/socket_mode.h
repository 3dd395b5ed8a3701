#pragma once

// The modem process proper: the socket bring-up, the one parent connection,
// the Modem's main loop, and the way out.

#include <string>

namespace quillmar_modem {

// Takes the claim on `socket_path` (refused, as in use, while another process
// holds it), removes a stale socket there (one that no process uses) and
// refuses, before touching anything, a file of another kind or a socket in
// use; then binds and listens there, writes the readiness byte "\n" to
// standard output, accepts the parent, builds the Modem and runs its loop until
// the connection ends; then removes the socket file if it is still the one it
// bound.
// Returns 0 after the loop and 1 for a start-up failure, each reported on
// standard error. After a termination signal the modem is torn down as after
// a peer close and the signal is raised again, so the process ends by it. A
// broken invariant unwinds out of here once the modem is torn down and the
// socket file removed.
int run_socket_mode(const std::string& socket_path);

}  // namespace quillmar_modem
