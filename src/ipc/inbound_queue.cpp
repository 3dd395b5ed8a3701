#include "ipc/inbound_queue.h"

#include <algorithm>
#include <variant>

namespace ipc {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Texts this long or longer live in a heap block of their own (shorter ones
// fit in the std::string object).
constexpr std::size_t kShortText = 16;

std::size_t text_blocks(const std::string& text) {
    return 1 + (text.size() >= kShortText ? 1 : 0);  // the string object, its characters
}

// The heap blocks inside `message` (not counting the message object itself):
// its set message fields, text fields and repeated fields' arrays, and what
// they hold in turn.
std::size_t heap_blocks(const Message& message) {
    const auto* reflection = message.GetReflection();
    const auto* type = message.GetDescriptor();
    std::size_t blocks = 0;
    std::string scratch;
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        const bool text = field->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
        const bool nested = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
        if (field->is_repeated()) {
            const int size = reflection->FieldSize(message, field);
            if (size == 0) continue;
            ++blocks;  // the array
            for (int k = 0; k < size; ++k) {
                if (nested) {
                    blocks += 1 + heap_blocks(reflection->GetRepeatedMessage(message, field, k));
                } else if (text) {
                    blocks += text_blocks(
                        reflection->GetRepeatedStringReference(message, field, k, &scratch));
                }
            }
        } else if (nested) {
            if (reflection->HasField(message, field)) {
                blocks += 1 + heap_blocks(reflection->GetMessage(message, field));
            }
        } else if (text) {
            const std::string& value = reflection->GetStringReference(message, field, &scratch);
            if (!value.empty()) blocks += text_blocks(value);
        }
    }
    return blocks;
}

}  // namespace

const std::size_t kInboundItemOverhead = 32;

std::size_t message_memory(const proto::IpcMessage& message) {
    return message.SpaceUsedLong() + kHeapBlockOverhead * heap_blocks(message);
}

std::size_t inbound_size(const IpcInbound& event) {
    const auto* message = std::get_if<IpcInbound::Message>(&event.event);
    if (message == nullptr) return 0;
    return std::max(message->wire_bytes, message_memory(message->message)) + kInboundItemOverhead;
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
