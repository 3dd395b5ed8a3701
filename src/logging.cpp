/*
 * Writes the process's lines to standard error and limits how often repeated ones appear.
 * write_parts gathers a line's parts and its newline into a single writev. shown cuts long texts
 * at a UTF-8 boundary. RepeatedLine holds back the lines that arrive within its interval and
 * counts them. RepeatedLines derives a kind key for each line with kind_of and keeps one
 * RepeatedLine per kind, with limits on how many kinds exist and how many may be replaced each
 * second. Every line that goes out passes through write_parts.
 */
#include "logging.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace logging {

void write_parts(std::initializer_list<std::string_view> parts) noexcept {
    // writev and its retries may change errno, so it is restored at the end for a caller that
    // reports errno after logging.
    const int saved_errno = errno;
    char newline = '\n';
    // The extra slot holds the newline. Empty parts take no slot, and parts beyond kMaxParts are
    // dropped.
    iovec pieces[kMaxParts + 1];
    std::size_t count = 0;
    for (std::string_view part : parts) {
        if (count == kMaxParts) break;
        if (part.empty()) continue;
        pieces[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    pieces[count++] = {&newline, 1};
    iovec* next = pieces;
    while (count > 0) {
        const ssize_t written = ::writev(STDERR_FILENO, next, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Past what went out.
        std::size_t done = static_cast<std::size_t>(written);
        // This drops the pieces that went out whole and advances into the first partial one. For
        // example, with pieces of 16, 10 and 1 bytes and 20 bytes written, the first piece is
        // dropped and the second keeps its last 6 bytes.
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    errno = saved_errno;
}

std::string shown(std::string_view text) {
    if (text.size() <= kShownTextBytes) return std::string(text);
    std::size_t cut = kShownTextBytes;
    // Back to the start of a UTF-8 sequence, so the line holds no broken one.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string result(text.substr(0, cut));
    result += "...";
    return result;
}

bool RepeatedLine::due(Clock::time_point now) const {
    // A line is due when nothing has been written yet or when a full interval has passed since the
    // last write.
    return !last_written_ || now - *last_written_ >= interval_;
}

void RepeatedLine::write(std::string_view line, Clock::time_point now) {
    if (due(now)) {
        // held_ + 1 counts this line together with those held back before it.
        write_now(line, held_ + 1, now);
        return;
    }
    ++held_;
    try {
        // assign may allocate and throw. The line is still counted, but the text held back is left
        // empty.
        last_held_.assign(line);
    } catch (...) {
        last_held_.clear();  // counted all the same
    }
}

void RepeatedLine::flush(Clock::time_point now) {
    if (held_ == 0 || !due(now)) return;
    write_now(last_held_, held_, now);
}

void RepeatedLine::flush_now(Clock::time_point now) {
    if (held_ == 0) return;
    write_now(last_held_, held_, now);
}

void RepeatedLine::write_now(std::string_view line, uint64_t stands_for, Clock::time_point now) {
    if (stands_for <= 1) {
        write_parts({kModemPrefix, line});
    } else {
        // 24 characters are more than the 20 digits of the largest uint64_t, so to_chars always
        // fits.
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, stands_for);
        (void)ec;
        write_parts({kModemPrefix, line, " (this line stands for ",
                     std::string_view(digits, static_cast<std::size_t>(end - digits)), ")"});
    }
    last_written_ = now;
    held_ = 0;
}

namespace {

// Whether the number starting at `at` names a channel or device: the text
// before it ends in "channel" or "device" (so "device_id" too) and a space or
// "=".
bool names_subject(std::string_view line, std::size_t at) {
    if (at < 2) return false;
    const char gap = line[at - 1];
    if (gap != ' ' && gap != '=') return false;
    // `before` leaves out the space or "=" in front of the number. For example, "channel=3" gives
    // "channel", so the digit is kept.
    const std::string_view before = line.substr(0, at - 1);
    return before.ends_with("channel") || before.ends_with("device") ||
           before.ends_with("device_id");
}

// `line`'s kind: its text without the digits of its counts (see RepeatedLines).
std::string kind_of(std::string_view line) {
    std::string kind;
    kind.reserve(line.size());
    bool keep_digits = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const bool digit = c >= '0' && c <= '9';
        if (!digit) {
            keep_digits = false;
            kind += c;
            continue;
        }
        // The choice is made at the first digit of a run and holds for the whole run. For example,
        // "channel 12 dropped 345" gives "channel 12 dropped ".
        if (i == 0 || line[i - 1] < '0' || line[i - 1] > '9') keep_digits = names_subject(line, i);
        if (keep_digits) kind += c;
    }
    return kind;
}

}  // namespace

void RepeatedLines::write(std::string_view line, RepeatedLine::Clock::time_point now) {
    try {
        // kind_of allocates, so running out of memory here falls to the catch below.
        std::string key = kind_of(line);
        Kind* kind = nullptr;
        for (Kind& known : kinds_) {
            if (known.key == key) {
                kind = &known;
                break;
            }
        }
        if (kind == nullptr && kinds_.size() < kMaxKinds) {
            kind = &kinds_.emplace_back(Kind{std::move(key), RepeatedLine{}, 0});
        } else if (kind == nullptr) {
            // A new one-second window opens once a second has passed, so replaced_ counts only the
            // current second.
            if (now - replaced_since_ >= std::chrono::seconds(1)) flush_unplaced(now);
            if (replaced_ >= kMaxReplacedPerSecond) {
                // Too many kinds at once: counted, and told once a second.
                ++unplaced_;
                try {
                    last_unplaced_.assign(line);
                } catch (...) {
                    last_unplaced_.clear();
                }
                return;
            }
            ++replaced_;
            // The kind written longest ago makes room, its count said first.
            kind = &kinds_.front();
            for (Kind& known : kinds_) {
                if (known.last_use < kind->last_use) kind = &known;
            }
            kind->lines.flush_now(now);
            kind->key = std::move(key);
            kind->lines = RepeatedLine{};
        }
        // writes_ is a running count of writes, not a time, so the order of use is exact even when
        // several lines share a clock reading.
        kind->last_use = ++writes_;
        kind->lines.write(line, now);
    } catch (...) {
        // Without memory to tell its kind, the line goes out as it is.
        write_parts({kModemPrefix, line});
    }
}

void RepeatedLines::flush(RepeatedLine::Clock::time_point now) {
    for (Kind& kind : kinds_) kind.lines.flush(now);
    // The lines held back for want of a kind are reported at most once per second.
    if (now - replaced_since_ >= std::chrono::seconds(1)) flush_unplaced(now);
}

void RepeatedLines::flush_now(RepeatedLine::Clock::time_point now) {
    for (Kind& kind : kinds_) kind.lines.flush_now(now);
    flush_unplaced(now);
}

void RepeatedLines::flush_unplaced(RepeatedLine::Clock::time_point now) {
    // The window is reset even when nothing is waiting, which starts a fresh second of
    // replacements.
    replaced_since_ = now;
    replaced_ = 0;
    if (unplaced_ == 0) return;
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, unplaced_);
    (void)ec;
    write_parts(
        {kModemPrefix, std::string_view(digits, static_cast<std::size_t>(end - digits)),
         " lines of more kinds than can be told apart held back, the last: ", last_unplaced_});
    unplaced_ = 0;
}

}  // namespace logging
