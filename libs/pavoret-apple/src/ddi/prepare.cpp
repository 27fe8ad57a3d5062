// Brings a device to where its service directory lists the display service:
// Developer Mode, then a personalised image mounted over usbmux or a cryptex
// installed through the tunnel, then the directory read anew.
#include <ostrel/cryptexd.h>
#include <ostrel/lockdown.h>
#include <ostrel/mobile_image_mounter.h>
#include <ostrel/rsd.h>
#include <ostrel/tss.h>
#include <pavoret-core/log.h>

#include "pavoret-apple/ddi.h"
#include "pavoret-apple/prepare.h"

namespace pavoret::apple {

using ostrel::Task;
namespace fs = std::filesystem;
namespace plist = ostrel::plist;

namespace {

// Its presence in the directory is the sign that the device is ready; it is tested before any work
// and again at the end.
constexpr const char* display_service = "com.apple.coredevice.displayservice";

auto log() { return core::logger("pavoret_apple::link"); }

// Stands in for the tunnel of a link that has none left.
class ClosedTunnel final : public ostrel::TunnelNet {
public:
    Task<ostrel::IoResult<std::unique_ptr<ostrel::DeviceStream>>> connect_tunnel_port(std::uint16_t) override {
        co_return std::unexpected(ostrel::IoError::other("adapter closed"));
    }
    asio::ip::address host_address() const override { return {}; }
    asio::ip::address peer_address() const override { return {}; }
};

// Lets the callers pass a reference without testing for a tunnel: with none left, a connection
// attempt returns the "adapter closed" error instead of going through a null pointer. The one
// static object can serve all links because it holds no state.
ostrel::TunnelNet& tunnel_of(DeviceLink& link) {
    static ClosedTunnel closed;
    return link.net ? *link.net : closed;
}

std::unexpected<std::string> failed(std::string text) { return std::unexpected(std::move(text)); }
// Puts the label of the failed step before the library's message, as in "lockdown: ...". The bare
// std::unexpected converts to a Result of whatever type the calling coroutine returns.
std::unexpected<std::string> failed(std::string_view label, const ostrel::OstrelError& e) {
    return std::unexpected(std::string(label) + ": " + e.display());
}

// Only a clear "off" stops the preparation; an unreachable service or an
// unreadable answer lets it go on.
Task<Result<void>> check_developer_mode(const ostrel::UsbmuxdProvider& provider) {
    auto amfi = co_await ostrel::start_service_connection(provider, amfi_service);
    if (!amfi) co_return Result<void>{};
    auto on = co_await query_developer_mode(*amfi);
    // The first test means that the query failed, the second that the mode is on; both let the
    // preparation continue.
    if (!on || *on) co_return Result<void>{};
    // The device is asked to reveal the setting before the error is returned. If that fails it is
    // only logged, as the user has to turn the mode on either way.
    if (auto r = co_await reveal_developer_mode(*amfi); !r)
        log()->warn("amfi: reveal Developer Mode: {}", r.error().display());
    co_return failed("Developer Mode is off");
}

// Takes a complete set from any search folder first. Otherwise it fetches into the local folder,
// and without a data directory there is no place to fetch into.
Task<Result<fs::path>> image_folder(DdiKind kind) {
    if (auto found = find_ddi_folder(kind, ddi_search_dirs(kind))) co_return *found;
    auto local = local_ddi_folder(kind);
    if (!local) co_return failed(ddi_files_missing_error());
    co_return co_await spawn_ddi_fetch(*local, kind);
}

// Mounts the image unless one is already there, and judges the outcome by the device's list of
// images and not by the mount call alone.
Task<Result<void>> mount_personalized(const ostrel::UsbmuxdProvider& provider, const DdiFiles& files) {
    auto mounter = co_await ostrel::connect_image_mounter(provider);
    if (!mounter) co_return failed("image mounter", mounter.error());

    // The device's chip id is needed for the mount. The lockdown connection lives only inside the
    // block below, so it is gone before the mount starts.
    std::uint64_t ecid = 0;
    {
        auto lockdown = co_await ostrel::lockdown_connect(provider);
        if (!lockdown) co_return failed("lockdown", lockdown.error());
        auto value = co_await ostrel::lockdown_get_value(*lockdown, std::string("UniqueChipID"), std::nullopt);
        // Three things can be missing: the answer, an integer in it, or a value that fits an
        // unsigned number. Each leaves id empty and fails the step.
        const auto id = value && value->as_integer() ? value->as_integer()->as_unsigned() : std::nullopt;
        if (!id) co_return failed("UniqueChipID");
        ecid = *id;
    }

    if (co_await copy_mounted_images(*mounter)) {
        log()->info("ddi: a Personalized image is already mounted");
        co_return Result<void>{};
    }
    auto mounted = co_await mounter->mount_personalized_image(provider, files.image,
                                                              std::span<const std::uint8_t>(files.trust_cache),
                                                              files.build_manifest, std::nullopt, ecid);
    if (mounted) co_return Result<void>{};
    // A reported failure is not final. The images are listed again over a new connection, and if a
    // Personalized one is there the step counts as done; otherwise the first error is the one
    // returned.
    const std::string reported = mounted.error().display();
    auto again = co_await ostrel::connect_image_mounter(provider);
    if (!again) co_return failed("image mounter", again.error());
    if (!co_await copy_mounted_images(*again)) co_return failed("personalized mount: " + reported);
    log()->info("ddi: mount reported {}, but the image is mounted", reported);
    co_return Result<void>{};
}

// The steps build on each other: the manifest gives the build identity, the identity gives the
// nonce domain, and the ticket is requested with the device's identifiers and its nonce. The nonce
// therefore has to be read before the ticket is made, and the install comes last.
Task<Result<void>> install_ddi_cryptex(DeviceLink& link, const DdiFiles& files) {
    const std::string_view manifest_bytes(reinterpret_cast<const char*>(files.build_manifest.data()),
                                          files.build_manifest.size());
    auto manifest = plist::from_bytes(manifest_bytes);
    if (!manifest) co_return failed("BuildManifest: " + manifest.error().message);
    const plist::Dictionary none;
    // A manifest whose root is no dictionary is treated as an empty one, so the lookup below still
    // has a valid object to search.
    const plist::Dictionary* manifest_dict = manifest->as_dictionary() ? manifest->as_dictionary() : &none;
    auto identity = ostrel::find_cryptex_build_identity(*manifest_dict);
    if (!identity) co_return failed("build identity", identity.error());
    const plist::Dictionary& id = **identity;

    auto identifiers = co_await ostrel::read_personalization_id(link.directory, tunnel_of(link));
    if (!identifiers) co_return failed("cryptex install", identifiers.error());
    auto domain = ostrel::get_cryptex_nonce_domain(id);
    if (!domain) co_return failed("cryptex install", domain.error());
    auto nonce = co_await ostrel::query_cryptex_nonce(link.directory, tunnel_of(link), *domain);
    if (!nonce) co_return failed("cryptex install", nonce.error());
    auto ticket = co_await ostrel::personalize_cryptex(id, *identifiers, *nonce);
    if (!ticket) co_return failed("cryptex install", ticket.error());
    auto properties = ostrel::build_cryptex_properties(id);
    if (!properties) co_return failed("cryptex install", properties.error());

    const ostrel::CryptexInstall install{files.image,        files.trust_cache, *ticket,
                                         files.cryptex_info, files.root_hash,   std::move(*properties)};
    if (auto r = co_await ostrel::install_cryptex(link.directory, tunnel_of(link), install); !r)
        co_return failed("cryptex install", r.error());
    // The install call returning without error is not taken as proof: the device is asked again,
    // and an empty answer becomes an ImageNotMounted error.
    auto found = co_await ostrel::find_installed_ddi_cryptex(link.directory, tunnel_of(link));
    if (!found) co_return failed("cryptex install", found.error());
    if (!*found) co_return failed("cryptex install", ostrel::OstrelError(ostrel::OstrelError::Kind::ImageNotMounted));
    co_return Result<void>{};
}

// The directory read anew; it replaces the link's before the display
// service is looked for.
Task<Result<void>> renew_directory(DeviceLink& link) {
    auto stream = co_await tunnel_of(link).connect_tunnel_port(link.rsd_port);
    if (!stream) co_return failed("RSD reconnect: " + stream.error().text());
    auto directory = co_await ostrel::rsd_handshake(std::move(*stream));
    if (!directory) co_return failed("RSD handshake", directory.error());
    // Stored before the check, so the link keeps the newer directory even when the display service
    // is still missing and an error is returned.
    link.directory = std::move(*directory);
    if (!ostrel::has_rsd_service(link.directory, display_service))
        co_return failed("the screen service is still missing after the Developer Disk Image");
    co_return Result<void>{};
}

}  // namespace

// Returns success only when the link's directory lists the display service. The link is held by
// reference across every suspension, so it must outlive the task; the version is a copy for the
// same reason.
Task<Result<void>> prepare_core_device(DeviceLink& link, std::string version) {
    // A device that is already prepared needs neither a cable nor a known version, so this comes
    // before both of those tests.
    if (ostrel::has_rsd_service(link.directory, display_service)) co_return Result<void>{};
    const DdiKind kind = ddi_kind_for_version(version);
    if (kind == DdiKind::Unsupported) co_return failed("iOS 17 or later is needed");

    if (kind == DdiKind::Cryptex) {
        // Asked through the tunnel and before the provider test, so that a device with its cryptex
        // installed gets by without the cable.
        auto installed = co_await ostrel::find_installed_ddi_cryptex(link.directory, tunnel_of(link));
        if (!installed) co_return failed("cryptexd", installed.error());
        if (*installed) {
            // The cryptex is active, but this directory was read without the
            // display service: it still needs Developer Mode and a fresh read.
            if (link.provider)
                if (auto r = co_await check_developer_mode(*link.provider); !r) co_return r;
            co_return co_await renew_directory(link);
        }
    }
    // From here on both kinds need usbmux: Personalized for the mount itself, and Cryptex for the
    // Developer Mode check that precedes its first install.
    if (!link.provider) co_return failed("Developer Disk Image missing: connect the cable once");
    if (auto r = co_await check_developer_mode(*link.provider); !r) co_return r;

    auto folder = co_await image_folder(kind);
    if (!folder) co_return failed(std::move(folder.error()));
    // The whole set stays in this coroutine's frame, since the steps below take it by reference
    // and use it across their own suspensions.
    auto files = read_ddi_files(kind, *folder);
    if (!files) co_return failed("read DDI: " + files.error());

    Result<void> activated;
    if (kind == DdiKind::Personalized) activated = co_await mount_personalized(*link.provider, *files);
    else activated = co_await install_ddi_cryptex(link, *files);
    if (!activated) co_return activated;
    // The directory held so far was read before the image became active, so only a new read can
    // show the display service.
    co_return co_await renew_directory(link);
}

}  // namespace pavoret::apple
