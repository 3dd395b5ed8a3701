#pragma once

// The record tool: one channel of a capture device for a given number of
// seconds, written to a mono 16-bit PCM WAV file as it is captured, the header
// completed at the end, then one report line on standard error. It ends once
// the file holds seconds x rate samples (early, on a device that delivers
// faster than real time), or when the time asked for has passed with a short
// allowance for the capture's latency and a slow device clock, or at a
// termination signal (termination.h; the caller installs its handlers and
// raises the signal again afterwards). Whatever ended it, what was captured
// stays in a complete file: also after a write that failed, and after a crash
// signal (the crash handler completes the header for the samples written, see
// termination::set_crash_step). Whatever would make the file fail before
// anything is captured (an out path the file cannot be created at, one that
// cannot be finished as a WAV file, an existing file read as another format,
// a recording too long for a WAV file) is refused before the file is created,
// and before the device opens where the path tells.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace record {

// The parsed arguments.
struct RecordArgs {
    std::string device;  // ALSA PCM name or alias, passed on as is
    std::string out;     // path of the WAV file
    uint64_t seconds = 0;
    uint32_t rate = 48000;  // Hz asked for

    bool operator==(const RecordArgs&) const = default;
};

// The most seconds a deadline on the monotonic clock (signed 64-bit
// nanoseconds) can be set that far ahead.
inline constexpr uint64_t kMaxSeconds = 9223372036;

// "usage: quillmar-modem --record <device> --seconds <N> --out <file.wav> [--rate <hz>]"
std::string_view usage_text();

// The device, then key and value pairs ("--seconds", "--out", "--rate"), left
// to right; a key given twice takes its last value. Numbers are an optional
// "+" and decimal digits; seconds at most kMaxSeconds.
Result<RecordArgs> parse_args(std::span<const std::string> args);

// Why `path` cannot take the recording, found without creating anything: the
// error the WAV writer's open would give (empty, a missing or unwritable
// directory, a directory, an existing file without write permission), an
// existing file that cannot be finished as a WAV file (anything but a regular
// file or /dev/null: a FIFO, a socket, another device), or an existing file
// whose name the tools read as FLAC, which is never overwritten with WAV data.
// Success when the recording may be written there.
Status check_out_path(const std::string& path);

// Parses `args`, records into the file, and prints
// "recorded {} samples ({:.1f}s @ {} Hz) -> {}" on standard error. The capture
// device is open only while recording; the file is created once it is open.
// A recording that holds fewer samples than asked for, unless a termination
// signal ended it, fails with "gaps of {:.1f}s in all: {} of {} samples
// recorded" (the seconds missing) after the report line. A write that fails
// (the file-size limit, a full disk) ends the recording: the header is
// completed for the samples written, the report line says so, and the
// library's text is the error.
Status run(std::span<const std::string> args);

}  // namespace record
