#pragma once
// Stands in for the Windows data-protection API: data protected here can be
// read back only with this user's key, a random 256-bit key kept in the
// user's config folder (mode 0600, created on first use). AES-256-GCM.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace pavoret::platform {

// <config>/Quillet/data-protection.key; absent without a config folder.
std::optional<std::filesystem::path> data_protection_key_path();

// Nothing when the key cannot be made or read, or (unprotect) when the data
// was not protected with this key or was changed.
std::optional<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> plain);
std::optional<std::vector<std::uint8_t>> unprotect_data(std::span<const std::uint8_t> sealed);

}  // namespace pavoret::platform
