// The preference file "vell-prefs.json" as the user's disk holds it.
#include "shell/prefs.h"

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillet;
    const Prefs p = prefs_from_text(fuzz::text(data, size));
    // Whatever loaded saves and loads back the same.
    const std::string saved = prefs_to_text(p);
    if (!(prefs_from_text(saved) == p)) __builtin_trap();
    return 0;
}
