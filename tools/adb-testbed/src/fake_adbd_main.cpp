// Runs a fake device until standard input closes; prints its port.
// Attach it with: adb connect 127.0.0.1:<port>
#include <cstdio>
#include <iostream>

#include "adb-testbed/fake_adbd.h"

int main() {
    pavoret::testbed::FakeAdbdOptions options;
    options.properties = {{"ro.product.model", "Fake Phone"},
                          {"ro.product.brand", "google"},
                          {"ro.build.version.sdk", "34"},
                          {"ro.build.version.release", "14"},
                          {"ro.serialno", "FAKE12345678"}};
    pavoret::testbed::FakeAdbd fake(options);
    std::printf("%u\n", fake.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}
