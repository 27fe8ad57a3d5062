# Window tests (in this process, not the quillet program) of the phone file
# panel's application side, with Debian's adb server and the fake phone, and
# a recording xdg-open.
pavoret_test(quillet-filewin-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files/phone_files_panel_test.cpp
  DEPS quillet-app pavoret-testing pavoret-adb-testbed Qt6::Test
  TIMEOUT 120)

# Files dropped on the main window through its event hook: routing, the
# Android worker (Debian's adb server, fake phone) and the iPhone/iPad picker.
pavoret_test(quillet-filedrop-tests LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files/filedrop_test.cpp
  DEPS quillet-app pavoret-testing pavoret-adb-testbed Qt6::Test
  TIMEOUT 120)
