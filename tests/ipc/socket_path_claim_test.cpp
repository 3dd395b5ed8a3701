/*
 * Tests SocketPathClaim: take refuses paths no Unix socket can be bound to without creating any
 * file, one claim covers every spelling of a file while different files are claimed apart, and
 * clear_stale_socket removes only a socket file nothing is bound to. SocketPathClaim::take answers
 * on two levels: an error for a bad path, an empty optional when another holder has the claim, or
 * else the claim itself. The helpers take and held fold these levels for the tests. Occupant and
 * the socket helpers build what may already sit at the path, and any socket kept in an Occupant
 * stays open until its row ends.
 */
#include "ipc/socket_path_claim.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using ipc::SocketPathClaim;
using ipc::UniqueFd;

// The claim on `path`, which must be free.
SocketPathClaim take(const std::string& path) {
    // The tests use the returned claim directly, so any failure aborts the process after recording
    // whether the path was held or invalid.
    auto claim = SocketPathClaim::take(path);
    if (!claim || !*claim) {
        ADD_FAILURE() << path << ": " << (claim ? "held" : claim.error_text());
        std::abort();
    }
    return std::move(**claim);
}

// Whether the claim on `path` is held by another holder.
bool held(const std::string& path) {
    auto claim = SocketPathClaim::take(path);
    EXPECT_TRUE(claim.ok()) << path << ": " << claim.error_text();
    // True only when take succeeded but got no claim. An error counts as not held and is reported
    // by the EXPECT. A claim taken here is dropped on return, so probing does not hold the path.
    return claim.ok() && !claim->has_value();
}

// The working directory for one scope.
class InDirectory {
public:
    // The old directory is saved before the change so that the destructor can restore it; relative
    // spellings in the tests resolve against the new one.
    explicit InDirectory(const fs::path& directory) : before_(fs::current_path()) {
        fs::current_path(directory);
    }
    ~InDirectory() { fs::current_path(before_); }

private:
    fs::path before_;
};

