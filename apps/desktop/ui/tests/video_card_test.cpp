// The Android video card on the offscreen platform: the codec offer and
// hints, the encoder rows, the preset note, choices through the side panel
// into the window's prefs and settingsChanged, collapsing, the info button,
// and the card's slide-in with the panel.
#include <QJsonObject>
#include <QSignalSpy>
#include <QTextOption>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

class VideoCardTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        install_english();
    }
    std::unique_ptr<QObject> make_card(bool hevc_ok, const char* profile = "balanced") {
        return make(QByteArray("AndroidVideoCard { height: 900; pcHevcOk: ") + (hevc_ok ? "true" : "false") +
                    "; prefs: ({androidProfile: \"" + profile +
                    "\", androidMaxSize: \"1920\", androidCodec: \"auto\"}) }");
    }
    static QStringList strings(QObject* o, const char* property) {
        const QVariant v = o->property(property);
        return v.userType() == qMetaTypeId<QJSValue>() ? v.value<QJSValue>().toVariant().toStringList()
                                                       : v.toStringList();
    }
    static QString hint(QObject* card, const char* chip) {
        return find_item(card, QString::fromLatin1(chip))->property("hint").toString();
    }
    // Opens the side panel with the card on the window.
    QQuickItem* open_panel(const QJsonObject& prefs) {
        w->set_prefs(prefs);
        w->set_apps_panel_open(true);
        w->set_side_panel_progress(1.0f);
        return item("androidVideoCard");
    }
    static void choose(QQuickItem* chooser, const char* value) {
        QMetaObject::invokeMethod(chooser, "choose", Q_ARG(QVariant, value));
    }
};

// The Android page's card in the program's narrowest own windows (565 and
// 510 px wide, the device list open), in English and Indonesian: every
// caption breaks only between words, and a word wider than its segment
// ("Streaming") is squeezed whole into it, never split or cut.
TEST_F(VideoCardTest, CaptionsBreakOnlyBetweenWordsInTheNarrowestWindows) {
    w->set_page("android");
    w->set_settings_progress(0);
    w->set_sidebar_progress(1);
    w->set_prefs(QJsonObject{{"androidProfile", "balanced"}, {"androidMaxSize", "1920"}, {"androidCodec", "auto"}});
    ASSERT_TRUE(w->show().has_value());
    const auto indonesian = read_po_catalogue("id");
    int squeezed = 0;
    for (const int width : {565, 510}) {
        w->handle()->resize(width, 850);
        for (const bool in_indonesian : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + (in_indonesian ? " id" : " en"));
            use_catalogue(in_indonesian ? indonesian : std::map<QString, QString>{});
            ASSERT_TRUE(wait_until([&] { return w->mirror_width() == width - 16 - 216; }));
            render();
            QQuickItem* panel = loaded_item("androidPanel");
            ASSERT_TRUE(panel);
            int seen = 0;
            for (QQuickItem* s : descendants(panel)) {
                if (s->metaObject()->indexOfProperty("segmentIndex") < 0 || !s->isVisible()) continue;
                QQuickItem* label = find_item(s, "label");
                const QString text = label->property("text").toString();
                SCOPED_TRACE(text.toStdString() + " in " + std::to_string(s->width()) + " px");
                ++seen;
                EXPECT_TRUE(s->property("wholeWords").toBool()) << "breaks inside a word";
                EXPECT_EQ(label->property("wrapMode").toInt(), int(QTextOption::WordWrap));
                EXPECT_FALSE(label->property("truncated").toBool());
                EXPECT_LE(label->property("lineCount").toInt(), 2);
                EXPECT_LE(label->property("contentWidth").toDouble() * label->scale(), s->width() + 0.5);
                squeezed += label->scale() < 0.999;
            }
            EXPECT_GE(seen, 15);
        }
    }
    EXPECT_GT(squeezed, 0) << "the case needs a word wider than its segment";
}

