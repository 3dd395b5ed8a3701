#pragma once

// The process's lines on standard error. Each line, its newline included, goes
// out in one writev(2), so lines written by different threads never interleave
// (a pipe keeps a write of up to 4096 bytes whole), and nothing is buffered in
// the process. Writing allocates nothing, takes no lock and throws nothing, so
// stream callbacks may report and a report of running out of memory still gets
// out. Not for signal handlers.

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace logging {

// What the modem's own lines begin with.
inline constexpr std::string_view kModemPrefix = "quillmar-modem: ";

// The most parts of one line.
inline constexpr std::size_t kMaxParts = 15;

// Writes `parts` (at most kMaxParts, those beyond are left out) one after
// another and a newline as one line. A write that a signal interrupts is
// retried, and one cut short goes on with the rest; a line that cannot be
// written is lost. Keeps errno.
void write_parts(std::initializer_list<std::string_view> parts) noexcept;

// Writes `line` as given: the tools' lines ("decode: ...") and the sound
// card's ("cpal ...", "audio ...").
inline void write_line(std::string_view line) noexcept {
    write_parts({line});
}

// Writes one of the modem's own lines: kModemPrefix, then `parts` (texts)
// one after another.
template <class... Parts>
void modem_line(const Parts&... parts) noexcept {
    static_assert(sizeof...(Parts) < kMaxParts, "a line of too many parts");
    write_parts({kModemPrefix, std::string_view(parts)...});
}

}  // namespace logging
