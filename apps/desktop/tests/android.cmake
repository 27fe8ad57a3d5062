# The application's side of Android mirroring: device rows and status
# texts, the pairing QR code, and the same on a real main window.
pavoret_test(quillet-android-tests LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/android/device_rows_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/android/qr_pairing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/android/encoder_catalog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/android/device_profiles_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/android/casting_test.cpp
  APART ${CMAKE_CURRENT_LIST_DIR}/android/device_rows_test.cpp
  DEPS quillet-app pavoret-testing)

pavoret_test(quillet-android-window-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/android/window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/android/device_window_test.cpp
  DEPS quillet-app pavoret-testing pavoret-https-test-server Qt6::Test
  TIMEOUT 60)

# The wireless pairing section on the window, with the handlers and Debian's adb server.
pavoret_test(quillet-android-pairing-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/android/pairing_section_test.cpp
  DEPS quillet-app pavoret-testing pavoret-adb-testbed Qt6::Test
  TIMEOUT 90)

# Mirroring on a shown window with the real mirror view (needs a display).
pavoret_test(quillet-android-mirror-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/android/mirror_e2e_test.cpp
  DEPS quillet-app pavoret-testing pavoret-adb-testbed Qt6::Test
  ENV QT_QPA_PLATFORM=xcb
  TIMEOUT 120)
if(TARGET quillet-android-mirror-tests)
  pavoret_test_paths(quillet-android-mirror-tests QUILLET_SCREENSHOT_DIR "${CMAKE_BINARY_DIR}/screenshots")
endif()

# The real program on an X server of its own, driven by X Test clicks, with
# Debian's adb server and the fake phone (or a recording) behind it.
quillet_binary_test(quillet-android-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/android/binary_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/android/device_window_e2e_test.cpp
  DEPS pavoret-android pavoret-video pavoret-audio-testing pavoret-adb-testbed
  TIMEOUT 240)

# The phone's file panel on the real program: the sidebar's Files tab, a copy
# to the PC, and files dropped over XDND by a test source.
quillet_binary_test(quillet-file-panel-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/android/file_panel_e2e_test.cpp
  DEPS pavoret-android pavoret-video pavoret-audio-testing pavoret-adb-testbed pavoret-xdnd-source
  REQUIRES pavoret-xdnd-source
  TIMEOUT 240)

# The window process on its own with Debian's adb server and the fake phone:
# toolbar bytes, display size, Merge, the phone leaving, moving and sizing.
quillet_binary_test(quillet-app-window-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/android/app_window_e2e_test.cpp
  DEPS pavoret-android pavoret-video pavoret-audio-testing pavoret-adb-testbed
  TIMEOUT 240)

# Start, restart, turn, park, unplug and Stop in a loop on a shown window,
# with Debian's adb server, the fake phone and a private PulseAudio (the
# sanitizer builds' race loop: QUILLET_MIRROR_CYCLES=300 for a long run).
pavoret_test(quillet-android-cycle-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/android/mirror_cycles_test.cpp
  DEPS quillet-app pavoret-testing pavoret-adb-testbed pavoret-audio-testing Qt6::Test
  ENV QT_QPA_PLATFORM=xcb
  TIMEOUT 240)

# The onboarding walk on the application's window (device type, chooser, connect
# screen) with Debian's adb server and a fake phone; pictures into the build folder.
pavoret_test(quillet-onboarding-walk-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/android/connect_flow_test.cpp
  DEPS quillet-app pavoret-testing pavoret-adb-testbed Qt6::Test
  ENV QT_QPA_PLATFORM=xcb
  TIMEOUT 180)
if(TARGET quillet-onboarding-walk-tests)
  pavoret_test_paths(quillet-onboarding-walk-tests QUILLET_SCREENSHOT_DIR "${CMAKE_BINARY_DIR}/screenshots")
endif()
