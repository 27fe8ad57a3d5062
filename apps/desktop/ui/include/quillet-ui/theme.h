// The one colour contract of the UI: token names, their dark and light values
// and the glass mix. Every screen reads its colours from here.
#pragma once

#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace quillet::ui {

// Mixes an opaque colour with a translucent tint the way Sass's mix() does:
// `solid` gets the weight (1 - glass), the channel weights are corrected by the
// alpha difference, alpha is interpolated by the plain weight.
QRgb glass_mix(QRgb solid, QRgb tint, double glass);

// The alpha byte of an opacity: a × 255 with a clamped to 0…1, a fraction above
// one half rounds up, one half or less is dropped (0.5 → 0x7F, 0.35 → 0x59).
int alpha_byte(double a);
// The colour with its red, green and blue kept and that alpha byte.
QRgb with_alpha(QRgb color, double a);

struct GradientStop {
    double position;
    QRgb color;
    bool operator==(const GradientStop&) const = default;
};

// Every colour token for one (dark, glass) pair, as ARGB.
struct ThemeColors {
    QRgb accent, accent_soft, danger, surface, accent_alt, accent_bright, on_accent, card, highlight, control,
        control_raised, edge_light, hover_tint, success, border, panel, info, shadow, window_background, text,
        text_muted, text_faint, warning;
    // The sheen brush: a plain colour at glass <= 0.01, else a top-to-bottom gradient.
    QRgb sheen_color;
    std::vector<GradientStop> sheen_stops;  // empty when the sheen is plain
    // Tokens the header, overlays and shared widgets use beside the base set.
    QRgb separator, status_ring, pending, ready, on_danger, segment_track, segment_thumb, segment_hover, popup_fill,
        popup_border, popup_shadow, drop_hint_fill, tooltip_fill, tooltip_shadow, window_base;
    // The main window's dialogs: card fill, the scrim's full strength, the check box's mark.
    QRgb dialog_card, scrim, check_mark;
    // The device buttons' pointer glow (its centre), the connection guide's panel and backdrop.
    QRgb glow, guide_fill, guide_backdrop;
    // The initials on an app tile's tinted square.
    QRgb tile_text;
    // The settings slider: its track, its white knob and the knob's shadow; a shortcut's key chip.
    QRgb slider_track, knob, knob_shadow, key_chip;
    // Step badges, the QR frame and the Android badge: the same in both schemes.
    QRgb step_active, step_failed, step_mark, qr_frame, android_green, android_green_deep;
    // Device list rows: fill when picked, hovered or resting, and the picked row's border.
    QRgb row_selected, row_hover, row_fill, row_selected_border;
    // Onboarding tints (Apple blue, mints) and the toggle switch's off track and knob shadow (its knob is `knob`).
    QRgb tint_apple, tint_mint, tint_mint_light, tint_mint_deep, switch_off;
    // Soft black shadow (the switch knob, the connection toast).
    QRgb soft_shadow;
    // Resting fills of the connection-mode cards and of the connect screen's choice cards.
    QRgb mode_card_fill;
    // Quiet resting fill: the connect screen's choice cards, the Apple panel's phone drawing.
    QRgb quiet_fill;
    // The Apple panel: error lines, the connection toast's card and shadow, the phone drawing's fill, the pill.
    QRgb error_text, toast_fill, pill_fill;
};

ThemeColors theme_colors(bool dark, double glass);

