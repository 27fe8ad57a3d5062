// Requests of the in-process control interface: the method on the first
// line, the path on the second, a JSON body (or none) after them.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apple/api.h"
#include "fuzz.h"

namespace {

// Splits the input at its first two newlines, passes the pieces to handle_api_request and
// serialises the body of the answer. The services installed with set_backend_services are lambdas
// with fixed replies; they are set on the first input and stay for the rest of the process.
void set_up_once() {
    static const bool done = [] {
        const std::filesystem::path tree = fuzz::developer_tree("api");
        quillet::BackendServices services;
        services.query_driver_status = [] {
            // The second device has a number as its serial and no family or mode, so readers of
            // the list meet a misshapen entry beside a whole one.
            return quillet::json{{"apple", quillet::json::object()},
                                 {"libusb0", {{"available", false}}},
                                 {"devices",
                                  {{{"serial", "00008030001A2D3E0C38802E"}, {"family", "iPad"}, {"mode", "replaced"}},
                                   {{"serial", 7}, {"unsafeFilter", true}}}}};
        };
        services.run_driver_action = [](const std::string& action,
                                        const std::string&) -> pavoret::Result<quillet::json> {
            if (action.empty()) return std::unexpected(std::string("no action"));
            return quillet::json{{"ok", true}};
        };
        services.stop_all_sessions = [] {};
        services.now = [] { return std::chrono::steady_clock::now(); };
        quillet::set_backend_services(services);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillet;
    set_up_once();
    std::string_view in = fuzz::text(data, size);
    const std::size_t first = in.find('\n');
    if (first == std::string_view::npos) return 0;
    const std::string_view method = in.substr(0, first);
    in.remove_prefix(first + 1);
    const std::size_t second = in.find('\n');
    // Without a second newline the count is npos and the path takes all that is left: "GET\n/x"
    // gives the path "/x" and no body.
    const std::string_view path = in.substr(0, second);
    std::optional<json> body;
    if (second != std::string_view::npos) {
        // With exceptions off, malformed JSON comes back as a discarded value, and body stays
        // empty as if none was sent.
        json parsed = json::parse(in.substr(second + 1), nullptr, false);
        if (!parsed.is_discarded()) body = std::move(parsed);
    }
    const ApiResponse answer = handle_api_request(method, path, body);
    (void)answer.body.dump(-1, ' ', false, json::error_handler_t::replace);
    return 0;
}
