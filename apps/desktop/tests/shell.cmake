# Tests of the application shell: start-up roles, logging, preferences,
# translations, the UI thread's state and posting, the tray and autostart.
pavoret_test(quillet-shell-tests LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/shell_prefs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_translations_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_roles_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_ui_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_tray_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_input_test.cpp
  DEPS quillet-app pavoret-testing)
if(TARGET quillet-shell-tests)
  # The Apple side's command reader for tests.
  target_include_directories(quillet-shell-tests PRIVATE ${PROJECT_SOURCE_DIR}/libs/pavoret-apple/tests)
endif()

pavoret_test(quillet-shell-binary-tests PROGRAM quillet LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_binary_test.cpp
  DEPS pavoret-testing
  TIMEOUT 120)

pavoret_test(quillet-shell-window-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_actions_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_keys_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_settings_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tick_driver_test.cpp
  DEPS quillet-app pavoret-testing
  TIMEOUT 60)

# The real program's window frame under a window manager (openbox) on a
# private Xvfb, driven through the X Test extension.
if(PAVORET_BUILD_TESTS)
  pkg_check_modules(QUILLET_SHELL_X11 REQUIRED IMPORTED_TARGET x11 xtst xdamage tesseract)
  pavoret_test(quillet-shell-frame-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_frame_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-adb-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)
endif()

# The settings page in the real program on a private Xvfb.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-settings-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_binary_test.cpp
    DEPS quillet-ui pavoret-testing PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)

  # The look cards: theme (with a settings portal on a bus of the test's own),
  # glass, dots, language, the snapshot buttons and the remembered close action.
  pavoret_test(quillet-settings-look-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_look_binary_test.cpp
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
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_view_binary_test.cpp
    DEPS quillet-ui pavoret-testing PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)
endif()

# The settings page's driver buttons in the real program on a private Xvfb
# with openbox, on an iPhone in a fixture USB tree (TQ_USB_ROOT), a fake
# usbmux service and the testbed's trusted iPhone.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-settings-driver-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_driver_binary_test.cpp
    DEPS quillet-ui pavoret-apple pavoret-testing pavoret-ios-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 600)
endif()

# The real program's iPhone/iPad page on a private Xvfb against the testbed's
# usbmux and iPhone, driven through the X Test extension.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-apple-panel-binary-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/apple_panel_binary_test.cpp
    DEPS quillet-ui pavoret-testing pavoret-adb-testbed pavoret-ios-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 240)
endif()

# The first screens of the real program on a private Xvfb: device type,
# connection-mode chooser, the choices stored and a restart; the sidebar's
# connect screen with Debian's adb server and a fake phone, and its picture.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-onboarding-binary-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/onboarding_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-adb-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)
endif()

# The real program mirroring the testbed's iPhone on a private Xvfb: the
# CoreDevice tunnel into a TUN that plays the device (root only; skipped
# otherwise), its screen as HEVC over RTP, input recorded by the device.
if(PAVORET_BUILD_TESTS AND TARGET pavoret-ios-testbed)
  pavoret_test(quillet-apple-screen-binary-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/apple_screen_binary_test.cpp
    DEPS quillet-ui pavoret-apple pavoret-testing pavoret-adb-testbed pavoret-ios-testbed pavoret-hevc-rtp-sender
      PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)
  # The fake device's input side (universal HID, buttons, the shims).
  target_include_directories(quillet-apple-screen-binary-tests PRIVATE ${PROJECT_SOURCE_DIR}/libs/pavoret-apple/tests)
endif()
# The real program preparing a device that lacks the display service (the
# disk-image cryptex installed through a fake that can hold its answer).
if(PAVORET_BUILD_TESTS AND TARGET pavoret-ios-testbed)
  pavoret_test(quillet-apple-prepare-binary-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/apple_prepare_binary_test.cpp
    DEPS quillet-ui pavoret-apple pavoret-testing pavoret-adb-testbed pavoret-ios-testbed pavoret-hevc-rtp-sender
      pavoret-https-test-server PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 300)
  target_include_directories(quillet-apple-prepare-binary-tests PRIVATE ${PROJECT_SOURCE_DIR}/libs/pavoret-apple/tests)
endif()

# The settings page's lower cards in the real program on a private Xvfb:
# the device type, Android video against Debian's adb server and the fake
# phone, the passcode, auto unlock, the Apple link and the autostart entry.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-settings-device-binary-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_device_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-adb-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 600)
endif()

# The settings page's statistics and edge crop in the real program on a
# private Xvfb with openbox: a replayed recording, and the fake phone behind
# Debian's adb server for the crop and the touches.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-settings-stats-binary-tests PROGRAM quillet LABEL peer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_stats_binary_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-adb-testbed PkgConfig::QUILLET_SHELL_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 600)
endif()
