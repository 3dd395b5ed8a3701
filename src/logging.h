#pragma once

// The process's lines on standard error. Each line, its newline included, goes
// out in one writev(2), so lines written by different threads never interleave
// (a pipe keeps a write of up to 4096 bytes whole), and nothing is buffered in
// the process. Writing allocates nothing, takes no lock and throws nothing, so
// stream callbacks may report and a report of running out of memory still gets
// out. Not for signal handlers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The most bytes of a text from the parent (a device name, a method) that a
// line shows.
inline constexpr std::size_t kShownTextBytes = 200;

// `text` as a line shows it: whole up to kShownTextBytes, else its first
// kShownTextBytes (less a UTF-8 sequence that would be cut) and "...".
std::string shown(std::string_view text);

// One kind of line that a parent's messages can repeat (a clamp, a refused
// request, a failed open of the same device): written at most once per
// interval. The lines held back meanwhile are counted, and the next one
// written says how many lines it stands for: "{line} (this line stands for
// {n})". flush() writes the last one held back once the interval has passed
// without another. Used by one thread.
class RepeatedLine {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedLine(std::chrono::nanoseconds interval = std::chrono::seconds(1))
        : interval_(interval) {}

    // The modem line `line` (the text after kModemPrefix), now or held back.
    void write(std::string_view line, Clock::time_point now = Clock::now());

    // Writes the last line held back, if any, when the interval has passed
    // since the last one written.
    void flush(Clock::time_point now = Clock::now());

    // Writes the last line held back, if any, at once (at the end).
    void flush_now(Clock::time_point now = Clock::now());

private:
    bool due(Clock::time_point now) const;
    void write_now(std::string_view line, uint64_t stands_for, Clock::time_point now);

    std::chrono::nanoseconds interval_;
    std::optional<Clock::time_point> last_written_;
    uint64_t held_ = 0;      // lines held back since the last one written
    std::string last_held_;  // the latest of them
};

// The repeated lines of several kinds, each kind a RepeatedLine of its own. A
// line's kind is its text with the digits of its counts left out, while the
// numbers that name what the line is about stay: a number right after
// "channel" or "device" and a space or "=" ("channel 3", "channel=3",
// "device 5", "output_device_id 5"). So lines that differ only in their counts
// are one kind, and lines about different channels or devices are different
// kinds, each counted apart (the request a line is about is its text). At most
// kMaxKinds kinds are kept: a further one takes the place of the kind written
// longest ago, whose lines held back are written first. So that a parent
// naming ever new channels cannot grow the log without bound, at most
// kMaxReplacedPerSecond kinds make room that way in one second; a line of a further kind
// in that second is held back and counted, and one line a second says how
// many were: "{n} lines of more kinds than can be told apart held back, the
// last: {line}". Used by one thread.
class RepeatedLines {
public:
    static constexpr std::size_t kMaxKinds = 64;
    static constexpr std::size_t kMaxReplacedPerSecond = 4 * kMaxKinds;

    void write(std::string_view line,
               RepeatedLine::Clock::time_point now = RepeatedLine::Clock::now());
    void flush(RepeatedLine::Clock::time_point now = RepeatedLine::Clock::now());
    void flush_now(RepeatedLine::Clock::time_point now = RepeatedLine::Clock::now());

private:
    struct Kind {
        std::string key;  // the line's text as its kind tells it
        RepeatedLine lines;
        uint64_t last_use;  // when a line of the kind came last, in writes
    };

    // Writes the count of the lines of further kinds held back, if any, and
    // opens a new second for the kinds that make room.
    void flush_unplaced(RepeatedLine::Clock::time_point now);

    std::vector<Kind> kinds_;
    uint64_t writes_ = 0;
    RepeatedLine::Clock::time_point replaced_since_{};  // the second the count below covers
    std::size_t replaced_ = 0;                          // kinds that made room in that second
    uint64_t unplaced_ = 0;                             // lines held back for want of a kind
    std::string last_unplaced_;                         // the latest of them
};

}  // namespace logging
