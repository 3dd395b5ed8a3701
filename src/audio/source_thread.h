#pragma once

// Starting the thread of a file, standard-input or UDP sample source.

#include <exception>
#include <thread>
#include <utility>

#include "invariant.h"
#include "logging.h"
#include "named_thread.h"
#include "result.h"

namespace audio {

// The top of a source thread: `body`, and the line "quillmar-modem: {name}:
// {what}" for an exception that leaves it (none for a broken invariant, already
// reported).
template <class Body>
struct SourceTop {
    const char* name;
    Body body;

    void run() { body(); }
    void stopped(const std::exception& e) noexcept {
        if (dynamic_cast<const invariant::BrokenInvariant*>(&e) != nullptr) return;
        logging::modem_line(name, ": ", e.what());
    }
};

// Starts a thread named `name` (at most 15 bytes) that runs `body`, which owns
// all it touches, under named_thread's rule with SourceTop's report. A thread
// that cannot start gives the system's text, and `body` (with all it holds) is
// destroyed.
template <class Body>
Result<std::thread> start_source_thread(const char* name, Body body) {
    return named_thread::start(name, SourceTop<Body>{name, std::move(body)});
}

}  // namespace audio
