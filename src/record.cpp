#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "audio/sample_queue.h"
#include "audio/soundcard_capture.h"
#include "logging.h"
#include "termination.h"
#include "wavio.h"

namespace record {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: quillmar-modem --record <device> --seconds <N> --out <file.wav> [--rate <hz>]";

// The longest single wait for a block.
constexpr std::chrono::milliseconds kMaxWait{250};

Error usage_error() {
    return Error{std::string(kUsage)};
}

Error system_text(int err) {
    return Error{std::strerror(err)};
}

// An optional "+", then one or more decimal digits, at most `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The directory a new file at `path` is created in.
std::string parent_directory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// `after` from `from`, or the clock's end when that lies beyond it.
Clock::time_point later(Clock::time_point from, Clock::duration after) {
    if (after >= Clock::time_point::max() - from) return Clock::time_point::max();
    return from + after;
}

// How long after its `seconds` a recording still waits for samples that are
// due: the capture's latency (two of its longest blocks, at least 250 ms) and
// a sound card's clock running up to 0.1% slower than the system's. A device
// that delivers nothing for longer leaves the recording short.
Clock::duration allowance(uint64_t seconds, Clock::duration longest_block) {
    const Clock::duration latency = std::max<Clock::duration>(kMaxWait, 2 * longest_block);
    // Within kMaxSeconds a millisecond a second fits the clock's nanoseconds.
    return latency +
           std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, kMaxSeconds)));
}

// The recording's file while samples go into it, for the crash step; -1
// when there is none.
std::atomic<int> file_in_hand{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the crash step needs a lock-free cell");

// The crash step: the file's header completed for the samples it holds.
void complete_header_on_crash() noexcept {
    if (const int fd = file_in_hand.load(); fd >= 0) wavio::complete_header(fd);
}

// While it lives, a crash (termination.h) completes the header of the file
// on `fd` for the samples written: a reader sees them all. Let go before the
// file closes.
class CrashHeader {
public:
    explicit CrashHeader(int fd) {
        file_in_hand.store(fd);
        termination::set_crash_step(complete_header_on_crash);
    }
    CrashHeader(const CrashHeader&) = delete;
    CrashHeader& operator=(const CrashHeader&) = delete;
    ~CrashHeader() { file_in_hand.store(-1); }
};

// How a recording ended.
enum class Ending {
    Complete,  // it holds the samples asked for
    TimeUp,    // the time asked for and its allowance passed first
    Signal,    // a termination signal came
    Closed,    // the capture queue closed
};

// Writes blocks from `receiver` to `out` until the file holds `wanted`
// samples (the block that reaches the count kept whole), a termination signal
// comes, the queue closes, or `seconds` and their allowance have passed since
// `start`: a device that delivers faster than real time records what was asked
// for and no more, and one that stalls leaves the recording short.
Result<Ending> capture(audio::CaptureReceiver& receiver, wavio::WavWriter& out, uint64_t wanted,
                       uint64_t seconds, uint32_t rate, Clock::time_point start) {
    // Within kMaxSeconds the count fits the clock's nanoseconds.
    const Clock::time_point due =
        later(start, std::chrono::seconds(static_cast<int64_t>(std::min(seconds, kMaxSeconds))));
    Clock::duration longest_block{};
    try {
        while (out.samples_written() < wanted) {
            if (termination::received() != 0) return Ending::Signal;
            const Clock::time_point deadline = later(due, allowance(seconds, longest_block));
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return Ending::TimeUp;
            auto received =
                receiver.recv_timeout(std::min<Clock::duration>(kMaxWait, deadline - now));
            if (std::holds_alternative<ipc::QueueClosed>(received)) return Ending::Closed;
            if (received.index() != 0) continue;
            const audio::SampleBlock& block = std::get<0>(received);
            longest_block = std::max<Clock::duration>(
                longest_block, std::chrono::nanoseconds(block.size() * 1'000'000'000 / rate));
            // Past the WAV limit samples are dropped: the file stays whole.
            const uint64_t room = wavio::kMaxWavSamples - out.samples_written();
            const std::size_t taken =
                static_cast<std::size_t>(std::min<uint64_t>(block.size(), room));
            if (Status written = out.append(std::span(block).first(taken)); !written) {
                return written.error();
            }
        }
        return Ending::Complete;
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
}

}  // namespace

std::string_view usage_text() {
    return kUsage;
}

Result<RecordArgs> parse_args(std::span<const std::string> args) {
    if (args.empty()) return usage_error();
    RecordArgs parsed;
    parsed.device = args[0];
    bool have_seconds = false;
    bool have_out = false;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const std::string& key = args[i];
        if (key != "--rate" && key != "--seconds" && key != "--out") {
            return make_error("unknown arg: {}\n{}", key, kUsage);
        }
        if (i + 1 >= args.size()) return usage_error();
        const std::string& value = args[i + 1];
        if (key == "--rate") {
            std::optional<uint64_t> rate = parse_unsigned(value, UINT32_MAX);
            if (!rate) return Error{"bad --rate"};
            parsed.rate = static_cast<uint32_t>(*rate);
        } else if (key == "--seconds") {
            std::optional<uint64_t> seconds = parse_unsigned(value, kMaxSeconds);
            if (!seconds) return Error{"bad --seconds"};
            parsed.seconds = *seconds;
            have_seconds = true;
        } else {
            parsed.out = value;
            have_out = true;
        }
    }
    if (!have_seconds || !have_out) return usage_error();
    return parsed;
}

Status check_out_path(const std::string& path) {
    if (path.empty()) return system_text(ENOENT);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return system_text(EISDIR);
        if (!wavio::can_hold_wav(st)) {
            return make_error(
                "not recording into {}: {}, and a WAV file's header is completed in place at "
                "the end",
                path, wavio::kNotRegularFile);
        }
        if (wavio::is_flac_path(path)) {
            return make_error(
                "not overwriting {}: the tools read a file so named as FLAC, and the recording "
                "is WAV",
                path);
        }
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return system_text(errno);
        return Status::success();
    }
    if (errno != ENOENT) return system_text(errno);
    // A new file: its directory must let us in and write.
    const std::string dir = parent_directory(path);
    if (::stat(dir.c_str(), &st) != 0) return system_text(errno);
    if (!S_ISDIR(st.st_mode)) return system_text(ENOTDIR);
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return system_text(errno);
    }
    return Status::success();
}

