// The device strip under the mirror (buttons per platform, labels and
// tooltips, centring and scrolling, clicks and tooltip hand-over) and the
// connection guide (size at wide, narrow and short windows, keys, backdrop).
#include <QKeyEvent>
#include <algorithm>
#include <numeric>
#include <QWheelEvent>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

class StripTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        english_with_panels_closed();
    }
    // Shows the window at `width` with a session streaming on `page`.
    QQuickItem* stream(const char* page, int width = 1200) {
        w->set_page(page);
        if (QString(page) == "android") w->set_android_phase("streaming");
        else w->set_phase("streaming");
        w->handle()->resize(width, 720);
        EXPECT_TRUE(w->show().has_value());
        render();
        return loaded_item("deviceControlStrip");
    }
    // The strip's buttons, left to right.
    std::vector<QQuickItem*> buttons(QQuickItem* strip) const {
        std::vector<QQuickItem*> out;
        for (QQuickItem* i : descendants(strip))
            if (i->objectName().startsWith("strip-") && i->isVisible()) out.push_back(i);
        std::sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) {
            return a->mapToScene({0, 0}).x() < b->mapToScene({0, 0}).x();
        });
        return out;
    }
    static QString id_of(QQuickItem* b) { return b->objectName().mid(6); }
};

TEST_F(StripTest, BothSetsInOrderWithTheirLabelsAndTooltips) {
    struct Expect {
        const char* id;
        const char* label;
        const char* tip;
    };
    const std::vector<Expect> android{{"back", "Back", "Back (right click works too)"},
                                      {"home", "Home", "Home screen"},
                                      {"switcher", "Recent apps", "Recent apps"},
                                      {"apps", "Apps", "Phone apps (open on the phone or in a new window)"},
                                      {"quick-settings", "Quick Settings", "Quick Settings"},
                                      {"notifications", "Alerts", "Notifications"},
                                      {"vol-down", "", "Phone volume down"},
                                      {"vol-up", "", "Phone volume up"},
                                      {"lock", "Lock", "Power button (lock / wake the screen)"}};
    const std::vector<Expect> apple{{"swipe-left", "Swipe left", "Swipe from the right edge (forward)"},
                                    {"home", "Home", "Home screen"},
                                    {"switcher", "Recent apps", "Recent apps"},
                                    {"swipe-right", "Swipe right", "Swipe from the left edge (back, also Alt+\u2190)"},
                                    {"control-center", "Control Center", "Control Center"},
                                    {"notifications", "Alerts", "Notifications"},
                                    {"lock", "Lock", "Lock screen"}};
    for (const bool narrow : {false, true}) {
        for (const auto& [page, want] : {std::pair{"android", android}, std::pair{"apple", apple}}) {
            SCOPED_TRACE(std::string(page) + (narrow ? " narrow" : " wide"));
            SetUp();
            w->set_narrow_mirror(narrow);
            QQuickItem* strip = stream(page);
            ASSERT_TRUE(strip);
            const auto shown = buttons(strip);
            ASSERT_EQ(shown.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(id_of(shown[i]), want[i].id);
                EXPECT_EQ(shown[i]->property("label").toString(), narrow ? "" : want[i].label) << want[i].id;
                EXPECT_EQ(shown[i]->property("tip").toString(), QString::fromUtf8(want[i].tip)) << want[i].id;
                EXPECT_EQ(shown[i]->height(), 32);
                EXPECT_GE(shown[i]->width(), 36);
                // Glyph-only buttons are 36 wide unless the glyph needs more.
                if (narrow || QString(want[i].label).isEmpty()) {
                    EXPECT_EQ(shown[i]->width(), 36) << want[i].id;
                }
            }
            // The separator sits between the third (fourth on Apple) button and the next.
            QQuickItem* separator = find_item(strip, "stripSeparator");
            ASSERT_TRUE(separator);
            const std::size_t before = QString(page) == "android" ? 2 : 3;
            const qreal sx = separator->mapToScene({0, 0}).x();
            EXPECT_EQ(sx, shown[before]->mapToScene({0, 0}).x() + shown[before]->width() + 6);
            EXPECT_EQ(shown[before + 1]->mapToScene({0, 0}).x(), sx + 1 + 6);
        }
    }
}

