/*
 * Gives a test its own adb server with a fake phone attached, plus repeatable data to send through
 * it.
 */
#pragma once
// Debian's adb server on a private port with the fake device attached.
#include <random>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-android/adb.h>

namespace pavoret::android {

struct PhoneBench {
    explicit PhoneBench(testbed::FakeAdbdOptions options = {}) : fake(std::move(options)) {
        server.attach(fake);
        addr = {server.port(), 10s};
        selector = DeviceSelector::serial(fake.serial());
    }
    // The server is declared before the phone, so it is built first and destroyed last, outliving
    // the device attached to it.
    testbed::RealAdbServer server;
    testbed::FakeAdbd fake;
    AdbServerAddr addr;
    DeviceSelector selector;
};

// The same size and seed give the same bytes. Whole words are copied four at a time, and each of
// the up to three bytes left takes a fresh generator value.
inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const std::uint32_t v = gen();
        std::memcpy(out.data() + i, &v, 4);
    }
    for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(gen());
    return out;
}

}  // namespace pavoret::android
