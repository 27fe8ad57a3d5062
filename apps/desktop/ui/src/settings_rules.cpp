/*
 * Holds the settings page's rules as plain functions: slider arithmetic, value texts, bar
 * geometry, the shortcut list and the section tiles' tints. The logic sits in the settings
 * namespace and works on plain values; SettingsRules at the end repeats it in Qt's types,
 * converting strings and numbers on the way in and wrapping structs as maps on the way out. Apart
 * from constant tables nothing is kept between calls, so a result depends on its arguments alone
 * and calls may come in any order.
 */
#include "quillet-ui/settings_rules.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "quillet-ui/theme.h"

namespace quillet::ui::settings {

// Maps a pointer position to a value. The ends lie 8 in from each side: with x 58, width 216,
// maximum 50 and step 5, travel is 200, t is 0.25, and 12.5 / 5 = 2.5 rounds away from zero to 3,
// giving 15.
float slider_value_at(float x, float width, float maximum, float step) {
    // At widths of 16 or less the lower bound keeps the divisor positive.
    const float travel = std::max(width - 16.0f, 1.0f);
    const float t = std::clamp((x - 8.0f) / travel, 0.0f, 1.0f);
    // Zero, negative and NaN steps all take the unstepped path; a plain step <= 0 test would let
    // NaN through.
    if (!(step > 0.0f)) return maximum * t;
    return std::round(maximum * t / step) * step;
}

bool slider_moves(float value, float picked) { return std::abs(picked - value) >= 0.000001f; }

// Halves round away from zero, so 12.5 reads 13%; the integer cast turns -0.4 into 0% with no
// minus sign.
QString percent_text(double v) { return QString::number(static_cast<long long>(std::round(v))) + u'%'; }

QString glass_text(double thickness, const QString& clear_suffix) {
    return thickness < 1.0 ? percent_text(thickness) + clear_suffix : percent_text(thickness);
}

QString pixels_text(double v) { return QString::number(static_cast<long long>(std::round(v))) + QStringLiteral(" px"); }

double ghost_opacity(double v) { return std::max(v, 20.0); }

QString about_line(const QString& version) { return QStringLiteral("Quillet 1.3  /  Pavoret ") + version; }

// Lays one bar into 24 equal slots, with its foot at 38 and a full height of 34 at value 160.
// Index 3, value 80, width 240: the slot is 10, so x is 31, y 21, width 8 and height 17. Larger
// values are capped, and zero still draws a bar 1 high.
StatsBar stats_bar(int index, double value, double width) {
    const double slot = width / 24;
    const double height = std::max(std::min(value / 160, 1.0) * 34, 1.0);
    return {index * slot + 1, 38 - height, std::max(slot - 2, 1.0), height};
}

bool studio_mode(std::string_view page, std::string_view connection_mode) {
    return page != "android" && connection_mode == "usbdirect";
}

// An explicit pc or device wins before mode and page count; whatever else audio_out holds is
// treated as sound in both places.
const char* audio_line(std::string_view audio_out, bool studio, std::string_view page) {
    if (audio_out == "pc") return "Sound on the PC only; the device stays silent.";
    if (audio_out == "device") return "Sound on the device only; the PC stays silent.";
    if (studio) return "Vesk Studio over the cable can't play in both places: the sound plays on the PC.";
    if (page == "android") return "Sound on the PC and the phone (Android 13+; older phones: PC only).";
    return "Sound on the PC and on the device.";
}

namespace {

// not_studio covers Android and the Apple side outside studio mode; apple_driver is the latter
// alone.
enum class When { always, not_studio, android, apple_driver };

struct Line {
    int number;
    const char* keys;
    When when;
    // Android text first; the other side's where it differs.
    const char* android_text;
    // Null means the Android text serves both sides, and its literal flag with it.
    const char* apple_text;
    bool literal_on_android;
};

// Shown in this order, and the numbers are not closed up when lines drop out: Android gets 1 to
// 18, studio mode gets 1 to 4 and 6 to 9.
constexpr Line lines[] = {
    {1, "Alt + M", When::always, "Sound on the PC on / off", nullptr, false},
    {2, "F11 · Esc", When::always, "Full screen / leave", nullptr, false},
    {3, "Ctrl + ,", When::always, "Open / close Settings", nullptr, false},
    {4, "Alt + H", When::always, "Rotate the view (Auto, 90°, 180°, 270°, 0°)", nullptr, false},
    {5, "Alt + ←", When::not_studio, "Back", nullptr, true},
    {6, "Alt + P", When::always, "Save frame", nullptr, false},
    {7, "Alt + Shift + P", When::always, "Pixel art", nullptr, false},
    {8, "Alt + C", When::always, "Copy the text on the device screen to the PC (OCR)", nullptr, false},
    {9, "Alt + R", When::always, "Clear the copied-text history", nullptr, false},
    {10, "Alt + L", When::not_studio, "Power button (lock / wake the screen)", "Lock the device", false},
    {11, "Ctrl + V", When::android, "Paste the PC clipboard on the phone", nullptr, false},
    {12, "Ctrl + C / X", When::android, "Copy / cut on the phone, also to the PC clipboard", nullptr, false},
    {13, "Ctrl + A / Z", When::android, "Select all, undo on the phone", nullptr, false},
    {14, "Ctrl + wheel", When::not_studio, "Pinch zoom on the device (touchpad pinch too)", nullptr, false},
    {15, "Alt + N", When::not_studio, "Notifications", "Notification Center (open / close)", true},
    {16, "Alt + Q", When::not_studio, "Quick Settings", "Control Center (open / close)", true},
    {17, "Alt + S", When::android, "Recent Apps", nullptr, true},
    {18, "Alt + ↑ / ↓", When::android, "Phone volume up / down", nullptr, false},
    {19, "Alt + U", When::apple_driver, "Wake & unlock (saved passcode)", nullptr, false},
    {20, "Alt + D", When::apple_driver, "Stealth dim: device screen to 0% / restore", nullptr, false},
    {21, "Ctrl + V", When::apple_driver, "Type the PC clipboard text on the device", nullptr, false},
    {22, "Ctrl + Shift + V", When::apple_driver, "Paste the device's own clipboard", nullptr, false},
    {23, "Ctrl + K", When::apple_driver, "Show / hide the on-screen keyboard", nullptr, false},
    {24, "Ctrl + C / X / A / Z", When::apple_driver, "Copy, cut, select all, undo in iOS", nullptr, false},
};

}  // namespace

std::vector<ShortcutLine> shortcut_lines(std::string_view page, bool studio) {
    // The studio mode exists only on the Apple side.
    const bool android = page == "android";
    studio = studio && !android;
    std::vector<ShortcutLine> out;
    for (const auto& l : lines) {
        const bool present = l.when == When::always || (l.when == When::not_studio && !studio) ||
                             (l.when == When::android && android) ||
                             (l.when == When::apple_driver && !android && !studio);
        if (!present) continue;
        const bool apple_text = !android && l.apple_text;
        out.push_back(
            {l.number, l.keys, apple_text ? l.apple_text : l.android_text, l.literal_on_android && !apple_text});
    }
    return out;
}

// Null means no note at all; the Qt wrapper turns it into an empty string.
const char* shortcut_note(std::string_view page, bool studio) {
    if (page == "android") return nullptr;
    return studio ? "Vesk Studio is picture and sound only: device control and its shortcuts are in Apple Driver mode."
                  : "Apple device shortcuts work in Apple Driver mode while mirroring.";
}

namespace {

// Colours here carry no alpha; tile_tint() sets it. The ids must stay Latin-1, as tile_sections()
// reads them so.
struct Tile {
    const char* id;
    char16_t glyph;
    QRgb fill_dark, fill_light, border_dark, border_light;
};

constexpr Tile tiles[] = {
    {"snapshot", u'\uE722', 0x69EBBB, 0x006451, 0x86BBFA, 0x245E9B},
    {"appearance", u'\uE790', 0x76F0CB, 0x76F0CB, 0x28DAA5, 0x28DAA5},
    {"display", u'\uE7F4', 0x92F3D6, 0x92F3D6, 0x3EE9B6, 0x3EE9B6},
    {"obs", u'\uE714', 0xF87171, 0xF87171, 0xDC2626, 0xDC2626},
    {"audio", u'\uE767', 0xFB923C, 0xFB923C, 0xEA580C, 0xEA580C},
    {"control", u'\uE765', 0x4B92E5, 0x4B92E5, 0x195EB0, 0x195EB0},
    {"shortcuts", u'\uE92E', 0x92F3D6, 0x92F3D6, 0x3EE9B6, 0x3EE9B6},
    {"device-type", u'\uE8EA', 0x6AA5EA, 0x6AA5EA, 0x297DE0, 0x297DE0},
    {"android-video", u'\uE714', 0x3DDC90, 0x3DDC90, 0x1F9D61, 0x1F9D61},
    {"auto-unlock", u'\uE72E', 0x92F3D6, 0x92F3D6, 0x3EE9B6, 0x3EE9B6},
    {"connection", u'\uE88E', 0x34D387, 0x34D387, 0x188350, 0x188350},
    {"vesk-edition", u'\uE946', 0x69EBBB, 0x006451, 0x86BBFA, 0x245E9B},
    {"startup", u'\uE7E8', 0x70A8EB, 0x70A8EB, 0x2F81E1, 0x2F81E1},
    {"advanced", u'\uE713', 0xA1A1AA, 0xA1A1AA, 0x52525B, 0x52525B},
    {"stats", u'\uE9D9', 0xFACC15, 0xFACC15, 0xCA8A04, 0xCA8A04},
    {"edge-crop", u'\uE7A8', 0x94A5B8, 0x94A5B8, 0x64768B, 0x64768B},
    {"about", u'\uE946', 0x4AEABA, 0x4AEABA, 0x5FEDC2, 0x5FEDC2},
};

}  // namespace

std::optional<TileTint> tile_tint(std::string_view section, bool dark) {
    const auto it = std::ranges::find_if(tiles, [&](const Tile& t) { return section == t.id; });
    if (it == std::end(tiles)) return std::nullopt;
    // The tile draws its surface at 0.15 and its border at 0.45.
    return TileTint{QString(QChar(it->glyph)), with_alpha(dark ? it->fill_dark : it->fill_light, 0.15),
                    with_alpha(dark ? it->border_dark : it->border_light, 0.45)};
}

QStringList tile_sections() {
    QStringList out;
    for (const auto& t : tiles) out << QString::fromLatin1(t.id);
    return out;
}

// Looks at the first six values only, so a match further on counts as absent; among duplicates the
// first wins.
int chooser_index(const QStringList& values, const QString& current) {
    const auto n = std::min<qsizetype>(values.size(), 6);
    for (qsizetype i = 0; i < n; ++i)
        if (values[i] == current) return static_cast<int>(i);
    return -1;
}

}  // namespace quillet::ui::settings

