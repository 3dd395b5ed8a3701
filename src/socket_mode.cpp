#include "socket_mode.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ipc/server.h"
#include "ipc/socket_path_claim.h"
#include "ipc/socket_stream.h"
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

// Everything from the claim on the path to the end of the loop. The claim
// comes before anything at the path is touched, so no two starts clear, bind
// or serve one path at once. The server's teardown at the end of this scope
// removes the socket file it bound, on every way out after the readiness byte
// is out (a broken invariant's unwinding included), and then drops the claim.
int serve(const std::string& socket_path) {
    Result<std::optional<ipc::SocketPathClaim>> claim = ipc::SocketPathClaim::take(socket_path);
    if (!claim) {
        logging::modem_line("bind: ", claim.error_text());
        return kExitFailure;
    }
    if (!*claim) {
        logging::modem_line(fmt::format("bind: {} is in use by another process", socket_path));
        return kExitFailure;
    }
    if (Status cleared = (*claim)->clear_stale_socket(); !cleared) {
        logging::modem_line("bind: ", cleared.error_text());
        return kExitFailure;
    }
    Result<ipc::IpcServer> server = ipc::IpcServer::bind(std::move(**claim));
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