// The `Theme` global: one per window.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark WRITE set_dark NOTIFY updated)
    Q_PROPERTY(double glass READ glass WRITE set_glass NOTIFY updated)
    Q_PROPERTY(QString iconFont READ icon_font WRITE set_icon_font NOTIFY updated)
    Q_PROPERTY(double fontSize READ font_size WRITE set_font_size NOTIFY updated)
    Q_PROPERTY(double radius READ radius CONSTANT)
    // 0 unknown, 1 dark, 2 light: the scheme of the toolkit's standard-widget palette.
    Q_PROPERTY(int paletteScheme READ palette_scheme NOTIFY paletteSchemeChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY updated)
    Q_PROPERTY(QColor accentSoft READ accent_soft NOTIFY updated)
    Q_PROPERTY(QColor danger READ danger NOTIFY updated)
    Q_PROPERTY(QColor surface READ surface NOTIFY updated)
    Q_PROPERTY(QColor accentAlt READ accent_alt NOTIFY updated)
    Q_PROPERTY(QColor accentBright READ accent_bright NOTIFY updated)
    Q_PROPERTY(QColor onAccent READ on_accent NOTIFY updated)
    Q_PROPERTY(QColor card READ card NOTIFY updated)
    Q_PROPERTY(QColor highlight READ highlight NOTIFY updated)
    Q_PROPERTY(QColor control READ control NOTIFY updated)
    Q_PROPERTY(QColor controlRaised READ control_raised NOTIFY updated)
    Q_PROPERTY(QColor edgeLight READ edge_light NOTIFY updated)
    Q_PROPERTY(QColor hoverTint READ hover_tint NOTIFY updated)
    Q_PROPERTY(QColor success READ success NOTIFY updated)
    Q_PROPERTY(QColor border READ border NOTIFY updated)
    Q_PROPERTY(QColor panel READ panel NOTIFY updated)
    Q_PROPERTY(QColor info READ info NOTIFY updated)
    Q_PROPERTY(QColor shadow READ shadow NOTIFY updated)
    Q_PROPERTY(QColor windowBackground READ window_background NOTIFY updated)
    Q_PROPERTY(QColor text READ text NOTIFY updated)
    Q_PROPERTY(QColor textMuted READ text_muted NOTIFY updated)
    Q_PROPERTY(QColor textFaint READ text_faint NOTIFY updated)
    Q_PROPERTY(QColor warning READ warning NOTIFY updated)
    Q_PROPERTY(bool sheenIsGradient READ sheen_is_gradient NOTIFY updated)
    Q_PROPERTY(QColor sheenColor READ sheen_color NOTIFY updated)
    // [{position, color}, ...] for a Gradient; empty while the sheen is plain.
    Q_PROPERTY(QVariantList sheenStops READ sheen_stops NOTIFY updated)
    Q_PROPERTY(QColor separator READ separator NOTIFY updated)
    Q_PROPERTY(QColor statusRing READ status_ring NOTIFY updated)
    Q_PROPERTY(QColor pending READ pending NOTIFY updated)
    Q_PROPERTY(QColor ready READ ready NOTIFY updated)
    Q_PROPERTY(QColor onDanger READ on_danger NOTIFY updated)
    Q_PROPERTY(QColor segmentTrack READ segment_track NOTIFY updated)
    Q_PROPERTY(QColor segmentThumb READ segment_thumb NOTIFY updated)
    Q_PROPERTY(QColor segmentHover READ segment_hover NOTIFY updated)
    Q_PROPERTY(QColor popupFill READ popup_fill NOTIFY updated)
    Q_PROPERTY(QColor popupBorder READ popup_border NOTIFY updated)
    Q_PROPERTY(QColor popupShadow READ popup_shadow NOTIFY updated)
    Q_PROPERTY(QColor dropHintFill READ drop_hint_fill NOTIFY updated)
    Q_PROPERTY(QColor tooltipFill READ tooltip_fill NOTIFY updated)
    Q_PROPERTY(QColor tooltipShadow READ tooltip_shadow NOTIFY updated)
    Q_PROPERTY(QColor windowBase READ window_base NOTIFY updated)
    Q_PROPERTY(QColor dialogCard READ dialog_card NOTIFY updated)
    Q_PROPERTY(QColor scrim READ scrim NOTIFY updated)
    Q_PROPERTY(QColor checkMark READ check_mark NOTIFY updated)
    Q_PROPERTY(QColor glow READ glow NOTIFY updated)
    Q_PROPERTY(QColor guideFill READ guide_fill NOTIFY updated)
    Q_PROPERTY(QColor guideBackdrop READ guide_backdrop NOTIFY updated)
    Q_PROPERTY(QColor tileText READ tile_text NOTIFY updated)
    Q_PROPERTY(QColor sliderTrack READ slider_track NOTIFY updated)
    Q_PROPERTY(QColor knob READ knob NOTIFY updated)
    Q_PROPERTY(QColor knobShadow READ knob_shadow NOTIFY updated)
    Q_PROPERTY(QColor keyChip READ key_chip NOTIFY updated)
    Q_PROPERTY(QColor stepActive READ step_active NOTIFY updated)
    Q_PROPERTY(QColor stepFailed READ step_failed NOTIFY updated)
    Q_PROPERTY(QColor stepMark READ step_mark NOTIFY updated)
    Q_PROPERTY(QColor qrFrame READ qr_frame NOTIFY updated)
    Q_PROPERTY(QColor androidGreen READ android_green NOTIFY updated)
    Q_PROPERTY(QColor androidGreenDeep READ android_green_deep NOTIFY updated)
    Q_PROPERTY(QColor rowSelected READ row_selected NOTIFY updated)
    Q_PROPERTY(QColor rowHover READ row_hover NOTIFY updated)
    Q_PROPERTY(QColor rowFill READ row_fill NOTIFY updated)
    Q_PROPERTY(QColor rowSelectedBorder READ row_selected_border NOTIFY updated)
    Q_PROPERTY(QColor tintApple READ tint_apple NOTIFY updated)
    Q_PROPERTY(QColor tintMint READ tint_mint NOTIFY updated)
    Q_PROPERTY(QColor tintMintLight READ tint_mint_light NOTIFY updated)
    Q_PROPERTY(QColor tintMintDeep READ tint_mint_deep NOTIFY updated)
    Q_PROPERTY(QColor switchOff READ switch_off NOTIFY updated)
    Q_PROPERTY(QColor softShadow READ soft_shadow NOTIFY updated)
    Q_PROPERTY(QColor modeCardFill READ mode_card_fill NOTIFY updated)
    Q_PROPERTY(QColor quietFill READ quiet_fill NOTIFY updated)
    Q_PROPERTY(QColor errorText READ error_text NOTIFY updated)
    Q_PROPERTY(QColor toastFill READ toast_fill NOTIFY updated)
    Q_PROPERTY(QColor pillFill READ pill_fill NOTIFY updated)

