// Pictures of the iPhone/iPad page under X, dark and light: no device, a
// ready device, Trust, the AirPlay wait with the firewall card, the toast at
// stage 2, a failed toast with a long error, and a 400 px panel.
#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <algorithm>

#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

AppleDeviceRow row(const char* id, const char* state, bool selected, const char* name, const char* detail) {
    AppleDeviceRow r;
    r.device_id = id;
    r.state_word = state;
    r.name = name;
    r.detail = QString::fromUtf8(detail);
    r.selected = selected;
    return r;
}

struct Scene {
    const char* name;
    int width;
    void (*set)(MainWindow& w);
};

const Scene scenes[] = {
    {"no-device", 900, [](MainWindow&) {}},
    {"ready", 900,
     [](MainWindow& w) {
         w.set_apple_device_label("Ann's iPhone");
         w.set_connection_mode("apple");
         w.set_apple_devices({row("U1", "ready", true, "Ann's iPhone", "iPhone 15 Pro · USB · iOS 17.4 · ready"),
                              row("K1", "offline", false, "Office iPad", "iPad Air · saved · not connected")});
     }},
    {"trust", 900,
     [](MainWindow& w) {
         w.set_apple_device_label("Ann's iPhone");
         w.set_driver_action("trust");
     }},
    {"airplay-firewall", 900,
     [](MainWindow& w) {
         w.set_apple_device_label("iPad");
         w.set_airplay_connecting(true);
         w.set_firewall_blocked(true);
         w.set_firewall_status(QString::fromUtf8("Waiting for administrator permission…"));
     }},
    {"toast-stage2", 900,
     [](MainWindow& w) {
         w.set_apple_device_label("Ann's iPhone");
         w.set_apple_picker_index(2);
     }},
    {"toast-failed", 900,
     [](MainWindow& w) {
         w.set_apple_device_label("Ann's iPhone");
         w.set_apple_picker_index(1);
         w.set_apple_picker_open(true);
         QStringList words;
         for (int i = 0; i < 12; ++i) words << "The device closed the encrypted tunnel before the handshake ended.";
         w.set_apple_error(words.join(' '));
     }},
    {"narrow-400", 416, [](MainWindow&) {}},
};

class ApplePanelShot : public WindowTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
        WindowTest::SetUp();
    }
};

TEST_P(ApplePanelShot, WritesThePicture) {
    const auto [index, dark] = GetParam();
    const Scene& scene = scenes[index];
    english_with_panels_closed();
    w->theme().set_dark(dark);
    w->theme().sync_palette_scheme();
    w->set_prefs(QJsonObject{{"fit", "contain"}, {"dots", false}});
    w->set_page("apple");
    w->set_sidebar_open(false);
    w->set_settings_open(false);
    scene.set(*w);
    w->handle()->resize(scene.width, 760);
    ASSERT_TRUE(w->show().has_value());
    settle_frames(w->handle(), 600);
    QQuickItem* panel = loaded_item("applePanel");
    ASSERT_TRUE(panel);
    if (scene.width == 416) { EXPECT_DOUBLE_EQ(panel->width(), 400); }

    const QImage picture = w->handle()->grabWindow();
    ASSERT_FALSE(picture.isNull());
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/apple-" + scene.name + (dark ? "-dark" : "-light") + ".png";
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(ApplePage, ApplePanelShot,
                         ::testing::Combine(::testing::Range(0, int(std::size(scenes))), ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = scenes[std::get<0>(info.param)].name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + (std::get<1>(info.param) ? "_dark" : "_light");
                         });

}  // namespace
}  // namespace quillet::ui::testing
