/*
 * Checks how the display name is pulled out of an os-release style file and how it is joined with
 * the kernel release. The tests write their own files into a temporary folder and pass the path
 * in, so the name does not depend on the machine. The kernel release does, so the tests ask for it
 * instead of spelling it out.
 */
#include "pavoret-platform/os_info.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>

using namespace pavoret::platform;
using pavoret::testing::TempDir;
using pavoret::testing::write_file;

TEST(OsInfo, PrettyNameFromOsRelease) {
    TempDir dir;
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
        {"PRETTY_NAME=Plain\n", "Plain"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"NAME=Nothing\n", ""},
    };
    for (const auto& c : cases) {
        write_file(dir.path() / "os-release", c.text);
        EXPECT_EQ(os_pretty_name(dir.path() / "os-release"), c.want) << c.text;
    }
    // A file that cannot be read gives the same empty string as one without the key.
    EXPECT_EQ(os_pretty_name(dir.path() / "missing"), "");
}

TEST(OsInfo, DescriptionKeepsItsShapeWithEmptyFields) {
    TempDir dir;
    EXPECT_EQ(os_description(dir.path() / "missing"), " (kernel " + kernel_release() + ")");
    EXPECT_FALSE(kernel_release().empty());
    write_file(dir.path() / "os", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    EXPECT_EQ(os_description(dir.path() / "os"), "Debian GNU/Linux 12 (bookworm) (kernel " + kernel_release() + ")");
}
