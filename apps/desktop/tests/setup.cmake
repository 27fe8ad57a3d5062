# Setup, updates, the driver kit and the firewall check.
pavoret_test(quillet-setup-tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup/setup_test.cpp
  DEPS quillet-app pavoret-testing)

# The update card and its workers on a real main window (offscreen),
# against a local HTTPS server.
pavoret_test(quillet-update-window-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup/update_window_test.cpp
  DEPS quillet-app pavoret-testing pavoret-https-test-server
  TIMEOUT 60)

# The real program installing, updating and removing itself in a temporary
# home; interactive runs on a private Xvfb, answered with xdotool.
pavoret_test(quillet-setup-binary-tests PROGRAM quillet LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup/setup_binary_test.cpp
  DEPS quillet-app pavoret-testing
  TIMEOUT 180)
