/*
 * Checks the version text by cutting it at its first dash, splitting the package part at dots and
 * testing each piece with the character-class helper.
 */
#include "version.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Casting each byte to unsigned char keeps bytes above 127 from reaching the class test as
// negative values.
bool all_of_class(const std::string& s, int (*is_class)(int)) {
    // An empty piece fails, so text such as "1..2" or a trailing dot is caught.
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!is_class(c)) return false;
    }
    return true;
}

}  // namespace

// "v{package}-{revision}": a dotted numeric package version, then a short hex
// revision or the placeholder of a build outside a checkout.
TEST(Version, TextHasPackageVersionAndRevision) {
    const std::string text = quillmar_modem::full_version();
    ASSERT_GE(text.size(), 2u) << text;
    ASSERT_EQ(text[0], 'v') << text;
    const size_t dash = text.find('-');
    ASSERT_NE(dash, std::string::npos) << text;

    const std::string package = text.substr(1, dash - 1);
    int parts = 0;
    for (size_t start = 0;;) {
        const size_t dot = package.find('.', start);
        // On the last piece dot is npos, so the length wraps and substr takes the rest; "1.2.3"
        // gives three pieces.
        EXPECT_TRUE(all_of_class(package.substr(start, dot - start), isdigit)) << text;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    EXPECT_EQ(parts, 3) << text;

    const std::string revision = text.substr(dash + 1);
    EXPECT_TRUE(revision == "unknown" || (revision.size() >= 4 && all_of_class(revision, isxdigit)))
        << text;
}