TEST_F(StripTest, RowIsCentredThenScrollsWhenTheColumnIsTooNarrow) {
    QQuickItem* strip = stream("android", 1200);
    ASSERT_TRUE(strip);
    QQuickItem* row = find_item(strip, "stripRow");
    QQuickItem* scroll = find_item(strip, "stripScroll");
    ASSERT_TRUE(row && scroll);
    const qreal wide_row = row->width();
    EXPECT_EQ(strip->width(), w->mirror_width());
    EXPECT_FALSE(scroll->property("interactive").toBool());
    EXPECT_NEAR(row->x(), (w->mirror_width() - wide_row) / 2, 0.5);  // equal space at both ends
    EXPECT_EQ(strip->y() + strip->parentItem()->y(), w->mirror_y() + w->mirror_height() + 8);

    // Narrow: glyphs only, so the same row is shorter.
    w->set_narrow_mirror(true);
    render();
    EXPECT_LT(row->width(), wide_row);
    const qreal narrow_row = row->width();
    EXPECT_EQ(narrow_row, 9 * 36 + 8 * 6 + 1 + 6);

    // Settings and sidebar open in a small window: the column is narrower than
    // the row of the narrowest glyph buttons (28 px), which now scrolls inside
    // a panel exactly as wide as the column.
    w->set_sidebar_progress(1);
    w->set_settings_progress(1);
    w->handle()->resize(740, 720);
    ASSERT_TRUE(wait_until([&] { return w->mirror_width() == 740 - 16 - 216 - 368; }));
    render();
    const qreal least_row = 9 * 28 + 8 * 6 + 1 + 6;
    ASSERT_LT(w->mirror_width(), least_row + 18);
    EXPECT_EQ(strip->width(), w->mirror_width());
    EXPECT_TRUE(scroll->property("interactive").toBool());
    EXPECT_EQ(scroll->property("contentWidth").toReal(), least_row + 18);
    EXPECT_EQ(row->x(), 9);
    EXPECT_EQ(scroll->property("contentX").toReal(), 0);
}

