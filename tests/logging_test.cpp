#include "logging.h"

#include <cerrno>
#include <functional>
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

// Lines that differ only in their numbers are one kind; others are limited
// each on its own.
TEST(RepeatedLine, KindsAreTheTextsWithoutTheirDigits) {
    test_support::StderrCapture capture;
    logging::RepeatedLines lines;
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
        lines.write("unknown channel " + std::to_string(i), t0 + i * 1ms);
        lines.write("no audio config for device " + std::to_string(i), t0 + i * 1ms);
    }
    lines.flush(t0 + 10ms);
    lines.flush_now(t0 + 20ms);
    EXPECT_EQ(capture.stop(), (std::vector<std::string>{
                                  "quillmar-modem: unknown channel 0",
                                  "quillmar-modem: no audio config for device 0",
                                  "quillmar-modem: unknown channel 2 (this line stands for 2)",
                                  "quillmar-modem: no audio config for device 2 (this line stands for 2)",
                              }));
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
