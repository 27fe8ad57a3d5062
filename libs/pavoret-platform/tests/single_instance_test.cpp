/*
 * Exercises the single-instance handshake over a Unix socket: a listener binds a socket file named
 * after the window class, and other callers find it or post it small fixed messages through that
 * file. Tests that listen first point XDG_RUNTIME_DIR at a fresh temporary folder, so a program
 * already running on the machine is neither found nor disturbed. Together they pin down when the
 * socket file may be created, replaced or removed.
 */
#include "pavoret-platform/single_instance.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pavoret::platform;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;

namespace {
constexpr std::string_view cls = "QuilletTrayV1";

// A socket file whose program is gone: bound, then closed without removal.
void leave_dead_socket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // The bind creates the file and closing the descriptor does not unlink it, so a later connect
    // finds a path where nobody answers.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}
}  // namespace

TEST(SingleInstance, ShowRequestReachesTheRunningProgram) {
    TempDir rt;
    ScopedEnv env("XDG_RUNTIME_DIR", rt.path().c_str());
    EXPECT_FALSE(find_tray_window(cls));
    EXPECT_FALSE(post_tray_message(cls, {0x8052, 0, 0}));
    auto listener = TrayListener::listen(cls);
    ASSERT_TRUE(listener);
    EXPECT_EQ(tray_socket_path(cls), rt.path() / "QuilletTrayV1");
    EXPECT_TRUE(find_tray_window(cls));
    ASSERT_TRUE(post_tray_message(cls, {0x8052, 0, 0}));
    ASSERT_TRUE(post_tray_message(cls, {0x8051, 0, 0x202}));
    auto got = listener->take_messages();
    // find_tray_window's bare connect carries no message.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (TrayMessage{0x8052, 0, 0}));
    EXPECT_EQ(got[1], (TrayMessage{0x8051, 0, 0x202}));
    // Taking messages drains them, so a second call comes back empty.
    EXPECT_TRUE(listener->take_messages().empty());
    // A second listener while the first answers cannot take the name.
    EXPECT_FALSE(TrayListener::listen(cls));
    listener.reset();
    EXPECT_FALSE(fs::exists(rt.path() / "QuilletTrayV1"));
}

TEST(SingleInstance, LeftoverSocketIsReplacedOnlyWhenNobodyAnswers) {
    TempDir rt;
    ScopedEnv env("XDG_RUNTIME_DIR", rt.path().c_str());
    leave_dead_socket(rt.path() / "QuilletTrayV1");
    EXPECT_FALSE(find_tray_window(cls));
    auto listener = TrayListener::listen(cls);
    ASSERT_TRUE(listener);
    EXPECT_TRUE(post_tray_message(cls, {0x8052, 0, 0}));
    EXPECT_EQ(listener->take_messages().size(), 1u);
}

TEST(SingleInstance, AFileThatIsNotASocketIsLeftAlone) {
    TempDir rt;
    ScopedEnv env("XDG_RUNTIME_DIR", rt.path().c_str());
    pavoret::testing::write_file(rt.path() / "QuilletTrayV1", "not mine");
    // Listening fails instead of clearing the path: a leftover is replaced only when it is a
    // socket.
    EXPECT_FALSE(TrayListener::listen(cls));
    EXPECT_EQ(pavoret::testing::read_file(rt.path() / "QuilletTrayV1"), "not mine");
}

TEST(SingleInstance, ANewerOwnerKeepsItsSocketWhenTheOldOneCloses) {
    TempDir rt;
    ScopedEnv env("XDG_RUNTIME_DIR", rt.path().c_str());
    auto first = TrayListener::listen(cls);
    ASSERT_TRUE(first);
    // Someone removed the file and a new program listens under the name.
    fs::remove(rt.path() / "QuilletTrayV1");
    auto second = TrayListener::listen(cls);
    ASSERT_TRUE(second);
    // The path now belongs to the second listener, so a first one that unlinked by name alone
    // would cut off the running program here.
    first.reset();
    EXPECT_TRUE(find_tray_window(cls));
}

TEST(SingleInstance, WithoutARuntimeFolderAPrivateFolderIsUsed) {
    ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
    auto path = tray_socket_path(cls);
    ASSERT_TRUE(path);
    // The user id in the folder name keeps users who share /tmp apart.
    EXPECT_EQ(path->parent_path(), fs::path("/tmp") / ("quillet-" + std::to_string(::getuid())));
}
