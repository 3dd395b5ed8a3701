#include "socket_mode.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ipc/server.h"
#include "ipc/socket_stream.h"
#include "ipc/unix_listeners.h"
#include "logging.h"
#include "modem/modem.h"
#include "quillmar_modem.h"
#include "termination.h"

namespace quillmar_modem {

namespace {

// The readiness signal: one newline on standard output, flushed.
Status signal_readiness() {
    if (std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
        return ipc::os_error(errno);
    }
    return Status::success();
}

void log_termination(int signal_number) {
    logging::modem_line(fmt::format("{} received, exiting", termination::name(signal_number)));
}

// What is at the socket path before the bind.
enum class PathState {
    Free,       // nothing there, or a stale socket now removed: the bind may go ahead
    Kept,       // a socket whose state cannot be told: left for the bind to report
    NotSocket,  // a file of another kind (symbolic links included): refused
    InUse,      // a socket that takes connections: another process serves it
};

// Tells a live socket from a stale one without connecting: a connection
// would be taken by a server that accepts one client (a modem waiting for its
// parent takes it for its parent and ends). Only a socket that the kernel's
// table shows no listener on is stale, and removed.
PathState probe_socket(const std::string& path, const struct stat& st) {
    Result<bool> listening = ipc::unix_socket_listening(st.st_dev, st.st_ino);
    if (!listening) return PathState::Kept;  // the bind then reports the path in use
    if (*listening) return PathState::InUse;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathState::Kept;
    return PathState::Free;
}

// Clears the way for the bind without destroying anything that may matter: a
// stale socket is removed, anything else stays where it is.
PathState prepare_socket_path(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return PathState::Free;  // the bind reports the rest
    if (!S_ISSOCK(st.st_mode)) return PathState::NotSocket;
    return probe_socket(path, st);
}

// Everything from the bind to the end of the loop. The server's teardown at
// the end of this scope removes the socket file, on every way out after the
// readiness byte is out (a broken invariant's unwinding included).
int serve(const std::string& socket_path) {
    switch (prepare_socket_path(socket_path)) {
        case PathState::Free:
        case PathState::Kept:
            break;
        case PathState::NotSocket:
            logging::modem_line(fmt::format("bind: {} exists and is not a socket", socket_path));
            return kExitFailure;
        case PathState::InUse:
            logging::modem_line(fmt::format("bind: {} is in use by another process", socket_path));
            return kExitFailure;
    }
    Result<ipc::IpcServer> server = ipc::IpcServer::bind(socket_path);
    if (!server) {
        logging::modem_line("bind: ", server.error_text());
        return kExitFailure;
    }
    if (Status ready = signal_readiness(); !ready) {
        logging::modem_line("bind: ", ready.error_text());
        server->close_leaving_file();
        return kExitFailure;
    }

    Result<ipc::IpcConnection> connection =
        server->accept([] { return termination::received() != 0; });
    if (!connection) {
        if (const int signal_number = termination::received(); signal_number != 0) {
            log_termination(signal_number);
            return kExitSuccess;
        }
        logging::modem_line("accept failed: ", connection.error_text());
        return kExitFailure;
    }

    // A termination signal ends a write blocked on a parent that stopped
    // reading, so the loop can end.
    connection->handle.give_up_when_readable(termination::wake_fd());

    Result<std::unique_ptr<modem::Modem>> modem =
        modem::Modem::create(std::move(connection->handle), std::move(connection->inbound));
    if (!modem) {
        logging::modem_line("init failed: ", modem.error_text());
        return kExitFailure;
    }
    modem::Modem::run(std::move(*modem));
    return kExitSuccess;
}

}  // namespace

int run_socket_mode(const std::string& socket_path) {
    termination::install();
    const int status = serve(socket_path);
    if (const int signal_number = termination::received(); signal_number != 0) {
        termination::raise_again(signal_number);
    }
    return status;
}

}  // namespace quillmar_modem
