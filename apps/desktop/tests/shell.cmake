# Tests of the application shell: start-up roles, logging, preferences,
# translations, the UI thread's state and posting, the tray and autostart.
pavoret_test(quillet-shell-tests LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/shell/prefs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell/translations_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell/roles_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell/ui_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell/tray_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell/switches_test.cpp
  DEPS quillet-app pavoret-testing)

pavoret_test(quillet-shell-binary-tests PROGRAM quillet LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell/binary_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell/words_test.cpp
  DEPS pavoret-testing
  TIMEOUT 120)
