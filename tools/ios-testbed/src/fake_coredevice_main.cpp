// Runs a fake RSD service and a fake display service on loopback until
// standard input closes, and prints their ports. The display service
// answers every request with {"CoreDevice.output": {}}.
#include <cstdio>
#include <iostream>
#include <string>

#include "ios-testbed/fake_coredevice.h"

int main() {
    using namespace pavoret::testbed;
    namespace plist = ostrel::plist;
    FakeXpcService display, rsd;
    display.set_script(reply_script([](const XpcReceived&) -> std::optional<plist::Value> {
        return plist::Value(plist::Dictionary{{"CoreDevice.output", plist::Value(plist::Dictionary())}});
    }));
    rsd.set_script(rsd_script(rsd_answer({{"com.apple.coredevice.displayservice", display.port()}})));
    std::printf("rsd %u\ndisplay %u\n", unsigned(rsd.port()), unsigned(display.port()));
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
