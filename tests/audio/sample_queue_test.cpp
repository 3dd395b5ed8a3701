/*
 * Exercises the bounded queue that carries sample blocks from capture senders to one receiver. It
 * covers the queue's capacity, how it closes after the last sender or when the receiver goes, the
 * three ways a blocking send ends, and how an audio source's thread is stopped or let go. Threaded
 * tests order events with short sleeps and bound their waits with hang guards. The last test
 * checks that dropping a receiver with blocks still queued allocates nothing.
 */
#include "audio/sample_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include "support/allocation_failure.h"

namespace {

using audio::CaptureReceiver;
using audio::CaptureSender;
using audio::SampleBlock;
using audio::SendResult;
using Clock = std::chrono::steady_clock;

// Returns the first sample of a received block. When the queue reported empty or closed instead,
// it records a test failure and returns -1; alternative 0 is the block.
int16_t first_sample(ipc::Received<SampleBlock> received) {
    EXPECT_EQ(received.index(), 0u);
    if (received.index() != 0) return -1;
    return std::get<0>(received).at(0);
}

// With no argument the queue holds 64 blocks, so the 65th try_send fails, and one take frees
// exactly one slot.
TEST(CaptureQueue, TrySendStopsAtCapacityAndOneTakeFreesOneSlot) {
    auto [sender, receiver] = audio::make_capture_queue();
    for (int16_t i = 0; i < 64; ++i) ASSERT_TRUE(sender.try_send(SampleBlock{i}));
    // A refused block is not kept: after block 63 the next one to arrive is 65, never 64.
    EXPECT_FALSE(sender.try_send(SampleBlock{64}));
    EXPECT_EQ(first_sample(receiver.try_recv()), 0);
    EXPECT_TRUE(sender.try_send(SampleBlock{65}));
    EXPECT_FALSE(sender.try_send(SampleBlock{66}));
    for (int16_t i = 1; i < 64; ++i) EXPECT_EQ(first_sample(receiver.try_recv()), i);
    EXPECT_EQ(first_sample(receiver.try_recv()), 65);
    EXPECT_TRUE(std::holds_alternative<ipc::QueueEmpty>(receiver.try_recv()));
}

// The receiver sees closed only once no sender is left and the queue is drained. A block sent
// before the last sender went is still delivered.
TEST(CaptureQueue, ClosedOnlyAfterTheLastSenderAndTheLastBlock) {
    auto [sender, receiver] = audio::make_capture_queue(4);
    {
        CaptureSender copy = sender;
        ASSERT_TRUE(copy.try_send(SampleBlock{1}));
        { CaptureSender gone = std::move(sender); }
        EXPECT_EQ(first_sample(receiver.try_recv()), 1);
        EXPECT_TRUE(std::holds_alternative<ipc::QueueEmpty>(receiver.try_recv()));
        ASSERT_TRUE(copy.try_send(SampleBlock{2}));
    }
    // The block queued before the last sender went is returned at once, ahead of the closed state.
    EXPECT_EQ(first_sample(receiver.recv_timeout(std::chrono::milliseconds(10))), 2);
    EXPECT_TRUE(std::holds_alternative<ipc::QueueClosed>(receiver.try_recv()));
    // Once closed, recv_timeout returns closed at once instead of waiting out the 10 s.
    EXPECT_TRUE(
        std::holds_alternative<ipc::QueueClosed>(receiver.recv_timeout(std::chrono::seconds(10))));
}

TEST(CaptureQueue, SendsFailOnceTheReceiverIsGone) {
    auto [sender, receiver] = audio::make_capture_queue(1);
    { CaptureReceiver gone = std::move(receiver); }
    std::atomic<bool> stop{false};
    EXPECT_FALSE(sender.try_send(SampleBlock{1}));
    // The blocking send reports Closed too, without waiting on the stop flag.
    EXPECT_EQ(sender.send(SampleBlock{1}, stop), SendResult::Closed);
}

// With the queue full, send blocks until the stop flag is set, the receiver is dropped, or a take
// makes room. Each case returns its own result.
TEST(CaptureQueueThreads, WaitingSendEndsByStopFlagReceiverOrRoom) {
    std::atomic<bool> stop{false};

    // Stopped: the flag is seen within a slice while the queue stays full.
    {
        auto [sender, receiver] = audio::make_capture_queue(1);
        ASSERT_TRUE(sender.try_send(SampleBlock{1}));
        Clock::time_point set_at;
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            set_at = Clock::now();
            stop = true;
        });
        EXPECT_EQ(sender.send(SampleBlock{2}, stop), SendResult::Stopped);
        setter.join();
        // set_at is written before the join and read after it, and the join orders the two
        // accesses.
        EXPECT_LT(Clock::now() - set_at, std::chrono::seconds(5));  // hang guard
        // Reset so the later cases start with the flag clear.
        stop = false;
    }
    // Closed: the receiver going wakes the sender.
    {
        auto [sender, receiver] = audio::make_capture_queue(1);
        ASSERT_TRUE(sender.try_send(SampleBlock{1}));
        // The receiver is moved into the thread, so its destructor runs there after 20 ms while
        // the sender is blocked.
        std::thread dropper([r = std::move(receiver)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            CaptureReceiver gone = std::move(r);
        });
        EXPECT_EQ(sender.send(SampleBlock{2}, stop), SendResult::Closed);
        dropper.join();
    }
    // Sent: a take makes room, and the block arrives after the one before it.
    {
        auto [sender, receiver] = audio::make_capture_queue(1);
        ASSERT_TRUE(sender.try_send(SampleBlock{1}));
        std::thread taker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(first_sample(receiver.try_recv()), 1);
        });
        // Sent is returned only after the taker has freed the single slot.
        EXPECT_EQ(sender.send(SampleBlock{2}, stop), SendResult::Sent);
        taker.join();
        EXPECT_EQ(first_sample(receiver.try_recv()), 2);
    }
}

