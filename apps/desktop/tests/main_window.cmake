# The input thread and its channel to the Apple side.
pavoret_test(quillet-apple-input-tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/apple_input_test.cpp
  DEPS quillet-app pavoret-testing)
if(TARGET quillet-apple-input-tests)
  # The Apple side's command reader for tests.
  target_include_directories(quillet-apple-input-tests PRIVATE ${PROJECT_SOURCE_DIR}/libs/pavoret-apple/tests)
endif()

pavoret_test(quillet-shell-window-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/main_window/layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window/actions_test.cpp ${CMAKE_CURRENT_LIST_DIR}/main_window/keys_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_test.cpp ${CMAKE_CURRENT_LIST_DIR}/main_window/tick_driver_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window/caption_report_test.cpp ${CMAKE_CURRENT_LIST_DIR}/main_window/window_size_test.cpp
  DEPS quillet-app pavoret-testing
  TIMEOUT 60)

# The real program's window frame under a window manager (openbox) on a
# private Xvfb, driven through the X Test extension.
if(PAVORET_BUILD_TESTS)
  pkg_check_modules(QUILLET_SHELL_X11 REQUIRED IMPORTED_TARGET x11 xtst xdamage tesseract)
  pavoret_test(quillet-shell-frame-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/frame_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-adb-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)
endif()

# The settings page in the real program on a private Xvfb.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-settings-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_binary_test.cpp
    DEPS quillet-ui pavoret-testing PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)

  # Damaged settings and a save on a full disk, told in the window.
  pavoret_test(quillet-settings-notices-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_notices_binary_test.cpp
    DEPS quillet-ui pavoret-testing PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)

  # The look cards: theme (with a settings portal on a bus of the test's own),
  # glass, dots, language, the snapshot buttons and the remembered close action.
  pavoret_test(quillet-settings-look-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_look_binary_test.cpp
    DEPS quillet-ui pavoret-testing PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)
  target_compile_definitions(quillet-settings-look-binary-tests PRIVATE FAKE_SETTINGS_PORTAL="$<TARGET_FILE:fake-settings-portal>")
  add_dependencies(quillet-settings-look-binary-tests fake-settings-portal)
endif()

# The settings page's lower cards in the real program (openbox, a recording
# xdg-open).
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-settings-view-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_view_binary_test.cpp
    DEPS quillet-ui pavoret-testing PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)
endif()

# The settings page's driver buttons in the real program on a private Xvfb
# with openbox, on an iPhone in a fixture USB tree (TQ_USB_ROOT), a fake
# usbmux service and the testbed's trusted iPhone.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-settings-driver-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_driver_binary_test.cpp
    DEPS quillet-ui pavoret-apple pavoret-testing pavoret-ios-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 600)
endif()

# The first screens of the real program on a private Xvfb: device type,
# connection-mode chooser, the choices stored and a restart; the sidebar's
# connect screen with Debian's adb server and a fake phone, and its picture.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-onboarding-binary-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/onboarding_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-adb-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)
endif()

# The settings page's lower cards in the real program on a private Xvfb:
# the device type, Android video against Debian's adb server and the fake
# phone, the passcode, auto unlock, the Apple link and the autostart entry.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-settings-device-binary-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_device_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-adb-testbed pavoret-ios-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 600)
endif()

# The settings page's statistics and edge crop in the real program on a
# private Xvfb with openbox: a replayed recording, and the fake phone behind
# Debian's adb server for the crop and the touches.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-settings-stats-binary-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_stats_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-adb-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 600)
endif()

# The window's overlays on the real program: the close dialog from a window
# manager's close request, and the device strip while the fake phone mirrors.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-overlays-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/overlays_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-adb-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 240)
endif()

# The settings page's mirror, sound and control cards on the real program:
# each choice's effect on a replayed picture, on a private PulseAudio sink
# and at the fake phone's control socket, and the choice kept over a restart.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-settings-mirror-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_mirror_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-audio-testing pavoret-adb-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 420)
endif()

# The real program at the sizes it gives its own window, with and without
# its side panels, on stand-in Android phones and a stand-in usbmux service
# with a trusted iPhone: nothing cut or covered.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-window-sizes-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/window_sizes_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-adb-testbed pavoret-ios-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 600)
endif()

# The sizes the real program picks for its own window on a 1600 × 1000
# screen under openbox, mirroring a stand-in phone behind Debian's adb
# server: a usable picture beside the open panels, the window inside the
# screen, and a second press landing on the control of the first.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-own-window-binary-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/own_window_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-adb-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 600)
endif()