TEST(SocketPathClaim, RefusesPathsNoSocketCanBeBoundToBeforeTouchingAnyFile) {
    test_support::ScratchDir dir;
    const std::string base = dir.path().string() + "/";
    struct Case {
        std::string path;
        const char* error;
    };
    // The long row pads base so the whole path is 108 bytes, one more than the 107 the address
    // holds. The NUL row uses the three-byte constructor because the literal alone would stop at
    // the NUL.
    const Case cases[] = {
        {"", "socket path is empty"},
        {base + std::string(108 - base.size(), 'a'),
         "socket path too long: 108 bytes, at most 107"},
        {base + std::string("a\0b", 3), "socket path contains a NUL byte"},
        {base + "missing/modem.sock", "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto claim = SocketPathClaim::take(c.path);
        ASSERT_FALSE(claim.ok()) << c.path;
        EXPECT_NE(claim.error_text().find(c.error), std::string::npos) << claim.error_text();
    }
    // No refused path left a claim file or anything else behind in the directory.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Every spelling of one file names one claim, a canonical form too long for an
// address (named by its hash) included; the claim is free again once dropped.
TEST(SocketPathClaim, OneHolderForEverySpellingOfAPath) {
    test_support::ScratchDir scratch;
    const std::string dir = scratch.path().string();
    fs::create_directory(dir + "/sub");
    fs::create_directory_symlink(dir, dir + "/link");
    // A directory whose canonical form leaves no room in an address for the
    // claim's name, reached in fewer bytes through a link.
    const std::string deep = dir + "/" + std::string(100, 'd');
    // dir plus 100 bytes plus "/m.sock" makes a canonical form long enough to force the hashed
    // name; "short" reaches the same directory in far fewer bytes.
    fs::create_directory(deep);
    fs::create_directory_symlink(deep, dir + "/short");

    struct Case {
        std::string held_as;
        std::vector<std::string> spellings;  // relative ones from `dir`
    };
    // Relative spellings resolve from dir because of in_dir below. The second row is held through
    // the link and is also spelled through the canonical relative form.
    const Case cases[] = {
        {dir + "/m.sock",
         {dir + "/m.sock", dir + "//m.sock", dir + "/./m.sock", dir + "/sub/../m.sock",
          dir + "/link/m.sock", dir + "/link/sub/../m.sock", "m.sock", "./m.sock",
          "sub/../m.sock"}},
        {dir + "/short/m.sock",
         {dir + "/short/m.sock", dir + "/link/short/m.sock", "short/m.sock",
          std::string(100, 'd') + "/m.sock"}},
    };
    InDirectory in_dir(dir);
    for (const Case& c : cases) {
        {
            // While first is alive, every spelling must report held.
            SocketPathClaim first = take(c.held_as);
            for (const std::string& spelling : c.spellings) {
                EXPECT_TRUE(held(spelling)) << spelling << " while " << c.held_as << " is held";
            }
        }
        // Once first is dropped, each spelling can be taken again. path() keeps the spelling as
        // given, not its canonical form. Each again is dropped before the next spelling is tried.
        for (const std::string& spelling : c.spellings) {
            SocketPathClaim again = take(spelling);
            EXPECT_EQ(again.path(), spelling);
        }
    }
}

// Different files are claimed apart: neighbours, and two long forms that
// differ only where the hash alone still tells them apart.
TEST(SocketPathClaim, DifferentFilesAreClaimedApart) {
    test_support::ScratchDir scratch;
    const std::string dir = scratch.path().string();
    const std::string tail = std::string(100, 'd');
    fs::create_directories(dir + "/a/" + tail);
    fs::create_directories(dir + "/b/" + tail);
    // la and lb resolve to canonical forms that differ only in the a or b before the same 100-byte
    // tail.
    fs::create_directory_symlink(dir + "/a/" + tail, dir + "/la");
    fs::create_directory_symlink(dir + "/b/" + tail, dir + "/lb");

    const std::vector<std::string> paths = {dir + "/a.sock",    dir + "/b.sock",
                                            dir + "/a.sock2",   dir + "/a/m.sock",
                                            dir + "/la/m.sock", dir + "/lb/m.sock"};
    std::vector<SocketPathClaim> claims;
    // All claims stay alive together, so if two paths shared one claim, take would abort on the
    // second of them.
    for (const std::string& path : paths) claims.push_back(take(path));
    for (const std::string& path : paths) EXPECT_TRUE(held(path)) << path;
}

// What another program may have at the path, made by the test.
struct Occupant {
    std::vector<UniqueFd> sockets;  // kept open for the row
};

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address{} zeroes sun_path, and copying at most 107 bytes keeps the last byte as the
    // terminator. Longer paths are silently cut.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    return address;
}

// A caller that discards the returned descriptor closes the socket at once, which leaves a stale
// socket file at the path. The stale rows rely on this.
UniqueFd bound_socket(const std::string& path, int type) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    const sockaddr_un address = address_of(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
    return fd;
}

UniqueFd listening_socket(const std::string& path, int type) {
    UniqueFd fd = bound_socket(path, type);
    if (::listen(fd.get(), 4) != 0) ADD_FAILURE() << "listen: " << std::strerror(errno);
    return fd;
}

// Gives 0 when nothing is at the path. lstat reports a symlink's own inode, not its target's.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Holding the claim, only a socket file that no socket in the kernel's table
// is bound to is removed; anything else stays as it is and is named.
TEST(SocketPathClaim, ClearsOnlyASocketFileNoProcessUses) {
    test_support::ScratchDir scratch;
    const std::string path = scratch.file("modem.sock");
    const std::string in_use = path + " is in use by another process ";
    const std::string not_socket = path + " exists and is not a socket";
    struct Case {
        const char* name;
        std::function<void(Occupant&)> make;
        std::string error;  // empty: cleared
    };
    const Case cases[] = {
        {"nothing", [](Occupant&) {}, ""},
        {"a stale stream socket", [&](Occupant&) { bound_socket(path, SOCK_STREAM); }, ""},
        {"a stale datagram socket", [&](Occupant&) { bound_socket(path, SOCK_DGRAM); }, ""},
        {"a datagram socket",
         [&](Occupant& o) { o.sockets.push_back(bound_socket(path, SOCK_DGRAM)); },
         in_use + "(a bound datagram socket)"},
        {"a stream socket bound, not yet listening",
         [&](Occupant& o) { o.sockets.push_back(bound_socket(path, SOCK_STREAM)); },
         in_use + "(a bound stream socket)"},
        {"a stream listener",
         [&](Occupant& o) { o.sockets.push_back(listening_socket(path, SOCK_STREAM)); },
         in_use + "(a listening stream socket)"},
        {"a sequenced-packet listener",
         [&](Occupant& o) { o.sockets.push_back(listening_socket(path, SOCK_SEQPACKET)); },
         in_use + "(a listening sequenced-packet socket)"},
        // A server that has closed its listener still serves the connection it
        // accepted, which keeps the listener's file.
        {"an accepted connection whose listener is closed",
         [&](Occupant& o) {
             // listener is a local, so it closes when the lambda returns. Only the accepted end
             // and the client stay open, and they keep the file in use.
             UniqueFd listener = listening_socket(path, SOCK_STREAM);
             UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             const sockaddr_un address = address_of(path);
             ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address),
                                 sizeof address),
                       0);
             // accept4 returns the server end of the connection made just above.
             o.sockets.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
             o.sockets.push_back(std::move(client));
         },
         in_use + "(a connected stream socket)"},
        {"a regular file",
         [&](Occupant&) {
             test_support::write_bytes(path, {0, 0xff});
         },
         not_socket},
        {"a directory", [&](Occupant&) { fs::create_directory(path); }, not_socket},
        {"a symbolic link to a stream listener",
         [&](Occupant& o) {
             // The link points to a live listener, yet the expected error is not_socket: the link
             // itself is judged, not what it points to.
             o.sockets.push_back(listening_socket(path + ".target", SOCK_STREAM));
             fs::create_symlink(path + ".target", path);
         },
         not_socket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Occupant occupant;
        c.make(occupant);
        // Recorded so that a refused row can show the file was neither removed nor replaced.
        const ino_t before = inode_of(path);
        {
            SocketPathClaim claim = take(path);
            Status cleared = claim.clear_stale_socket();
            if (c.error.empty()) {
                EXPECT_TRUE(cleared.ok()) << cleared.error_text();
                // symlink_status also counts a dangling link, so a leftover link would fail the
                // check.
                EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
            } else {
                ASSERT_FALSE(cleared.ok());
                EXPECT_EQ(cleared.error_text(), c.error);
                EXPECT_EQ(inode_of(path), before);
            }
        }
        // remove_all also handles the directory row, and the .target removal cleans up after the
        // symlink row. The occupant's sockets close at the end of the iteration.
        fs::remove_all(path);
        fs::remove(path + ".target");
    }
}

}  // namespace