public:
    // No default constructor: QML must take the window's object from create().
    explicit Theme(QObject* parent);
    static Theme* create(QQmlEngine* engine, QJSEngine* js);

    bool dark() const { return dark_; }
    void set_dark(bool dark);
    double glass() const { return glass_; }
    void set_glass(double glass);
    QString icon_font() const { return icon_font_; }
    void set_icon_font(const QString& family);
    double font_size() const { return font_size_; }
    void set_font_size(double size);
    double radius() const { return 14; }
    int palette_scheme() const { return palette_scheme_; }
    // Makes the toolkit's standard widgets follow `dark`: scheme 1 dark, 2 light.
    void sync_palette_scheme();

    const ThemeColors& colors() const { return c_; }

    QColor accent() const { return QColor::fromRgba(c_.accent); }
    QColor accent_soft() const { return QColor::fromRgba(c_.accent_soft); }
    QColor danger() const { return QColor::fromRgba(c_.danger); }
    QColor surface() const { return QColor::fromRgba(c_.surface); }
    QColor accent_alt() const { return QColor::fromRgba(c_.accent_alt); }
    QColor accent_bright() const { return QColor::fromRgba(c_.accent_bright); }
    QColor on_accent() const { return QColor::fromRgba(c_.on_accent); }
    QColor card() const { return QColor::fromRgba(c_.card); }
    QColor highlight() const { return QColor::fromRgba(c_.highlight); }
    QColor control() const { return QColor::fromRgba(c_.control); }
    QColor control_raised() const { return QColor::fromRgba(c_.control_raised); }
    QColor edge_light() const { return QColor::fromRgba(c_.edge_light); }
    QColor hover_tint() const { return QColor::fromRgba(c_.hover_tint); }
    QColor success() const { return QColor::fromRgba(c_.success); }
    QColor border() const { return QColor::fromRgba(c_.border); }
    QColor panel() const { return QColor::fromRgba(c_.panel); }
    QColor info() const { return QColor::fromRgba(c_.info); }
    QColor shadow() const { return QColor::fromRgba(c_.shadow); }
    QColor window_background() const { return QColor::fromRgba(c_.window_background); }
    QColor text() const { return QColor::fromRgba(c_.text); }
    QColor text_muted() const { return QColor::fromRgba(c_.text_muted); }
    QColor text_faint() const { return QColor::fromRgba(c_.text_faint); }
    QColor warning() const { return QColor::fromRgba(c_.warning); }
    bool sheen_is_gradient() const { return !c_.sheen_stops.empty(); }
    QColor sheen_color() const { return QColor::fromRgba(c_.sheen_color); }
    QVariantList sheen_stops() const;
    QColor separator() const { return QColor::fromRgba(c_.separator); }
    QColor status_ring() const { return QColor::fromRgba(c_.status_ring); }
    QColor pending() const { return QColor::fromRgba(c_.pending); }
    QColor ready() const { return QColor::fromRgba(c_.ready); }
    QColor on_danger() const { return QColor::fromRgba(c_.on_danger); }
    QColor segment_track() const { return QColor::fromRgba(c_.segment_track); }
    QColor segment_thumb() const { return QColor::fromRgba(c_.segment_thumb); }
    QColor segment_hover() const { return QColor::fromRgba(c_.segment_hover); }
    QColor popup_fill() const { return QColor::fromRgba(c_.popup_fill); }
    QColor popup_border() const { return QColor::fromRgba(c_.popup_border); }
    QColor popup_shadow() const { return QColor::fromRgba(c_.popup_shadow); }
    QColor drop_hint_fill() const { return QColor::fromRgba(c_.drop_hint_fill); }
    QColor tooltip_fill() const { return QColor::fromRgba(c_.tooltip_fill); }
    QColor tooltip_shadow() const { return QColor::fromRgba(c_.tooltip_shadow); }
    QColor window_base() const { return QColor::fromRgba(c_.window_base); }
    QColor dialog_card() const { return QColor::fromRgba(c_.dialog_card); }
    QColor scrim() const { return QColor::fromRgba(c_.scrim); }
    QColor check_mark() const { return QColor::fromRgba(c_.check_mark); }
    QColor glow() const { return QColor::fromRgba(c_.glow); }
    QColor guide_fill() const { return QColor::fromRgba(c_.guide_fill); }
    QColor guide_backdrop() const { return QColor::fromRgba(c_.guide_backdrop); }
    QColor tile_text() const { return QColor::fromRgba(c_.tile_text); }
    QColor slider_track() const { return QColor::fromRgba(c_.slider_track); }
    QColor knob() const { return QColor::fromRgba(c_.knob); }
    QColor key_chip() const { return QColor::fromRgba(c_.key_chip); }
    QColor knob_shadow() const { return QColor::fromRgba(c_.knob_shadow); }
    QColor step_active() const { return QColor::fromRgba(c_.step_active); }
    QColor step_failed() const { return QColor::fromRgba(c_.step_failed); }
    QColor step_mark() const { return QColor::fromRgba(c_.step_mark); }
    QColor qr_frame() const { return QColor::fromRgba(c_.qr_frame); }
    QColor android_green() const { return QColor::fromRgba(c_.android_green); }
    QColor android_green_deep() const { return QColor::fromRgba(c_.android_green_deep); }
    QColor row_selected() const { return QColor::fromRgba(c_.row_selected); }
    QColor row_hover() const { return QColor::fromRgba(c_.row_hover); }
    QColor row_fill() const { return QColor::fromRgba(c_.row_fill); }
    QColor row_selected_border() const { return QColor::fromRgba(c_.row_selected_border); }
    QColor tint_apple() const { return QColor::fromRgba(c_.tint_apple); }
    QColor tint_mint() const { return QColor::fromRgba(c_.tint_mint); }
    QColor tint_mint_light() const { return QColor::fromRgba(c_.tint_mint_light); }
    QColor tint_mint_deep() const { return QColor::fromRgba(c_.tint_mint_deep); }
    QColor switch_off() const { return QColor::fromRgba(c_.switch_off); }
    QColor soft_shadow() const { return QColor::fromRgba(c_.soft_shadow); }
    QColor mode_card_fill() const { return QColor::fromRgba(c_.mode_card_fill); }
    QColor quiet_fill() const { return QColor::fromRgba(c_.quiet_fill); }
    QColor error_text() const { return QColor::fromRgba(c_.error_text); }
    QColor toast_fill() const { return QColor::fromRgba(c_.toast_fill); }
    QColor pill_fill() const { return QColor::fromRgba(c_.pill_fill); }
    // QML: Theme.withAlpha(Theme.success, 0.5), the one way markup makes a colour translucent.
    Q_INVOKABLE QColor withAlpha(const QColor& color, double a) const {
        return QColor::fromRgba(with_alpha(color.rgba(), a));
    }
    // Tile shading by HSV value (colour_math.h): Theme.brighten(tint, 0.18).
    Q_INVOKABLE QColor brighten(const QColor& color, double f) const;
    Q_INVOKABLE QColor darken(const QColor& color, double f) const;
    // {x1, y1, x2, y2} of CSS linear-gradient(<degrees>) over a w × h box.
    Q_INVOKABLE QVariantMap cssGradientLine(double degrees, double w, double h) const;

signals:
    void updated();
    void paletteSchemeChanged();

private:
    void recompute();

    bool dark_ = true;
    double glass_ = 1.0;
    QString icon_font_ = QStringLiteral("Segoe Fluent Icons");
    double font_size_ = 14;
    int palette_scheme_ = 0;
    ThemeColors c_;
};

}  // namespace quillet::ui
