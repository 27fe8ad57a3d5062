#pragma once
// Each phone's own stream settings, kept in "android-devices.json" and tied
// to the Android video preferences.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pavoret-android/devices.h>
#include <pavoret-android/profiles.h>

#include "shell/prefs.h"

namespace quillet {

struct DeviceProfileStore {
    std::vector<pavoret::android::MirrorProfile> profiles;
};

// TQ_PREFS + ".devices.json", else "android-devices.json" in the data folder.
std::optional<std::filesystem::path> android_devices_path();
// Parsing and writing the file's text (an empty store for bad text).
std::vector<pavoret::android::MirrorProfile> parse_device_profiles(std::string_view text);
std::string device_profiles_text(const std::vector<pavoret::android::MirrorProfile>& store);
std::vector<pavoret::android::MirrorProfile> load_device_profiles();
void save_device_profiles(const std::vector<pavoret::android::MirrorProfile>& store);

pavoret::android::PictureSettings picture_from_prefs(const Prefs& prefs);
void apply_profile_to_prefs(Prefs& prefs, const pavoret::android::MirrorProfile& profile);

// UI thread; the store in AppState, loaded on first use, saved after each change.
// True when the phone had a profile (its settings are now in `prefs`).
bool remember_android_device(const std::string& key, const pavoret::android::AndroidDeviceInfo& device, Prefs& prefs);
void store_device_profile(const std::string& key, const Prefs& prefs);
void record_last_good(const std::string& key, const std::string& codec, const std::string& encoder, std::uint32_t width,
                      std::uint32_t height);
// Keeps the profile name and the five video values of `next` consistent.
void reconcile_android_profile(const Prefs& old, Prefs& next);

}  // namespace quillet
