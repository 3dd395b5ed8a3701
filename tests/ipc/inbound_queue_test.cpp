#include "ipc/inbound_queue.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/message_codec.h"
#include "support/eventually.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator (GCC installs no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace std::chrono_literals;
using ipc::IpcInbound;

IpcInbound frame_message(uint32_t channel, std::size_t data_bytes) {
    IpcInbound event{IpcInbound::Message{}};
    auto* frame = std::get<IpcInbound::Message>(event.event).message.mutable_transmit_frame();
    frame->set_channel(channel);
    frame->set_data(std::string(data_bytes, 'x'));
    return event;
}

std::optional<uint32_t> channel_of(ipc::Received<IpcInbound> r) {
    auto* event = std::get_if<IpcInbound>(&r);
    if (event == nullptr) return std::nullopt;
    auto* message = std::get_if<IpcInbound::Message>(&event->event);
    if (message == nullptr) return std::nullopt;
    return message->message.transmit_frame().channel();
}

using test_support::eventually;

TEST(InboundQueue, CountsDecodedSizeInOnQueuingAndOutOnTaking) {
    auto [tx, rx] = ipc::make_inbound_queue();
    const IpcInbound small = frame_message(1, 10);
    const IpcInbound large = frame_message(2, 5000);
    const std::size_t small_size = ipc::inbound_size(small);
    const std::size_t large_size = ipc::inbound_size(large);
    EXPECT_GT(large_size, 5000u);
    EXPECT_EQ(ipc::inbound_size(IpcInbound{IpcInbound::Closed{}}), 0u);
    EXPECT_EQ(ipc::inbound_size(IpcInbound{IpcInbound::ReadError{"text"}}), 0u);

    EXPECT_TRUE(std::holds_alternative<ipc::QueueEmpty>(rx.try_recv()));
    ASSERT_TRUE(tx.send(small));
    ASSERT_TRUE(tx.send(large));
    ASSERT_TRUE(tx.send(IpcInbound{IpcInbound::Closed{}}));
    EXPECT_EQ(rx.queued_bytes(), small_size + large_size);
    { auto gone = std::move(tx); }

    EXPECT_EQ(channel_of(rx.try_recv()), 1u);
    EXPECT_EQ(rx.queued_bytes(), large_size);
    EXPECT_EQ(channel_of(rx.recv_timeout(10s)), 2u);
    EXPECT_EQ(rx.queued_bytes(), 0u);
    auto end = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<IpcInbound>(end));
    EXPECT_TRUE(std::holds_alternative<IpcInbound::Closed>(std::get<IpcInbound>(end).event));
    EXPECT_TRUE(std::holds_alternative<ipc::QueueClosed>(rx.try_recv()));
    EXPECT_TRUE(std::holds_alternative<ipc::QueueClosed>(rx.recv_timeout(10s)));
}

// The heap this process has in use, in bytes: what the allocator handed out
// and has not had back, with its own cost of each block where it tells it.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

void put_varint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Field `number` of wire type 2 holding `inner`.
std::string length_delimited(uint32_t number, const std::string& inner) {
    std::string out;
    put_varint(out, number << 3 | 2);
    put_varint(out, inner.size());
    return out + inner;
}

// `count` copies of field 100, an unknown varint field, three bytes each.
std::string unknown_fields(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        put_varint(out, 100 << 3);
        put_varint(out, 1);
    }
    return out;
}

std::string repeated(int count, const std::string& one) {
    std::string out;
    out.reserve(one.size() * count);
    for (int i = 0; i < count; ++i) out += one;
    return out;
}

// Bodies shaped to take far more memory than they take on the wire, or than
// libprotobuf's own measure says, and plain ones beside them.
struct Shape {
    const char* name;
    std::string body;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"unknown_fields_in_the_payload",  // ManualPtt
         length_delimited(21, unknown_fields(16000))},
        {"unknown_fields_in_the_envelope", repeated(16000, "\x30\x01") + length_delimited(21, "")},
        {"unknown_fields_in_records",  // AudioDeviceList, devices
         length_delimited(5, repeated(10000, length_delimited(2, unknown_fields(1))))},
        {"empty_device_records", length_delimited(5, repeated(20000, length_delimited(2, "")))},
        {"empty_level_records",  // InputLevelScanResult, devices
         length_delimited(8, repeated(20000, length_delimited(2, "")))},
        {"records_with_one_letter_names",
         length_delimited(5, repeated(12000, length_delimited(2, length_delimited(1, "x"))))},
        {"a_long_frame", length_delimited(10, length_delimited(2, std::string(60000, 'd')))},
        {"empty_frame", ""},
    };
    return all;
}

