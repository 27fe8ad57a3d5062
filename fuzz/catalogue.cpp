// Translation catalogues (.po text) from the "lang" folders.
#include <pavoret-core/utf8.h>

#include "fuzz.h"
#include "shell/translations.h"

// Runs the UTF-8 check, the parser and the unescaper over the same raw bytes; the check's result
// stops nothing, so invalid UTF-8 is parsed too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillet;
    const std::string_view in = fuzz::text(data, size);
    (void)pavoret::core::is_valid_utf8(in);
    const ParsedPo po = parse_po(in);
    for (const auto& [id, text] : po.entries) (void)(id.size() + text.size());
    (void)po_unescape(in);
    return 0;
}
