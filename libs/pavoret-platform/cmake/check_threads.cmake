# Every thread of our code starts through the named-thread helpers of
# pavoret-platform (threads.h), which name it, report its crash and answer a
# refused start instead of throwing it. Fails with each raw std::thread or
# std::jthread (a construction, a member, a container of them) in the
# program's and the libraries' sources outside pavoret-platform. Tests, test
# peers (tools/), benchmarks and the test-only libraries are not held to it.
# std::thread::id and std::this_thread are fine; comments are not read.
#   cmake -DROOT=<source tree> [-DPLANT=<file>;…] -P check_threads.cmake
# PLANT adds files to the scan (the check's own test).
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE sources
  ${ROOT}/apps/*/src/*.h ${ROOT}/apps/*/src/*.cpp ${ROOT}/apps/*/ui/src/*.h ${ROOT}/apps/*/ui/src/*.cpp
  ${ROOT}/libs/*/src/*.h ${ROOT}/libs/*/src/*.cpp ${ROOT}/libs/*/include/*.h)
list(FILTER sources EXCLUDE REGEX "^${ROOT}/libs/(pavoret-platform|pavoret-testing)/")
list(APPEND sources ${PLANT})

set(problems "")
foreach(source IN LISTS sources)
  file(READ ${source} text)
  if(NOT text MATCHES "std::j?thread")
    continue()
  endif()
  # One list entry per line: brackets and semicolons would join or split
  # CMake's list entries, so they are stood in for while counting.
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(REGEX REPLACE "//.*$" "" code "${line}")
    if(code MATCHES "std::j?thread([^:A-Za-z0-9_]|$)")
      cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${ROOT} OUTPUT_VARIABLE shown)
      string(STRIP "${code}" code)
      string(REPLACE "<semicolon>" ";" code "${code}")
      string(REPLACE "<open>" "[" code "${code}")
      string(REPLACE "<close>" "]" code "${code}")
      string(APPEND problems "\n  ${shown}:${number}: ${code}")
    endif()
  endforeach()
endforeach()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "Threads start through pavoret-platform's named-thread helpers "
    "(start_named_thread, start_detached_thread, NamedThread; start_ui_worker for a UI callback's worker), "
    "not as a raw std::thread:${problems}")
endif()
