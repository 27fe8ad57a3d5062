// The generated icon font carries a glyph for every code point the markup
// uses, and the Windows font names the markup gives resolve to our fonts.
#include <QDirIterator>
#include <QFile>
#include <QFontInfo>
#include <QRawFont>
#include <QRegularExpression>
#include <set>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

std::set<char32_t> private_use_code_points() {
    std::set<char32_t> points;
    const QRegularExpression escape(R"(\\u([0-9A-Fa-f]{4}))");
    QDirIterator it(QUILLET_UI_SOURCE_DIR, {"*.qml"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromUtf8(file.readAll());
        for (const auto& m : escape.globalMatch(text)) points.insert(m.captured(1).toUInt(nullptr, 16));
        for (const QChar c : text) points.insert(c.unicode());
    }
    std::erase_if(points, [](char32_t c) { return c < 0xE000 || c > 0xF8FF; });
    return points;
}

TEST(IconFont, HasAGlyphForEveryCodePointTheMarkupUses) {
    ui_app();
    QRawFont font(QString(QUILLET_ICON_FONT_FILE), 15);
    ASSERT_TRUE(font.isValid());
    EXPECT_EQ(font.familyName(), "Quillet Icons");
    const auto points = private_use_code_points();
    EXPECT_GT(points.size(), 10u);  // the header alone uses more
    for (char32_t cp : points) EXPECT_TRUE(font.supportsCharacter(cp)) << std::hex << "U+" << uint32_t(cp);
    // Caption glyphs and the Windows code points other screens rely on.
    for (char32_t cp : {0xE921, 0xE922, 0xE923, 0xE8BB, 0xED14, 0xE70A, 0xE8D7, 0xE713})
        EXPECT_TRUE(font.supportsCharacter(cp)) << std::hex << uint32_t(cp);
    EXPECT_FALSE(font.supportsCharacter(U'A'));
}

TEST_F(WindowTest, WindowsFontNamesResolveToOurFonts) {
    EXPECT_EQ(QFontInfo(QFont("Segoe Fluent Icons")).family(), "Quillet Icons");
    EXPECT_EQ(QFontInfo(QFont("Segoe MDL2 Assets")).family(), "Quillet Icons");
    EXPECT_EQ(QFontInfo(QFont("Cascadia Mono")).family(), "DejaVu Sans Mono");
    EXPECT_EQ(QFontInfo(QFont("Microsoft YaHei UI")).family(), "Noto Sans CJK SC");
    EXPECT_EQ(QFontInfo(QFont("Yu Gothic UI")).family(), "Noto Sans CJK JP");
    EXPECT_EQ(QFontInfo(QFont("Segoe UI Variable Text")).family(), "Quillet Text");
    EXPECT_EQ(QFontInfo(QFont("Segoe UI")).family(), "Quillet Text");
    // A header glyph drawn in the theme's icon font has the icon font's width.
    QQuickItem* glyph = find_item(item("settingsButton"), "glyph");
    ASSERT_TRUE(glyph);
    EXPECT_EQ(glyph->property("implicitWidth").toReal(), 15);
}

}  // namespace
}  // namespace quillet::ui::testing