// stop_and_join leaves the thread ended and no longer joinable. A source dropped without it
// detaches its thread, which ends on its own once its flag is set.
TEST(AudioSourceThreads, StopAndJoinEndsTheThreadAndADroppedSourceLetsItGo) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> ended{false};
    {
        audio::AudioSource source(stop, std::thread([stop, &ended] {
                                      while (!stop->load()) std::this_thread::yield();
                                      ended = true;
                                  }),
                                  8000);
        // Nothing else sets the flag, so the loop can only end through stop_and_join.
        audio::stop_and_join(source);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(source.thread.joinable());
    }
    // Dropping a running source detaches its thread, which goes on by itself.
    auto let_go = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        audio::AudioSource source(let_go, std::thread([let_go, finished] {
                                      while (!let_go->load()) std::this_thread::yield();
                                      finished->store(true);
                                  }),
                                  8000);
    }
    let_go->store(true);
    // Polls for up to about 5 s for the detached thread to finish.
    for (int i = 0; i < 5000 && !finished->load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(finished->load());
}

}  // namespace

namespace {

// Three blocks stay queued while the receiver is destroyed on a thread whose allocations are made
// to fail.
TEST(CaptureQueueThreads, DroppingTheReceiverDropsQueuedBlocksWithoutNeedingMemory) {
    // Receivers are dropped in destructors (a pipeline's teardown), where a
    // failed allocation would end the process.
    auto [sender, receiver] = audio::make_capture_queue(4);
    for (int16_t i = 0; i < 3; ++i) ASSERT_TRUE(sender.try_send(SampleBlock(960, i)));
    std::thread dropper([&receiver = receiver] {
        pthread_setname_np(pthread_self(), "capture-dropper");
        // Allocation failures are armed only for threads of this name, so the rest of the test
        // allocates normally.
        test_support::fail_allocations("capture-dropper", -1);
        { CaptureReceiver gone = std::move(receiver); }
        test_support::disarm_allocation_failures();
    });
    dropper.join();
    // With the receiver gone, later sends fail.
    EXPECT_FALSE(sender.try_send(SampleBlock{1}));
}

}  // namespace
