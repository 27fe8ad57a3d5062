#pragma once
// The device's image mounter (a lockdown service): what is mounted, and the
// mount of a personalised disk image, whose signature comes from the device
// when it holds one and from Apple's signing service otherwise.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/lockdown.h"
#include "ostrel/plist.h"
#include "ostrel/provider.h"

namespace ostrel {

inline constexpr std::string_view image_mounter_service = "com.apple.mobile.mobile_image_mounter";
inline constexpr std::size_t image_upload_chunk = 65536;

std::array<std::uint8_t, 48> sha384_digest(std::span<const std::uint8_t> bytes);

// One mounter connection; every operation takes it exclusively.
struct ImageMounter {
    DeviceConnection connection;

    static std::string_view service_name() { return image_mounter_service; }
    static ImageMounter from_connection(DeviceConnection c) { return {std::move(c)}; }

    Task<Result<plist::Array>> copy_devices();
    Task<Result<plist::Data>> query_personalization_manifest(std::string image_type,
                                                             std::span<const std::uint8_t> digest);
    // An absent image type leaves out "PersonalizedImageType".
    Task<Result<plist::Dictionary>> query_personalization_identifiers(std::optional<std::string> image_type);
    Task<Result<plist::Data>> query_nonce(std::optional<std::string> image_type);
    // "ReceiveBytes", the raw image from the caller's buffer, "Complete".
    Task<Result<void>> upload_image(std::string image_type, std::span<const std::uint8_t> image,
                                    const plist::Data& manifest);
    Task<Result<void>> mount_image(std::string image_type, const plist::Data& manifest,
                                   std::optional<std::span<const std::uint8_t>> trust_cache,
                                   std::optional<plist::Value> info);

    // The manifest from the device, else (on a fresh connection) from the
    // signing service; then upload and mount.
    Task<Result<void>> mount_personalized_image(const DeviceProvider& provider, std::span<const std::uint8_t> image,
                                                std::optional<std::span<const std::uint8_t>> trust_cache,
                                                std::span<const std::uint8_t> build_manifest,
                                                std::optional<plist::Value> info, std::uint64_t unique_chip_id);
};
static_assert(OstrelService<ImageMounter>);

Task<Result<ImageMounter>> connect_image_mounter(const DeviceProvider& provider);

}  // namespace ostrel
