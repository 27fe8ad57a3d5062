# The back end of the iPhone/iPad connection: control interface, settings
# files, driver status on Linux, the AirPlay supervisor and the Apple state.
pavoret_test(quillet-backend-tests LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/backend/settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backend/api_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backend/drivers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backend/supervisor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backend/passcode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backend/apple_panel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backend/connection_test.cpp
  DEPS quillet-app pavoret-testing pavoret-ios-testbed)

# The same on a real main window (offscreen).
pavoret_test(quillet-backend-window-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend/window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/backend/apple_callbacks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backend/driver_buttons_test.cpp
  DEPS quillet-app pavoret-testing pavoret-ios-testbed
  TIMEOUT 60)

# The status loops and the tick on a window of a private display: a process
# of their own, apart from the offscreen windows above.
pavoret_test(quillet-backend-idle-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend/idle_window_test.cpp
  DEPS quillet-app pavoret-testing pavoret-ios-testbed
  ENV QT_QPA_PLATFORM=xcb
  TIMEOUT 60)
