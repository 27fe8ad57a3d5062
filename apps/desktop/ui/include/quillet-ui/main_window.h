// The main window as the application sees it: typed properties, list models
// and callbacks. The application never reaches the QML behind them.
//
// Names: a UI name "settings-open" is `mainState.settingsOpen` in QML and
// settings_open() / set_settings_open() here; a callback "settings-changed" is
// installed with on_settings_changed(handler) and raised with
// invoke_settings_changed(args). A callback without handler does nothing and
// returns false, 0 or the empty string.
//
// Everything here belongs to the UI thread. Workers post a closure to the event
// loop that locks a std::weak_ptr<MainWindow> first.
#pragma once

#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <pavoret-core/bytes.h>
#include <vector>

#include "quillet-ui/globals.h"
#include "quillet-ui/keys.h"
#include "quillet-ui/rows.h"

class QQuickWindow;
class QQmlEngine;
class QObject;

// X(type, cpp_name, qmlName, initial): properties that the application reads and writes.
#define QUILLET_MAIN_WINDOW_PROPERTIES(X)                             \
    /* pages, panels and window state */                              \
    X(QString, page, page, QStringLiteral("platform"))                \
    X(bool, settings_open, settingsOpen, false)                       \
    X(float, settings_progress, settingsProgress, 1.0f)               \
    X(bool, sidebar_open, sidebarOpen, true)                          \
    X(float, sidebar_progress, sidebarProgress, 1.0f)                 \
    X(bool, files_open, filesOpen, false)                             \
    X(bool, apps_panel_open, appsPanelOpen, false)                    \
    X(float, side_panel_progress, sidePanelProgress, 0.0f)            \
    X(bool, fullscreen, fullscreen, false)                            \
    X(bool, maximized, maximized, false)                              \
    X(bool, narrow_window, narrowWindow, false)                       \
    X(bool, narrow_mirror, narrowMirror, false)                       \
    X(QJsonObject, prefs, prefs, {})                                  \
    X(bool, audio_muted, audioMuted, false)                           \
    X(bool, show_connect_flow, showConnectFlow, false)                \
    /* messages, dialogs and progress */                              \
    X(QString, toast_text, toastText, {})                             \
    X(QString, dialog_title, dialogTitle, {})                         \
    X(QString, dialog_text, dialogText, {})                           \
    X(QString, dialog_primary, dialogPrimary, {})                     \
    X(QString, dialog_secondary, dialogSecondary, {})                 \
    X(bool, dialog_open, dialogOpen, false)                           \
    X(bool, close_dialog_open, closeDialogOpen, false)                \
    X(bool, guide_open, guideOpen, false)                             \
    X(QString, send_progress_text, sendProgressText, {})              \
    X(float, send_progress, sendProgress, -1.0f)                      \
    /* Android side */                                                \
    X(QString, android_phase, androidPhase, QStringLiteral("idle"))   \
    X(QString, android_device_name, androidDeviceName, {})            \
    X(QString, android_status, androidStatus, {})                     \
    X(QString, android_message, androidMessage, {})                   \
    X(int, selected_adb_row, selectedAdbRow, -1)                      \
    X(int, adb_list_state, adbListState, 0)                           \
    X(QString, adb_status, adbStatus, {})                             \
    X(bool, adb_missing, adbMissing, false)                           \
    X(QString, adb_download_text, adbDownloadText, {})                \
    X(float, adb_download_progress, adbDownloadProgress, -1.0f)       \
    X(QString, adb_download_host, adbDownloadHost, {})                \
    X(bool, wifi_pairing_busy, wifiPairingBusy, false)                \
    X(QString, wifi_pairing_status, wifiPairingStatus, {})            \
    X(bool, qr_pairing_open, qrPairingOpen, false)                    \
    X(QString, qr_pairing_status, qrPairingStatus, {})                \
    X(QImage, pairing_qr_image, pairingQrImage, {})                   \
    X(bool, android_apps_loading, androidAppsLoading, false)          \
    X(bool, app_list_open, appListOpen, false)                        \
    X(QString, app_list_status, appListStatus, {})                    \
    X(QString, app_list_title, appListTitle, {})                      \
    X(bool, app_menu_open, appMenuOpen, false)                        \
    X(QString, app_open_mode, appOpenMode, QStringLiteral("phone"))   \
    X(bool, hevc_available, hevcAvailable, false)                     \
    /* Apple side and connection */                                   \
    X(QString, phase, phase, QStringLiteral("idle"))                  \
    X(bool, apple_device_present, appleDevicePresent, false)          \
    X(QString, apple_device_label, appleDeviceLabel, {})              \
    X(QString, connection_label, connectionLabel, {})                 \
    X(QString, apple_error, appleError, {})                           \
    X(QString, connection_mode, connectionMode, {})                   \
    X(QString, active_mode, activeMode, QStringLiteral("apple"))      \
    X(QString, apple_link, appleLink, QStringLiteral("wired"))        \
    X(bool, remember_connection, rememberConnection, true)            \
    X(bool, show_connection_mode, showConnectionMode, false)          \
    X(bool, mode_change_requested, modeChangeRequested, false)        \
    X(QString, driver_mode_label, driverModeLabel, {})                \
    X(QString, driver_action, driverAction, {})                       \
    X(bool, apple_driver_active, appleDriverActive, false)            \
    X(bool, driver_filter_unsafe, driverFilterUnsafe, false)          \
    X(bool, driver_replaced, driverReplaced, false)                   \
    X(bool, apple_wifi_ready, appleWifiReady, false)                  \
    X(bool, airplay_connecting, airplayConnecting, false)             \
    X(QString, native_audio_text, nativeAudioText, {})                \
    X(bool, apple_picker_open, applePickerOpen, false)                \
    X(int, apple_picker_index, applePickerIndex, -1)                  \
    X(bool, firewall_blocked, firewallBlocked, false)                 \
    X(QString, firewall_status, firewallStatus, {})                   \
    X(bool, passcode_saved, passcodeSaved, false)                     \
    /* file drop and iPhone/iPad apps */                              \
    X(bool, drop_hover, dropHover, false)                             \
    X(bool, drop_outside_android, dropOutsideAndroid, false)          \
    X(bool, drop_accepted, dropAccepted, false)                       \
    X(QString, drop_folder, dropFolder, {})                           \
    X(bool, ios_file_apps_loading, iosFileAppsLoading, false)         \
    X(bool, ios_app_picker_open, iosAppPickerOpen, false)             \
    X(QString, ios_app_picker_status, iosAppPickerStatus, {})         \
    X(QString, ios_app_picker_title, iosAppPickerTitle, {})           \
    /* statistics */                                                  \
    X(QList<float>, stats_graph, statsGraph, {})                      \
    X(QString, stats_detail, statsDetail, {})                         \
    X(QString, stats_summary, statsSummary, {})                       \
    /* updates */                                                     \
    X(bool, update_busy, updateBusy, false)                           \
    X(QString, update_channel, updateChannel, QStringLiteral("beta")) \
    X(QString, update_notes, updateNotes, {})                         \
    X(float, update_progress, updateProgress, -1.0f)                  \
    X(QString, update_status, updateStatus, {})                       \
    X(bool, update_available, updateAvailable, false)                 \
    X(bool, update_other_edition, updateOtherEdition, false)          \
    X(QString, update_version, updateVersion, {})

