// The sources form rooms (one library each) whose dependencies point inwards.
// This test reads every file's room from the build's rooms.txt (written by
// src/CMakeLists.txt from its file lists) and the #include lines of every file
// under src/, and refuses a file that belongs to no room, an include that
// reaches a room (or a library) its own room may not use, an include into the
// directory of a room its own room may not use, and an include that closes a
// cycle of file pairs across directories.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

using RoomOf = std::map<std::string, std::string>;  // path below src/ -> room

// The rooms each room may include from (its own included).
const std::map<std::string, std::set<std::string>>& allowed_rooms() {
    static const std::map<std::string, std::set<std::string>> table = {
        {"core", {"core"}},
        {"threads", {"core", "threads"}},
        {"ipc", {"core", "threads", "ipc"}},
        {"audio", {"core", "threads", "ipc", "audio"}},
        {"ptt", {"core", "threads", "ipc", "ptt"}},
        {"tools", {"core", "threads", "ipc", "audio", "tools"}},
        {"orchestrator", {"core", "threads", "ipc", "audio", "ptt", "tools", "orchestrator"}},
        {"executable", {"orchestrator", "executable"}},
    };
    return table;
}

// The room each directory below src/ stands for. An include reaching into
// another directory must be allowed for the room of that directory as well as
// for the room of the file it names: a file listed in an inner room but kept
// in an outer room's directory (the core's modem/config.h) serves only its
// neighbours, and no room reaches into the directory of a room outside it.
// The files at the top of src/ are judged by their own rooms alone.
const std::map<std::string, std::string>& directory_rooms() {
    static const std::map<std::string, std::string> table = {
        {"audio", "audio"},     {"ipc", "ipc"},        {"modem", "orchestrator"},
        {"modem_9600", "core"}, {"modem_psk", "core"}, {"sdr", "audio"},
        {"tx", "ptt"},
    };
    return table;
}

// System headers a room may not include: the libraries it does not link.
struct Forbidden {
    std::string prefix;
    std::string what;
};
const std::map<std::string, std::vector<Forbidden>>& forbidden_headers() {
    static const std::vector<Forbidden> libraries = {
        {"alsa/", "ALSA"},    {"FLAC", "FLAC"},      {"sndfile", "libsndfile"},
        {"hidapi", "hidapi"}, {"nlohmann/", "JSON"}, {"linux/gpio", "GPIO"},
    };
    static const std::vector<Forbidden> threads_and_io = {
        {"google/protobuf", "protobuf"},   {"thread", "threads"}, {"mutex", "threads"},
        {"condition_variable", "threads"}, {"future", "threads"}, {"pthread.h", "threads"},
        {"sys/socket.h", "sockets"},
    };
    static const std::map<std::string, std::vector<Forbidden>> table = [] {
        std::vector<Forbidden> core = libraries;
        core.insert(core.end(), threads_and_io.begin(), threads_and_io.end());
        // Threads, and nothing of the parent link.
        std::vector<Forbidden> threads = libraries;
        threads.push_back({"google/protobuf", "protobuf"});
        threads.push_back({"sys/socket.h", "sockets"});
        std::vector<Forbidden> ipc = libraries;
        return std::map<std::string, std::vector<Forbidden>>{
            {"core", core}, {"threads", threads}, {"ipc", ipc}};
    }();
    return table;
}

RoomOf read_rooms(const fs::path& manifest) {
    RoomOf rooms;
    std::ifstream in(manifest);
    std::string room, path;
    while (in >> room >> path) rooms[path] = room;
    return rooms;
}

// The text between the delimiters of an #include line, with its kind.
struct Include {
    std::string name;
    bool quoted = false;
};
std::vector<Include> includes_of(const fs::path& file) {
    std::vector<Include> found;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] != '#') continue;
        p = line.find_first_not_of(" \t", p + 1);
        if (p == std::string::npos || line.compare(p, 7, "include") != 0) continue;
        p = line.find_first_of("\"<", p + 7);
        if (p == std::string::npos) continue;
        const char close = line[p] == '"' ? '"' : '>';
        const std::size_t end = line.find(close, p + 1);
        if (end == std::string::npos) continue;
        found.push_back({line.substr(p + 1, end - p - 1), close == '"'});
    }
    return found;
}

