#include "ipc/bounded_queue.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A forced item goes in whatever the queue holds. Past the limit it is first
// offered to the queued items, newest first, until one absorbs it, one says
// to append it, or none is left; an absorbing item counts what it says.
TEST(BoundedQueue, AForcedItemGoesInAndPastTheLimitIsFirstOfferedNewestFirst) {
    auto [tx, rx] = ipc::make_bounded_queue<std::string>(10);
    std::vector<std::string> asked;
    // "|" items stop the offer; one of the same letter absorbs, counting 3.
    auto absorb = [&asked](std::string& queued, std::string& offered) {
        asked.push_back(queued);
        if (queued.front() == '|') return ipc::Absorb::append();
        if (queued.front() != offered.front()) return ipc::Absorb::look_further();
        queued = offered;
        return ipc::Absorb::absorbed(3);
    };
    EXPECT_EQ(tx.force_send("a1", 2, absorb), ipc::Forced::Queued);  // under the limit: no offer
    EXPECT_EQ(tx.try_send("|", 9), ipc::Offer::Queued);
    EXPECT_EQ(tx.force_send("b1", 2, absorb), ipc::Forced::Queued);
    EXPECT_EQ(tx.force_send("c1", 2, absorb), ipc::Forced::Queued);
    EXPECT_EQ(tx.force_send("b2", 2, absorb), ipc::Forced::Absorbed);
    EXPECT_EQ(tx.force_send("a2", 2, absorb), ipc::Forced::Queued);  // not across "|"
    EXPECT_EQ(asked, (std::vector<std::string>{"|", "b1", "|", "c1", "b1", "c1", "b2", "|"}));
    EXPECT_EQ(tx.queued_bytes(), 2u + 9u + 3u + 2u + 2u);
    for (const char* expected : {"a1", "|", "b2", "c1", "a2"}) {
        EXPECT_EQ(item_of(rx.try_recv()), expected);
    }
    EXPECT_EQ(rx.queued_bytes(), 0u);
    rx.close();
    EXPECT_EQ(tx.force_send("d1", 1, absorb), ipc::Forced::Closed);
}

// A wait for an item or a descriptor returns at once for each of what it
// hears: an item, the sender's wake() (before the wait too), the descriptor
// readable, the sender gone. A queued item comes first whatever else is
// ready. Each wait could last a minute: returning within half of it is the
// hang guard, not a speed asked for.
TEST(BoundedQueue, AWaitForAnItemOrADescriptorReturnsForEachThingItHears) {
    enum class Got { Item, Empty, Closed };
    struct Row {
        const char* name;
        bool during;  // acts from another thread while the receiver waits
        std::function<void(std::optional<ipc::BoundedSender<int>>&, int ready)> act;
        Got expected;
    };
    auto readable = [](int fd) {
        const char byte = 1;
        ASSERT_EQ(::write(fd, &byte, 1), 1);
    };
    const std::vector<Row> rows = {
        {"an item", true, [](auto& tx, int) { EXPECT_EQ(tx->try_send(7, 1), ipc::Offer::Queued); },
         Got::Item},
        {"a wake before the wait", false, [](auto& tx, int) { tx->wake(); }, Got::Empty},
        {"a wake", true, [](auto& tx, int) { tx->wake(); }, Got::Empty},
        {"the descriptor readable", true, [&](auto&, int ready) { readable(ready); }, Got::Empty},
        {"the sender gone", true, [](auto& tx, int) { tx.reset(); }, Got::Closed},
        {"an item beside a wake and the descriptor", false,
         [&](auto& tx, int ready) {
             tx->wake();
             readable(ready);
             EXPECT_EQ(tx->try_send(7, 1), ipc::Offer::Queued);
         },
         Got::Item},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto [sender, rx] = ipc::make_bounded_queue<int>(10);
        std::optional<ipc::BoundedSender<int>> tx(std::move(sender));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::thread actor;
        if (row.during) {
            actor = std::thread([&] {
                std::this_thread::sleep_for(20ms);
                row.act(tx, fds[1]);
            });
        } else {
            row.act(tx, fds[1]);
        }
        const auto start = std::chrono::steady_clock::now();
        ipc::Received<int> received = rx.recv_or_ready(60s, fds[0]);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        if (actor.joinable()) actor.join();
        const Got got = std::holds_alternative<ipc::QueueEmpty>(received)    ? Got::Empty
                        : std::holds_alternative<ipc::QueueClosed>(received) ? Got::Closed
                                                                             : Got::Item;
        EXPECT_EQ(got, row.expected);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

}  // namespace
