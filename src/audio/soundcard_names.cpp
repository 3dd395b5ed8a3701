/*
 * Parses ALSA hw and plughw PCM names and the card table of the cards file, and uses them to match
 * a requested name to a listed device. read_system_file and parse_proc_asound_cards yield a
 * CardTable. build_card_resolver maps each card id and decimal number to a card number, so
 * alsa_pcm_identity gives "hw:CARD=Gen,DEV=0" and "hw:0,0" the same identity when card 0 has id
 * Gen. Alias matching, grouping keys and candidate ranks build on that. resolve_output_device
 * takes the default device, or else enumerates, keeps playback devices and looks up by exact name,
 * then by alias.
 */
#include "audio/soundcard_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ipc/utf8.h"
#include "logging.h"

namespace soundcard {

namespace {

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Decimal digits with an optional leading "+", at most 4294967295.
std::optional<uint32_t> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit accumulator never exceeds ten times UINT32_MAX
        // plus 9 and cannot wrap; "4294967296" stops here with none. Only one "+" is stripped, so
        // "++5" fails as a non-digit.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

constexpr std::string_view kCardKey = "CARD=";

}  // namespace

std::optional<std::string> read_system_file(const std::string& path) {
    // c_str() would cut the path at the NUL and open a different file, so such a path is refused
    // before opening.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried rather than taken as the end or as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Text that is not valid UTF-8 counts as unreadable, like a failed open.
    if (!ipc::utf8::is_valid(text)) return std::nullopt;
    return text;
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(kBlank);
    // An empty or all-blank text gives an empty view.
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

std::optional<AlsaHwId> parse_alsa_hw_id(std::string_view name) {
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = name.substr(0, colon);
    if (prefix != "hw" && prefix != "plughw") return std::nullopt;
    std::string_view rest = name.substr(colon + 1);
    if (rest.empty()) return std::nullopt;

    std::string_view card;
    std::optional<std::string_view> device_text;
    // In the CARD= form a comma must be followed by "DEV=": "plughw:CARD=Gen,DEV=1" gives plughw,
    // "Gen", 1, but "hw:CARD=Gen,1" is refused.
    if (rest.starts_with(kCardKey)) {
        rest.remove_prefix(kCardKey.size());
        const std::size_t comma = rest.find(',');
        card = rest.substr(0, comma);
        if (comma != std::string_view::npos) {
            const std::string_view after = rest.substr(comma + 1);
            if (!after.starts_with("DEV=")) return std::nullopt;
            device_text = after.substr(4);
        }
    } else {
        const std::size_t comma = rest.find(',');
        card = rest.substr(0, comma);
        if (comma != std::string_view::npos) device_text = rest.substr(comma + 1);
    }
    // Refuses names such as "hw:,0" or "hw:CARD=".
    if (card.empty()) return std::nullopt;
    // With no device part the device is 0, so "hw:1" and "hw:1,0" parse alike. A trailing comma
    // ("hw:1,") leaves empty device text, which parse_number refuses.
    uint32_t device = 0;
    if (device_text) {
        const std::optional<uint32_t> number = parse_number(*device_text);
        if (!number) return std::nullopt;
        device = *number;
    }
    return AlsaHwId{std::string(prefix), std::string(card), device};
}

CardTable read_proc_asound_cards(const SystemFiles& files) {
    const std::optional<std::string> text = read_system_file(files.cards_file);
    if (!text) return {};
    return parse_proc_asound_cards(*text);
}

CardTable parse_proc_asound_cards(std::string_view text) {
    CardTable table;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Handles CRLF line ends.
        if (line.ends_with('\r')) line.remove_suffix(1);

        const std::size_t start = line.find_first_not_of(" \t\n\r\f\v");
        if (start == std::string_view::npos) continue;
        line.remove_prefix(start);
        // Only lines that start, after blanks, with a card number are card lines; any other line
        // has no digits here and is skipped below.
        std::size_t digits = 0;
        while (digits < line.size() && is_ascii_digit(line[digits])) ++digits;
        const std::optional<uint32_t> number =
            digits > 0 ? parse_number(line.substr(0, digits)) : std::nullopt;
        if (!number) continue;
        // The id is the trimmed text between the first "[" and the next "]"; a line with an empty
        // or blank id is skipped.
        const std::size_t open = line.find('[');
        if (open == std::string_view::npos) continue;
        const std::size_t close = line.find(']', open + 1);
        if (close == std::string_view::npos) continue;
        const std::string_view id = trim_ascii(line.substr(open + 1, close - open - 1));
        if (id.empty()) continue;
        // Duplicate numbers or ids are all kept; build_card_resolver settles which one wins.
        table.push_back({*number, std::string(id)});
    }
    return table;
}

CardResolver build_card_resolver(const CardTable& table) {
    CardResolver resolver;
    for (const ProcAsoundCard& card : table) {
        // insert_or_assign lets later cards win, ids and numbers alike. With cards {0,"1"} and
        // {1,"Gen"}, key "1" first maps to 0 through the id and then to 1 through card 1's number.
        resolver.insert_or_assign(card.id, card.number);
        resolver.insert_or_assign(std::to_string(card.number), card.number);
    }
    return resolver;
}

std::optional<AlsaPcmIdentity> alsa_pcm_identity(std::string_view name,
                                                 const CardResolver& resolver) {
    std::optional<AlsaHwId> id = parse_alsa_hw_id(name);
    if (!id) return std::nullopt;
    const auto card = resolver.find(id->card);
    // A card number the table does not list is unknown, so "hw:7" has no identity without a card
    // 7.
    if (card == resolver.end()) return std::nullopt;
    // The prefix stays part of the identity, so an hw name never aliases a plughw name of the same
    // card and device.
    return AlsaPcmIdentity{std::move(id->prefix), card->second, id->device};
}

bool alsa_alias_matches(std::string_view a, std::string_view b, const CardResolver& resolver) {
    const std::optional<AlsaPcmIdentity> first = alsa_pcm_identity(a, resolver);
    if (!first) return false;
    const std::optional<AlsaPcmIdentity> second = alsa_pcm_identity(b, resolver);
    return second && *first == *second;
}

std::optional<std::string> alsa_card_token(std::string_view name) {
    // "CARD=" is searched for anywhere in the name, whatever its prefix.
    const std::size_t at = name.find(kCardKey);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view token = name.substr(at + kCardKey.size());
    token = token.substr(0, token.find(','));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::string alsa_canonical_key(std::string_view name, const CardResolver& resolver) {
    if (const std::optional<std::string> token = alsa_card_token(name)) {
        if (const auto card = resolver.find(*token); card != resolver.end()) {
            // Names of one card written with different CARD= tokens share "card:N". A name with no
            // CARD= token, such as "hw:0,0", keeps its own name as key and so forms its own group.
            return "card:" + std::to_string(card->second);
        }
    }
    return std::string(name);
}

CandidateRank alsa_candidate_rank(std::string_view name) {
    const int prefix = name.starts_with("plughw:") ? 0 : name.starts_with("hw:") ? 1 : 2;
    const std::optional<std::string> token = alsa_card_token(name);
    // token->front() is safe because alsa_card_token never returns an empty token.
    // "plughw:CARD=Gen,DEV=0" ranks (0,0), "hw:CARD=0" ranks (1,1), "default" ranks (2,2).
    const int token_rank = !token ? 2 : is_ascii_letter(token->front()) ? 0 : 1;
    return {prefix, token_rank};
}

std::vector<AlsaCardGroup> group_alsa_cards(const std::vector<std::string>& names,
                                            const CardResolver& resolver) {
    std::vector<AlsaCardGroup> groups;
    std::map<std::string, std::size_t, std::less<>> index;
    for (const std::string& name : names) {
        std::string key = alsa_canonical_key(name, resolver);
        // The index records where each key's group first appeared, so groups keep first-seen
        // order.
        auto [it, added] = index.try_emplace(key, groups.size());
        if (added) groups.push_back({std::move(key), {}});
        groups[it->second].members.push_back(name);
    }
    for (AlsaCardGroup& group : groups) {
        // Stable sort keeps the input order among names of equal rank.
        std::stable_sort(group.members.begin(), group.members.end(),
                         [](const std::string& a, const std::string& b) {
                             return alsa_candidate_rank(a) < alsa_candidate_rank(b);
                         });
    }
    return groups;
}

bool is_recommended_pcm_id(std::string_view name) {
    if (!name.starts_with("plughw:")) return false;
    const std::size_t at = name.find(kCardKey);
    if (at == std::string_view::npos) return false;
    const std::size_t next = at + kCardKey.size();
    // The bound check covers "plughw:CARD=" with nothing after it. "plughw:CARD=1" is not
    // recommended; "plughw:CARD=Gen,DEV=0" is.
    return next < name.size() && is_ascii_letter(name[next]);
}

std::optional<alsa::Device> find_device_by_id_or_alias(const std::vector<alsa::Device>& devices,
                                                       std::string_view name,
                                                       const CardTable& table) {
    // A name that is not UTF-8 text counts as one that cannot be read.
    auto readable = [](const alsa::Device& d) { return ipc::utf8::is_valid(d.name); };
    for (const alsa::Device& device : devices) {
        if (readable(device) && device.name == name) return device;
    }
    // Only hw and plughw names can be aliases; the card table is turned into a resolver only when
    // needed.
    if (!parse_alsa_hw_id(name)) return std::nullopt;
    const CardResolver resolver = build_card_resolver(table);
    for (const alsa::Device& device : devices) {
        if (readable(device) && alsa_alias_matches(device.name, name, resolver)) return device;
    }
    return std::nullopt;
}

Result<alsa::Device> resolve_output_device(std::string_view name, const SystemFiles& files) {
    if (name.empty() || name == "default") {
        std::optional<alsa::Device> device = alsa::default_device_for(alsa::Direction::Output);
        if (!device) return make_error("no default output device");
        return std::move(*device);
    }
    Result<std::vector<alsa::Device>> listed = alsa::list_devices();
    if (!listed) return listed.error().with_context("enumerate output devices");
    std::vector<alsa::Device> playback;
    for (alsa::Device& device : *listed) {
        // Capture-only devices are left out before matching, so a name shared with one is never
        // returned here.
        if (alsa::supports(device, alsa::Direction::Output)) playback.push_back(std::move(device));
    }
    std::optional<alsa::Device> found =
        find_device_by_id_or_alias(playback, name, read_proc_asound_cards(files));
    if (!found) return make_error("output device not found: {}", logging::shown(name));
    return std::move(*found);
}

}  // namespace soundcard
