#pragma once

// WAV and FLAC files for the one-shot tools: a whole recording read into memory as
// mono signed 16-bit samples, and mono 16-bit PCM WAV written out. Parsing and
// encoding are left to libsndfile (WAV) and libFLAC++ (FLAC, through
// audio/flac_decode.h); this module decides which reader a path goes to, which
// channel survives (brought to 16 bits by audio/sample_convert.h), and the header
// that is written.
//
// Error texts are those of the libraries and of the operating system, unchanged;
// callers put their own context in front.

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// libsndfile's file handle.
struct sf_private_tag;

namespace wavio {

// A recording as read: the first channel, one sample per frame in file order, and
// the sample rate the file declares.
struct Audio {
    std::vector<int16_t> samples;
    uint32_t sample_rate = 0;
};

// True when the path names a FLAC file by its extension alone: the text after the
// last "." of the final component (a leading dot does not start an extension),
// compared to "flac" with ASCII letters lowered. Everything else goes to WAV.
bool is_flac_path(std::string_view path);

// Reads the whole file at `path` (FLAC or WAV by is_flac_path, never by content).
// All or nothing: on any error no samples are returned. A FLAC stream that ends
// before the total its stream information declares is refused; one that runs past
// it is read whole.
Result<Audio> read_audio_i16(const std::string& path);

// The most samples a mono 16-bit WAV file holds: its RIFF size field, 36 plus two
// bytes a sample, must fit 32 bits.
inline constexpr uint64_t kMaxWavSamples = (uint64_t{0xFFFFFFFF} - 36) / 2;

// Whether a file of this kind can be written as a WAV file, whose header is
// completed in place once its samples are written: a regular file, or
// /dev/null, which takes anything. Not a FIFO, a socket or another device.
bool can_hold_wav(const struct stat& file);

// The text of the refusal of a file that cannot hold a WAV file.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// A mono 16-bit PCM WAV file written as its samples come: the plain 44-byte
// header when it is created, the samples after it in order, and the size fields
// filled in by finish(). Move-only. One dropped unfinished is finished then, its
// result lost. Used by one thread at a time.
class WavWriter {
public:
    // Creates or truncates `path` (permission bits 0666 before the umask) for a
    // recording at `sample_rate`. Refuses, before creating anything, a rate of 0
    // or one whose byte rate would not fit, and, without waiting for a reader
    // or writing anything, a path that cannot hold a WAV file (can_hold_wav;
    // kNotRegularFile).
    static Result<WavWriter> create(const std::string& path, uint32_t sample_rate);

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    // Appends `samples`. Refuses, writing none of them, samples that would take
    // the file past kMaxWavSamples. After a failed write the file holds what
    // went out before it; finish() still completes its header.
    Status append(std::span<const int16_t> samples);

    // Fills in the size fields for the samples written and closes the file.
    // Once only; later calls, and append() after it, fail.
    Status finish();

    // The samples the file holds so far.
    uint64_t samples_written() const { return written_; }

    // The file's descriptor until finish() closes it, for complete_header().
    int fd() const { return fd_; }

private:
    WavWriter(sf_private_tag* file, int fd) : file_(file), fd_(fd) {}

    sf_private_tag* file_ = nullptr;  // libsndfile's handle; null once finished
    int fd_ = -1;                     // the file, closed with `file_`
    uint64_t written_ = 0;
};

// Fills in the size fields of the file a WavWriter writes on `fd` for the
// whole samples it holds now, with fstat(2) and pwrite(2) only: async-signal-
// safe, for a crash handler that completes an unfinished recording. False
// when the file is shorter than its header or a write failed.
bool complete_header(int fd) noexcept;

// Writes `samples` as a mono 16-bit PCM WAV file with the plain 44-byte header,
// creating or truncating `path` (permission bits 0666 before the umask). The size
// fields are filled in on success. Refuses, before creating anything, a sample
// count whose size fields would not fit 32 bits and a sample rate of 0 or one whose
// byte rate would not fit. A file left half written by a failure stays in place.
Status write_wav_i16(const std::string& path, std::span<const int16_t> samples,
                     uint32_t sample_rate);

}  // namespace wavio
