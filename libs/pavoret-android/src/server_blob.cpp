// The scrcpy server file carried inside the program. The build names it
// (CMake option PAVORET_SCRCPY_SERVER, checked there for its exact size);
// without it this build carries nothing and the file must come from
// TQ_SCRCPY_SERVER.
#include "pavoret-android/mirror.h"

#ifdef PAVORET_SCRCPY_SERVER_FILE
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "pavoret_scrcpy_server_data:\n"
    ".incbin \"" PAVORET_SCRCPY_SERVER_FILE
    "\"\n"
    "pavoret_scrcpy_server_end:\n"
    ".popsection\n");
extern "C" const unsigned char pavoret_scrcpy_server_data[];
extern "C" const unsigned char pavoret_scrcpy_server_end[];
#endif

namespace pavoret::android {

ByteView carried_scrcpy_server() {
#ifdef PAVORET_SCRCPY_SERVER_FILE
    return ByteView(pavoret_scrcpy_server_data,
                    static_cast<std::size_t>(pavoret_scrcpy_server_end - pavoret_scrcpy_server_data));
#else
    return {};
#endif
}

}  // namespace pavoret::android
