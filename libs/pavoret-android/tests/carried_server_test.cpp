// The build carries the file named by PAVORET_SCRCPY_SERVER; here a
// placeholder of the exact size stands in for scrcpy-server-v5.0.1, built
// in with the program's own carrying code.
#include <gtest/gtest.h>

#include "../src/server_blob.cpp"

TEST(CarriedServer, TheNamedFileIsInsideTheProgram) {
    const pavoret::ByteView carried = pavoret::android::carried_scrcpy_server();
    ASSERT_EQ(carried.size(), pavoret::android::scrcpy_server_size);
    static constexpr char pattern[] = "0123456789abcdef";
    for (std::size_t i = 0; i < carried.size(); ++i)
        ASSERT_EQ(carried[i], static_cast<std::uint8_t>(pattern[i % 16])) << i;
}