// The row's width cases over the Android set: with room for every caption
// the cells keep their labelled widths and the row is centred; a little short
// of that, no caption is cut to "…": the buttons show glyphs only, 36 wide,
// centred; between the glyph row and its minimum the glyph buttons shrink
// alike (at least 28, the glyph centred) so the row fills the strip exactly;
// below the minimum the cells keep it and the row scrolls.
TEST_F(StripTest, WidthCasesOfTheRow) {
    QQuickItem* strip = stream("android", 1400);
    ASSERT_TRUE(strip);
    QQuickItem* scroll = find_item(strip, "stripScroll");
    ASSERT_TRUE(scroll);
    // The cells: the buttons and the separator, left to right.
    const auto cells = [&] {
        auto out = buttons(strip);
        out.push_back(find_item(strip, "stripSeparator"));
        std::sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) {
            return a->mapToScene({0, 0}).x() < b->mapToScene({0, 0}).x();
        });
        return out;
    };
    const auto shown = cells();
    ASSERT_EQ(shown.size(), 10u);
    std::vector<double> labelled;
    for (QQuickItem* c : shown) labelled.push_back(c->objectName() == "stripSeparator" ? 1 : c->implicitWidth());
    const auto row_of = [](const std::vector<double>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) + 6 * (v.size() - 1) + 18;
    };
    const double labelled_row = row_of(labelled);
    const double glyph_row = 9 * 36 + 1 + 6 * 9 + 18, least_row = 9 * 28 + 1 + 6 * 9 + 18;
    ASSERT_GT(labelled_row, glyph_row + 100);

    enum Case { wide, little_short, between, narrow };
    for (const auto& [which, available] :
         {std::pair{wide, labelled_row + 40}, std::pair{little_short, labelled_row - 10},
          std::pair{between, (glyph_row + least_row) / 2}, std::pair{narrow, least_row - 30}}) {
        SCOPED_TRACE("available " + std::to_string(available) + " case " + std::to_string(which));
        w->set_narrow_mirror(available < 720);
        w->handle()->setMinimumSize({100, 100});
        w->handle()->resize(static_cast<int>(available) + 16, 720);
        ASSERT_TRUE(wait_until([&] { return w->mirror_width() == static_cast<int>(available) + 0.0; }));
        render();
        const double avail = strip->width();
        EXPECT_EQ(avail, w->mirror_width()) << "the panel is as wide as the column";
        const auto now = cells();
        const double left = strip->mapToScene({0, 0}).x();
        const double first = now.front()->mapToScene({0, 0}).x() - left;
        const double last_end = now.back()->mapToScene({now.back()->width(), 0}).x() - left;
        double sum = 0;
        int captions = 0;
        for (std::size_t i = 0; i < now.size(); ++i) {
            const double cw = now[i]->width();
            sum += cw;
            const bool line = now[i]->objectName() == "stripSeparator";
            if (QQuickItem* caption = find_item(now[i], "caption")) {
                ++captions;
                EXPECT_FALSE(caption->property("truncated").toBool()) << i;
            }
            if (which == wide) {
                EXPECT_EQ(cw, labelled[i]) << i;
            }
            if (which == little_short && !line) {
                EXPECT_EQ(cw, 36) << i;
            }
            if (which == narrow && !line) {
                EXPECT_NEAR(cw, 28, 0.01) << i;
            }
            if (which == between && !line) {
                EXPECT_NEAR(cw, (avail - 1 - 6 * 9 - 18) / 9, 0.01) << i;
            }
            // The glyph stands in the middle of a face without a caption.
            if (QQuickItem* glyph = find_item(now[i], "glyph"); glyph && which != wide) {
                EXPECT_NEAR(glyph->x() + glyph->width() / 2, cw / 2, 0.01) << i;
            }
        }
        EXPECT_EQ(captions, which == wide ? 7 : 0);
        switch (which) {
        case wide:
        case little_short:
            EXPECT_FALSE(scroll->property("interactive").toBool());
            EXPECT_NEAR(first, avail - last_end, 0.5) << "not centred";
            break;
        case between:
            EXPECT_FALSE(scroll->property("interactive").toBool());
            EXPECT_NEAR(sum + 6 * 9 + 18, avail, 0.01) << "the row does not fit exactly";
            EXPECT_NEAR(first, 9, 0.01);
            break;
        case narrow:
            EXPECT_TRUE(scroll->property("interactive").toBool());
            EXPECT_NEAR(scroll->property("contentWidth").toReal(), least_row, 0.01);
            // From x 9 of the row, which rests up to half a button on so
            // that its end cuts no sliver.
            EXPECT_NEAR(first + scroll->property("contentX").toReal(), 9, 0.01);
            EXPECT_LE(scroll->property("contentX").toReal(), 14);
            EXPECT_GT(last_end, avail) << "the row should run past the panel";
            break;
        }
    }
}

