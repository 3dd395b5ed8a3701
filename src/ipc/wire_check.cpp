/*
 * Checks an encoded protobuf body field by field against its descriptor before it is parsed. check
 * wraps the body in a Cursor and hands it to check_message. check_message reads each key and looks
 * up its field number: a field the schema does not define is skipped by wire type through
 * skip_value and skip_group, and a defined field goes to check_value, which recurses into nested
 * messages one level deeper. A Failure collects path frames while the recursion unwinds, and check
 * joins them outermost first. A single bool, passed by reference through every level, records
 * whether any message held a field the schema does not define.
 */
#include "ipc/wire_check.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ipc/utf8.h"

namespace ipc::wire_check {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : uint32_t {
    kVarint = 0,
    kFixed64 = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5,
};

// A failure and the path to it, innermost frame first (frames are added while
// the walk unwinds).
struct Failure {
    std::string reason;
    std::vector<std::string> path;
};

struct Cursor {
    const uint8_t* p;
    const uint8_t* end;

    size_t left() const { return static_cast<size_t>(end - p); }
};

// Reads one varint of at most 10 bytes. Returns the failure text, or nullptr.
const char* read_varint(Cursor& c, uint64_t* value, size_t* length = nullptr) {
    // Each byte adds its low seven bits at shift 7*i, lowest group first, and a clear top bit ends
    // the varint. For example, the bytes 0xAC 0x02 give 44 | (2 << 7) = 300, with a length of 2.
    uint64_t v = 0;
    for (size_t i = 0; i < 10; ++i) {
        if (c.p == c.end) return "truncated varint";
        const uint8_t b = *c.p++;
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            *value = v;
            if (length != nullptr) *length = i + 1;
            return nullptr;
        }
    }
    // Ten bytes that all carry the continuation bit are refused, since ten groups of seven bits
    // already cover 64 bits.
    return "varint longer than 10 bytes";
}

struct Key {
    uint32_t number;
    uint32_t wire_type;
};

// Reads and validates one key: at most 5 bytes, field number not 0, wire type
// not 6 or 7.
std::optional<Failure> read_key(Cursor& c, Key* key) {
    uint64_t raw = 0;
    size_t length = 0;
    if (const char* why = read_varint(c, &raw, &length)) return Failure{why, {}};
    // A key must fit in 32 bits, so a longer encoding or a larger value fails here, before it is
    // split.
    if (length > 5 || raw > UINT32_MAX) return Failure{"invalid key", {}};
    // The low three bits are the wire type and the rest is the field number. For example, raw 0x12
    // (18) gives field 2 with wire type 2.
    key->number = static_cast<uint32_t>(raw >> 3);
    key->wire_type = static_cast<uint32_t>(raw & 7);
    if (key->number == 0) return Failure{"field number 0", {}};
    // kFixed32 (5) is the highest wire type in use, so this refuses 6 and 7.
    if (key->wire_type > kFixed32) {
        return Failure{fmt::format("invalid wire type {}", key->wire_type), {}};
    }
    return std::nullopt;
}

// Reads a length prefix and splits off the bytes it covers.
std::optional<Failure> read_length_delimited(Cursor& c, Cursor* inner) {
    uint64_t length = 0;
    if (const char* why = read_varint(c, &length)) return Failure{why, {}};
    // The length is measured against the bytes left in the enclosing cursor, so an inner cursor
    // never reaches past its parent. A length of 0 gives an empty inner cursor.
    if (length > c.left()) {
        return Failure{fmt::format("length {} runs past the end ({} bytes left)", length, c.left()),
                       {}};
    }
    *inner = Cursor{c.p, c.p + length};
    c.p += length;
    return std::nullopt;
}

std::optional<Failure> skip_bytes(Cursor& c, size_t n) {
    if (c.left() < n) {
        return Failure{fmt::format("fewer than {} bytes left for a {}-bit value", n, n * 8), {}};
    }
    c.p += n;
    return std::nullopt;
}

// Declared ahead because skip_value and skip_group call each other for nested groups.
std::optional<Failure> skip_group(Cursor& c, uint32_t number, int depth);

// Skips the value of a field the schema does not define, by its wire type.
std::optional<Failure> skip_value(Cursor& c, const Key& key, int depth) {
    switch (key.wire_type) {
        case kVarint: {
            uint64_t ignored = 0;
            if (const char* why = read_varint(c, &ignored)) return Failure{why, {}};
            return std::nullopt;
        }
        case kFixed64:
            return skip_bytes(c, 8);
        case kFixed32:
            return skip_bytes(c, 4);
        case kLengthDelimited: {
            Cursor ignored{};
            return read_length_delimited(c, &ignored);
        }
        // Only kEndGroup (4) can fall to the default case, since read_key has already refused 6
        // and 7.
        case kStartGroup:
            // Each nested group counts one level toward MAX_NESTING, the same as a nested message.
            return skip_group(c, key.number, depth + 1);
        default:
            return Failure{"end-group marker out of place", {}};
    }
}

// Skips a group up to its matching end marker.
std::optional<Failure> skip_group(Cursor& c, uint32_t number, int depth) {
    if (depth > MAX_NESTING) {
        return Failure{fmt::format("nesting deeper than {} levels", MAX_NESTING), {}};
    }
    for (;;) {
        // Running out of bytes before the matching end marker is a failure, not a quiet end.
        if (c.left() == 0) return Failure{"unterminated group", {}};
        Key key{};
        if (auto f = read_key(c, &key)) return f;
        if (key.wire_type == kEndGroup) {
            // The end marker must carry the group's own number. A group opened as field 5 closes
            // only on key (5 << 3) | 4 = 44.
            if (key.number == number) return std::nullopt;
            return Failure{"end-group marker out of place", {}};
        }
        if (auto f = skip_value(c, key, depth)) return f;
    }
}

