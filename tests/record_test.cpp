/*
 * Tests record's argument parser and out-path check directly, then runs the built executable with
 * --record against paced test capture devices. Before each executable test, the fixture writes a
 * ramp capture file and an ALSA configuration (asound.conf) into its scratch directory. Each run
 * goes through a timeout guard. The tests check the WAV file written, the final summary line on
 * stderr, and that every refusal exits with status 1 and leaves no new file behind.
 */
#include "record.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/alsa_config.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"
#include "wavio.h"

namespace {

namespace fs = std::filesystem;
using record::RecordArgs;
using test_support::AlsaConfig;
using test_support::PacedPcm;
using test_support::run_process;
using test_support::ScopedAlsaConfig;
using test_support::ScratchDir;

// parse_args returns this text on its own when a required pair is missing, and after an "unknown
// arg" line otherwise; the executable prints either one with "record: " in front and a newline
// after.
const std::string kUsage =
    "usage: quillmar-modem --record <device> --seconds <N> --out <file.wav> [--rate <hz>]";

// The table pins the numeric edges. A single leading '+' is accepted; '-', a blank, an empty value
// or a suffix is refused. --seconds accepts 9223372036 and refuses 9223372037. --rate accepts
// 4294967295 and refuses 4294967296, and it defaults to 48000. A repeated key keeps its last
// value.
TEST(RecordArgs, ParsesPairsAndRefusesWhatIsNotAnArgument) {
    struct Case {
        std::vector<std::string> args;
        // A RecordArgs means the parse must succeed and compare equal; a string means it must fail
        // with exactly that text.
        std::variant<RecordArgs, std::string> expected;  // the arguments, or the error text
    };
    const std::string unknown_verbose = "unknown arg: --verbose\n" + kUsage;
    const std::vector<Case> cases = {
        {{}, kUsage},
        {{"hw:1,0"}, kUsage},
        {{"hw:1,0", "--seconds", "5"}, kUsage},
        {{"hw:1,0", "--seconds", "5", "--out"}, kUsage},
        {{"hw:1,0", "--out", "a.wav", "--seconds"}, kUsage},
        {{"hw:1,0", "--seconds", "5", "--out", "a.wav", "--verbose", "x"}, unknown_verbose},
        // An unknown key in last place is matched before its missing value.
        {{"hw:1,0", "--seconds", "5", "--out", "a.wav", "--verbose"}, unknown_verbose},
        {{"hw:1,0", "--Seconds", "5"}, "unknown arg: --Seconds\n" + kUsage},
        {{"hw:1,0", "--seconds", "+5", "--out", "a.wav"}, RecordArgs{"hw:1,0", "a.wav", 5, 48000}},
        {{"", "--out", "", "--seconds", "0", "--rate", "0"}, RecordArgs{"", "", 0, 0}},
        {{"d", "--seconds", "9223372036", "--out", "o", "--rate", "+4294967295"},
         RecordArgs{"d", "o", 9223372036, 4294967295u}},
        {{"d", "--seconds", "5s", "--out", "o"}, "bad --seconds"},
        {{"d", "--seconds", "-5", "--out", "o"}, "bad --seconds"},
        {{"d", "--seconds", "", "--out", "o"}, "bad --seconds"},
        {{"d", "--seconds", "+", "--out", "o"}, "bad --seconds"},
        {{"d", "--seconds", "++5", "--out", "o"}, "bad --seconds"},
        {{"d", "--seconds", " 5", "--out", "o"}, "bad --seconds"},
        {{"d", "--seconds", "18446744073709551616", "--out", "o"}, "bad --seconds"},
        {{"d", "--seconds", "9223372037", "--out", "o"}, "bad --seconds"},
        {{"d", "--seconds", "1", "--out", "o", "--rate", "1.5"}, "bad --rate"},
        {{"d", "--seconds", "1", "--out", "o", "--rate", "4294967296"}, "bad --rate"},
        {{"d", "--seconds", "1", "--out", "a.wav", "--out", "b.wav"},
         RecordArgs{"d", "b.wav", 1, 48000}},
        // Every value is parsed: an invalid first one fails the call.
        {{"d", "--rate", "x", "--rate", "44100", "--seconds", "1", "--out", "o"}, "bad --rate"},
        // The first error ends the parse.
        {{"d", "--rate", "x", "--bogus"}, "bad --rate"},
        // The device and --out take any text.
        {{"--out", "--seconds", "1", "--out", "--rate"}, RecordArgs{"--out", "--rate", 1, 48000}},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Brackets make empty and blank arguments visible in a failure message: {"", "--out"} is
        // shown as "[][--out]".
        for (const auto& a : c.args) shown += "[" + a + "]";
        Result<RecordArgs> parsed = record::parse_args(c.args);
        if (const auto* want = std::get_if<RecordArgs>(&c.expected)) {
            ASSERT_TRUE(parsed.ok()) << shown << ": " << parsed.error_text();
            EXPECT_EQ(*parsed, *want) << shown;
        } else {
            ASSERT_FALSE(parsed.ok()) << shown;
            EXPECT_EQ(parsed.error_text(), std::get<std::string>(c.expected)) << shown;
        }
    }
}

// Builds one path of each kind check_out_path tells apart: plain files, a read-only file, a
// read-only directory, a FIFO and a bound Unix socket. After the checks, the directory listing and
// the FLAC file's bytes show that no case created or changed anything.
TEST(RecordOutPath, RefusesWhatTheWriterWouldRefuseAndCreatesNothing) {
    ScratchDir dir;
    test_support::write_bytes(dir.file("file"), {1, 2});
    test_support::write_bytes(dir.file("locked.wav"), {1, 2});
    test_support::write_bytes(dir.file("take.flac"), {1, 2});
    test_support::write_bytes(dir.file("take.Flac"), {1, 2});
    ::chmod(dir.file("locked.wav").c_str(), 0444);
    fs::create_directory(dir.path() / "sealed");
    ::chmod(dir.file("sealed").c_str(), 0555);
    ASSERT_EQ(::mkfifo(dir.file("take.fifo").c_str(), 0644), 0);
    // The socket is bound and then closed; the socket file stays in the directory, giving a path
    // that is not a regular file and has no listener.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir.file("take.sock");
    // The strictly-less bound leaves room for the terminating NUL that the memcpy below copies
    // along with the path.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(listening);
    // Root bypasses permission bits, so the cases marked needs_permissions cannot fail for root
    // and are skipped.
    const bool root = ::geteuid() == 0;

    const auto flac = [](const std::string& path) {
        return "not overwriting " + path +
               ": the tools read a file so named as FLAC, and the recording is WAV";
    };
    const auto not_regular = [](const std::string& path) {
        return "not recording into " + path +
               ": not a regular file, and a WAV file's header is completed in place at the end";
    };
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
        bool needs_permissions = false;
    };
    // Only an existing file named as FLAC is refused, whatever the case of the extension
    // (take.Flac); new.flac does not exist yet and is accepted. The character device /dev/full is
    // refused while /dev/null is accepted.
    const std::vector<Case> cases = {
        {"", std::strerror(ENOENT)},
        {dir.file("missing/x.wav"), std::strerror(ENOENT)},
        {dir.file("sealed"), std::strerror(EISDIR)},
        {dir.file("file/x.wav"), std::strerror(ENOTDIR)},
        {dir.file("locked.wav"), std::strerror(EACCES), true},
        {dir.file("sealed/x.wav"), std::strerror(EACCES), true},
        // An existing recording the tools read as FLAC keeps its content.
        {dir.file("take.flac"), flac(dir.file("take.flac"))},
        {dir.file("take.Flac"), flac(dir.file("take.Flac"))},
        // What cannot be finished as a WAV file: a FIFO, a socket, a device.
        {dir.file("take.fifo"), not_regular(dir.file("take.fifo"))},
        {socket_path, not_regular(socket_path)},
        {"/dev/full", not_regular("/dev/full")},
        {"/dev/null", ""},
        {dir.file("file"), ""},
        {dir.file("new.wav"), ""},
        {dir.file("new.flac"), ""},
    };
    for (const Case& c : cases) {
        if (c.needs_permissions && root) continue;  // root writes anyway, as the writer would
        Status status = record::check_out_path(c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(status.ok()) << c.path << ": " << status.error_text();
        } else {
            ASSERT_FALSE(status.ok()) << c.path;
            EXPECT_EQ(status.error_text(), c.error) << c.path;
        }
    }
    // new.wav and new.flac were accepted yet are absent here: the check only inspects the path and
    // writes nothing.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"file", "locked.wav", "sealed", "take.Flac",
                                                 "take.fifo", "take.flac", "take.sock"}));
    EXPECT_EQ(test_support::read_bytes(dir.file("take.flac")), (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(fs::is_empty(dir.path() / "sealed"));
    ::chmod(dir.file("sealed").c_str(), 0755);
}

// ---- The executable over paced test devices ----

// A capture file of `frames` 16-bit samples counting up from 0 (wrapping).
std::string write_ramp(const ScratchDir& dir, int frames) {
    // Each sample is written low byte first, so frame i holds the 16-bit value i mod 65536. Read
    // back as int16_t, frame 32768 is -32768, matching the cast in the ordering check. SetUp asks
    // for 3 * 48000 frames, three seconds at 48000 Hz.
    std::vector<uint8_t> raw;
    for (int i = 0; i < frames; ++i) {
        raw.push_back(static_cast<uint8_t>(i));
        raw.push_back(static_cast<uint8_t>(i >> 8));
    }
    const std::string path = dir.file("ramp.raw");
    test_support::write_bytes(path, raw);
    return path;
}

std::string last_line(const std::string& text) {
    // Returns the final line with its newline, or "" when the text does not end in one. The search
    // starts at size - 2 to step over that last newline: "a\nb\n" finds the '\n' at index 1 and
    // gives "b\n".
    if (text.empty() || text.back() != '\n') return "";
    const std::size_t start = text.rfind('\n', text.size() - 2);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

// Runs the tool under a hang guard; the guard's status 124 shows a hang.
test_support::ProcessResult record(const std::vector<std::string>& args) {
    // timeout's first argument is the limit in seconds, and the tool's own arguments follow
    // --record.
    std::vector<std::string> guarded = {"60", QUILLMAR_MODEM_EXE, "--record"};
    guarded.insert(guarded.end(), args.begin(), args.end());
    return run_process("/usr/bin/timeout", guarded);
}

class RecordThreads : public testing::Test {
protected:
    // "ramp" offers 44100 and 48000 Hz and plays the ramp file. "cd" offers only 44100 Hz with a
    // 1000 Hz tone. "null" is ALSA's null plugin, which produces zero samples on capture.
    void SetUp() override {
        PacedPcm ramp;
        ramp.stream = "capture";
        ramp.rates = {44100, 48000};
        ramp.capture_file = write_ramp(dir_, 3 * 48000);
        PacedPcm cd;
        cd.stream = "capture";
        cd.rates = {44100};
        cd.tone_hz = 1000;
        config_.pcm("ramp", ramp)
            .pcm("cd", cd)
            .raw("pcm.null {\n  type null\n}")
            .hint("ramp", "Ramp", "Input")
            .hint("cd", "CD", "Input")
            .hint("null", "Discard all samples (playback) or generate zero samples (capture)");
        // Kept in a unique_ptr so the scoped configuration is built here, after config_ has been
        // filled in, rather than when the fixture is constructed; it lasts for the whole test.
        scoped_ = std::make_unique<ScopedAlsaConfig>(dir_, config_);
    }

    std::string out(const std::string& name) const { return dir_.file(name); }

    ScratchDir dir_;
    AlsaConfig config_;
    std::unique_ptr<ScopedAlsaConfig> scoped_;
};

TEST_F(RecordThreads, OneSecondIsTheDevicesSignalInOrderAtTheOpenedRate) {
    const std::string path = out("one.wav");
    auto r = record({"ramp", "--seconds", "1", "--out", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    Result<wavio::Audio> audio = wavio::read_audio_i16(path);
    ASSERT_TRUE(audio.ok()) << audio.error_text();
    EXPECT_EQ(audio->sample_rate, 48000u);
    const std::size_t n = audio->samples.size();
    // The second asked for, and at most the rest of the capture's block of
    // 20 ms that reached it.
    EXPECT_GE(n, 48000u);
    EXPECT_LT(n, 48000u + 960);
    // Every sample equals its index, so no block was dropped, repeated or reordered between
    // capture and file.
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(audio->samples[i], static_cast<int16_t>(i)) << i;
    }
    EXPECT_EQ(last_line(r.err), fmt::format("recorded {} samples ({:.1f}s @ 48000 Hz) -> {}\n", n,
                                            static_cast<float>(n) / 48000.0f, path));
    // n lies in [48000, 48960), so n / 48000 always prints as 1.0.
    EXPECT_NE(last_line(r.err).find("(1.0s @ 48000 Hz)"), std::string::npos) << r.err;
}

// The largest resident set of any child process waited for so far, in KiB.
[[maybe_unused]] long children_peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

TEST_F(RecordThreads, ADeviceFasterThanRealTimeRecordsTheCountAskedForInBoundedMemory) {
    // "null" delivers silence as fast as it is read: a clock deadline alone
    // let one second hold hours of samples.
    const std::string path = out("null.wav");
    // Rate 8000 is asked for and "null" opens at it, as the rate read back from the file shows.
    auto r = record({"null", "--seconds", "1", "--out", path, "--rate", "8000"});
    ASSERT_EQ(r.status, 0) << r.err;
    Result<wavio::Audio> audio = wavio::read_audio_i16(path);
    ASSERT_TRUE(audio.ok()) << audio.error_text();
    EXPECT_EQ(audio->sample_rate, 8000u);
    const std::size_t n = audio->samples.size();
    // The block that reaches the count is kept whole: one block at most past it.
    EXPECT_GE(n, 8000u);
    // The bound allows at most one further block, taken here as at most 8192 samples, beyond the
    // 8000 asked for.
    EXPECT_LT(n, 8000u + 8192u);
    EXPECT_EQ(last_line(r.err), fmt::format("recorded {} samples ({:.1f}s @ 8000 Hz) -> {}\n", n,
                                            static_cast<float>(n) / 8000.0f, path));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The recording took a few kilobytes; before, this run held hundreds of MB.
    EXPECT_LT(children_peak_rss_kib(), 64 * 1024);
#endif
}

TEST_F(RecordThreads, ZeroSecondsWritesAnEmptyFile) {
    const std::string path = out("zero.wav");
    auto r = record({"ramp", "--seconds", "0", "--out", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "recorded 0 samples (0.0s @ 48000 Hz) -> " + path + "\n");
    // 44 bytes is a canonical WAV header with no data; reading the file back confirms the header
    // is complete.
    EXPECT_EQ(fs::file_size(path), 44u);
    Result<wavio::Audio> audio = wavio::read_audio_i16(path);
    ASSERT_TRUE(audio.ok()) << audio.error_text();
    EXPECT_EQ(audio->sample_rate, 48000u);
    EXPECT_TRUE(audio->samples.empty());
}

TEST_F(RecordThreads, ADeviceWithoutTheAskedRateRecordsAtTheRateItOpens) {
    const std::string path = out("cd.wav");
    auto r = record({"cd", "--seconds", "1", "--out", path});
    ASSERT_EQ(r.status, 0) << r.err;
    Result<wavio::Audio> audio = wavio::read_audio_i16(path);
    ASSERT_TRUE(audio.ok()) << audio.error_text();
    EXPECT_EQ(audio->sample_rate, 44100u);
    EXPECT_GE(audio->samples.size(), 44100u);
    // No --rate is given, so 48000 is asked for, but "cd" opens only at 44100. 882 samples is 20
    // ms at 44100 Hz, one capture block.
    EXPECT_LT(audio->samples.size(), 44100u + 882);
    EXPECT_EQ(last_line(r.err), fmt::format("recorded {} samples (1.0s @ 44100 Hz) -> {}\n",
                                            audio->samples.size(), path));
}

// Each refusal exits with status 1, writes nothing to stdout and its message to stderr. The cases
// fix an order: a missing directory is reported before the unknown device "nosuch" is looked for.
TEST_F(RecordThreads, RefusalsComeBeforeTheRecordingAndLeaveNoFile) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string missing_dir = out("missing/x.wav");
    const std::string fifo = out("take.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::vector<Case> cases = {
        {{}, "record: " + kUsage + "\n"},
        {{"ramp", "--seconds", "1", "--out", out("a.wav"), "--verbose", "x"},
         "record: unknown arg: --verbose\n" + kUsage + "\n"},
        {{"nosuch", "--seconds", "1", "--out", out("a.wav")},
         "record: input device not found: nosuch\n"},
        // The out path is looked at before the device.
        {{"nosuch", "--seconds", "3600", "--out", missing_dir},
         std::string("record: ") + std::strerror(ENOENT) + "\n"},
        {{"ramp", "--seconds", "3600", "--out", dir_.path().string()},
         std::string("record: ") + std::strerror(EISDIR) + "\n"},
        // A FIFO nobody reads: refused at once, the device never looked for.
        {{"nosuch", "--seconds", "1", "--out", fifo},
         "record: not recording into " + fifo +
             ": not a regular file, and a WAV file's header is completed in place at the end\n"},
        // 50000 s at 48000 Hz is 2.4e9 samples, more than a WAV file holds.
        {{"ramp", "--seconds", "50000", "--out", out("a.wav")},
         "record: too long for a WAV file: 50000 s at 48000 Hz\n"},
        {{"cd", "--seconds", "48696", "--out", out("a.wav"), "--rate", "44100"},
         "record: too long for a WAV file: 48696 s at 44100 Hz\n"},
        {{"ramp", "--seconds", "9223372036", "--out", out("a.wav"), "--rate", "44100"},
         "record: too long for a WAV file: 9223372036 s at 44100 Hz\n"},
    };
    for (const Case& c : cases) {
        auto r = record(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir_.path()))
        entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    // asound.conf and ramp.raw come from SetUp and take.fifo from this test; no refused run left
    // an a.wav.
    EXPECT_EQ(entries, (std::vector<std::string>{"asound.conf", "ramp.raw", "take.fifo"}));
}

}  // namespace
