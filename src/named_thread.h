#pragma once

// Every thread of this program starts here: named, and with one rule at its
// top. The rule (run_top): a top's run() is the thread's body; an exception
// leaving it never crosses the thread's top. It is caught there and handed to
// the top's stopped(), which reports it in the form its site states (a line on
// standard error, an event for the thread's reader) and throws nothing; then
// the top's finish(), when it has one, runs however run() ended. A top that
// must go on after an exception (a loop of jobs) runs each turn as a top of its
// own.

#include <array>
#include <cstddef>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "result.h"

namespace named_thread {

// Linux keeps this many bytes of a thread's name; a longer name is cut.
inline constexpr std::size_t kNameBytes = 15;

// What an exception that is no std::exception shows as at a top.
class UnknownException : public std::exception {
public:
    const char* what() const noexcept override { return "unknown exception"; }
};

// What a thread runs: run() the body, stopped(e) the report of an exception
// that left it. An optional finish() (noexcept) runs after either.
template <class Top>
concept ThreadTop = requires(Top& top, const std::exception& e) {
    top.run();
    { top.stopped(e) }
    noexcept;
};

// Runs `top` on the calling thread under the rule above.
template <ThreadTop Top>
void run_top(Top& top) noexcept {
    try {
        top.run();
    } catch (const std::exception& e) {
        top.stopped(e);
    } catch (...) {
        top.stopped(UnknownException{});
    }
    if constexpr (requires { top.finish(); }) {
        static_assert(noexcept(top.finish()), "a top's finish() throws nothing");
        top.finish();
    }
}

// A thread's name cut to kNameBytes, with its terminating zero.
using Name = std::array<char, kNameBytes + 1>;
Name cut_name(std::string_view name) noexcept;

// Names the calling thread; a name the system refuses leaves it unnamed.
void name_this_thread(const Name& name) noexcept;

// The error of a thread that could not start, from the exception in flight:
// the system's text, or the exception's; an empty text without memory for it.
Error start_failure() noexcept;

// Starts a thread named `name` (cut to kNameBytes) that owns `top` and runs it
// under the rule above. A thread that cannot start gives the system's text, and
// `top` (with all it holds) is destroyed on the calling thread.
template <ThreadTop Top>
Result<std::thread> start(std::string_view name, Top top) {
    const Name cut = cut_name(name);
    try {
        return std::thread([cut, top = std::move(top)]() mutable noexcept {
            name_this_thread(cut);
            run_top(top);
        });
    } catch (...) {
        return start_failure();
    }
}

}  // namespace named_thread
