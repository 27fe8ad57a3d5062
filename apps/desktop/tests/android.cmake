# The application's side of Android mirroring: device rows and status
# texts, the pairing QR code, and the same on a real main window.
pavoret_test(quillet-android-tests LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/android/device_rows_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/android/qr_pairing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/android/encoder_catalog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/android/device_profiles_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/android/casting_test.cpp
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
  target_compile_definitions(quillet-android-mirror-tests PRIVATE QUILLET_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
endif()

# The real program on an X server of its own, driven by X Test clicks, with
# Debian's adb server and the fake phone (or a recording) behind it.
if(PAVORET_BUILD_TESTS)
  pkg_check_modules(QUILLET_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst xdamage tesseract)
  pavoret_test(quillet-android-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/android/binary_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/android/device_window_e2e_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-audio-testing pavoret-adb-testbed PkgConfig::QUILLET_TEST_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 240)
endif()

# The phone's file panel on the real program: the sidebar's Files tab, a copy
# to the PC, and files dropped over XDND by a test source.
if(PAVORET_BUILD_TESTS AND TARGET pavoret-xdnd-source)
  pavoret_test(quillet-file-panel-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/android/file_panel_e2e_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-audio-testing pavoret-adb-testbed pavoret-xdnd-source
      PkgConfig::QUILLET_TEST_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 240)
endif()

# The window process on its own with Debian's adb server and the fake phone:
# toolbar bytes, display size, Merge, the phone leaving, moving and sizing.
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-app-window-binary-tests PROGRAM quillet LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/android/app_window_e2e_test.cpp
    DEPS quillet-ui pavoret-android pavoret-video pavoret-testing pavoret-audio-testing pavoret-adb-testbed PkgConfig::QUILLET_TEST_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 240)
endif()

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
  target_compile_definitions(quillet-onboarding-walk-tests PRIVATE QUILLET_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
endif()
