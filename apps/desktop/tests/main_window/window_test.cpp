// The shell's operations on a real main window (offscreen).
#include <gtest/gtest.h>
#include <pavoret-testing/env.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QClipboard>
#include <QGuiApplication>
#include <thread>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "../app_window_fixture.h"
#include "main_window/timers.h"
#include "shell/translations.h"
#include "shell/tray.h"
#include "shell/ui_thread.h"
#include "shell/window.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"
#include "shell/progress.h"
#include "shell/language_lists.h"
#include "shell/clipboard.h"
#include "main_window/tray_actions.h"
#include "shell/prefs.h"

using namespace quillet;
using namespace pavoret::testing;

namespace {

class ShellWindow : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override { make_window(); }
    static void run_until(const std::function<bool()>& done, int ms = 8000) {
        quillet::testing::AppWindowTest::run_until(done, ms);
    }
    void set_close_action(const char* action) {
        Prefs p = window_prefs(*window);
        p.closeAction = action;
        store_prefs(*window, p);
    }
};

}  // namespace

TEST_F(ShellWindow, PrefsTravelThroughTheWindowUnchanged) {
    Prefs p;
    p.glassThick = 30;
    p.cropT = 0.7f;
    p.lang = "ja";
    p.closeAction = "tray";
    store_prefs(*window, p);
    EXPECT_EQ(window_prefs(*window), p);
    EXPECT_EQ(current_prefs(), p);
    EXPECT_FALSE(window->prefs().contains("version"));
}

// Two toasts 1 s apart: the second replaces the first's text in the same pill
// without a new rise, and is cleared 3.5 s after it was shown, not 2.5 s. The
// same text once more only restarts the time.
TEST_F(ShellWindow, ToastIsReplacedInPlaceAndClearsAfterItsFullTime) {
    window->show();
    QObject* loader = window->handle()->findChild<QObject*>("toast");
    ASSERT_TRUE(loader);
    const auto pill = [&]() -> QQuickItem* {
        auto* toast = loader->property("item").value<QQuickItem*>();
        return toast ? toast->findChild<QQuickItem*>("toastPill") : nullptr;
    };
    show_toast(*window, "first");
    EXPECT_EQ(window->toast_text(), "first");
    QElapsedTimer clock;
    clock.start();
    run_until([&] { return clock.elapsed() >= 1000; }, 2000);
    QPointer<QQuickItem> shown = pill();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->opacity(), 1.0) << "the first toast has not risen in 1 s";

    // Watches the pill after each replacement: the same item, fully up, never
    // dropping back to replay its rise.
    const auto stays_up = [&](qint64 for_ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < for_ms && !window->toast_text().isEmpty()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (window->toast_text().isEmpty()) break;
            if (!shown || pill() != shown.data()) return ::testing::AssertionFailure() << "a new toast was made";
            if (shown->opacity() != 1.0 || shown->y() != 0.0)
                return ::testing::AssertionFailure()
                       << "the toast rose again (opacity " << shown->opacity() << ", y " << shown->y() << ")";
        }
        return ::testing::AssertionSuccess();
    };
    show_toast(*window, "second");
    EXPECT_EQ(window->toast_text(), "second");
    auto* text = shown->findChild<QQuickItem*>("toastText");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->property("text").toString(), "second");
    EXPECT_TRUE(stays_up(1000));

    show_toast(*window, "second");
    QElapsedTimer again;
    again.start();
    EXPECT_TRUE(stays_up(5000));
    run_until([&] { return window->toast_text().isEmpty(); });
    EXPECT_GE(again.elapsed(), 3400) << "the repeated text did not restart the time";
    EXPECT_LT(again.elapsed(), 4400);
    EXPECT_FALSE(pill());

    // After the toast has gone, the next one rises afresh.
    show_toast(*window, "third");
    run_until([&] { return pill() != nullptr; }, 2000);
    ASSERT_TRUE(pill());
    EXPECT_LT(pill()->opacity(), 1.0);
}

TEST_F(ShellWindow, MessageDialogRemembersItsId) {
    show_message_dialog(*window, "mfp", "Title", "Text", "OK", "");
    EXPECT_TRUE(window->dialog_open());
    EXPECT_EQ(window->dialog_title(), "Title");
    EXPECT_EQ(window->dialog_text(), "Text");
    EXPECT_EQ(window->dialog_primary(), "OK");
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.dialog_id; }), std::optional<std::string>("mfp"));
}