// The smallest window with the sidebar open (510 x 850): glyphs only, and
// still a row wider than the column. The right edge shows there is more, the
// wheel brings the lock button fully in, and then the left edge shows what
// went out of view.
TEST_F(StripTest, RowWiderThanTheColumnScrollsByWheelAndShowsMore) {
    w->set_sidebar_progress(1);
    w->set_narrow_mirror(true);
    QQuickItem* strip = stream("android", 510);
    ASSERT_TRUE(strip);
    w->handle()->resize(510, 850);
    ASSERT_TRUE(wait_until([&] {
        return w->mirror_width() == 510 - 16 - 216 && strip->mapToScene({0, 46}).y() == 850 - 8;
    }));
    render();
    QQuickItem* scroll = find_item(strip, "stripScroll");
    ASSERT_TRUE(scroll);
    const auto more = [&](const char* side) { return strip->property(side).toBool(); };
    EXPECT_TRUE(scroll->property("interactive").toBool());
    const auto right_of = [&](QQuickItem* i) { return i->mapToScene({i->width(), 0}).x(); };
    QQuickItem* lock = buttons(strip).back();
    ASSERT_EQ(id_of(lock), "lock");
    const double strip_right = right_of(strip);
    EXPECT_GT(right_of(lock), strip_right) << "the lock button fits already";
    EXPECT_TRUE(more("moreRight"));
    EXPECT_FALSE(more("moreLeft"));
    // Drawn: the button cut by the right edge (volume up) is dimmed against
    // its whole neighbour (volume down), both read on the face's plain top.
    const auto shown = buttons(strip);
    QQuickItem* up = shown[shown.size() - 2];
    QQuickItem* down = shown[shown.size() - 3];
    ASSERT_EQ(id_of(up), "vol-up");
    const auto face_light = [&](QQuickItem* b) {
        const QImage shot = w->handle()->grabWindow();
        const QColor c = shot.pixelColor(b->mapToScene({6, 4}).toPoint());
        return c.red() + c.green() + c.blue();
    };
    EXPECT_LT(up->mapToScene({6, 0}).x(), strip_right) << "the test reads outside the panel";
    EXPECT_LT(face_light(up) + 15, face_light(down)) << "the cut button is not dimmed";

    const auto wheel = [&](int notches) {
        const QPointF at = strip->mapToScene({strip->width() / 2, 23});
        for (int i = 0; i < std::abs(notches); ++i) {
            QWheelEvent e(at, w->handle()->mapToGlobal(at), QPoint(), QPoint(0, notches < 0 ? -120 : 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(w->handle(), &e);
        }
        render();
    };
    wheel(-10);  // down: along the row
    EXPECT_EQ(scroll->property("contentX").toReal(), scroll->property("contentWidth").toReal() - scroll->width());
    EXPECT_LE(right_of(lock), strip_right - 9 + 0.01) << "the lock button is still cut";
    EXPECT_FALSE(more("moreRight"));
    EXPECT_TRUE(more("moreLeft"));
    wheel(10);
    EXPECT_EQ(scroll->property("contentX").toReal(), 0);
    EXPECT_FALSE(more("moreLeft"));
}

// The smallest window (510 px), at rest and wherever a drag leaves its row,
// the sizes the program gives its own window while mirroring (565, 717 and
// 933 px wide) and two between (526, 941), with and without the device list
// and the file panel, in both themes: wherever the row runs past the panel,
// that edge is faded, the buttons cut there are dimmed, and a cut button
// keeps at least its half in view and shows its glyph through the fade in the
// grab (a fade that hides it makes the row look whole; a thinner sliver shows
// a blank tab).
TEST_F(StripTest, ACutRowShowsTheHintAtEveryWindowSize) {
    struct Case {
        int width;
        bool sidebar, files;
    };
    int cut_cases = 0;
    for (const bool dark : {true, false}) {
        w->theme().set_dark(dark);
        for (const Case c :
             {Case{510, true, false}, Case{510, false, false}, Case{526, true, false}, Case{534, true, false},
              Case{565, true, false}, Case{717, true, false}, Case{933, true, false}, Case{565, false, false},
              Case{717, false, false}, Case{933, false, false}, Case{933, true, true}, Case{941, true, true},
              Case{1100, true, true}, Case{1400, false, true}}) {
            SCOPED_TRACE(std::to_string(c.width) + (c.sidebar ? " sidebar" : "") + (c.files ? " files" : "") +
                         (dark ? " dark" : " light"));
            const int column = c.width - 16 - (c.sidebar ? 216 : 0) - (c.files ? 448 : 0);
            w->set_sidebar_progress(c.sidebar ? 1 : 0);
            w->set_side_panel_progress(c.files ? 1 : 0);
            w->set_files_open(c.files);
            w->set_narrow_mirror(column < 720);
            QQuickItem* strip = stream("android", c.width);
            ASSERT_TRUE(strip);
            w->handle()->resize(c.width, 850);
            // The whole size taken: a grab of the old height puts the strip elsewhere.
            ASSERT_TRUE(wait_until([&] {
                return w->mirror_width() == column && strip->mapToScene({0, 46}).y() == 850 - 8;
            }));
            const double left = strip->mapToScene({0, 0}).x(), right = left + strip->width();
            const int top = int(strip->mapToScene({0, 0}).y());
            const auto shown = buttons(strip);
            ASSERT_EQ(shown.size(), 9u);
            const auto span = [](QQuickItem* b) {
                const double l = b->mapToScene({0, 0}).x();
                return std::pair{l, l + b->width()};
            };
            // The row as it rests.
            const auto check = [&] {
                render();
                const QImage shot = w->handle()->grabWindow();
                // The panel's own colour, read in a gap between two whole buttons.
                const auto gap =
                    std::find_if(shown.begin(), shown.end() - 1, [&](QQuickItem* b) { return span(b).first >= left; });
                const QColor panel = shot.pixelColor(int(span(*gap).second) + 3, top + 23);
                const auto differs = [&](QColor p) {
                    return std::abs(p.red() - panel.red()) + std::abs(p.green() - panel.green()) +
                           std::abs(p.blue() - panel.blue());
                };
                for (QQuickItem* b : shown) {
                    const auto [bl, br] = span(b);
                    const bool cut = bl < left - 0.5 || br > right + 0.5;
                    SCOPED_TRACE(id_of(b).toStdString());
                    EXPECT_EQ(b->parentItem()->opacity() < 1, cut) << "a cut button is dimmed, a whole one is not";
                    // The part of a cut button left in view is at least its half
                    // and shows its glyph through the fade: a thinner sliver is
                    // a blank tab at the row's end, not a button with more
                    // beyond. Read on the end's straight part, between the
                    // panel's rounded corners.
                    const double from = std::max(bl, left), to = std::min(br, right);
                    if (!cut || to - from <= 0.5) continue;
                    ++cut_cases;
                    EXPECT_GE(to - from, (br - bl) / 2 - 0.5)
                        << "a sliver of " << to - from << " px of the cut button, too thin for its glyph";
                    int most = 0;
                    for (int x = int(std::ceil(from)); x < int(to); ++x)
                        for (int y = top + 14; y < top + 32; ++y) most = std::max(most, differs(shot.pixelColor(x, y)));
                    EXPECT_GE(most, 60) << "the " << to - from << " px of the cut button in view show no glyph";
                }
                for (const bool at_left : {true, false}) {
                    const bool runs =
                        at_left ? span(shown.front()).first < left - 0.5 : span(shown.back()).second > right + 0.5;
                    EXPECT_EQ(strip->property(at_left ? "moreLeft" : "moreRight").toBool(), runs)
                        << (at_left ? "left" : "right");
                    QQuickItem* fade = find_item(strip, at_left ? "stripFadeLeft" : "stripFadeRight");
                    ASSERT_TRUE(fade);
                    EXPECT_EQ(fade->isVisible(), runs) << (at_left ? "left" : "right");
                }
            };
            check();
            // Wherever a drag leaves the row, it comes to rest the same way.
            QQuickItem* scroll = find_item(strip, "stripScroll");
            ASSERT_TRUE(scroll);
            const double most = scroll->property("contentWidth").toReal() - scroll->width();
            if (c.width == 510 && c.sidebar) {
                ASSERT_GT(most, 20) << "the smallest window's row does not scroll";
                for (int x = 1; x <= int(most); ++x) {
                    SCOPED_TRACE("scrolled to " + std::to_string(x));
                    scroll->setProperty("contentX", x);
                    check();
                }
                scroll->setProperty("contentX", 0);
            }
        }
    }
    EXPECT_GE(cut_cases, 4) << "the walk met too few cut rows";
}

TEST_F(StripTest, ClickClosesTheTooltipThenRaisesOneAction) {
    QQuickItem* strip = stream("android");
    ASSERT_TRUE(strip);
    std::vector<std::pair<QString, bool>> calls;  // id, tooltip open at the call
    w->on_device_button([&](const QString& id) { calls.emplace_back(id, w->popup_anchor().tip_open); });
    const auto shown = buttons(strip);
    QQuickItem* home = shown[1];
    QTest::mouseMove(w->handle(), centre(home));
    EXPECT_TRUE(w->popup_anchor().tip_open);
    EXPECT_EQ(w->popup_anchor().tip_text, "Home screen");
    EXPECT_EQ(w->popup_anchor().anchor_x, home->mapToScene({0, 0}).x() + home->width() / 2);
    EXPECT_EQ(w->popup_anchor().tip_y, home->mapToScene({0, 0}).y() + 32);
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(home));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(QString("home"), false));
    // Holding still after the click does not reopen it.
    QTest::mouseMove(w->handle(), centre(home) + QPoint(1, 0));
    EXPECT_FALSE(w->popup_anchor().tip_open);

    // Right and middle buttons neither press nor click.
    for (const auto button : {Qt::RightButton, Qt::MiddleButton}) {
        QTest::mousePress(w->handle(), button, Qt::NoModifier, centre(home));
        EXPECT_FALSE(home->property("pressed").toBool());
        QTest::mouseRelease(w->handle(), button, Qt::NoModifier, centre(home));
    }
    EXPECT_EQ(calls.size(), 1u);

    // Every button of both sets reports its own id once.
    std::vector<QString> ids;
    for (QQuickItem* b : shown) {
        QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, centre(b));
        ids.push_back(id_of(b));
    }
    ASSERT_EQ(calls.size(), 1 + ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(calls[1 + i].first, ids[i]);
}