// The file a quoted include of `from` (a path below src/) names: the
// project's includes name paths below src/ or beside the including file.
// Empty when the name is neither.
std::string resolve_include(const RoomOf& rooms, const std::string& from, const std::string& name) {
    const std::string below = fs::path(name).lexically_normal().string();
    if (rooms.count(below)) return below;
    const std::string beside = (fs::path(from).parent_path() / name).lexically_normal().string();
    if (rooms.count(beside)) return beside;
    return {};
}

// The directory of a path below src/ whose room directory_rooms() gives:
// its first component, empty at the top.
std::string top_directory(const std::string& path) {
    const std::size_t slash = path.find('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A file pair: a path below src/ without its extension.
std::string pair_of(const std::string& path) {
    return fs::path(path).replace_extension().string();
}

using PairGraph = std::map<std::string, std::set<std::string>>;  // pair -> pairs it includes

// The pairs from `from` to `to` along `graph`, both ends included; empty when
// `to` cannot be reached.
std::vector<std::string> path_between(const PairGraph& graph, const std::string& from,
                                      const std::string& to) {
    std::map<std::string, std::string> came_from = {{from, ""}};
    std::vector<std::string> frontier = {from};
    while (!frontier.empty() && !came_from.count(to)) {
        std::vector<std::string> next;
        for (const std::string& pair : frontier) {
            auto edges = graph.find(pair);
            if (edges == graph.end()) continue;
            for (const std::string& target : edges->second) {
                if (came_from.emplace(target, pair).second) next.push_back(target);
            }
        }
        frontier = std::move(next);
    }
    if (!came_from.count(to)) return {};
    std::vector<std::string> path;
    for (std::string at = to; !at.empty(); at = came_from.at(at)) path.push_back(at);
    std::reverse(path.begin(), path.end());
    return path;
}

// One quoted include of a file, resolved, with the complaint about its room
// or its directory (empty when allowed).
struct QuotedInclude {
    std::string name;
    std::string target;  // path below src/; empty for the generated message code
    std::string complaint;
};

// The quoted includes of `file` (of room `room`), judged by the rooms of the
// files they name and of the directories they reach into.
std::vector<QuotedInclude> judge_quoted(const RoomOf& rooms, const std::string& file,
                                        const std::string& room,
                                        const std::vector<Include>& includes) {
    const auto& allowed = allowed_rooms().at(room);
    std::vector<QuotedInclude> judged;
    for (const Include& include : includes) {
        if (!include.quoted) continue;
        QuotedInclude& q = judged.emplace_back(QuotedInclude{include.name, {}, {}});
        // The generated message code belongs to ipc.
        const bool message_code = include.name.rfind("proto/", 0) == 0;
        if (!message_code) q.target = resolve_include(rooms, file, include.name);
        const std::string target_room = message_code       ? "ipc"
                                        : q.target.empty() ? std::string()
                                                           : rooms.at(q.target);
        if (target_room.empty()) {
            q.complaint = file + " includes \"" + include.name + "\", which belongs to no room";
        } else if (!allowed.count(target_room)) {
            q.complaint =
                file + " (" + room + ") includes \"" + include.name + "\" of room " + target_room;
        } else if (const std::string directory = top_directory(q.target);
                   directory != top_directory(file) && directory_rooms().count(directory) &&
                   !allowed.count(directory_rooms().at(directory))) {
            q.complaint = file + " (" + room + ") includes \"" + include.name + "\" of " +
                          directory + "/, the directory of room " + directory_rooms().at(directory);
        }
    }
    return judged;
}

// The complaint about an allowed quoted include of `file` that closes a
// cycle of file pairs across directories; empty when it closes none. Within a
// directory an interface and what implements it may know each other
// (tx/ptt.cpp builds the drivers that implement tx/ptt.h); across directories
// dependencies point one way.
std::string cycle_closed(const PairGraph& graph, const std::string& file,
                         const QuotedInclude& include) {
    if (include.target.empty() ||
        fs::path(include.target).parent_path() == fs::path(file).parent_path()) {
        return {};
    }
    const std::vector<std::string> back =
        path_between(graph, pair_of(include.target), pair_of(file));
    if (back.empty()) return {};
    std::string cycle = pair_of(file);
    for (const std::string& pair : back) cycle += " -> " + pair;
    return file + " includes \"" + include.name + "\" in a cycle across directories: " + cycle;
}

// Every complaint about the tree at `src_root` given the rooms of its files.
std::vector<std::string> check_rooms(const fs::path& src_root, const RoomOf& rooms) {
    std::vector<std::string> complaints;
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(src_root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        files.push_back(entry.path().lexically_relative(src_root).string());
    }
    std::sort(files.begin(), files.end());
    for (const auto& [path, room] : rooms) {
        if (!fs::exists(src_root / path)) complaints.push_back(path + " is listed but missing");
    }
    std::set<std::string> roomless_directories;
    for (const std::string& file : files) {
        const std::string directory = top_directory(file);
        if (!directory.empty() && !directory_rooms().count(directory)) {
            roomless_directories.insert(directory);
        }
    }
    for (const std::string& directory : roomless_directories) {
        complaints.push_back(directory + "/ stands for no room");
    }

    // Every file's includes, judged; the allowed quoted ones form the graph
    // of file pairs (an include refused already is not counted again).
    std::map<std::string, std::vector<Include>> includes;
    std::map<std::string, std::vector<QuotedInclude>> quoted;
    PairGraph graph;
    for (const std::string& file : files) {
        includes[file] = includes_of(src_root / file);
        auto it = rooms.find(file);
        if (it == rooms.end()) continue;
        quoted[file] = judge_quoted(rooms, file, it->second, includes[file]);
        for (const QuotedInclude& q : quoted[file]) {
            if (q.complaint.empty() && !q.target.empty() && pair_of(q.target) != pair_of(file)) {
                graph[pair_of(file)].insert(pair_of(q.target));
            }
        }
    }

    for (const std::string& file : files) {
        auto it = rooms.find(file);
        if (it == rooms.end()) {
            complaints.push_back(file + " belongs to no room");
            continue;
        }
        const std::string& room = it->second;
        const auto forbidden = forbidden_headers().find(room);
        auto next_quoted = quoted[file].begin();  // the quoted includes in the same order
        for (const Include& include : includes[file]) {
            if (include.quoted) {
                const QuotedInclude& q = *next_quoted++;
                if (!q.complaint.empty()) {
                    complaints.push_back(q.complaint);
                } else if (std::string cycle = cycle_closed(graph, file, q); !cycle.empty()) {
                    complaints.push_back(std::move(cycle));
                }
                continue;
            }
            if (forbidden == forbidden_headers().end()) continue;
            for (const Forbidden& f : forbidden->second) {
                if (include.name.rfind(f.prefix, 0) == 0) {
                    complaints.push_back(file + " (" + room + ") includes <" + include.name +
                                         ">: " + f.what + " is not for this room");
                }
            }
        }
    }
    return complaints;
}

std::string joined(const std::vector<std::string>& lines) {
    std::ostringstream out;
    for (const auto& line : lines) out << line << "\n";
    return out.str();
}

TEST(Rooms, ProjectSourcesKeepTheirDependenciesInwards) {
    const RoomOf rooms = read_rooms(fs::path(QUILLMAR_BINARY_DIR) / "rooms.txt");
    ASSERT_FALSE(rooms.empty());
    for (const auto& [path, room] : rooms) {
        EXPECT_TRUE(allowed_rooms().count(room)) << path << ": unknown room " << room;
    }
    for (const auto& [directory, room] : directory_rooms()) {
        EXPECT_TRUE(allowed_rooms().count(room)) << directory << "/: unknown room " << room;
    }
    const auto complaints = check_rooms(fs::path(QUILLMAR_SOURCE_DIR) / "src", rooms);
    EXPECT_TRUE(complaints.empty()) << joined(complaints);
}

TEST(Rooms, FixtureTreeShowsEachKindOfComplaint) {
    test_support::ScratchDir dir;
    const fs::path src = dir.path() / "src";
    fs::create_directories(src / "ipc");
    fs::create_directories(src / "audio");
    auto write = [&](const std::string& path, const std::string& text) {
        std::ofstream(src / path) << text;
    };
    write("dsp.h", "#pragma once\n#include <vector>\n");
    // Upward: the core reaching into the audio room, once through a path
    // beside the file and once with blanks after the hash.
    write("dsp.cpp", "#include \"dsp.h\"\n# include \"audio/alsa.h\"\n");
    write("audio/alsa.h", "#pragma once\n#include \"ipc/handle.h\"\n#include \"../dsp.h\"\n");
    write("ipc/handle.h", "#pragma once\n#include <thread>\n#include \"proto/quillmar.pb.h\"\n");
    // The core may not use threads.
    write("filter.h", "#pragma once\n#include <mutex>\n");
    // The threads room may use threads, but not sockets.
    write("spawn.h", "#pragma once\n#include <thread>\n#include <sys/socket.h>\n");
    write("stray.h", "#pragma once\n");
    // Into the orchestrator's directory from the audio room, though the file
    // there is listed in the audio room.
    fs::create_directories(src / "modem");
    write("modem/card.h", "#pragma once\n");
    write("audio/access.cpp", "#include \"modem/card.h\"\n");
    // Two file pairs of one room in different directories that use each other.
    write("wav.h", "#pragma once\n");
    write("wav.cpp", "#include \"wav.h\"\n#include \"audio/decode.h\"\n");
    write("audio/decode.h", "#pragma once\n");
    write("audio/decode.cpp", "#include \"audio/decode.h\"\n#include \"../wav.h\"\n");
    // Within one directory an interface and its implementation may.
    fs::create_directories(src / "tx");
    write("tx/ptt.h", "#pragma once\n");
    write("tx/ptt.cpp", "#include \"tx/ptt.h\"\n#include \"driver.h\"\n");
    write("tx/driver.h", "#pragma once\n#include \"tx/ptt.h\"\n");
    // A directory that stands for no room.
    fs::create_directories(src / "extra");
    write("extra/thing.h", "#pragma once\n");
    const RoomOf rooms = {
        {"dsp.h", "core"},         {"dsp.cpp", "core"},           {"audio/alsa.h", "audio"},
        {"ipc/handle.h", "ipc"},   {"filter.h", "core"},          {"gone.h", "core"},
        {"modem/card.h", "audio"}, {"audio/access.cpp", "audio"}, {"wav.h", "audio"},
        {"wav.cpp", "audio"},      {"audio/decode.h", "audio"},   {"audio/decode.cpp", "audio"},
        {"tx/ptt.h", "ptt"},       {"tx/ptt.cpp", "ptt"},         {"tx/driver.h", "ptt"},
        {"extra/thing.h", "core"}, {"spawn.h", "threads"}};

    EXPECT_EQ(joined(check_rooms(src, rooms)),
              "gone.h is listed but missing\n"
              "extra/ stands for no room\n"
              "audio/access.cpp (audio) includes \"modem/card.h\" of modem/, the directory of "
              "room orchestrator\n"
              "audio/decode.cpp includes \"../wav.h\" in a cycle across directories: "
              "audio/decode -> wav -> audio/decode\n"
              "dsp.cpp (core) includes \"audio/alsa.h\" of room audio\n"
              "filter.h (core) includes <mutex>: threads is not for this room\n"
              "spawn.h (threads) includes <sys/socket.h>: sockets is not for this room\n"
              "stray.h belongs to no room\n"
              "wav.cpp includes \"audio/decode.h\" in a cycle across directories: "
              "wav -> audio/decode -> wav\n");
}

}  // namespace
