# Sync push and pull through Debian's adb server to the fake device: our
# client against "adb push" / "adb pull".
add_executable(bench-adb-sync ${CMAKE_CURRENT_LIST_DIR}/adb_sync_bench.cpp)
target_link_libraries(bench-adb-sync PRIVATE pavoret-android pavoret-adb-testbed pavoret-testing)
