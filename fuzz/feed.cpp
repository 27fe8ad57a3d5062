// The release feed: JSON from the network, its releases and assets, the
// versions in its tags and the notes shown as plain text.
#include <nlohmann/json.hpp>
#include <pavoret-core/update.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret::core;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = parse_version(text)) {
        // A stable version reads back from its text. (An identifier may end in
        // white space that the next reading trims, so pre-releases need not.)
        const std::string shown = fmt_version(*v);
        auto again = parse_version(shown);
        if (v->stable() && (!again || !(*again == *v))) __builtin_trap();
        if (again) (void)compare_versions(*again, *v);
    }
    const std::string notes = release_notes_to_text(text, 360);
    if (release_notes_to_text(text, 5).size() > 5 * 4 + 3) __builtin_trap();
    (void)notes;
    const auto feed = nlohmann::json::parse(text, nullptr, false);
    if (feed.is_discarded()) return 0;
    const FeedRules windows{"https://code.example/vesk/quillet"};
    const FeedRules linux = linux_feed_rules("https://code.example/vesk/quillet");
    for (const auto* rules : {&windows, &linux})
        for (bool beta : {false, true}) {
            auto pick = pick_update(feed, *parse_version("2.5.17"), beta, *rules);
            if (pick.release)
                for (const auto& a : {pick.release->installer, pick.release->direct_installer, pick.release->portable})
                    if (a && !is_plain_file_name(a->name)) __builtin_trap();  // joined to a folder later
        }
    return 0;
}
