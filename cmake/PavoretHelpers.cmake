# pavoret_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library with its public headers in include/<name>/.
function(pavoret_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# pavoret_test(<target> LABEL unit|peer|ui SOURCES ... [DEPS ...] [ENV ...] [TIMEOUT s]
#              [PROGRAM <target>])
# A GoogleTest binary; every test case becomes its own CTest test so that
# ctest -j spreads them over the cores. PROGRAM names the real program the
# cases start (QUILLET_BINARY), each with an X server and software GL of its
# own: they take a slot of the "screen" resource (scripts/test says how many
# run at once) and start first, being the longest.
function(pavoret_test target)
  if(NOT PAVORET_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;PROGRAM" "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(A_PROGRAM)
    # Tesseract reads the screen in the test's own process: one thread, so
    # that OpenMP's spinning workers do not take the program's cores.
    list(PREPEND A_ENV OMP_THREAD_LIMIT=1)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    PAVORET_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PAVORET_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The variables go through env(1): as a test property every one after the
  # first would be read as a property name.
  if(A_ENV)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "env;${A_ENV}")
  endif()
  set(program_properties)
  if(A_PROGRAM)
    target_compile_definitions(${target} PRIVATE QUILLET_BINARY="$<TARGET_FILE:${A_PROGRAM}>")
    add_dependencies(${target} ${A_PROGRAM})
    set(program_properties RESOURCE_GROUPS screen:1 COST 1000)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${program_properties})
endfunction()
