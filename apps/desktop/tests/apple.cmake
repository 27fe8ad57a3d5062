# The back end of the iPhone/iPad connection: control interface, settings
# files, driver status on Linux, the AirPlay supervisor and the Apple state.
pavoret_test(quillet-apple-tests LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/apple/settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/apple/api_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/apple/drivers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/apple/supervisor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/apple/passcode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/apple/apple_panel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/apple/connection_test.cpp
  DEPS quillet-app pavoret-testing pavoret-ios-testbed)

# The same on a real main window (offscreen).
pavoret_test(quillet-apple-window-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/apple/window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/apple/apple_callbacks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/apple/driver_buttons_test.cpp
  DEPS quillet-app pavoret-testing pavoret-ios-testbed
  TIMEOUT 60)

# The status loops and the tick on a window of a private display: a process
# of their own, apart from the offscreen windows above.
pavoret_test(quillet-apple-idle-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/apple/idle_window_test.cpp
  DEPS quillet-app pavoret-testing pavoret-ios-testbed
  ENV QT_QPA_PLATFORM=xcb
  TIMEOUT 60)

# The real program's iPhone/iPad page on a private Xvfb against the testbed's
# usbmux and iPhone, driven through the X Test extension.
quillet_binary_test(quillet-apple-panel-binary-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/apple/apple_panel_binary_test.cpp
  DEPS pavoret-adb-testbed pavoret-ios-testbed
  TIMEOUT 240)

# The real program mirroring the testbed's iPhone on a private Xvfb: the
# CoreDevice tunnel into a TUN that plays the device (root only; skipped
# otherwise), its screen as HEVC over RTP, input recorded by the device.
quillet_binary_test(quillet-apple-screen-binary-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/apple/apple_screen_binary_test.cpp
  DEPS pavoret-apple pavoret-adb-testbed pavoret-ios-testbed pavoret-hevc-rtp-sender
  REQUIRES pavoret-ios-testbed
  TIMEOUT 300)
if(TARGET quillet-apple-screen-binary-tests)
  # The fake device's input side (universal HID, buttons, the shims).
  target_include_directories(quillet-apple-screen-binary-tests PRIVATE ${PROJECT_SOURCE_DIR}/libs/pavoret-apple/tests)
endif()
# The real program preparing a device that lacks the display service (the
# disk-image cryptex installed through a fake that can hold its answer).
quillet_binary_test(quillet-apple-prepare-binary-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/apple/apple_prepare_binary_test.cpp
  DEPS pavoret-apple pavoret-adb-testbed pavoret-ios-testbed pavoret-hevc-rtp-sender pavoret-https-test-server
  REQUIRES pavoret-ios-testbed
  TIMEOUT 300)
if(TARGET quillet-apple-prepare-binary-tests)
  target_include_directories(quillet-apple-prepare-binary-tests PRIVATE ${PROJECT_SOURCE_DIR}/libs/pavoret-apple/tests)
endif()
# Files dropped on the real program's iPhone/iPad page over XDND go into an
# app's Documents folder through the testbed iPhone's app services.
quillet_binary_test(quillet-apple-drop-binary-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files/apple_drop_binary_test.cpp
  DEPS pavoret-adb-testbed pavoret-ios-testbed pavoret-xdnd-source
  REQUIRES pavoret-ios-testbed pavoret-xdnd-source
  TIMEOUT 240)
