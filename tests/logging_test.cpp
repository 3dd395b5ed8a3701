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