// The card in the Screen column (440 px) in English, Indonesian and
// Japanese: every profile caption stands on one line at its own size, its
// segment as wide as it needs ("Latensi Rendah" and "Kualitas Tinggi" broke
// onto two lines in equal fifths), the segments side by side filling the row,
// and the thumb under the chosen one.
TEST_F(VideoCardTest, TheScreenColumnsProfilesStandOnOneLine) {
    ASSERT_TRUE(w->show().has_value());
    QQuickItem* card = open_panel(QJsonObject{{"androidProfile", "low-latency"}, {"androidMaxSize", "1920"}});
    ASSERT_TRUE(card);
    for (const char* lang : {"en", "id", "ja"}) {
        SCOPED_TRACE(lang);
        use_catalogue(std::string_view(lang) == "en" ? std::map<QString, QString>{} : read_po_catalogue(lang));
        render();
        QQuickItem* chooser = find_item(card, "profileChooser");
        ASSERT_TRUE(chooser);
        std::vector<QQuickItem*> segs;
        for (QQuickItem* s : chooser->childItems())
            if (s->metaObject()->indexOfProperty("segmentIndex") >= 0) segs.push_back(s);
        std::sort(segs.begin(), segs.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
        ASSERT_EQ(segs.size(), 5u);
        double x = 2;
        for (QQuickItem* s : segs) {
            QQuickItem* label = find_item(s, "label");
            SCOPED_TRACE(label->property("text").toString().toStdString());
            EXPECT_EQ(label->property("lineCount").toInt(), 1);
            EXPECT_DOUBLE_EQ(label->scale(), 1.0);
            EXPECT_LE(label->property("contentWidth").toDouble(), s->width());
            EXPECT_NEAR(s->x(), x, 0.01);
            x += s->width() + 2;
        }
        EXPECT_NEAR(x - 2 + 2, chooser->width(), 0.01) << "the segments do not fill the row";
        QQuickItem* thumb = find_item(chooser, "thumb");
        ASSERT_TRUE(wait_until([&] {
            return std::abs(thumb->x() - segs[0]->x()) < 0.01 && std::abs(thumb->width() - segs[0]->width()) < 0.01;
        }));
    }
}

TEST_F(VideoCardTest, CodecOfferAndHintFollowThePhoneAndThePc) {
    const QString auto_hint = "Auto = H.264, the lowest latency.";
    const QString no_decoder = "H.265 needs an HEVC decoder in the system's FFmpeg libraries.";
    const QString no_encoder = "This phone has no H.265 encoder.";
    struct Case {
        QStringList codecs;
        bool pc_hevc;
        bool offers_h265;
        QString hint;
    };
    const Case cases[] = {
        {{}, true, true, auto_hint},
        {{}, false, false, no_decoder},
        {{"h264"}, true, false, no_encoder},
        {{"h264"}, false, false, no_decoder},
        {{"h264", "h265"}, true, true, auto_hint},
        {{"h264", "h265"}, false, true, no_decoder},
        {{"h264", "av1"}, true, false, auto_hint},
        {{"h264", "av1"}, false, false, no_decoder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.codecs.join(",") + (c.pc_hevc ? " pc-hevc" : " no-pc-hevc")).toStdString());
        w->encoder_catalog().set_encoders(c.codecs);
        auto card = make_card(c.pc_hevc);
        QQuickItem* codec = find_item(card.get(), "codecChooser");
        const QStringList want = c.offers_h265 ? QStringList{"auto", "h264", "h265"} : QStringList{"auto", "h264"};
        EXPECT_EQ(strings(codec, "options"), want);
        EXPECT_EQ(strings(codec, "labels").size(), want.size());
        if (c.offers_h265) {
            EXPECT_EQ(strings(codec, "labels").last(), "H.265 (HEVC)");
        }
        EXPECT_EQ(hint(card.get(), "codecCaption"), c.hint);
    }
}

TEST_F(VideoCardTest, EncoderNoteChooserAndInUseRow) {
    auto card = make_card(true);
    // On the shown window, so that the body column lays out again.
    qobject_cast<QQuickItem*>(card.get())->setParentItem(w->handle()->contentItem());
    ASSERT_TRUE(w->show().has_value());
    render();
    EXPECT_EQ(hint(card.get(), "encoderCaption"), "Detected on the first mirroring.");
    EXPECT_FALSE(find_item(card.get(), "encoderChooserRow")->property("active").toBool());
    EXPECT_FALSE(find_item(card.get(), "encoderInUseRow")->property("active").toBool());
    const double short_body = find_item(card.get(), "cardBody")->height();

    EncoderCatalog& catalog = w->encoder_catalog();
    catalog.set_summary(QString::fromUtf8("H.264: 2 · H.265: 1"));
    catalog.set_choice_labels({"Auto", "c2.qti.avc.encoder"});
    catalog.set_choice_values({"", "c2.qti.avc.encoder"});
    catalog.set_note(QString::fromUtf8("H.264 · c2.qti.avc.encoder"));
    render();
    EXPECT_EQ(hint(card.get(), "encoderCaption"), QString::fromUtf8("H.264: 2 · H.265: 1"));
    QQuickItem* chooser = find_item(card.get(), "encoderChooser");
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->width(), 412);
    EXPECT_EQ(chooser->height(), 30);
    EXPECT_EQ(strings(chooser, "options"), (QStringList{"", "c2.qti.avc.encoder"}));
    // No encoder chosen yet: the automatic entry shows selected.
    EXPECT_EQ(chooser->property("selectedIndex").toInt(), 0);
    QQuickItem* in_use = find_item(find_item(card.get(), "encoderInUseRow"), "hint");
    ASSERT_TRUE(in_use);
    EXPECT_EQ(in_use->property("text").toString(), QString::fromUtf8("H.264 · c2.qti.avc.encoder"));
    EXPECT_EQ(find_item(find_item(card.get(), "encoderInUseRow"), "title")->property("text").toString(), "In use");
    // The body grows by the chooser, the in-use row and their spacing.
    EXPECT_GT(find_item(card.get(), "cardBody")->height(), short_body + 30 + 20);
    // Back to one entry and no session: both rows go.
    catalog.set_choice_labels({"Auto"});
    catalog.set_choice_values({""});
    catalog.set_note("");
    render();
    EXPECT_FALSE(find_item(card.get(), "encoderChooserRow")->property("active").toBool());
    EXPECT_FALSE(find_item(card.get(), "encoderInUseRow")->property("active").toBool());
    EXPECT_DOUBLE_EQ(find_item(card.get(), "cardBody")->height(), short_body);
}

