#pragma once

// A stand-in rig-control daemon whose PTT state outlives its outages, as a
// radio's does: "t" reads the state, "T 1" and "T 0" set it ("RPRT 0"). While
// it is down its port refuses connections; up() serves the same port again.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "support/scripted_line_server.h"

namespace test_support {

class StatefulDaemon {
public:
    StatefulDaemon() {
        up();
        port_ = server_->port();
    }

    void down() { server_.reset(); }
    void up() {
        ScriptedLineServer::Options options;
        options.port = port_;
        server_.emplace(
            [this](int, const std::string& command) {
                if (command == "t") return ScriptedLineServer::line(keyed_ ? "1" : "0");
                if (command == "T 1" || command == "T 0") {
                    keyed_ = command == "T 1";
                    return ScriptedLineServer::line("RPRT 0");
                }
                return ScriptedLineServer::line("RPRT -1");
            },
            options);
    }

    bool keyed() const { return keyed_; }
    // The radio keyed or unkeyed by other means (its own front panel).
    void set_keyed(bool keyed) { keyed_ = keyed; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // How many times `text` came in since the last up() (0 while down).
    size_t received(const std::string& text) const {
        if (!server_) return 0;
        size_t n = 0;
        for (const auto& command : server_->commands()) n += command.text == text ? 1 : 0;
        return n;
    }

private:
    uint16_t port_ = 0;
    std::atomic<bool> keyed_{false};
    std::optional<ScriptedLineServer> server_;
};

}  // namespace test_support
