// Replies of the adb sync protocol (directory entries, stat, file data and
// its status words) and the file names that come from the phone.
#include <pavoret-android/install.h>
#include <pavoret-android/sync.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret::android;
    if (size > fuzz::socket_input_max) return 0;
    {
        fuzz::Peer peer(data, size);
        AdbConnection conn(peer.take());
        if (auto entries = sync_list_dir(conn, "/sdcard"))
            for (const auto& e : *entries) (void)safe_phone_file_name(e.name);
    }
    {
        fuzz::Peer peer(data, size);
        AdbConnection conn(peer.take());
        (void)sync_stat(conn, "/sdcard/x");
    }
    {
        fuzz::Peer peer(data, size);
        AdbConnection conn(peer.take());
        MemorySink sink;
        (void)sync_recv_file(conn, "/sdcard/x", sink, {}, nullptr, {});
    }
    const std::string_view name = fuzz::text(data, size);
    (void)safe_phone_file_name(name);
    (void)safe_windows_file_name(name);
    (void)split_extension(name);
    (void)shell_quote(name);
    return 0;
}