// X(type, cpp_name, qmlName): values that the UI binds and the application
// only reads (mirror placement, overlay cut-outs, chrome sizes).
#define QUILLET_MAIN_WINDOW_UI_PROPERTIES(X)         \
    X(float, chrome_height, chromeHeight)            \
    X(float, chrome_width, chromeWidth)              \
    X(float, mirror_x, mirrorX)                      \
    X(float, mirror_y, mirrorY)                      \
    X(float, mirror_width, mirrorWidth)              \
    X(float, mirror_height, mirrorHeight)            \
    X(bool, mirror_hovered, mirrorHovered)           \
    X(float, mirror_pointer_x, mirrorPointerX)       \
    X(float, mirror_pointer_y, mirrorPointerY)       \
    X(bool, dots_visible, dotsVisible)               \
    X(float, overlay_x, overlayX)                    \
    X(float, overlay_y, overlayY)                    \
    X(float, overlay_width, overlayWidth)            \
    X(float, overlay_height, overlayHeight)          \
    X(float, tooltip_left, tooltipLeft)              \
    X(float, tooltip_top, tooltipTop)                \
    X(float, tooltip_width, tooltipWidth)            \
    X(float, tooltip_height, tooltipHeight)          \
    X(bool, tooltip_shown, tooltipShown)             \
    X(float, toast_width, toastWidth)                \
    X(float, toast_x, toastX)                        \
    X(float, toast_height, toastHeight)              \
    X(float, send_progress_width, sendProgressWidth) \
    X(float, send_progress_x, sendProgressX)

