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
quillet_binary_test(quillet-shell-frame-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/frame_binary_test.cpp
  DEPS pavoret-android pavoret-video pavoret-adb-testbed
  TIMEOUT 300)

# The settings page in the real program on a private Xvfb.
quillet_binary_test(quillet-settings-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_binary_test.cpp
  TIMEOUT 300)

# Damaged settings and a save on a full disk, told in the window.
quillet_binary_test(quillet-settings-notices-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_notices_binary_test.cpp
  TIMEOUT 300)

# The look cards: theme (with a settings portal on a bus of the test's own),
# glass, dots, language, the snapshot buttons and the remembered close action.
quillet_binary_test(quillet-settings-look-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_look_binary_test.cpp
  TIMEOUT 300)
if(TARGET quillet-settings-look-binary-tests)
  pavoret_test_paths(quillet-settings-look-binary-tests FAKE_SETTINGS_PORTAL "$<TARGET_FILE:fake-settings-portal>")
  add_dependencies(quillet-settings-look-binary-tests fake-settings-portal)
endif()

# The settings page's lower cards in the real program (openbox, a recording
# xdg-open).
quillet_binary_test(quillet-settings-view-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_view_binary_test.cpp
  TIMEOUT 300)

# The settings page's driver buttons in the real program on a private Xvfb
# with openbox, on an iPhone in a fixture USB tree (TQ_USB_ROOT), a fake
# usbmux service and the testbed's trusted iPhone.
quillet_binary_test(quillet-settings-driver-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_driver_binary_test.cpp
  DEPS pavoret-apple pavoret-ios-testbed
  TIMEOUT 600)

# The first screens of the real program on a private Xvfb: device type,
# connection-mode chooser, the choices stored and a restart; the sidebar's
# connect screen with Debian's adb server and a fake phone, and its picture.
quillet_binary_test(quillet-onboarding-binary-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/onboarding_binary_test.cpp
  DEPS pavoret-android pavoret-video pavoret-adb-testbed
  TIMEOUT 300)

# The settings page's lower cards in the real program on a private Xvfb:
# the device type, Android video against Debian's adb server and the fake
# phone, the passcode, auto unlock, the Apple link and the autostart entry.
quillet_binary_test(quillet-settings-device-binary-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_device_binary_test.cpp
  DEPS pavoret-android pavoret-video pavoret-adb-testbed pavoret-ios-testbed
  TIMEOUT 600)

# The settings page's statistics and edge crop in the real program on a
# private Xvfb with openbox: a replayed recording, and the fake phone behind
# Debian's adb server for the crop and the touches.
quillet_binary_test(quillet-settings-stats-binary-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_stats_binary_test.cpp
  DEPS pavoret-android pavoret-video pavoret-adb-testbed
  TIMEOUT 600)

# The window's overlays on the real program: the close dialog from a window
# manager's close request, and the device strip while the fake phone mirrors.
quillet_binary_test(quillet-overlays-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/overlays_binary_test.cpp
  DEPS pavoret-android pavoret-video pavoret-adb-testbed
  TIMEOUT 240)

# The settings page's mirror, sound and control cards on the real program:
# each choice's effect on a replayed picture, on a private PulseAudio sink
# and at the fake phone's control socket, and the choice kept over a restart.
quillet_binary_test(quillet-settings-mirror-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/settings_mirror_binary_test.cpp
  DEPS pavoret-android pavoret-video pavoret-audio-testing pavoret-adb-testbed
  TIMEOUT 420)

# The real program at the sizes it gives its own window, with and without
# its side panels, on stand-in Android phones and a stand-in usbmux service
# with a trusted iPhone: nothing cut or covered.
quillet_binary_test(quillet-window-sizes-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/window_sizes_binary_test.cpp
  DEPS pavoret-android pavoret-video pavoret-adb-testbed pavoret-ios-testbed
  TIMEOUT 600)

# The sizes the real program picks for its own window on a 1600 × 1000
# screen under openbox, mirroring a stand-in phone behind Debian's adb
# server: a usable picture beside the open panels, the window inside the
# screen, and a second press landing on the control of the first.
quillet_binary_test(quillet-own-window-binary-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window/own_window_binary_test.cpp
  DEPS pavoret-android pavoret-video pavoret-adb-testbed
  TIMEOUT 600)