TEST_F(VideoCardTest, PresetNoteOnlyForTheFastProfiles) {
    auto card = make_card(true);
    const std::pair<const char*, const char*> cases[] = {
        {"native-120",
         "Native resolution, H.264, 40 Mbps. For best results use USB. The phone sets the actual frame rate."},
        {"fast-120",
         "Long edge up to 1920 px, H.264, 24 Mbps. The PC shows the newest frame when frames arrive together."},
        {"balanced", nullptr},
        {"custom", nullptr},
        {"", nullptr},
    };
    QQuickItem* note = find_item(card.get(), "presetNote");
    for (auto [profile, text] : cases) {
        SCOPED_TRACE(profile);
        card->setProperty("prefs", QVariantMap{{"androidProfile", profile}});
        EXPECT_EQ(note->property("active").toBool(), text != nullptr);
        if (text) {
            EXPECT_EQ(note->property("item").value<QObject*>()->property("text").toString(), text);
        }
        // The two preset choosers share the profile: at most one shows it.
        const int first = find_item(card.get(), "profileChooser")->property("selectedIndex").toInt();
        const int fast = find_item(card.get(), "fastProfileChooser")->property("selectedIndex").toInt();
        EXPECT_FALSE(first >= 0 && fast >= 0);
        EXPECT_EQ(fast >= 0, text != nullptr);
    }
}

TEST_F(VideoCardTest, AChoiceReachesTheWindowBeforeItsHandler) {
    QQuickItem* card =
        open_panel(QJsonObject{{"androidProfile", "balanced"}, {"androidMaxSize", "1920"}, {"fit", "cover"}});
    ASSERT_TRUE(card);
    std::vector<QJsonObject> sent, seen_by_handler;
    w->on_settings_changed([&](const QJsonObject& p) {
        sent.push_back(p);
        seen_by_handler.push_back(w->prefs());
    });
    QQuickItem* resolution = find_item(card, "resolutionChooser");
    choose(resolution, "1280");
    ASSERT_EQ(sent.size(), 1u);
    const QJsonObject want{{"androidProfile", "balanced"}, {"androidMaxSize", "1280"}, {"fit", "cover"}};
    EXPECT_EQ(sent[0], want);
    EXPECT_EQ(seen_by_handler[0], want);
    EXPECT_EQ(resolution->property("selectedIndex").toInt(), 0);
    // The same option again still sends.
    choose(resolution, "1280");
    EXPECT_EQ(sent.size(), 2u);
    // The application answers later (e.g. a profile filled in): the highlight follows.
    w->set_prefs(QJsonObject{{"androidProfile", "custom"}, {"androidMaxSize", "2560"}});
    EXPECT_EQ(resolution->property("selectedIndex").toInt(), 2);
    EXPECT_EQ(find_item(card, "profileChooser")->property("selectedIndex").toInt(), 4);
    // A value no option carries selects nothing; "0" is Native.
    w->set_prefs(QJsonObject{{"androidMaxSize", "1600"}});
    EXPECT_EQ(resolution->property("selectedIndex").toInt(), -1);
    w->set_prefs(QJsonObject{{"androidMaxSize", "0"}});
    EXPECT_EQ(resolution->property("selectedIndex").toInt(), 3);
    // A preset choice writes the profile only.
    choose(find_item(card, "fastProfileChooser"), "fast-120");
    EXPECT_EQ(sent.back(), (QJsonObject{{"androidMaxSize", "0"}, {"androidProfile", "fast-120"}}));
}

TEST_F(VideoCardTest, AClickShowsAtOnceAndTheBindingStays) {
    auto o = make(R"(Item {
        property string value: "a"
        Card { objectName: "chooser"; width: 300; options: ["a", "b", "c"]; current: parent.value }
    })");
    QQuickItem* chooser = find_item(o.get(), "chooser");
    QSignalSpy changed(chooser, SIGNAL(uiChanged(QString)));
    choose(chooser, "b");
    EXPECT_EQ(chooser->property("selectedIndex").toInt(), 1);  // at once, before any answer
    EXPECT_EQ(chooser->property("current").toString(), "a");
    ASSERT_EQ(changed.count(), 1);
    o->setProperty("value", "c");
    EXPECT_EQ(chooser->property("selectedIndex").toInt(), 2);
    o->setProperty("value", "a");
    EXPECT_EQ(chooser->property("selectedIndex").toInt(), 0);
}

