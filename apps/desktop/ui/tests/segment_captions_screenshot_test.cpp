// The segmented choices' captions under X in every built-in language and
// both themes: the Android panel's video card (its card at its widest, 460
// px) and the settings page's (its 308-px rows) shown side by side.
// No caption is cut: each stays within its segment in at most two lines,
// breaking between words; the phone's encoder names, which have no spaces,
// are squeezed rather than split. Each case writes the window as PNG.
#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QPainter>
#include <QQuickItemGrabResult>
#include <algorithm>
#include <cmath>
#include <set>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

class SegmentCaptions : public WindowTest {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        WindowTest::SetUp();
    }
    // The segments of every chooser named `name` in the window (one per card).
    std::vector<QQuickItem*> segments_of(const QString& name) {
        std::vector<QQuickItem*> out;
        for (QQuickItem* i : descendants(w->handle()->contentItem()))
            if (i->objectName() == name)
                for (QQuickItem* s : i->childItems())
                    if (s->metaObject()->indexOfProperty("segmentIndex") >= 0) out.push_back(s);
        return out;
    }
};

TEST_F(SegmentCaptions, FitTheirSegmentsInEveryLanguageAndTheme) {
    const QString profiles[] = {"low-latency", "balanced", "high-quality", "streaming", "custom"};
    const char* choosers[] = {"profileChooser", "fastProfileChooser", "resolutionChooser", "fpsChooser",
                              "bitrateChooser", "codecChooser",       "encoderChooser"};
    EncoderCatalog& catalog = w->encoder_catalog();
    catalog.set_encoders({"h264", "h265"});
    catalog.set_choice_labels({"Auto", "c2.qti.avc.encoder", "OMX.google.h264.encoder"});
    catalog.set_choice_values({"", "c2.qti.avc.encoder", "OMX.google.h264.encoder"});
    w->set_page("android");
    w->set_sidebar_open(false);
    w->set_sidebar_progress(0);
    w->set_settings_open(true);
    w->set_settings_progress(1);
    w->handle()->resize(1000, 1000);
    ASSERT_TRUE(w->show().has_value());
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);

    // The rows at the widths they have: the panel's 460-px card less its
    // paddings, and the settings page's.
    use_catalogue({});
    std::set<int> rows;
    for (QQuickItem* s : segments_of("profileChooser")) rows.insert(int(std::lround(s->parentItem()->width())));
    EXPECT_EQ(rows, (std::set<int>{308, 396}));

    for (const char* lang : {"en", "id", "zh_CN", "ja"}) {
        const auto catalogue = std::string_view(lang) == "en" ? std::map<QString, QString>{} : read_po_catalogue(lang);
        w->language().set_code(lang);
        for (const bool dark : {true, false}) {
            w->theme().set_dark(dark);
            for (const QString& profile : profiles) {
                SCOPED_TRACE(std::string(lang) + (dark ? " dark " : " light ") + profile.toStdString());
                w->set_prefs(QJsonObject{{"theme", dark ? "dark" : "light"},
                                         {"glassOn", false},
                                         {"dots", false},
                                         {"androidProfile", profile},
                                         {"androidMaxSize", "1920"},
                                         {"androidFps", "60"},
                                         {"androidBitrate", "8"},
                                         {"androidCodec", "auto"},
                                         {"androidEncoder", ""}});
                use_catalogue(catalogue);
                for (const char* chooser : choosers) {
                    const auto segments = segments_of(chooser);
                    // The panel's card and the settings page's.
                    ASSERT_EQ(segments.size() % 2, 0u) << chooser;
                    ASSERT_FALSE(segments.empty()) << chooser;
                    for (QQuickItem* s : segments) {
                        QQuickItem* label = find_item(s, "label");
                        ASSERT_TRUE(label);
                        const QString text = label->property("text").toString();
                        const std::string what = std::string(chooser) + " \"" + text.toStdString() + "\" in " +
                                                 std::to_string(s->width()) + " px";
                        EXPECT_FALSE(label->property("truncated").toBool())
                            << what << " is cut (" << label->property("lineCount").toInt() << " lines, scale "
                            << label->scale() << ")";
                        EXPECT_LE(label->property("lineCount").toInt(), 2) << what;
                        const double shown = label->property("contentWidth").toDouble() * label->scale();
                        EXPECT_LE(shown, s->width() + 0.5) << what << " is wider than its segment";
                        // Encoder names (no spaces) are squeezed rather than split, down to 0.6.
                        EXPECT_GE(label->scale(), std::string_view(chooser) == "encoderChooser" ? 0.6 : 0.85) << what;
                        EXPECT_TRUE(s->property("wholeWords").toBool()) << what << " breaks inside a word";
                    }
                }
            }
            // The last case once the thumb has slid: the window, and the
            // settings page's card (below the page's fold) on its own.
            settle_frames(w->handle());
            const QString base = QString(QUILLET_SCREENSHOT_DIR) + "/segments-" + lang + (dark ? "-dark" : "-light");
            const QImage shot = w->handle()->grabWindow();
            ASSERT_FALSE(shot.isNull());
            ASSERT_TRUE(shot.save(base + "-window.png", "PNG"));
            QQuickItem* section = item("androidVideoSection");
            ASSERT_TRUE(section);
            const QImage card = grab_item_on(section, w->handle(), w->theme().window_base(), w->theme().border());
            ASSERT_FALSE(card.isNull());
            ASSERT_TRUE(card.save(base + "-settings.png", "PNG"));
        }
    }
}

}  // namespace
}  // namespace quillet::ui::testing