TEST_F(ShellWindow, WorkerResultsReachTheWindowOnlyWhileItExists) {
    WeakWindow weak = window;
    std::thread([weak] {
        post_progress(weak, "Sending photo.jpg", 0.25f);
        update_download_progress(weak, 50, 200);
        update_download_progress(weak, 5, 0);
    }).join();
    run_until([&] { return window->send_progress_text() == "Sending photo.jpg" && window->update_progress() == 0.0f; });
    EXPECT_EQ(window->send_progress(), 0.25f);
    EXPECT_EQ(window->update_progress(), 0.0f);  // total 0: ratio 0

    ThrottledSendProgress none(weak, 0);
    none(10);  // total 0: nothing posted
    ThrottledSendProgress copy(weak, 1000);
    copy(500);
    copy(900);  // within 80 ms of the last post: dropped
    run_until([&] { return window->file_browser().transfer_progress() > 0; });
    EXPECT_DOUBLE_EQ(window->file_browser().transfer_progress(), 0.5);

    // The window goes: a late result changes nothing and costs nothing.
    window.reset();
    EXPECT_TRUE(post_progress(weak, "late", 1.0f));
    bool marker = false;
    post_to_ui([&] { marker = true; });
    run_until([&] { return marker; });
    EXPECT_TRUE(marker);
}

TEST_F(ShellWindow, CloseRequestFollowsTheCloseAction) {
    window->show();
    set_close_action("ask");
    decide_close(*window);
    EXPECT_TRUE(window->close_dialog_open());
    EXPECT_TRUE(window->handle()->isVisible());

    // With a notification area (a desktop without one minimises instead).
    set_tray_available_for_tests(true);
    set_close_action("tray");
    hidden_to_tray = false;
    decide_close(*window);
    EXPECT_FALSE(window->handle()->isVisible());
    EXPECT_TRUE(hidden_to_tray);
    // A click on the tray icon (or a second start) brings it back.
    run_tray_action(*window, tray_click);
    EXPECT_TRUE(window->handle()->isVisible());
    EXPECT_FALSE(hidden_to_tray);
    run_tray_action(*window, tray_click);  // shown: a click hides it to the tray again
    EXPECT_FALSE(window->handle()->isVisible());
    run_tray_action(*window, tray_open);
    EXPECT_TRUE(window->handle()->isVisible());
    set_tray_available_for_tests(std::nullopt);

    set_close_action("quit");
    QTimer::singleShot(0, [this] { decide_close(*window); });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });  // only if quitting failed
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window->handle()->isVisible());
}

TEST_F(ShellWindow, LanguageListsAndTheTranslateHook) {
    fill_language_lists(*window, "ja");
    auto& lang = window->language();
    EXPECT_EQ(lang.code(), "ja");
    ASSERT_GE(lang.codes().size(), 4);
    EXPECT_EQ(lang.codes()[0], "id");
    EXPECT_EQ(lang.codes()[1], "en");
    EXPECT_EQ(lang.codes()[lang.selected_index()], "ja");
    EXPECT_EQ(lang.names()[lang.selected_index()], "日本語");
    EXPECT_EQ(lang.translate("Quit", "ja", ""), "終了");
    EXPECT_EQ(lang.translate("Sending {name}", "ja", "a.txt"), "Sending a.txt");
    fill_language_lists(*window, "xx");  // no such catalogue: English
    EXPECT_EQ(lang.code(), "en");
    EXPECT_EQ(lang.codes()[lang.selected_index()], "en");
    EXPECT_EQ(tr("Quit"), "Quit");
}

TEST_F(ShellWindow, SnapshotIsABinaryPpmOfTheWindow) {
    QImage image(3, 2, QImage::Format_RGBA8888);
    image.fill(QColor(10, 20, 30, 40));
    const QByteArray ppm = ppm_bytes(image);
    EXPECT_EQ(ppm.left(11), QByteArray("P6\n3 2\n255\n"));
    EXPECT_EQ(ppm.size(), 11 + 3 * 2 * 3);
    EXPECT_EQ(ppm.mid(11, 3), QByteArray("\x0a\x14\x1e", 3));
}

// Text copied on the phone: the toast tells what the PC clipboard holds once
// it was set, not that the text was handed on. A desktop that takes the
// clipboard back at once gets the refusal.
TEST_F(ShellWindow, CopiedFromThePhoneIsToldAfterTheClipboardIsSet) {
    install_clipboard_sink(main_window_weak());
    QClipboard* clipboard = QGuiApplication::clipboard();
    bool refuse = false, clearing = false;
    QObject::connect(clipboard, &QClipboard::dataChanged, window->handle(), [&] {
        if (!refuse || clearing) return;
        clearing = true;
        clipboard->setText("held by another program");
        clearing = false;
    });
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        refuse = refused;
        window->set_toast_text("");
        std::thread([] { phone_clipboard_to_pc("from the phone"); }).join();
        run_until([&] { return !window->toast_text().isEmpty(); });
        EXPECT_EQ(window->toast_text().toStdString(),
                  refused ? "Text copied on the phone, but the desktop didn't allow it on the clipboard."
                          : "Copied from the phone. Paste it on the PC with Ctrl+V.");
        if (!refused) {
            EXPECT_EQ(clipboard->text().toStdString(), "from the phone");
        }
    }
    refuse = false;
}

