#include "sdr/udp_source.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/sample_convert.h"
#include "audio/source_thread.h"
#include "ipc/host_port.h"
#include "logging.h"

namespace sdr {

namespace {

// The port text after the last colon: a port as net::parse_port reads it, with
// one leading "+" allowed.
std::optional<uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return net::parse_port(text);
}

// A UDP socket bound to the first address of `host`:`port` that binds, or the
// text of the last failure.
Result<ipc::UniqueFd> bind_udp(const std::string& host, uint16_t port) {
    // The brackets of an IPv6 literal belong to the address text, not the lookup.
    const std::string lookup(net::unbracketed(host));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int looked = ::getaddrinfo(lookup.c_str(), service.c_str(), &hints, &found);
    if (looked != 0) {
        return Error{looked == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(looked)};
    }
    net::AddrInfoList list(found);

    int last_error = EADDRNOTAVAIL;
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        ipc::UniqueFd socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!socket.valid()) {
            last_error = errno;
            continue;
        }
        if (::bind(socket.get(), a->ai_addr, a->ai_addrlen) == 0) return socket;
        last_error = errno;
    }
    return Error{std::strerror(last_error)};
}

}  // namespace

audio::SampleBlock datagram_samples(std::span<const uint8_t> bytes, SampleFormat format) {
    if (format == SampleFormat::F32le) {
        audio::SampleBlock block(bytes.size() / 4);
        for (std::size_t i = 0; i < block.size(); ++i) {
            float sample;
            std::memcpy(&sample, bytes.data() + 4 * i, sizeof sample);
            block[i] = audio::float_sample_to_i16(sample);
        }
        return block;
    }
    audio::SampleBlock block(bytes.size() / 2);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<int16_t>(
            static_cast<uint16_t>(bytes[2 * i] | (static_cast<unsigned>(bytes[2 * i + 1]) << 8)));
    }
    return block;
}

SampleFormat parse_format(std::string_view format) {
    return format == "f32" || format == "f32le" ? SampleFormat::F32le : SampleFormat::S16le;
}

UdpSourceConfig parse_config(std::string_view device_name, uint32_t sample_rate,
                             std::string_view format) {
    UdpSourceConfig config;
    config.format = parse_format(format);
    config.rate = sample_rate;
    const std::optional<net::AddressText> parts = net::split_at_last_colon(device_name);
    if (!parts) {
        config.host = "127.0.0.1";
        return config;
    }
    // As written: an IPv6 literal keeps its brackets for the lines that name it.
    config.host = std::string(parts->host);
    config.port = parse_port(parts->port).value_or(kDefaultPort);
    return config;
}

void recv_loop(ipc::UniqueFd socket, audio::CaptureSender sender, const std::atomic<bool>& stop,
               SampleFormat format) {
    std::vector<uint8_t> buffer(kDatagramBytes);
    while (!stop.load(std::memory_order_relaxed)) {
        ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) {
                continue;
            }
            return;
        }
        audio::SampleBlock block =
            datagram_samples(std::span(buffer).first(static_cast<std::size_t>(got)), format);
        if (block.empty()) continue;
        // A datagram waits for nobody: while the queue is full the socket's
        // buffer would overflow unseen, so the block is dropped here instead,
        // where the queue counts it for the main loop's line.
        if (!sender.try_send(std::move(block)) && sender.receiver_gone()) return;
    }
}

Result<audio::AudioSource> spawn(const UdpSourceConfig& config, audio::CaptureSender sender) {
    const std::string address = config.host + ":" + std::to_string(config.port);
    auto socket = bind_udp(config.host, config.port);
    if (!socket) return socket.error().with_context("bind UDP " + logging::shown(address));

    timeval timeout{};
    timeout.tv_usec = 100 * 1000;
    if (::setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return make_error("set_read_timeout: {}", std::strerror(errno));
    }

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto thread = audio::start_source_thread(
        "audio-sdr-udp", [socket = std::move(*socket), sender = std::move(sender), stop,
                          format = config.format]() mutable {
            recv_loop(std::move(socket), std::move(sender), *stop, format);
        });
    if (!thread) return thread.error().with_context("spawn UDP thread");
    return audio::AudioSource(std::move(stop), std::move(*thread), config.rate);
}

}  // namespace sdr