TEST_F(StripTest, TooltipHandsOverToTheNeighbour) {
    QQuickItem* strip = stream("apple");
    ASSERT_TRUE(strip);
    const auto shown = buttons(strip);
    QTest::mouseMove(w->handle(), centre(shown[0]));
    EXPECT_EQ(w->popup_anchor().tip_text, "Swipe from the right edge (forward)");
    QTest::mouseMove(w->handle(), centre(shown[1]));
    EXPECT_TRUE(w->popup_anchor().tip_open);
    EXPECT_EQ(w->popup_anchor().tip_text, "Home screen");
    // Another element's tooltip stays when the pointer leaves a button.
    w->popup_anchor().tip_text = "Someone else";
    QTest::mouseMove(w->handle(), QPoint(5, 300));
    EXPECT_TRUE(w->popup_anchor().tip_open);
    // Its own text closes.
    QTest::mouseMove(w->handle(), centre(shown.back()));
    EXPECT_EQ(w->popup_anchor().tip_text, "Lock screen");
    QTest::mouseMove(w->handle(), QPoint(5, 300));
    EXPECT_FALSE(w->popup_anchor().tip_open);
}

// ---- connection guide

class GuideTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
    }
    QQuickItem* open(int width, int height) {
        w->handle()->setMinimumSize({100, 100});
        w->handle()->resize(width, height);
        EXPECT_TRUE(w->show().has_value());
        w->set_guide_open(true);
        QQuickItem* guide = loaded_item("guideDialog");
        if (guide) {
            // The entrance is short, but a loaded machine may starve the animation timer for seconds.
            EXPECT_TRUE(wait_until([&] { return guide->property("appear").toReal() == 1.0; }, 10000));
        }
        render();
        return guide;
    }
    bool key(int code, const QString& text = {}) {
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
        QCoreApplication::sendEvent(w->handle(), &press);
        QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
        QCoreApplication::sendEvent(w->handle(), &release);
        return press.isAccepted();
    }
    static QRectF rect(QQuickItem* i) { return {i->x(), i->y(), i->width(), i->height()}; }
};