TEST_F(VideoCardTest, CollapseAndTheInfoButton) {
    w->info_state().set_show_info(true);
    QQuickItem* card = open_panel(QJsonObject{{"androidMaxSize", "2560"}});
    ASSERT_TRUE(card);
    ASSERT_TRUE(w->show().has_value());
    render();
    auto active = [&](const char* name) {
        return find_item(card, QString::fromLatin1(name))->property("active").toBool();
    };
    EXPECT_TRUE(active("infoParagraph"));
    EXPECT_TRUE(active("infoDivider"));
    EXPECT_TRUE(active("infoToggle"));
    auto click = [&](const char* name) {
        QQuickItem* i = find_item(card, QString::fromLatin1(name));
        QTest::mouseClick(w->handle(), Qt::LeftButton, Qt::NoModifier,
                          i->mapToScene({i->width() / 2, i->height() / 2}).toPoint());
    };
    QQuickItem* glyph = find_item(card, "chevronGlyph");
    EXPECT_EQ(glyph->property("text").toString(), QString(QChar(0xE70E)));
    click("chevronButton");
    EXPECT_TRUE(card->property("collapsed").toBool());
    EXPECT_EQ(find_item(card, "cardBody")->height(), 0);
    EXPECT_FALSE(active("infoToggle"));
    EXPECT_FALSE(active("infoParagraph"));
    EXPECT_EQ(glyph->property("text").toString(), QString(QChar(0xE70D)));
    click("cardTitle");
    EXPECT_FALSE(card->property("collapsed").toBool());
    EXPECT_TRUE(active("infoParagraph"));
    EXPECT_EQ(find_item(card, "resolutionChooser")->property("selectedIndex").toInt(), 2);

    // The info button: open keeps the control fill; a click ends the global flag's hold.
    QQuickItem* toggle = find_item(card, "infoToggle")->property("item").value<QQuickItem*>();
    EXPECT_EQ(toggle->property("color").value<QColor>(), w->theme().control_raised());
    click("infoToggle");
    EXPECT_FALSE(card->property("infoOpen").toBool());
    EXPECT_FALSE(active("infoParagraph"));
    EXPECT_EQ(toggle->property("color").value<QColor>().rgba(), 0x2EFFFFFFu);  // hovered while closed
    w->info_state().set_show_info(false);
    w->info_state().set_show_info(true);
    EXPECT_FALSE(card->property("infoOpen").toBool());
    // Closing and reopening the panel starts a new card: expanded, following the flag.
    w->set_apps_panel_open(false);
    w->set_apps_panel_open(true);
    card = item("androidVideoCard");
    EXPECT_TRUE(card->property("infoOpen").toBool());
    EXPECT_FALSE(card->property("collapsed").toBool());
}

TEST_F(VideoCardTest, SlidesAndFadesWithThePanel) {
    QQuickItem* card = open_panel(QJsonObject{});
    ASSERT_TRUE(card);
    QQuickItem* slot = item("videoCardSlot");
    EXPECT_EQ(slot->x(), 0);
    EXPECT_EQ(slot->opacity(), 1);
    EXPECT_EQ(card->width(), 440);
    w->set_side_panel_progress(0.5f);
    EXPECT_DOUBLE_EQ(slot->x(), -14);
    EXPECT_DOUBLE_EQ(slot->opacity(), 0.8);
    EXPECT_EQ(card->height(), w->handle()->height() - 66 - 8);
    w->set_side_panel_progress(0.7f);
    EXPECT_DOUBLE_EQ(slot->opacity(), 1.0);
    // At 0.001 with its flag still set (an opening's first frame) the card is
    // there; the flag cleared there, the card goes with the panel.
    w->set_side_panel_progress(0.001f);
    EXPECT_TRUE(item("androidVideoCard"));
    w->set_apps_panel_open(false);
    EXPECT_FALSE(item("androidVideoCard"));
    // Badge colours: the Android greens at 0.15 and 0.45.
    w->set_apps_panel_open(true);
    w->set_side_panel_progress(1.0f);
    QQuickItem* badge = item("videoBadge");
    EXPECT_EQ(badge->property("color").value<QColor>().rgba(), 0x263DDC90u);
    EXPECT_EQ(badge->property("border").value<QObject*>()->property("color").value<QColor>().rgba(), 0x731F9D61u);
}

}  // namespace
}  // namespace quillet::ui::testing