// Whatever shape a parent gives its messages, what each counts for in the
// queue covers the memory it holds once decoded: the unknown fields' storage
// is gone, and the allocator's cost of many small records is counted.
TEST(InboundQueue, WhatAMessageCountsForCoversTheMemoryItHoldsWhateverItsShape) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's allocator takes blocks of its own sizes (a 60000-byte "
                    "text takes 65536); the count is for the C library's, and AddressSanitizer's "
                    "counts the bytes asked for";
#endif
    constexpr int kCopies = 40;
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(shape.body.data()),
                                            shape.body.size());
        std::vector<IpcInbound> kept;
        kept.reserve(kCopies);
        std::size_t counted = 0;
        const std::size_t before = heap_in_use();
        for (int i = 0; i < kCopies; ++i) {
            auto decoded = ipc::ipc_message::decode(body);
            ASSERT_TRUE(decoded.ok()) << decoded.error_text();
            kept.push_back(IpcInbound{IpcInbound::Message{std::move(*decoded), 4 + body.size()}});
            counted += ipc::inbound_size(kept.back());
        }
        const std::size_t taken = heap_in_use() - before;
        std::printf("%-32s wire %6zu, held %8zu, counted %8zu bytes each\n", shape.name,
                    4 + body.size(), taken / kCopies, counted / kCopies);
        EXPECT_LE(taken, counted);
        EXPECT_GE(counted, kCopies * (4 + body.size()));
    }
}

// A producer thread sending on a queue's sender; on every way out of the test
// the receiver goes first (a waiting send then fails) and the thread is joined.
struct Producer {
    std::optional<ipc::InboundReceiver> rx;
    std::thread thread;

    ~Producer() {
        rx.reset();
        if (thread.joinable()) thread.join();
    }
};

TEST(InboundQueue, SenderWaitsWhileMoreThanTheLimitIsQueued) {
    // Each message counts `size`; with a limit of 3.5 sizes the fourth is the
    // first to go over, so four are queued before the sender waits, and each one
    // taken lets exactly one more in.
    const std::size_t size = ipc::inbound_size(frame_message(0, 1000));
    auto [tx, receiver] = ipc::make_inbound_queue(size * 7 / 2);
    constexpr uint32_t kMessages = 10;
    std::atomic<uint32_t> sent{0};
    Producer p{std::move(receiver), {}};
    p.thread = std::thread([sender = std::move(tx), &sent]() mutable {
        for (uint32_t i = 0; i < kMessages; ++i) {
            if (!sender.send(frame_message(i, 1000))) return;
            sent.fetch_add(1);
        }
    });
    ASSERT_TRUE(eventually([&] { return sent.load() == 4; }));
    std::this_thread::sleep_for(50ms);  // room for a wrong fifth send to show
    EXPECT_EQ(sent.load(), 4u);
    EXPECT_EQ(p.rx->queued_bytes(), 4 * size);

    for (uint32_t i = 0; i < kMessages; ++i) {
        ASSERT_EQ(channel_of(p.rx->recv_timeout(10s)), i);
        if (i + 5 <= kMessages) {
            ASSERT_TRUE(eventually([&] { return sent.load() == i + 5; })) << i;
            EXPECT_LE(p.rx->queued_bytes(), 4 * size);
        }
    }
    p.thread.join();
    EXPECT_EQ(sent.load(), kMessages);
    EXPECT_EQ(p.rx->queued_bytes(), 0u);
}

TEST(InboundQueue, AnEventLargerThanTheLimitStillGoesIntoAnEmptyQueue) {
    auto [tx, rx] = ipc::make_inbound_queue(16);
    ASSERT_TRUE(tx.send(frame_message(7, 100000)));  // no wait: nothing was queued
    EXPECT_GT(rx.queued_bytes(), 100000u);
    EXPECT_EQ(channel_of(rx.try_recv()), 7u);
    ASSERT_TRUE(tx.send(frame_message(8, 100000)));
    EXPECT_EQ(channel_of(rx.try_recv()), 8u);
}

TEST(InboundQueue, ReceiverGoneWakesAWaitingSenderAndFailsLaterSends) {
    auto [tx, rx] = ipc::make_inbound_queue(16);
    ASSERT_TRUE(tx.send(frame_message(0, 1000)));
    std::atomic<bool> returned{false};
    bool outcome = true;
    std::thread producer([&] {
        outcome = tx.send(frame_message(1, 1000));
        returned = true;
    });
    std::this_thread::sleep_for(50ms);  // room for the send to wait
    EXPECT_FALSE(returned.load());
    { auto gone = std::move(rx); }
    producer.join();
    EXPECT_FALSE(outcome);
    EXPECT_FALSE(tx.send(IpcInbound{IpcInbound::Closed{}}));
}

}  // namespace
