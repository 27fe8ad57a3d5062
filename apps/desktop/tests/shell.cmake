# Tests of the application shell: start-up roles, logging, preferences,
# translations, the UI thread's state and posting, the tray and autostart.
pavoret_test(quillet-shell-tests LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/shell_prefs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_translations_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_roles_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_ui_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_tray_test.cpp
  DEPS quillet-app pavoret-testing)
