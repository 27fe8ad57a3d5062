#pragma once
// The two lockdown services that reach into the user's apps: the
// installation service's browse of installed apps, and house arrest, which
// hands over an app's container as an AFC connection. Both speak
// length-prefixed property lists on the service connection.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/afc.h"
#include "ostrel/connection.h"
#include "ostrel/plist.h"

namespace ostrel {

inline constexpr std::string_view installation_proxy_service = "com.apple.mobile.installation_proxy";
inline constexpr std::string_view house_arrest_service = "com.apple.mobile.house_arrest";

// What a browse takes from a device before it gives up: more apps than any
// device holds, and a bound on the progress messages that carry them.
inline constexpr std::size_t browse_max_apps = 5000;
inline constexpr std::size_t browse_max_messages = 2000;
// And on the bytes of one browse, all messages together: 5,000 apps with the
// few attributes asked for take a few MB; each message alone may be 16 MiB.
inline constexpr std::uint64_t browse_max_bytes = 32u << 20;

// "Browse" of the user's apps with the given attributes: the dictionaries of
// every "CurrentList" until "Status" is "Complete", in the device's order.
Task<Result<plist::Array>> browse_user_apps(DeviceConnection& connection, const std::vector<std::string>& attributes);

// "VendDocuments" for the app; after "Status" "Complete" the connection
// carries AFC, rooted in the app's container (its files live in /Documents).
Task<Result<AfcClient>> vend_app_documents(DeviceConnection connection, std::string bundle_id);

}  // namespace ostrel