// Two notices of the start (both settings files damaged): the first is not
// replaced by the second; each keeps the toast for its full time from the
// first frame drawn with it, before the window is drawn included.
TEST_F(ShellWindow, StartupNoticesFollowEachOtherEachForItsFullTime) {
    QElapsedTimer since_frame;
    bool frame_seen = false;
    QObject::connect(
        window->handle(), &QQuickWindow::frameSwapped, window->handle(),
        [&] {
            if (!frame_seen) since_frame.start();
            frame_seen = true;
        },
        Qt::QueuedConnection);
    show_startup_notice(*window, "preferences reset");
    show_startup_notice(*window, "settings reset");
    EXPECT_EQ(window->toast_text(), "preferences reset") << "the second notice replaced the first";
    window->show();
    run_until([&] { return window->toast_text() != "preferences reset"; }, 20000);
    ASSERT_TRUE(frame_seen);
    EXPECT_GE(since_frame.elapsed(), 3500) << "the first notice went before its time on screen";
    EXPECT_EQ(window->toast_text(), "settings reset");
    frame_seen = false;
    window->handle()->update();
    run_until([&] { return window->toast_text() != "settings reset"; }, 20000);
    ASSERT_TRUE(frame_seen);
    EXPECT_GE(since_frame.elapsed(), 3400) << "the second notice went before its time on screen";
    EXPECT_EQ(window->toast_text(), "");
}

// An ordinary toast during a notice of the start waits for the notice's
// full time, then shows for its own; of two, only the newer.
TEST_F(ShellWindow, AToastDuringAStartupNoticeComesAfterIt) {
    window->show();
    QElapsedTimer clock;
    clock.start();
    show_startup_notice(*window, "settings reset");
    show_toast(*window, "Copied");
    show_toast(*window, "Ghost mode off");
    EXPECT_EQ(window->toast_text(), "settings reset") << "the toast cut the notice short";
    run_until([&] { return window->toast_text() != "settings reset"; }, 20000);
    EXPECT_GE(clock.elapsed(), 3400) << "the notice went before its time";
    EXPECT_EQ(window->toast_text(), "Ghost mode off");
    run_until([&] { return window->toast_text().isEmpty(); }, 20000);
    EXPECT_EQ(window->toast_text(), "");
    // Once the notices are over, a toast shows at once again.
    show_toast(*window, "Copied");
    EXPECT_EQ(window->toast_text(), "Copied");
}

namespace {

// A window for the toast that has no native window until the test gives it one.
class StandInToastWindow : public ToastWindow {
public:
    bool open() const override { return is_open; }
    void set_toast_text(const QString& t) override { text = t; }
    QQuickWindow* frames() const override { return native; }
    bool is_open = true;
    QString text;
    QQuickWindow* native = nullptr;
};

}  // namespace

// Notices of the start with no native window yet: the first still ends after
// its full time and the next one follows, timed by the frames of a window
// that came meanwhile, or from when it shows when none came. Then a toast
// shows at once again.
TEST_F(ShellWindow, StartupNoticesMoveOnWithoutANativeWindow) {
    const auto until = [](const std::function<bool()>& done) {
        return quillet::testing::AppWindowTest::run_until(done, 20000);
    };
    for (const bool window_comes : {true, false}) {
        SCOPED_TRACE(window_comes ? "a window comes" : "no window comes");
        auto stand_in = std::make_shared<StandInToastWindow>();
        QQuickWindow native;
        native.resize(320, 200);
        QElapsedTimer clock, since_frame;
        bool framed = false;
        QObject::connect(
            &native, &QQuickWindow::frameSwapped, &native,
            [&] {
                if (!framed) since_frame.start();
                framed = true;
            },
            Qt::QueuedConnection);
        clock.start();
        show_startup_notice(stand_in, "preferences reset");
        show_startup_notice(stand_in, "settings reset");
        EXPECT_EQ(stand_in->text, "preferences reset");
        if (window_comes) {
            native.show();
            stand_in->native = &native;
        }
        ASSERT_TRUE(until([&] { return stand_in->text != "preferences reset"; }))
            << "the first notice never ended, so no later one can show";
        EXPECT_GE(clock.elapsed(), 3400) << "the first notice went before its time";
        EXPECT_EQ(stand_in->text, "settings reset") << "the second notice did not follow";
        framed = false;
        clock.restart();
        ASSERT_TRUE(until([&] { return stand_in->text != "settings reset"; })) << "the second notice never ended";
        EXPECT_GE(clock.elapsed(), 3400) << "the second notice went before its time";
        if (window_comes) {
            ASSERT_TRUE(framed) << "the window that came never drew the second notice";
            EXPECT_GE(since_frame.elapsed(), 3400) << "the second notice went before its time on screen";
        }
        EXPECT_EQ(stand_in->text, "");
        show_toast(stand_in, "Copied");
        EXPECT_EQ(stand_in->text, "Copied") << "a toast after the notices waits";
        ASSERT_TRUE(until([&] { return stand_in->text.isEmpty(); }));
        stand_in->native = nullptr;
        stand_in->is_open = false;
    }
}
