#include "ipc/inbound_queue.h"

#include <variant>

namespace ipc {

const std::size_t kInboundItemOverhead = 68;

std::size_t inbound_size(const IpcInbound& event) {
    const auto* message = std::get_if<IpcInbound::Message>(&event.event);
    return message == nullptr ? 0 : message->message.SpaceUsedLong() + kInboundItemOverhead;
}

bool InboundSender::send(IpcInbound event) {
    // Measured before the queue's lock: it walks the whole message.
    const std::size_t size = inbound_size(event);
    return queue_.send(std::move(event), size);
}

std::pair<InboundSender, InboundReceiver> make_inbound_queue(std::size_t limit) {
    auto [sender, receiver] = make_bounded_queue<IpcInbound>(limit);
    return {InboundSender(std::move(sender)), std::move(receiver)};
}

}  // namespace ipc
