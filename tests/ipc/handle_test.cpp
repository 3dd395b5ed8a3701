#include "ipc/handle.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/framing.h"
#include "ipc/socket_stream.h"

namespace {

using ipc::proto::IpcMessage;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;
constexpr size_t kBody = 60000;

struct Connection {
    ipc::UniqueFd modem;
    ipc::UniqueFd parent;
    ipc::UniqueFd wake_read;
    ipc::UniqueFd wake_write;

    Connection() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair failed";
            return;
        }
        modem = ipc::UniqueFd(fds[0]);
        parent = ipc::UniqueFd(fds[1]);
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        wake_read = ipc::UniqueFd(fds[0]);
        wake_write = ipc::UniqueFd(fds[1]);
    }
};

IpcMessage frame(uint64_t id) {
    IpcMessage m;
    m.mutable_transmit_frame()->set_frame_id(id);
    m.mutable_transmit_frame()->set_data(std::string(kBody, 'q'));
    return m;
}

// Reads `count` frames from the parent's end and checks each is whole and in
// order.
void expect_frames(int fd, uint64_t count) {
    ipc::SocketStream reader(fd);
    for (uint64_t i = 0; i < count; ++i) {
        auto read = framing::read_frame(reader);
        ASSERT_TRUE(read.ok() && read->has_value()) << "frame " << i;
        EXPECT_EQ((*read)->transmit_frame().frame_id(), i);
        EXPECT_EQ((*read)->transmit_frame().data().size(), kBody);
    }
}

TEST(IpcHandle, ASlowParentMakesSendsWaitAndLosesNothing) {
    Connection c;
    const ipc::IpcHandle handle(std::move(c.modem));
    handle.give_up_when_readable(c.wake_read.get());
    constexpr uint64_t kFrames = 100;  // several times what the socket holds
    std::atomic<uint64_t> sent{0};
    auto writer = std::async(std::launch::async, [&] {
        for (uint64_t i = 0; i < kFrames; ++i) {
            Status s = handle.send(frame(i));
            if (!s) return s;
            sent.store(i + 1);
        }
        return Status::success();
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(sent.load(), kFrames) << "the socket never filled";
    expect_frames(c.parent.get(), kFrames);
    ASSERT_EQ(writer.wait_for(kHangGuard), std::future_status::ready);
    Status outcome = writer.get();
    EXPECT_TRUE(outcome.ok()) << outcome.error_text();
}

TEST(IpcHandle, ASendWaitingForRoomGivesUpOnceTheGiveUpDescriptorIsReadable) {
    Connection c;
    const ipc::IpcHandle handle(std::move(c.modem));
    handle.give_up_when_readable(c.wake_read.get());
    std::atomic<uint64_t> sent{0};
    auto writer = std::async(std::launch::async, [&] {
        for (uint64_t i = 0;; ++i) {
            Status s = handle.send(frame(i));
            if (!s) return s;
            sent.store(i + 1);
        }
    });
    // Wait until the writer is stuck: no frame completes for 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (uint64_t before = ~uint64_t{0}; before != sent.load();) {
        before = sent.load();
        std::this_thread::sleep_for(300ms);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
    const char byte = 1;
    ASSERT_EQ(::write(c.wake_write.get(), &byte, 1), 1);
    if (writer.wait_for(kHangGuard) != std::future_status::ready) {
        ::shutdown(c.parent.get(), SHUT_RDWR);  // let the writer go before failing
        FAIL() << "the blocked send did not give up";
    }
    Status outcome = writer.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text(), "terminating");
    // Every frame sent before is whole.
    expect_frames(c.parent.get(), sent.load());
}

// The bytes the parent can read now, without waiting.
std::vector<uint8_t> drain(int fd) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> chunk(1 << 16);
    for (;;) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n <= 0) return all;
        all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    }
}

// A send that gives up with part of its frame written leaves the writer cut
// short: a later send, even with room, writes nothing, so the parent never
// reads a frame behind the partial one. One that gives up before its frame's
// first byte leaves the writer usable.
TEST(IpcHandle, NoFrameFollowsOneGivenUpPartWay) {
    struct Case {
        const char* name;
        size_t body;        // the data of each frame
        bool cut_part_way;  // the give-up leaves part of a frame written
    };
    // A socket that holds a few kilobytes: a 60000-byte frame never fits, and
    // a small one goes in whole or not at all.
    const Case cases[] = {{"a large frame", kBody, true}, {"small frames", 16, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c;
        const int small_buffer = 4096;
        ASSERT_EQ(
            ::setsockopt(c.modem.get(), SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer),
            0);
        const ipc::IpcHandle handle(std::move(c.modem));
        handle.give_up_when_readable(c.wake_read.get());
        const char byte = 1;
        ASSERT_EQ(::write(c.wake_write.get(), &byte, 1), 1);  // the process is ending
        // Ids of one varint length, so that every frame has the same size.
        auto message = [&](uint64_t n) {
            IpcMessage m;
            m.mutable_transmit_frame()->set_frame_id(1000 + n);
            m.mutable_transmit_frame()->set_data(std::string(k.body, 'q'));
            return m;
        };
        // Sends until one gives up: the socket fills and nobody reads.
        uint64_t whole = 0;
        Status gave_up = Status::success();
        for (; whole < 100000; ++whole) {
            gave_up = handle.send(message(whole));
            if (!gave_up) break;
        }
        ASSERT_FALSE(gave_up.ok());
        EXPECT_EQ(gave_up.error_text(), "terminating");
        std::vector<uint8_t> read = drain(c.parent.get());
        const size_t frame_size =
            framing::encode_length(0).size() + ipc::ipc_message::encoded_len(message(0));
        // The socket is empty now: a send finds room.
        const Status later = handle.send(message(whole + 1));
        std::vector<uint8_t> after = drain(c.parent.get());
        if (k.cut_part_way) {
            ASSERT_EQ(whole, 0u);
            EXPECT_GT(read.size(), 0u);
            EXPECT_LT(read.size(), frame_size);
            ASSERT_FALSE(later.ok());
            EXPECT_EQ(later.error_text(), "an earlier frame was cut short");
            EXPECT_TRUE(after.empty()) << after.size() << " bytes behind the partial frame";
            // The half-close still goes through: the parent reads the end of
            // the stream inside the partial frame.
            ASSERT_TRUE(handle.shutdown_write().ok());
            ipc::SocketStream reader(c.parent.get());
            uint8_t rest = 0;
            auto end = reader.read_some(std::span<uint8_t>(&rest, 1));
            ASSERT_TRUE(end.ok());
            EXPECT_EQ(*end, 0u);
        } else {
            ASSERT_GT(whole, 0u);
            EXPECT_EQ(read.size(), whole * frame_size);
            ASSERT_TRUE(later.ok()) << later.error_text();
            EXPECT_EQ(after.size(), frame_size);
        }
    }
}

}  // namespace
