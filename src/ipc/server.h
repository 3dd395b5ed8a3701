#pragma once

// The Unix-domain socket server of the parent connection: it owns the claim on
// its path, the listening socket and its file, and accepts exactly one
// connection.

#include <sys/types.h>

#include <functional>
#include <string>

#include "ipc/handle.h"
#include "ipc/inbound.h"
#include "ipc/inbound_queue.h"
#include "ipc/socket_path_claim.h"
#include "ipc/socket_stream.h"
#include "result.h"

namespace ipc {

// What accepting the parent gives: the main loop's end of the inbound queue and
// the shared writer. The reader thread runs detached and owns its own side.
struct IpcConnection {
    InboundReceiver inbound;
    IpcHandle handle;
};

class IpcServer {
public:
    // Creates the socket, binds it to the claimed path (creating the socket
    // file) and listens with the largest backlog the system allows; the server
    // holds the claim from then on. The caller has cleared the path first
    // (SocketPathClaim::clear_stale_socket). On a failure the socket is closed,
    // the claim dropped, and a file the bind created stays.
    static Result<IpcServer> bind(SocketPathClaim claim);

    // Waits for the one connection, sends the ModemReady greeting (version
    // text, process id) as its first frame, then starts the detached
    // "ipc-reader" thread. Never accepts a second connection: later clients wait
    // unserved until the teardown. If the thread cannot be started the process
    // ends with status 101 after removing the socket file. While it waits,
    // `give_up` (when given) is asked at least every 100 ms; once it returns
    // true the wait ends with the error "accept abandoned".
    Result<IpcConnection> accept(const std::function<bool()>& give_up = {});

    const std::string& path() const { return claim_.path(); }

    // Closes the listening socket and leaves the socket file in place (for a
    // start-up that fails before the parent was told to connect). The teardown
    // then does nothing.
    void close_leaving_file();

    IpcServer(IpcServer&& other) noexcept = default;
    IpcServer& operator=(IpcServer&& other) noexcept;
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Teardown: removes the socket file while the path still names the file
    // this server bound (by device and inode; one removed by hand, or put
    // there by another program since, stays), ignoring errors; then closes the
    // listening socket and drops the claim.
    ~IpcServer();

private:
    IpcServer(SocketPathClaim claim, UniqueFd listener, dev_t device, ino_t inode);

    // The greeting and the reader for an accepted connection.
    Result<IpcConnection> finish_accept(UniqueFd connection);
    void teardown();

    // Declared first, so that it is dropped last: after the file is removed.
    SocketPathClaim claim_;
    UniqueFd listener_;
    // The socket file the bind created.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool accepted_ = false;
};

}  // namespace ipc