// X(Row, cpp_name, qmlName): list models; a setter replaces the whole list.
#define QUILLET_MAIN_WINDOW_MODELS(X)              \
    X(AdbDeviceRow, adb_devices, adbDevices)       \
    X(PhoneAppRow, android_apps, androidApps)      \
    X(AppleDeviceRow, apple_devices, appleDevices) \
    X(PhoneAppRow, ios_file_apps, iosFileApps)     \
    X(DeviceListRow, device_rows, deviceRows)      \
    X(DotTile, dots_tiles, dotsTiles)

// X(cpp_name, qmlName, result, (parameters), (argument names)): the root's callbacks.
#define QUILLET_MAIN_WINDOW_CALLBACKS(X)                                                                             \
    X(device_button, deviceButton, void, (const QString& action), (action))                                          \
    X(refit_window, refitWindow, void, (), ())                                                                       \
    X(allow_firewall, allowFirewall, void, (), ())                                                                   \
    X(open_phone_app, openPhoneApp, void, (int row, const QString& mode), (row, mode))                               \
    X(close_app_list, closeAppList, void, (), ())                                                                    \
    X(filter_phone_apps, filterPhoneApps, void, (const QString& text), (text))                                       \
    X(select_device, selectDevice, void, (int row), (row))                                                           \
    X(restart_android_mirroring, restartAndroidMirroring, void, (), ())                                              \
    X(start_android_mirroring, startAndroidMirroring, void, (int row), (row))                                        \
    X(start_android_mirroring_over, startAndroidMirroringOver, void, (int row, const QString& transport),            \
      (row, transport))                                                                                              \
    X(stop_android_mirroring, stopAndroidMirroring, void, (), ())                                                    \
    X(adb_connect, adbConnect, void, (const QString& address), (address))                                            \
    X(setup_android_wifi, setupAndroidWifi, void, (int row), (row))                                                  \
    X(adb_pair, adbPair, void, (const QString& address, const QString& code), (address, code))                       \
    X(adb_pair_qr, adbPairQr, void, (), ())                                                                          \
    X(cancel_pending, cancelPending, void, (), ())                                                                   \
    X(select_device_by_id, selectDeviceById, void, (const QString& device_id), (device_id))                          \
    X(select_apple_device, selectAppleDevice, void, (const QString& device_id), (device_id))                         \
    X(toggle_mirroring, toggleMirroring, void, (), ())                                                               \
    X(choose_connection_mode, chooseConnectionMode, void, (const QString& mode, const QString& link, bool remember), \
      (mode, link, remember))                                                                                        \
    X(choose_device_type, chooseDeviceType, void, (const QString& type, bool remember), (type, remember))            \
    X(close_choice, closeChoice, void, (const QString& action, bool remember), (action, remember))                   \
    X(settings_action, settingsAction, void, (const QString& action), (action))                                      \
    X(cancel_send_files, cancelSendFiles, void, (), ())                                                              \
    X(send_files_to_app, sendFilesToApp, void, (int row), (row))                                                     \
    X(show_files, showFiles, void, (bool open), (open))                                                              \
    X(close_apple_picker, closeApplePicker, void, (), ())                                                            \
    X(install_adb, installAdb, void, (), ())                                                                         \
    X(quick_action, quickAction, bool, (const KeyEvent& key), (key))                                                 \
    X(toggle_side_panel, toggleSidePanel, void, (bool open), (open))                                                 \
    X(run_driver_action, runDriverAction, void, (), ())                                                              \
    X(save_passcode, savePasscode, void, (const QString& passcode), (passcode))                                      \
    X(sync_side_panel, syncSidePanel, void, (), ())                                                                  \
    X(settings_changed, settingsChanged, void, (const QJsonObject& prefs), (prefs))                                  \
    X(choose_platform, choosePlatform, void, (int row), (row))                                                       \
    X(open_device_window, openDeviceWindow, void, (int row), (row))                                                  \
    X(restart_connection, restartConnection, void, (), ())                                                           \
    X(check_drivers, checkDrivers, void, (const QString& action), (action))                                          \
    X(switch_transport, switchTransport, void, (const QString& link), (link))                                        \
    X(toggle_settings, toggleSettings, void, (bool open), (open))                                                    \
    X(dialog_choice, dialogChoice, void, (bool first_button), (first_button))                                        \
    X(start_apple_mirroring, startAppleMirroring, void, (), ())                                                      \
    X(stop_all_sessions, stopAllSessions, void, (), ())                                                              \
    X(download_update, downloadUpdate, void, (const QString& action), (action))                                      \
    X(window_action, windowAction, void, (const QString& action), (action))