TEST_F(GuideTest, PanelSizeAtWideNarrowAndShortWindows) {
    struct Case {
        int w, h;
        qreal panel_width;
        bool scrolls;
    } cases[] = {{1280, 900, 550, false}, {500, 900, 468, false}, {1280, 300, 550, true}};
    qreal wide_height = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        SetUp();
        QQuickItem* guide = open(c.w, c.h);
        ASSERT_TRUE(guide);
        EXPECT_EQ(guide->width(), c.w);
        EXPECT_EQ(guide->height(), c.h);
        QQuickItem* panel = find_item(guide, "guidePanel");
        QQuickItem* scroll = find_item(guide, "guideScroll");
        ASSERT_TRUE(panel && scroll);
        EXPECT_EQ(panel->width(), c.panel_width);
        EXPECT_EQ(panel->x(), (c.w - c.panel_width) / 2);
        EXPECT_EQ(panel->y(), (c.h - panel->height()) / 2);
        const qreal content = scroll->property("contentHeight").toReal();
        if (c.scrolls) {
            EXPECT_EQ(panel->height(), c.h - 32);
            EXPECT_GT(content, scroll->height());
        } else {
            EXPECT_LT(panel->height(), c.h - 32);
            EXPECT_EQ(content, scroll->height());  // just fits
        }
        EXPECT_EQ(scroll->property("contentY").toReal(), 0);
        if (c.w == 1280 && !c.scrolls) wide_height = panel->height();
        if (c.w == 500) {  // the texts wrap more
            EXPECT_GT(panel->height(), wide_height);
        }
    }
}

