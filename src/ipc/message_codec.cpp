/*
 * Decodes and encodes IpcMessage bodies. decode first has wire_check vet the body against the
 * message's descriptor, then lets libprotobuf parse it, and parses a second time only when the
 * check reported unknown fields. encoded_len and encode share one rule: when the message holds a
 * float of -0.0 anywhere, a copy is normalised to +0.0 and that copy is measured or written. The
 * recursive walk over fields, negative_zero_walk, serves both needs through its template: a const
 * message is only searched, a mutable one is changed.
 */
#include "ipc/message_codec.h"

#include <climits>
#include <cmath>
#include <type_traits>

#include "ipc/wire_check.h"

namespace ipc::ipc_message {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

bool is_negative_zero(double x) {
    return x == 0.0 && std::signbit(x);
}

// Visits every float field of `message` that holds -0.0, at any depth. With a
// const message it only tells whether there is one (stopping at the first);
// with a mutable one it replaces each by +0.0 and tells whether it did.
template <class M>
bool negative_zero_walk(M& message);

bool has_negative_zero(const Message& message) {
    return negative_zero_walk(message);
}
void clear_negative_zero(Message& message) {
    negative_zero_walk(message);
}

void append_encoding(const proto::IpcMessage& message, std::vector<uint8_t>& out) {
    const size_t length = message.ByteSizeLong();
    const size_t start = out.size();
    out.resize(start + length);
    // Writes with the sizes that ByteSizeLong just cached, so it has to follow that call; the
    // buffer has already been grown by exactly that many bytes.
    message.SerializeWithCachedSizesToArray(out.data() + start);
}

}  // namespace

Result<proto::IpcMessage> decode(std::span<const uint8_t> body) {
    Result<wire_check::Checked> checked = wire_check::check(*proto::IpcMessage::descriptor(), body);
    if (!checked) return checked.error();
    proto::IpcMessage message;
    // ParseFromArray takes an int length, so a body above INT_MAX is refused here rather than cut
    // short by the cast.
    if (body.size() > INT_MAX ||
        !message.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
        return make_error("malformed message (in IpcMessage)");
    }
    // Without unknown fields the first parse already holds only what the message carries, and it
    // is returned as it is.
    if (!checked->unknown_fields) return message;
    // Discarding unknown fields leaves their storage allocated (and gives every
    // message visited a container of its own), so the message is parsed again
    // from its own encoding without them: it then holds only what it carries.
    message.DiscardUnknownFields();
    proto::IpcMessage kept;
    // Serialising leaves out the discarded fields, so `kept` is built only from the known ones; a
    // failure here gets the same error as a failed first parse.
    if (!kept.ParseFromString(message.SerializeAsString())) {
        return make_error("malformed message (in IpcMessage)");
    }
    return kept;
}

size_t encoded_len(const proto::IpcMessage& message) {
    // The copy is made only when a -0.0 exists, and it is normalised exactly as encode does, so
    // the length returned always matches the bytes encode appends.
    if (!has_negative_zero(message)) return message.ByteSizeLong();
    proto::IpcMessage normalised(message);
    clear_negative_zero(normalised);
    return normalised.ByteSizeLong();
}

void encode(const proto::IpcMessage& message, std::vector<uint8_t>& out) {
    if (!has_negative_zero(message)) {
        append_encoding(message, out);
        return;
    }
    proto::IpcMessage normalised(message);
    clear_negative_zero(normalised);
    append_encoding(normalised, out);
}

namespace {

template <class M>
bool negative_zero_walk(M& message) {
    // Chosen by the constness of M: has_negative_zero passes a const message (search only),
    // clear_negative_zero a mutable one (replace).
    constexpr bool fix = !std::is_const_v<M>;
    const auto* type = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    bool found = false;
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_FLOAT:
                if (field->is_repeated()) {
                    for (int k = 0; k < reflection->FieldSize(message, field); ++k) {
                        if (!is_negative_zero(reflection->GetRepeatedFloat(message, field, k))) {
                            continue;
                        }
                        // In the search the first -0.0 ends the whole walk; in the fixing pass
                        // every element is visited and replaced.
                        if constexpr (!fix) return true;
                        if constexpr (fix) reflection->SetRepeatedFloat(&message, field, k, 0.0f);
                        found = true;
                    }
                } else if (is_negative_zero(reflection->GetFloat(message, field))) {
                    if constexpr (!fix) return true;
                    if constexpr (fix) reflection->SetFloat(&message, field, 0.0f);
                    found = true;
                }
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE:
                if (field->is_repeated()) {
                    for (int k = 0; k < reflection->FieldSize(message, field); ++k) {
                        bool inner;
                        if constexpr (fix) {
                            inner = negative_zero_walk(
                                *reflection->MutableRepeatedMessage(&message, field, k));
                        } else {
                            inner = negative_zero_walk(
                                reflection->GetRepeatedMessage(message, field, k));
                        }
                        // A find in a nested message ends the search at once; the fixing pass goes
                        // on and gathers the result in `found`.
                        if (!fix && inner) return true;
                        found = found || inner;
                    }
                } else if (reflection->HasField(message, field)) {
                    bool inner;
                    if constexpr (fix) {
                        inner = negative_zero_walk(*reflection->MutableMessage(&message, field));
                    } else {
                        inner = negative_zero_walk(reflection->GetMessage(message, field));
                    }
                    if (!fix && inner) return true;
                    found = found || inner;
                }
                break;
            default:
                break;
        }
    }
    // In the search `found` stays false, since every find has already returned true, so reaching
    // this line means no -0.0 was there.
    return found;
}

}  // namespace

}  // namespace ipc::ipc_message