namespace quillet::ui {

class MainWindow {
public:
    // Builds the window (QML engine, globals, root component). Needs a
    // QGuiApplication. The native window is shown only by show(). A
    // `language` code is in place before the markup builds, so its texts
    // open only the fonts that language needs.
    static pavoret::Result<std::shared_ptr<MainWindow>> create(const QString& language = {});
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    pavoret::Result<void> show();
    pavoret::Result<void> hide();
    // The toolkit window: size, position, scale, window state, focus, winId.
    QQuickWindow* handle() const;
    // Gives the keyboard to the mirror area's key catcher.
    void focus_mirror_view();
    // The native window's close request. With a handler the window stays and
    // the handler decides; without one the window hides.
    void on_close_requested(std::function<void()> handler);

    // The window's globals.
    SharedGlobals& globals() { return *globals_; }
    EncoderCatalog& encoder_catalog() { return globals_->encoder_catalog; }
    AppInfo& app_info() { return globals_->app_info; }
    FileBrowser& file_browser() { return globals_->file_browser; }
    Language& language() { return globals_->language; }
    Theme& theme() { return globals_->theme; }
    InfoState& info_state() { return globals_->info_state; }
    PopupAnchor& popup_anchor() { return globals_->popup_anchor; }

#define QUILLET_DECLARE_PROPERTY(type, name, qml, initial) \
    type name() const;                                     \
    void set_##name(const type& value);
    QUILLET_MAIN_WINDOW_PROPERTIES(QUILLET_DECLARE_PROPERTY)
#undef QUILLET_DECLARE_PROPERTY

#define QUILLET_DECLARE_UI_PROPERTY(type, name, qml) type name() const;
    QUILLET_MAIN_WINDOW_UI_PROPERTIES(QUILLET_DECLARE_UI_PROPERTY)
#undef QUILLET_DECLARE_UI_PROPERTY

#define QUILLET_DECLARE_MODEL(Row, name, qml) \
    const std::vector<Row>& name() const;     \
    void set_##name(std::vector<Row> rows);
    QUILLET_MAIN_WINDOW_MODELS(QUILLET_DECLARE_MODEL)
#undef QUILLET_DECLARE_MODEL

#define QUILLET_DECLARE_CALLBACK(name, qml, R, params, args) \
    void on_##name(std::function<R params> handler);         \
    R invoke_##name params;
    QUILLET_MAIN_WINDOW_CALLBACKS(QUILLET_DECLARE_CALLBACK)
#undef QUILLET_DECLARE_CALLBACK

    // For tests and the UI's own helpers.
    QObject* root() const;
    QQmlEngine* engine() const;
    // The object behind the properties and models above (the root's
    // `mainState`): one change signal per property.
    QObject* state() const;
    // How often a property of the root was looked up by name: once, the state.
    std::uint64_t property_lookups() const;

private:
    MainWindow();
    struct Impl;
    std::unique_ptr<SharedGlobals> globals_;
    std::unique_ptr<Impl> impl_;
};

// The names the rest of the program knows the window operations by.
inline pavoret::Result<std::shared_ptr<MainWindow>> new_main_window(const QString& language = {}) {
    return MainWindow::create(language);
}
inline pavoret::Result<void> show_main_window(MainWindow& w) { return w.show(); }
inline pavoret::Result<void> hide_main_window(MainWindow& w) { return w.hide(); }
inline QQuickWindow* main_window_handle(MainWindow& w) { return w.handle(); }
inline void focus_mirror_view(MainWindow& w) { w.focus_mirror_view(); }
inline EncoderCatalog& global_encoder_catalog(MainWindow& w) { return w.encoder_catalog(); }
inline AppInfo& global_app_info(MainWindow& w) { return w.app_info(); }
inline FileBrowser& global_file_browser(MainWindow& w) { return w.file_browser(); }
inline Language& global_language(MainWindow& w) { return w.language(); }
inline Theme& global_theme(MainWindow& w) { return w.theme(); }
inline InfoState& global_info_state(MainWindow& w) { return w.info_state(); }

// Qt Quick's windows draw without a depth or a stencil buffer: the UI clips
// only upright rectangles (scissors) and its batches are then drawn back to
// front, the same pictures; on a software renderer each buffer is a block of
// memory the size of the window (7 MiB for 1280x720 while mirroring). Call
// before the application object, while no other thread reads the
// environment; values the environment has are kept.
void prepare_quick_buffers();
// Loads the icon font and maps the Windows font names the markup uses onto the
// fonts of this system. Runs once; MainWindow::create calls it.
void install_ui_fonts();
// Registers the QML module and the Controls style, and installs the fonts,
// once per process; every window's create() calls it.
void ensure_ui_module();

}  // namespace quillet::ui