TEST_F(GuideTest, KeysCycleTheWaysAndNoKeyLeaves) {
    int quick_actions = 0;
    w->on_quick_action([&](const KeyEvent&) { return ++quick_actions, true; });
    QQuickItem* guide = open(1000, 800);
    ASSERT_TRUE(guide);
    QQuickItem* ways = find_item(guide, "guideWays");
    QQuickItem* body0 = find_item(find_item(guide, "guideStep0"), "stepBody");
    ASSERT_TRUE(ways && body0);
    EXPECT_EQ(guide->property("tab").toString(), "android");
    const std::vector<std::pair<int, const char*>> steps{{Qt::Key_Left, "apple"},   {Qt::Key_Left, "wifi"},
                                                         {Qt::Key_Left, "android"}, {Qt::Key_Right, "wifi"},
                                                         {Qt::Key_Right, "apple"},  {Qt::Key_Right, "android"}};
    for (const auto& [k, tab] : steps) {
        EXPECT_TRUE(key(k));
        EXPECT_EQ(guide->property("tab").toString(), tab);
        EXPECT_EQ(ways->property("shownValue").toString(), tab);
    }
    EXPECT_TRUE(body0->property("text").toString().startsWith("On the phone"));
    // The selector, then an arrow key: both move together.
    QMetaObject::invokeMethod(ways, "choose", Q_ARG(QVariant, QVariant("wifi")));
    EXPECT_EQ(guide->property("tab").toString(), "wifi");
    EXPECT_TRUE(body0->property("text").toString().startsWith("Not in this build"))
        << "the AirPlay tab tells of a receiver this build lacks";
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(find_item(find_item(guide, "guideStep" + QString::number(i)), "stepBody")
                         ->property("text")
                         .toString()
                         .contains("receiver."))
            << "a step asks to start the receiver";
    EXPECT_TRUE(key(Qt::Key_Right));
    EXPECT_EQ(ways->property("shownValue").toString(), "apple");
    EXPECT_TRUE(body0->property("text").toString().contains("usbmuxd"));
    // Letters and Enter are swallowed: no quick action, the guide stays.
    EXPECT_TRUE(key(Qt::Key_A, "a"));
    EXPECT_TRUE(key(Qt::Key_Return, "\r"));
    EXPECT_EQ(quick_actions, 0);
    EXPECT_TRUE(w->guide_open());
    // Escape closes through the window, which gives the keys back to the mirror.
    EXPECT_TRUE(key(Qt::Key_Escape));
    EXPECT_FALSE(w->guide_open());
    EXPECT_FALSE(loaded("guideDialog"));
    EXPECT_TRUE(item("keyCatcher")->hasActiveFocus());
}

TEST_F(GuideTest, BackdropClosesThePanelDoesNotAndReopeningStartsOnAndroid) {
    QQuickItem* guide = open(1000, 800);
    ASSERT_TRUE(guide);
    QQuickItem* panel = find_item(guide, "guidePanel");
    // An empty spot of the panel (its bottom-left corner area).
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier,
                      panel->mapToScene({8, panel->height() - 8}).toPoint());
    EXPECT_TRUE(w->guide_open());
    guide->setProperty("tab", "wifi");
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_FALSE(w->guide_open());
    w->set_guide_open(true);
    guide = loaded_item("guideDialog");
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->property("tab").toString(), "android");
    EXPECT_LT(guide->property("appear").toReal(), 1.0);
    // The close button closes too.
    EXPECT_TRUE(wait_until([&] { return guide->property("appear").toReal() == 1.0; }));
    render();
    QQuickItem* close = find_item(guide, "guideClose");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->width(), 34);
    QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier,
                      close->mapToScene({close->width() / 2, close->height() / 2}).toPoint());
    EXPECT_FALSE(w->guide_open());
}

TEST_F(GuideTest, WayNamesStayWhileTextsTranslate) {
    w->language().on_translate([](const QString& t, const QString&, const QString& a) {
        return translate_with(
            {{"Connection guide", "Panduan koneksi"}, {"1 · Prepare your device", "1 · Siapkan perangkat"}}, t, a);
    });
    w->language().mark_catalogue_changed();
    QQuickItem* guide = open(1000, 800);
    ASSERT_TRUE(guide);
    EXPECT_EQ(find_item(guide, "guideTitle")->property("text").toString(), "Panduan koneksi");
    EXPECT_EQ(find_item(find_item(guide, "guideStep0"), "stepHeading")->property("text").toString(),
              QString::fromUtf8("1 · Siapkan perangkat"));
    EXPECT_EQ(find_item(guide, "guideWays")->property("labels").toStringList(),
              (QStringList{"Android USB", "AirPlay", "Apple USB"}));
}

}  // namespace
}  // namespace quillet::ui::testing
