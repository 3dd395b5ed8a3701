#pragma once

// The inbound queue from the "ipc-reader" thread to the main loop: first in
// first out, one producer and one consumer, bounded by the memory the messages
// it holds take. A parent that sends faster than the main loop takes makes the
// reader wait, and its writes then block in the socket; nothing is dropped and
// no order changes. The bound is by memory only, so that a parent writing a
// long burst without reading can never meet a count-based bound while the
// modem's own reports fill its socket. Each message counts at least the bytes
// it took on the wire, and what it holds in memory where that is more (many
// small records decode to far more than they took), so that whatever shape a
// parent gives its messages the queue holds in memory no more than the bound
// and one message.
//
// It is a bounded queue (bounded_queue.h) whose reader waits for room.

#include <cstddef>
#include <utility>

#include "ipc/bounded_queue.h"
#include "ipc/inbound.h"

namespace ipc {

// Decoded bytes the queued messages may hold before the reader waits: far above
// any honest burst (hundreds of thousands of frames to transmit).
inline constexpr std::size_t kInboundQueueBytes = std::size_t{256} << 20;

// What holding one event in the queue costs beyond its message's
// SpaceUsedLong (which already counts the message object itself): the rest of
// its queue slot and the allocator's share of the queue's storage. Measured
// with a flood of empty frames, the cheapest item a parent can send: about
// 58 resident bytes each, of which SpaceUsedLong counts 32.
extern const std::size_t kInboundItemOverhead;

// What the allocator may take for one heap block beyond the bytes asked for
// (its header and its rounding up): at most 31 bytes with glibc's malloc.
inline constexpr std::size_t kHeapBlockOverhead = 32;

// What a decoded message holds in memory: libprotobuf's SpaceUsedLong, which
// counts each object and buffer at the size asked for, and kHeapBlockOverhead
// for each heap block inside the message.
std::size_t message_memory(const proto::IpcMessage& message);

// What an event counts for in the queue's bound: the larger of its frame's
// wire bytes and its message's memory, and kInboundItemOverhead; the end
// events (one per connection) count nothing.
std::size_t inbound_size(const IpcInbound& event);

// The reader's end. Move-only; destroying it closes the queue for the consumer.
class InboundSender {
public:
    explicit InboundSender(BoundedSender<IpcInbound> queue) : queue_(std::move(queue)) {}

    // Queues `event` behind the others, counted as inbound_size(event), first
    // waiting while the events already queued hold the limit or more (an event
    // larger than the limit thus still goes into an emptied queue). Returns
    // false, dropping the event, when the receiver is gone, also while waiting.
    bool send(IpcInbound event);

private:
    BoundedSender<IpcInbound> queue_;
};

// The main loop's end. Destroying it drops what is still queued and makes
// every send fail (a waiting one at once).
using InboundReceiver = BoundedReceiver<IpcInbound>;

// A new empty inbound queue whose reader waits while the queued events hold
// `limit` bytes or more.
std::pair<InboundSender, InboundReceiver> make_inbound_queue(
    std::size_t limit = kInboundQueueBytes);

}  // namespace ipc
