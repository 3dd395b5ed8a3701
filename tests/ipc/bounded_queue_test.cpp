#include "ipc/bounded_queue.h"

#include <pthread.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/allocation_failure.h"

namespace {

using namespace std::chrono_literals;

template <class T>
std::optional<T> item_of(ipc::Received<T> r) {
    if (auto* item = std::get_if<0>(&r)) return std::move(*item);
    return std::nullopt;
}

// Items go in while the queued ones hold less than the limit, so the queue
// holds at most the limit and one item; what is taken makes room again.
TEST(BoundedQueue, RefusesWhileTheQueuedItemsHoldTheLimitAndCountsThemOutOnTaking) {
    auto [tx, rx] = ipc::make_bounded_queue<std::string>(10);
    EXPECT_EQ(tx.try_send("a", 4), ipc::Offer::Queued);
    EXPECT_EQ(tx.try_send("b", 4), ipc::Offer::Queued);
    EXPECT_EQ(tx.try_send("c", 4), ipc::Offer::Queued);  // 8 < 10: in, now 12
    EXPECT_EQ(tx.try_send("d", 1), ipc::Offer::Full);
    EXPECT_EQ(rx.queued_bytes(), 12u);
    EXPECT_EQ(item_of(rx.try_recv()), "a");
    EXPECT_EQ(tx.queued_bytes(), 8u);
    EXPECT_EQ(tx.try_send("e", 100), ipc::Offer::Queued);  // one larger than the limit
    EXPECT_EQ(tx.try_send("f", 1), ipc::Offer::Full);
    for (const char* expected : {"b", "c", "e"}) EXPECT_EQ(item_of(rx.try_recv()), expected);
    EXPECT_EQ(rx.queued_bytes(), 0u);
    rx.close();
    EXPECT_EQ(tx.try_send("g", 1), ipc::Offer::Closed);
}

TEST(BoundedQueue, AWaitingSendGoesInOnceAnItemIsTakenOrFailsWhenTheReceiverGoes) {
    auto [tx, rx] = ipc::make_bounded_queue<int>(1);
    ASSERT_TRUE(tx.send(1, 1));
    std::thread producer([&tx] { EXPECT_TRUE(tx.send(2, 1)); });
    EXPECT_EQ(item_of(rx.recv_timeout(10s)), 1);
    EXPECT_EQ(item_of(rx.recv_timeout(10s)), 2);
    producer.join();

    ASSERT_TRUE(tx.send(3, 1));
    std::optional<ipc::BoundedReceiver<int>> receiver(std::move(rx));
    std::thread waiting([&tx] { EXPECT_FALSE(tx.send(4, 1)); });
    std::this_thread::sleep_for(20ms);
    receiver.reset();
    waiting.join();
}

// Merging adds to an item still waiting; once it is taken, or while the queue
// is full, nothing merges.
TEST(BoundedQueue, MergesIntoAWaitingItemAndCountsWhatItAdds) {
    auto [tx, rx] = ipc::make_bounded_queue<std::string>(10);
    auto append_to = [](const std::string& first) {
        return [first](std::string& queued) -> std::optional<std::size_t> {
            if (queued.front() != first.front()) return std::nullopt;
            queued += first;
            return 2;
        };
    };
    EXPECT_EQ(tx.try_send("a", 2), ipc::Offer::Queued);
    EXPECT_EQ(tx.try_send("b", 2), ipc::Offer::Queued);
    EXPECT_TRUE(tx.merge_into_queued(append_to("b")));
    EXPECT_FALSE(tx.merge_into_queued(append_to("c")));
    EXPECT_EQ(tx.queued_bytes(), 6u);
    EXPECT_EQ(tx.try_send("c", 4), ipc::Offer::Queued);
    EXPECT_FALSE(tx.merge_into_queued(append_to("a")));  // full
    EXPECT_EQ(item_of(rx.try_recv()), "a");
    EXPECT_EQ(item_of(rx.try_recv()), "bb");
    EXPECT_EQ(rx.queued_bytes(), 4u);
    { auto gone = std::move(tx); }
    EXPECT_EQ(item_of(rx.try_recv()), "c");
    EXPECT_TRUE(std::holds_alternative<ipc::QueueClosed>(rx.recv_timeout(10s)));
}

TEST(BoundedQueue, FifoThenClosedOnceSenderGoneAndDrained) {
    auto [tx, rx] = ipc::make_bounded_queue<std::unique_ptr<int>>(ipc::kNoLimit);
    EXPECT_TRUE(std::holds_alternative<ipc::QueueEmpty>(rx.try_recv()));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(std::make_unique<int>(i), 1));
    { auto gone = std::move(tx); }

