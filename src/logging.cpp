#include "logging.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace logging {

void write_parts(std::initializer_list<std::string_view> parts) noexcept {
    const int saved_errno = errno;
    char newline = '\n';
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
    return !last_written_ || now - *last_written_ >= interval_;
}

void RepeatedLine::write(std::string_view line, Clock::time_point now) {
    if (due(now)) {
        write_now(line, held_ + 1, now);
        return;
    }
    ++held_;
    try {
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
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, stands_for);
        (void)ec;
        write_parts({kModemPrefix, line, " (this line stands for ",
                     std::string_view(digits, static_cast<std::size_t>(end - digits)), ")"});
    }
    last_written_ = now;
    held_ = 0;
}

void RepeatedLines::write(std::string_view line, RepeatedLine::Clock::time_point now) {
    try {
        std::string kind;
        kind.reserve(line.size());
        for (char c : line) {
            if (c < '0' || c > '9') kind += c;
        }
        for (auto& [known, repeated] : kinds_) {
            if (known == kind) return repeated.write(line, now);
        }
        if (kinds_.size() < kMaxKinds) {
            kinds_.emplace_back(std::move(kind), RepeatedLine{});
            return kinds_.back().second.write(line, now);
        }
    } catch (...) {
        // Without memory to tell the kind, the line counts among the others.
    }
    others_.write(line, now);
}

void RepeatedLines::flush(RepeatedLine::Clock::time_point now) {
    for (auto& kind : kinds_) kind.second.flush(now);
    others_.flush(now);
}

void RepeatedLines::flush_now(RepeatedLine::Clock::time_point now) {
    for (auto& kind : kinds_) kind.second.flush_now(now);
    others_.flush_now(now);
}

}  // namespace logging