namespace quillet::ui {

double SettingsRules::sliderValueAt(double x, double width, double maximum, double step) const {
    return settings::slider_value_at(static_cast<float>(x), static_cast<float>(width), static_cast<float>(maximum),
                                     static_cast<float>(step));
}

// Both sides are narrowed to float first, so 0.3 as a double and 0.3 widened from a float compare
// as equal.
bool SettingsRules::sliderMoves(double value, double picked) const {
    return settings::slider_moves(static_cast<float>(value), static_cast<float>(picked));
}

QString SettingsRules::percentText(double v) const { return settings::percent_text(v); }

QString SettingsRules::glassText(double thickness, const QString& clearSuffix) const {
    return settings::glass_text(thickness, clearSuffix);
}

QString SettingsRules::pixelsText(double v) const { return settings::pixels_text(v); }

double SettingsRules::ghostOpacity(double v) const { return settings::ghost_opacity(v); }

QString SettingsRules::aboutLine(const QString& version) const { return settings::about_line(version); }

QVariantMap SettingsRules::statsBar(int index, double value, double width) const {
    const settings::StatsBar b = settings::stats_bar(index, value, width);
    return {{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
}

// The temporary strings live until the call returns, which is as long as the views into them are
// needed.
bool SettingsRules::studioMode(const QString& page, const QString& connectionMode) const {
    return settings::studio_mode(page.toStdString(), connectionMode.toStdString());
}

QString SettingsRules::audioLine(const QString& audioOut, bool studioMode, const QString& page) const {
    return QString::fromUtf8(settings::audio_line(audioOut.toStdString(), studioMode, page.toStdString()));
}

QVariantList SettingsRules::shortcutLines(const QString& page, bool studioMode) const {
    QVariantList out;
    for (const auto& l : settings::shortcut_lines(page.toStdString(), studioMode))
        out << QVariantMap{{"number", l.number},
                           {"keys", QString::fromUtf8(l.keys)},
                           {"description", QString::fromUtf8(l.description)},
                           {"literal", l.literal}};
    return out;
}

QString SettingsRules::shortcutNote(const QString& page, bool studioMode) const {
    const char* note = settings::shortcut_note(page.toStdString(), studioMode);
    return note ? QString::fromUtf8(note) : QString();
}

// An unknown section gives an empty map, whose fields read as undefined in QML.
QVariantMap SettingsRules::tileTint(const QString& section, bool dark) const {
    const auto tint = settings::tile_tint(section.toStdString(), dark);
    if (!tint) return {};
    // fromRgba keeps the alpha byte; the plain QColor constructor would drop it and make the tint
    // opaque.
    return {{"glyph", tint->glyph}, {"fill", QColor::fromRgba(tint->fill)}, {"border", QColor::fromRgba(tint->border)}};
}

int SettingsRules::chooserIndex(const QStringList& values, const QString& current) const {
    return settings::chooser_index(values, current);
}

}  // namespace quillet::ui