    for (int i = 0; i < 3; ++i) {
        auto item = item_of(rx.try_recv());
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(**item, i);
    }
    EXPECT_TRUE(std::holds_alternative<ipc::QueueClosed>(rx.try_recv()));
    EXPECT_TRUE(std::holds_alternative<ipc::QueueClosed>(rx.recv_timeout(10s)));
}

// A queue without a limit takes every item, however much the queued ones hold,
// and neither kind of send waits; it still counts what it holds.
TEST(BoundedQueue, WithoutALimitNeverRefusesOrWaitsForRoom) {
    auto [tx, rx] = ipc::make_bounded_queue<int>(ipc::kNoLimit);
    const std::size_t huge = std::size_t{1} << 62;
    EXPECT_EQ(tx.try_send(1, huge), ipc::Offer::Queued);
    EXPECT_EQ(tx.try_send(2, huge), ipc::Offer::Queued);
    EXPECT_TRUE(tx.send(3, huge));  // would wait forever on a bounded queue
    EXPECT_EQ(tx.try_send(4, 1), ipc::Offer::Queued);
    EXPECT_EQ(rx.queued_bytes(), 3 * huge + 1);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(item_of(rx.try_recv()), i);
    EXPECT_EQ(tx.queued_bytes(), 0u);
    EXPECT_EQ(tx.limit(), ipc::kNoLimit);
}

TEST(BoundedQueue, TimedWaitReturnsEmptyOrWakesForAnItemOrTheSendersEnd) {
    auto [tx, rx] = ipc::make_bounded_queue<int>(ipc::kNoLimit);
    EXPECT_TRUE(std::holds_alternative<ipc::QueueEmpty>(rx.recv_timeout(1ms)));

    std::thread producer([sender = std::move(tx)]() mutable {
        EXPECT_TRUE(sender.send(42, 1));
        auto gone = std::move(sender);
    });
    EXPECT_EQ(item_of(rx.recv_timeout(10s)), 42);
    EXPECT_TRUE(std::holds_alternative<ipc::QueueClosed>(rx.recv_timeout(10s)));
    producer.join();
}

TEST(BoundedQueue, AClosedOrDroppedReceiverRefusesSendsAndAClosedOneHandsOutWhatWasQueued) {
    auto [tx, rx] = ipc::make_bounded_queue<int>(ipc::kNoLimit);
    EXPECT_TRUE(tx.send(1, 1));
    rx.close();
    EXPECT_FALSE(tx.send(2, 1));
    EXPECT_EQ(tx.try_send(2, 1), ipc::Offer::Closed);
    EXPECT_EQ(item_of(rx.try_recv()), std::optional<int>(1));
    EXPECT_TRUE(std::holds_alternative<ipc::QueueEmpty>(rx.try_recv()));

    auto [tx2, rx2] = ipc::make_bounded_queue<int>(ipc::kNoLimit);
    EXPECT_TRUE(tx2.send(1, 1));
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send(2, 1));
}

TEST(BoundedQueue, DroppingTheReceiverDropsWhatIsQueuedWithoutNeedingMemory) {
    // Receivers are dropped in destructors and at threads' ends, where a
    // failed allocation would end the process.
    auto [tx, rx] = ipc::make_bounded_queue<std::shared_ptr<int>>(ipc::kNoLimit);
    auto item = std::make_shared<int>(7);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(item, 1));
    EXPECT_EQ(item.use_count(), 4);
    std::thread dropper([&rx = rx] {
        pthread_setname_np(pthread_self(), "queue-dropper");
        test_support::fail_allocations("queue-dropper", -1);
        { auto gone = std::move(rx); }
        test_support::disarm_allocation_failures();
    });
    dropper.join();
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_FALSE(tx.send(item, 1));
}

}  // namespace
