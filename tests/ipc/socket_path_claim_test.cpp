#include "ipc/socket_path_claim.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using ipc::SocketPathClaim;

// The claim on `path`, which must be free.
SocketPathClaim take(const std::string& path) {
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
    return claim.ok() && !claim->has_value();
}

// The working directory for one scope.
class InDirectory {
public:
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
    fs::create_directory(deep);
    fs::create_directory_symlink(deep, dir + "/short");

    struct Case {
        std::string held_as;
        std::vector<std::string> spellings;  // relative ones from `dir`
    };
    const Case cases[] = {
        {dir + "/m.sock",
         {dir + "/m.sock", dir + "//m.sock", dir + "/./m.sock", dir + "/sub/../m.sock",
          dir + "/link/m.sock", dir + "/link/sub/../m.sock", "m.sock", "./m.sock", "sub/../m.sock"}},
        {dir + "/short/m.sock",
         {dir + "/short/m.sock", dir + "/link/short/m.sock", "short/m.sock",
          std::string(100, 'd') + "/m.sock"}},
    };
    InDirectory in_dir(dir);
    for (const Case& c : cases) {
        {
            SocketPathClaim first = take(c.held_as);
            for (const std::string& spelling : c.spellings) {
                EXPECT_TRUE(held(spelling)) << spelling << " while " << c.held_as << " is held";
            }
        }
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
    fs::create_directory_symlink(dir + "/a/" + tail, dir + "/la");
    fs::create_directory_symlink(dir + "/b/" + tail, dir + "/lb");

    const std::vector<std::string> paths = {dir + "/a.sock", dir + "/b.sock", dir + "/a.sock2",
                                            dir + "/a/m.sock", dir + "/la/m.sock",
                                            dir + "/lb/m.sock"};
    std::vector<SocketPathClaim> claims;
    for (const std::string& path : paths) claims.push_back(take(path));
    for (const std::string& path : paths) EXPECT_TRUE(held(path)) << path;
}

}  // namespace