uint32_t wire_type_of(const FieldDescriptor& field) {
    switch (field.type()) {
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
            return kFixed32;
        case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
            return kFixed64;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE:
            return kLengthDelimited;
        case FieldDescriptor::TYPE_GROUP:
            return kStartGroup;
        // Every type not listed above (the integer kinds, bool and enum) travels as a varint.
        default:
            return kVarint;
    }
}

// "Message.field"; a member of a oneof goes by the oneof's name.
std::string frame_name(const Descriptor& type, const FieldDescriptor& field) {
    // Naming the oneof rather than its member gives frames like "IpcMessage.payload".
    const auto* oneof = field.containing_oneof();
    return fmt::format("{}.{}", type.name(), oneof != nullptr ? oneof->name() : field.name());
}

std::optional<Failure> check_message(const Descriptor& type, Cursor c, int depth, bool& unknown);

// Checks the elements of a packed repeated scalar field.
std::optional<Failure> check_packed(const FieldDescriptor& field, Cursor c) {
    const uint32_t element = wire_type_of(field);
    // Packed varints are read one after another until the inner cursor is empty. One that runs
    // past the end fails as truncated.
    if (element == kVarint) {
        while (c.left() > 0) {
            uint64_t ignored = 0;
            if (const char* why = read_varint(c, &ignored)) return Failure{why, {}};
        }
        return std::nullopt;
    }
    const size_t width = element == kFixed32 ? 4 : 8;
    // Fixed-width elements are only counted by length. For example, 12 bytes of packed fixed32
    // hold 3 elements, while 10 bytes fail.
    if (c.left() % width != 0) {
        return Failure{fmt::format("packed length {} is not a multiple of {}", c.left(), width),
                       {}};
    }
    return std::nullopt;
}

// Checks the value of a field the schema defines; sets `unknown` when a
// message inside it holds a field the schema does not define.
std::optional<Failure> check_value(Cursor& c, const FieldDescriptor& field, const Key& key,
                                   int depth, bool& unknown) {
    const uint32_t expected = wire_type_of(field);
    // A repeated packable field may arrive length-delimited even though its elements use another
    // wire type. Any other mismatch with the declared type fails.
    const bool packed =
        key.wire_type == kLengthDelimited && field.is_repeated() && field.is_packable();
    if (key.wire_type != expected && !packed) {
        return Failure{fmt::format("wire type {} does not match field type {}", key.wire_type,
                                   field.type_name()),
                       {}};
    }
    // A value that is not length-delimited is only checked to fit. A defined group field is walked
    // by skip_group in the same way as an unknown group, without its schema.
    if (key.wire_type != kLengthDelimited) return skip_value(c, key, depth);

    Cursor inner{};
    if (auto f = read_length_delimited(c, &inner)) return f;
    // The packed case is handled before the type switch, so a packed field's payload is never read
    // as a string or a message.
    if (packed) return check_packed(field, inner);
    switch (field.type()) {
        case FieldDescriptor::TYPE_STRING: {
            const std::string_view text(reinterpret_cast<const char*>(inner.p), inner.left());
            if (!utf8::is_valid(text)) return Failure{"text is not valid UTF-8", {}};
            return std::nullopt;
        }
        case FieldDescriptor::TYPE_MESSAGE:
            return check_message(*field.message_type(), inner, depth + 1, unknown);
        // Bytes fields land here, and their contents are not checked.
        default:
            return std::nullopt;
    }
}

// Checks one message; sets `unknown` when it or a message inside it holds a
// field the schema does not define.
std::optional<Failure> check_message(const Descriptor& type, Cursor c, int depth, bool& unknown) {
    if (depth > MAX_NESTING) {
        return Failure{fmt::format("nesting deeper than {} levels", MAX_NESTING),
                       {std::string(type.name())}};
    }
    while (c.left() > 0) {
        Key key{};
        std::optional<Failure> failure = read_key(c, &key);
        // At message level an end-group key has no group to close, so it fails like an invalid
        // key.
        if (!failure && key.wire_type == kEndGroup) {
            failure = Failure{"end-group marker out of place", {}};
        }
        if (failure) {
            // A key failure names no field, so the frame is just the message type.
            failure->path.emplace_back(type.name());
            return failure;
        }
        const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(key.number));
        if (field == nullptr) {
            // An undefined field does not fail the check. It is recorded and skipped, and the walk
            // goes on.
            unknown = true;
            if (auto f = skip_value(c, key, depth)) {
                f->path.emplace_back(type.name());
                return f;
            }
            continue;
        }
        if (auto f = check_value(c, *field, key, depth, unknown)) {
            // For a nested failure, the inner message has already pushed its own "Type.field"
            // frame, so the path gathers one frame per enclosing field.
            f->path.push_back(frame_name(type, *field));
            return f;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<Checked> check(const Descriptor& type, std::span<const uint8_t> body) {
    const Cursor c{body.data(), body.data() + body.size()};
    Checked checked;
    // Depth starts at 0 for the outermost message, so MAX_NESTING counts only the levels below it.
    auto failure = check_message(type, c, 0, checked.unknown_fields);
    if (!failure) return checked;
    std::string path;
    // The frames were stored innermost first, so walking them backwards prints outermost first.
    // For example, [ConfigureAudio.device_name, IpcMessage.payload] becomes "IpcMessage.payload >
    // ConfigureAudio.device_name".
    for (auto it = failure->path.rbegin(); it != failure->path.rend(); ++it) {
        if (!path.empty()) path += " > ";
        path += *it;
    }
    return make_error("{} (in {})", failure->reason, path);
}

}  // namespace ipc::wire_check
