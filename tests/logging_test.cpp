#include "logging.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/stderr_capture.h"

namespace {

using Lines = std::vector<std::string>;

// Each way of writing a line gives exactly its bytes and one newline, the
// modem's own lines behind the one prefix, and errno as it was.
TEST(Logging, EachFormWritesItsBytesAsOneLine) {
    struct Row {
        std::string name;
        std::function<void()> write;
        std::string line;
    };
    const std::string text = "ipc send failed: Broken pipe";
    const std::vector<Row> rows = {
        {"line as given", [] { logging::write_line("cpal input stream failed, rebuilding"); },
         "cpal input stream failed, rebuilding"},
        {"parts",
         [] {
             logging::write_parts({"scan level error: ", "device gone"});
         },
         "scan level error: device gone"},
        {"empty parts",
         [] {
             logging::write_parts({"a", "", "b", ""});
         },
         "ab"},
        {"modem line", [&] { logging::modem_line(text); }, "quillmar-modem: " + text},
        {"modem line of parts", [] { logging::modem_line("audio-flac", ": ", "read failed"); },
         "quillmar-modem: audio-flac: read failed"},
        {"bytes past a NUL", [] { logging::write_line(std::string_view("a\0b", 3)); },
         std::string("a\0b", 3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::StderrCapture capture;
        errno = EIO;
        row.write();
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(capture.stop(), Lines{row.line});
    }
}

// Long lines written at once from several threads arrive whole, each in one
// piece.
TEST(Logging, LinesFromThreadsNeverInterleave) {
    constexpr int kThreads = 6;
    constexpr int kLinesEach = 200;
    test_support::StderrCapture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            const std::string body(3000, static_cast<char>('a' + t));
            for (int i = 0; i < kLinesEach; ++i) logging::modem_line(body);
        });
    }
    for (std::thread& writer : writers) writer.join();
    const Lines lines = capture.stop();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
    for (const std::string& line : lines) {
        ASSERT_EQ(line.size(), logging::kModemPrefix.size() + 3000);
        ASSERT_TRUE(line.starts_with(logging::kModemPrefix));
        const char c = line[logging::kModemPrefix.size()];
        ASSERT_EQ(line.find_first_not_of(c, logging::kModemPrefix.size()), std::string::npos)
            << "a line mixed with another";
    }
}

}  // namespace

