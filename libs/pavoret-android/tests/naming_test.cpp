/*
 * Feeds fixed inputs to the naming functions and compares whole results: the display name picked
 * from a phone's properties, the spelling of brands, the cleaning of property values, the choice
 * of usable serials, the identities built from them and the characters allowed in file names and
 * options. The tests share no state and need no phone, so they can run in any order. Table entries
 * print their text on failure, because the loops would otherwise not tell which entry failed.
 */
#include <gtest/gtest.h>

#include <pavoret-android/devices.h>
#include <pavoret-android/naming.h>

namespace pavoret::android {
namespace {

// The entries run from the strongest source to the weakest: marketing name, readable model, bare
// model code, then a generic text. A brand already leading the name is not added again, even when
// repeated: "xiaomi xiaomi 13" gives "Xiaomi 13".
TEST(Naming, MarketNamesGetTheirBrandOnce) {
    struct Case {
        PropertyMap props;
        NameSource source;
        // The key names the property that supplied a marketing name and stays empty for the other
        // sources.
        std::string key, text;
    } cases[] = {
        {{{"ro.product.model", "SM-S901B"}, {"ro.product.brand", "samsung"}, {"ro.product.marketname", "Galaxy S22"}},
         NameSource::MarketName,
         "ro.product.marketname",
         "Samsung Galaxy S22"},
        {{{"ro.product.brand", "Xiaomi"}, {"ro.product.marketname", "Xiaomi 13"}},
         NameSource::MarketName,
         "ro.product.marketname",
         "Xiaomi 13"},
        {{{"ro.product.brand", "Xiaomi"}, {"ro.vivo.market.name", "xiaomi xiaomi 13"}},
         NameSource::MarketName,
         "ro.vivo.market.name",
         "Xiaomi 13"},
        {{{"ro.product.brand", "Xiaomi"}, {"ro.product.marketname", "redmi note 12"}},
         NameSource::MarketName,
         "ro.product.marketname",
         "Redmi note 12"},
        // A placeholder marketing name is skipped for the next property.
        {{{"ro.product.marketname", "unknown"},
          {"ro.config.marketing_name", "Moto Edge"},
          {"ro.product.brand", "motorola"}},
         NameSource::MarketName,
         "ro.config.marketing_name",
         "Motorola Moto Edge"},
        {{{"ro.product.model", "Pixel 8"}, {"ro.product.brand", "google"}}, NameSource::Model, "", "Google Pixel 8"},
        {{{"ro.product.model", "V2145"}, {"ro.product.brand", "vivo"}}, NameSource::ModelCode, "", "vivo V2145"},
        {{{"ro.product.model", "V2145"}}, NameSource::ModelCode, "", "V2145"},
        {{{"ro.product.brand", "acme"}}, NameSource::Fallback, "", "Acme Android device"},
        {{{"ro.product.manufacturer", "ACME"}}, NameSource::Fallback, "", "ACME Android device"},
        {{}, NameSource::Fallback, "", "Android device"},
    };
    for (const auto& c : cases) {
        const DisplayName name = market_display_name(c.props);
        EXPECT_EQ(name.source, c.source) << c.text;
        EXPECT_EQ(name.key, c.key) << c.text;
        EXPECT_EQ(name.text, c.text);
    }
}

// Known brands have a fixed spelling whatever the input's case. Others only get a capital first
// letter when wholly lower case, so "ACME" and "aCme" stay as they are.
TEST(Naming, CanonicalBrands) {
    EXPECT_EQ(canonical_brand("samsung"), "Samsung");
    EXPECT_EQ(canonical_brand("SAMSUNG"), "Samsung");
    EXPECT_EQ(canonical_brand("poco"), "POCO");
    EXPECT_EQ(canonical_brand("acme"), "Acme");
    EXPECT_EQ(canonical_brand("ACME"), "ACME");
    EXPECT_EQ(canonical_brand("aCme"), "aCme");
    EXPECT_EQ(canonical_brand("éclair"), "Éclair");
}

TEST(Naming, PropertyValuesAreCleaned) {
    EXPECT_EQ(clean_prop_value("  To Be Filled By O.E.M. "), std::nullopt);
    // An invisible character vanishes without leaving a space, while control characters act as
    // white space.
    EXPECT_EQ(clean_prop_value("Pixel\u200B 8"), "Pixel 8");
    EXPECT_EQ(clean_prop_value("a\tb"), "a b");
    // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
    // The two control characters in a row become a single space.
    EXPECT_EQ(clean_prop_value("a\x01\x7f"
                               "b"),
              "a b");
    // The byte order mark, the zero-width joiner and the replacement character are dropped, and
    // the double space shrinks to one.
    EXPECT_EQ(clean_prop_value("\xEF\xBB\xBFGalaxy\xE2\x80\x8D  S9\xEF\xBF\xBD"), "Galaxy S9");
    EXPECT_EQ(clean_prop_value("N/A"), std::nullopt);
    // A value with nothing visible left counts as absent, not as an empty string.
    EXPECT_EQ(clean_prop_value(" \u2060 "), std::nullopt);
    // Placeholders are matched against the whole value, so a longer name that starts with such a
    // word survives.
    EXPECT_EQ(clean_prop_value("Default phone"), "Default phone");
}

TEST(Naming, ListModelsAndFallbacks) {
    EXPECT_EQ(model_display_name("Pixel_7"), (DisplayName{NameSource::ListModel, {}, "Pixel_7"}));
    EXPECT_EQ(model_display_name("samsung SM-G991B"), (DisplayName{NameSource::ListModel, {}, "Samsung SM-G991B"}));
    // A placeholder model yields no name here; the caller has to turn to the fallback.
    EXPECT_EQ(model_display_name(" unknown ").source, NameSource::None);
    EXPECT_EQ(fallback_display_name("X").text, "Android device (X)");
    // A hint that cleans to nothing must not leave empty brackets behind.
    EXPECT_EQ(fallback_display_name("\u200B").text, "Android device");
    EXPECT_EQ(fallback_display_name(std::nullopt).text, "Android device");
}

TEST(Naming, UsableSerials) {
    // The result is the trimmed serial when it can identify a phone, and nullopt when it cannot.
    EXPECT_EQ(is_placeholder_serial(" R58N12345AB "), "R58N12345AB");
    // These cover a five-character value, an inner space, one repeated digit, a counting pattern,
    // plain words, a non-ASCII letter and a value of 65 characters.
    for (const char* bad : {"12345", "abc def1", "777777", "0123456789ABCDEF", "Android", "serial", "aé123456",
                            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"})
        EXPECT_EQ(is_placeholder_serial(bad), std::nullopt) << bad;
    EXPECT_EQ(is_placeholder_serial("emulator-5554"), "emulator-5554");
}

TEST(Naming, StableIdentities) {
    auto row = [](const char* line) { return *parse_devices_long(line); };
    const PropertyMap placeholder_serials = {{"ro.serialno", "0123456789ABCDEF"}, {"ro.boot.serialno", "R58N12345AB"}};
    // The first serial property is a placeholder, so the boot serial is used. The flag is false
    // because the identity rests on a real serial.
    EXPECT_EQ(stable_device_id(row("192.168.1.20:5555 device"), &placeholder_serials),
              (StableDeviceId{"android/R58N12345AB", false}));
    // Without properties a USB serial identifies the phone; an address does not.
    EXPECT_EQ(stable_device_id(row("R58N12345AB device"), nullptr), (StableDeviceId{"android/R58N12345AB", false}));
    const PropertyMap moto = {{"ro.serialno", "unknown"}, {"ro.product.model", "Moto G (5)"}};
    // With no usable serial the identity is weak: the model stripped to letters and digits, then
    // "wifi" in place of the address.
    EXPECT_EQ(stable_device_id(row("192.168.1.20:5555 device"), &moto),
              (StableDeviceId{"android-weak/MotoG5/wifi", true}));
    // The model comes from the device row here, and the placeholder serial is kept as the last
    // part of the weak identity.
    EXPECT_EQ(stable_device_id(row("0123456789ABCDEF device model:Moto_G"), nullptr),
              (StableDeviceId{"android-weak/MotoG/0123456789ABCDEF", true}));
    // A wireless debugging service name carries the serial between "adb-" and a suffix, so it
    // gives the same identity as the phone on USB.
    EXPECT_EQ(stable_device_id(row("adb-R58N12345AB-AbCdEf._adb-tls-connect._tcp device"), nullptr),
              (StableDeviceId{"android/R58N12345AB", false}));
}

TEST(Naming, SafeCharacters) {
    EXPECT_EQ(windows_safe_chars("a:b*c?.txt"), "a_b_c_.txt");
    // Each forbidden character becomes one underscore, eight in all; the two bytes C2 85 are a
    // single control character.
    EXPECT_EQ(windows_safe_chars("q\"<>|\\/\x1f\xc2\x85z"), "q________z");
    EXPECT_EQ(windows_safe_chars("日本.txt"), "日本.txt");
    for (char c : std::string("aZ09._-")) EXPECT_TRUE(is_safe_option_char(c));
    for (char c : std::string(" ;'\"$/:")) EXPECT_FALSE(is_safe_option_char(c));
}

}  // namespace
}  // namespace pavoret::android
