# Snapshots, text recognition, the phone app list, ghost mode and the
# background dots: the pure parts and the actions on a real main window
# (a private Xvfb with Mesa where a mirror view plays or keys are pressed).
if(PAVORET_BUILD_TESTS)
  pavoret_test(quillet-features-tests LABEL ui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/features/snapshots_test.cpp ${CMAKE_CURRENT_LIST_DIR}/features/ocr_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/features/applist_test.cpp ${CMAKE_CURRENT_LIST_DIR}/features/ghost_mode_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/features/background_dots_test.cpp
    DEPS quillet-app pavoret-testing pavoret-adb-testbed Qt6::Test PkgConfig::QUILLET_TEST_X11
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 120)
  # x_session.h names the program; these tests do not start it.
  pavoret_test_paths(quillet-features-tests QUILLET_BINARY "$<TARGET_FILE:quillet>")
endif()

# The real program replaying a recording on an X server of its own: the
# snapshot and text keys as a user presses them (xclip reads the clipboard).
quillet_binary_test(quillet-features-binary-tests LABEL ui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/features/features_binary_test.cpp
  DEPS pavoret-android pavoret-video pavoret-audio-testing pavoret-adb-testbed
  TIMEOUT 240)