namespace {

using Clock = logging::RepeatedLine::Clock;
using namespace std::chrono_literals;

// A flood of one kind of line costs one line a second, and every line held
// back is counted in the next one written or in the flush.
TEST(RepeatedLine, WritesAtMostOncePerIntervalAndCountsTheLinesHeldBack) {
    test_support::StderrCapture capture;
    logging::RepeatedLine line;
    const Clock::time_point t0 = Clock::now();
    line.write("refused 1", t0);
    for (int i = 2; i <= 1000; ++i) {
        line.write("refused " + std::to_string(i), t0 + std::chrono::microseconds(500 * i));
    }
    line.flush(t0 + 999ms);  // not yet due
    line.write("refused 1001", t0 + 1s);
    line.write("refused 1002", t0 + 1500ms);
    line.write("refused 1003", t0 + 1600ms);
    line.flush(t0 + 1700ms);  // not yet due
    line.flush(t0 + 2s);
    line.flush(t0 + 5s);  // nothing held back
    line.write("refused 1004", t0 + 2500ms);
    line.flush_now(t0 + 2600ms);  // nothing held back
    line.write("refused 1005", t0 + 2700ms);
    line.flush_now(t0 + 2800ms);
    EXPECT_EQ(capture.stop(), (std::vector<std::string>{
                                  "quillmar-modem: refused 1",
                                  "quillmar-modem: refused 1001 (this line stands for 1000)",
                                  "quillmar-modem: refused 1003 (this line stands for 2)",
                                  "quillmar-modem: refused 1004",
                                  "quillmar-modem: refused 1005",
                              }));
}

// What each line stands for: 1, or the count it says.
uint64_t stands_for(const std::string& line) {
    const std::string mark = " (this line stands for ";
    const std::size_t at = line.find(mark);
    if (at == std::string::npos) return 1;
    return std::stoull(line.substr(at + mark.size()));
}

// The count the lines of `lines` stand for, added up by their text without
// the count.
std::map<std::string, uint64_t> counts_by_text(const Lines& lines) {
    std::map<std::string, uint64_t> counts;
    for (const std::string& line : lines) {
        counts[line.substr(0, line.find(" (this line stands for "))] += stands_for(line);
    }
    return counts;
}

// Lines that differ only in their counts are one kind; the channel or device
// a line names tells kinds apart, so interleaved lines about two channels are
// each written and counted under their own channel.
TEST(RepeatedLines, KindsKeepTheChannelOrDeviceTheyNameAndLeaveCountsOut) {
    test_support::StderrCapture capture;
    logging::RepeatedLines lines;
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 3000; ++i) {
        const Clock::time_point at = t0 + i * 1ms;
        const int channel = i % 2 == 0 ? 7 : 3;
        lines.write("TransmitFrame: unknown channel " + std::to_string(channel), at);
        lines.write("ManualPtt channel=" + std::to_string(channel) + " keyed=true: " +
                        std::to_string(1000 + i) + " bytes already queued (limit 134217728)",
                    at);
        lines.write("ScanInputLevels: duration_ms " + std::to_string(70000 + i) +
                        " clamped to 60000 ms (request_id " + std::to_string(i) + ")",
                    at);
        if (i % 100 == 0) lines.flush(at);
    }
    lines.flush_now(t0 + 3s);
    const Lines written = capture.stop();
    uint64_t unknown_7 = 0, unknown_3 = 0, keyed_7 = 0, keyed_3 = 0, clamped = 0;
    for (const std::string& line : written) {
        if (line.starts_with("quillmar-modem: TransmitFrame: unknown channel 7")) {
            unknown_7 += stands_for(line);
        } else if (line.starts_with("quillmar-modem: TransmitFrame: unknown channel 3")) {
            unknown_3 += stands_for(line);
        } else if (line.starts_with("quillmar-modem: ManualPtt channel=7 keyed=true: ")) {
            keyed_7 += stands_for(line);
        } else if (line.starts_with("quillmar-modem: ManualPtt channel=3 keyed=true: ")) {
            keyed_3 += stands_for(line);
        } else if (line.starts_with("quillmar-modem: ScanInputLevels: duration_ms ")) {
            clamped += stands_for(line);
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(unknown_7, 1500u);
    EXPECT_EQ(unknown_3, 1500u);
    EXPECT_EQ(keyed_7, 1500u);
    EXPECT_EQ(keyed_3, 1500u);
    EXPECT_EQ(clamped, 3000u);
    // Each kind once a second over the 3 s, and once more at the end.
    EXPECT_LE(written.size(), 5u * 4);
}

std::string open_failed(int device) {
    return "TransmitFrame: open output device_id=" + std::to_string(device) + ": No such device";
}

// More kinds than the table holds: a new kind takes the place of the one
// written longest ago, whose lines held back are said first; no kind's line
// stands for another's, and every device's and channel's lines appear.
TEST(RepeatedLines, AFullTableMakesRoomByTheKindWrittenLongestAgoAfterSayingItsCount) {
    constexpr int kDevices = logging::RepeatedLines::kMaxKinds + 6;
    const Clock::time_point t0 = Clock::now();
    {
        test_support::StderrCapture capture;
        logging::RepeatedLines lines;
        std::map<std::string, uint64_t> sent;
        auto write = [&](const std::string& text, Clock::time_point at) {
            lines.write(text, at);
            ++sent["quillmar-modem: " + text];
        };
        // Three rounds over every device within a second, a hand key for
        // channel 1 now and then.
        for (int round = 0; round < 3; ++round) {
            for (int device = 1; device <= kDevices; ++device) {
                const Clock::time_point at = t0 + (round * kDevices + device) * 1ms;
                write(open_failed(device), at);
                if (device % 10 == 0) write("ManualKey channel=1 no driver registered", at);
            }
        }
        lines.flush_now(t0 + 3s);
        EXPECT_EQ(counts_by_text(capture.stop()), sent);
    }
    {
        // Device 1 three times (one written, two held back), then a line for
        // each of devices 2 to 64 fills the table: device 65 takes device 1's
        // place once device 1's two lines are said.
        test_support::StderrCapture capture;
        logging::RepeatedLines lines;
        for (int i = 0; i < 3; ++i) lines.write(open_failed(1), t0 + i * 1ms);
        for (int device = 2; device <= 65; ++device) lines.write(open_failed(device), t0 + 10ms);
        const Lines written = capture.stop();
        ASSERT_EQ(written.size(), 66u);
        EXPECT_EQ(written[63], "quillmar-modem: " + open_failed(64));
        EXPECT_EQ(written[64], "quillmar-modem: " + open_failed(1) + " (this line stands for 2)");
        EXPECT_EQ(written[65], "quillmar-modem: " + open_failed(65));
    }
}

// A parent naming ever new channels cannot grow the log without bound: past
// the kinds that may make room in one second, lines are counted and told in
// one line a second, and every line is told once.
TEST(RepeatedLines, KindsMakingRoomAreBoundedPerSecondAndTheRestCounted) {
    using logging::RepeatedLines;
    constexpr int kChannels = RepeatedLines::kMaxKinds + RepeatedLines::kMaxReplacedPerSecond + 10;
    const Clock::time_point t0 = Clock::now();
    test_support::StderrCapture capture;
    RepeatedLines lines;
    const auto unkey = [](int channel) {
        return "ManualKey channel=" + std::to_string(channel) + " no driver registered";
    };
    for (int channel = 0; channel < kChannels; ++channel) lines.write(unkey(channel), t0);
    lines.flush(t0 + 500ms);
    lines.flush(t0 + 1s);
    lines.write(unkey(kChannels), t0 + 1s);
    const Lines written = capture.stop();
    const size_t named = RepeatedLines::kMaxKinds + RepeatedLines::kMaxReplacedPerSecond;
    ASSERT_EQ(written.size(), named + 2);
    for (size_t i = 0; i < named; ++i) EXPECT_EQ(written[i], "quillmar-modem: " + unkey(int(i)));
    EXPECT_EQ(written[named],
              "quillmar-modem: 10 lines of more kinds than can be told apart held "
              "back, the last: " +
                  unkey(kChannels - 1));
    EXPECT_EQ(written[named + 1], "quillmar-modem: " + unkey(kChannels)) << "a new second";
}

TEST(Logging, AParentsTextIsShownUpTo200BytesWithoutCuttingACharacter) {
    EXPECT_EQ(logging::shown(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(logging::shown(std::string(60000, 'a')), std::string(200, 'a') + "...");
    // "é" is two bytes: one starting at byte 199 would be cut, so it goes whole.
    const std::string accented = std::string(199, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(logging::shown(accented), std::string(199, 'a') + "...");
    EXPECT_EQ(logging::shown(""), "");
}

}  // namespace
