// The window opens the large CJK fonts only for a language that needs them.
// A binary of its own: a window built earlier in the same process would have
// opened them already.
#include <QFile>
#include <QFontInfo>
#include <QRawFont>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

// Whether a file whose path holds `part` is mapped into this process.
bool mapped(const QString& part) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return false;
    return QString::fromLatin1(maps.readAll()).contains(part);
}

class LanguageFonts : public WindowTest {
protected:
    void SetUp() override {
        ui_app();
        auto created = MainWindow::create(QStringLiteral("en"));
        ASSERT_TRUE(created.has_value()) << created.error();
        w = *created;
    }
    // The window's texts in `lang` from the program's own catalogue, drawn.
    void show_in(const char* lang) {
        const auto catalogue = lang == std::string("en") ? std::map<QString, QString>{} : read_po_catalogue(lang);
        w->language().on_translate([catalogue](const QString& t, const QString&, const QString& a) {
            return translate_with(catalogue, t, a);
        });
        w->language().set_code(QString::fromLatin1(lang));
        w->language().mark_catalogue_changed();
        render();
    }
    // The device line's text, and whether the font it is drawn in has a glyph for every character.
    std::pair<QString, bool> device_line() {
        QQuickItem* text = loaded_item("deviceText");
        if (!text) return {{}, false};
        const QString s = text->property("text").toString();
        const QRawFont raw = QRawFont::fromFont(text->property("font").value<QFont>());
        bool all = raw.isValid() && !s.isEmpty();
        for (const QChar c : s) all = all && (c.isSpace() || raw.supportsCharacter(c));
        return {s, all};
    }
    std::string family() {
        return QFontInfo(loaded_item("deviceText")->property("font").value<QFont>()).family().toStdString();
    }
};

TEST_F(LanguageFonts, AnEnglishWindowOpensNoCjkFontAndASwitchOpensWhatTheNewLanguageNeeds) {
    w->show();
    settle_frames(w->handle());
    show_in("en");
    ASSERT_TRUE(loaded_item("deviceText"));
    EXPECT_EQ(device_line().first.toStdString(), "Select a device");
    EXPECT_TRUE(device_line().second);
    EXPECT_EQ(family(), "Quillet Text");
    EXPECT_FALSE(mapped("NotoSansCJK")) << "an English window opened a CJK font";

    // Japanese and Chinese texts are drawn in fonts that have their glyphs.
    const struct {
        const char* lang;
        const char* family;
    } cases[] = {{"ja", "Noto Sans CJK JP"}, {"zh_CN", "Noto Sans CJK SC"}, {"id", "Quillet Text"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        show_in(c.lang);
        const auto [text, drawable] = device_line();
        EXPECT_NE(text.toStdString(), "Select a device");
        EXPECT_TRUE(drawable) << text.toStdString();
        EXPECT_EQ(family(), c.family);
    }
    EXPECT_TRUE(mapped("NotoSansCJK-Regular.ttc"));
}

}  // namespace
}  // namespace quillet::ui::testing
