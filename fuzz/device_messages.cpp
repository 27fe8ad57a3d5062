// Device messages from the scrcpy control socket (clipboard text,
// acknowledgements, UHID output).
#include <pavoret-android/control.h>
#include <pavoret-android/socket.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret::android;
    if (size > fuzz::socket_input_max) return 0;
    static const bool hooked = [] {
        install_clipboard_sink([](std::string text) { (void)text.size(); });
        return true;
    }();
    (void)hooked;
    fuzz::Peer peer(data, size);
    read_device_messages(TcpSocket(peer.take()));
    return 0;
}