Status run(std::span<const std::string> args) {
    Result<RecordArgs> parsed = parse_args(args);
    if (!parsed) return parsed.error();
    const RecordArgs& a = *parsed;
    if (Status path = check_out_path(a.out); !path) return path;

    auto [sender, receiver] = audio::make_capture_queue(audio::kCaptureQueueBlocks);
    Result<audio::AudioSource> source =
        soundcard::spawn({a.device, a.rate, 1, 0}, std::move(sender));
    if (!source) return source.error();
    const Clock::time_point start = Clock::now();
    const uint32_t rate = source->sample_rate;
    const uint64_t most_seconds = rate == 0 ? 0 : wavio::kMaxWavSamples / rate;
    if (a.seconds > most_seconds) {
        audio::stop_and_join(*source);
        return make_error("too long for a WAV file: {} s at {} Hz", a.seconds, rate);
    }
    Result<wavio::WavWriter> out = wavio::WavWriter::create(a.out, rate);
    if (!out) {
        audio::stop_and_join(*source);
        return out.error();
    }
    const uint64_t wanted = a.seconds * rate;
    Result<Ending> ending = Ending::Complete;
    {
        CrashHeader crash_header(out->fd());
        ending = capture(receiver, *out, wanted, a.seconds, rate, start);
        audio::stop_and_join(*source);
    }
    // What was captured stays in the file, whatever ended the recording: the
    // report says what it holds, and a failed write's text follows it.
    const Status finished = out->finish();
    if (!finished) return ending ? finished : ending.error();

    const uint64_t count = out->samples_written();
    logging::write_line(fmt::format("recorded {} samples ({:.1f}s @ {} Hz) -> {}", count,
                                    static_cast<float>(count) / static_cast<float>(rate), rate,
                                    a.out));
    if (!ending) return ending.error();
    if (*ending != Ending::Signal && count < wanted) {
        return make_error("gaps of {:.1f}s in all: {} of {} samples recorded",
                          static_cast<double>(wanted - count) / rate, count, wanted);
    }
    return Status::success();
}

}  // namespace record
