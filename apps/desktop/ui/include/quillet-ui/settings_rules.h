// The settings page's arithmetic and text rules, kept out of the markup so
// that they are tested as tables: the slider's value from a pointer position,
// the percent texts, the audio explanation line, the shortcut list per device
// side, the section tiles' tints and the chooser's match.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string_view>
#include <vector>

namespace quillet::ui::settings {

// The value a press or drag at x (from the slider's left edge) picks on a
// slider `width` wide: the handle's centre follows the pointer, the value
// snaps to `step` (halves away from zero) and stays within 0 … maximum.
float slider_value_at(float x, float width, float maximum, float step);
// Whether a picked value counts as a change of `value`.
bool slider_moves(float value, float picked);

// "38%": the value rounded to a whole number, halves away from zero.
QString percent_text(double v);
// The glass thickness text: the percent text, plus the translated
// " · clear" suffix while the thickness is below 1.
QString glass_text(double thickness, const QString& clear_suffix);

// "12 px": a crop value rounded to whole pixels, halves away from zero.
QString pixels_text(double v);
// The ghost window's opacity as stored and shown: never below 20.
double ghost_opacity(double v);
// The first line of "About & credits", with the program's version.
QString about_line(const QString& version);
// One bar of the 38 px high frames-per-second chart `width` wide: 24 slots,
// 160 fps or more fill 34 px, nothing is less than 1 px.
struct StatsBar {
    double x, y, width, height;
    bool operator==(const StatsBar&) const = default;
};
StatsBar stats_bar(int index, double value, double width);

// The Apple side's picture-and-sound-only driver mode.
bool studio_mode(std::string_view page, std::string_view connection_mode);
// Message id of the line under the sound output chooser.
const char* audio_line(std::string_view audio_out, bool studio_mode, std::string_view page);

// One line of the keyboard shortcut list. Key labels are never translated;
// a literal description neither.
struct ShortcutLine {
    int number;
    const char* keys;
    const char* description;
    bool literal;
};
std::vector<ShortcutLine> shortcut_lines(std::string_view page, bool studio_mode);
// Message id of the note under the list; nullptr on the Android side.
const char* shortcut_note(std::string_view page, bool studio_mode);

// A section tile: its glyph and its fill and border at the tile's opacities.
struct TileTint {
    QString glyph;
    QRgb fill;
    QRgb border;
    bool operator==(const TileTint&) const = default;
};
// The tile of a section by its id ("appearance", "audio", …); nullopt for an
// unknown id.
std::optional<TileTint> tile_tint(std::string_view section, bool dark);
// Every section id of the tile table, in page order.
QStringList tile_sections();

// Index of the chooser entry that carries the highlight: the first of the
// first six values equal to `current`, -1 when none is.
int chooser_index(const QStringList& values, const QString& current);

}  // namespace quillet::ui::settings

namespace quillet::ui {

// The rules above for the markup. Stateless, so every engine may make its own.
class SettingsRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    Q_INVOKABLE double sliderValueAt(double x, double width, double maximum, double step) const;
    Q_INVOKABLE bool sliderMoves(double value, double picked) const;
    Q_INVOKABLE QString percentText(double v) const;
    Q_INVOKABLE QString glassText(double thickness, const QString& clearSuffix) const;
    Q_INVOKABLE QString pixelsText(double v) const;
    Q_INVOKABLE double ghostOpacity(double v) const;
    Q_INVOKABLE QString aboutLine(const QString& version) const;
    // {x, y, width, height}
    Q_INVOKABLE QVariantMap statsBar(int index, double value, double width) const;
    Q_INVOKABLE bool studioMode(const QString& page, const QString& connectionMode) const;
    Q_INVOKABLE QString audioLine(const QString& audioOut, bool studioMode, const QString& page) const;
    // [{number, keys, description, literal}] of the present lines, in order.
    Q_INVOKABLE QVariantList shortcutLines(const QString& page, bool studioMode) const;
    Q_INVOKABLE QString shortcutNote(const QString& page, bool studioMode) const;
    // {glyph, fill, border}; an empty map for an unknown id.
    Q_INVOKABLE QVariantMap tileTint(const QString& section, bool dark) const;
    Q_INVOKABLE int chooserIndex(const QStringList& values, const QString& current) const;
};

}  // namespace quillet::ui
