# pavoret_library(<name> SOURCES ... [APART ...] [NO_UNITY] [DEPS ...] [PRIVATE_DEPS ...])
# A static library with its public headers in include/<name>/, compiled in
# units (pavoret_unity; APART: sources kept out of them, NO_UNITY: none).
function(pavoret_library name)
  cmake_parse_arguments(A "NO_UNITY" "" "SOURCES;APART;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(NOT A_NO_UNITY)
    pavoret_unity(${name} ${A_APART})
  endif()
endfunction()

# pavoret_lean_debug_info(<target>...)
# Tests, benchmarks, test peers and fuzz regression binaries are compiled
# without debug info and linked without the libraries' (most of the build's
# compile and link time); the program and its libraries keep theirs. Not in
# the sanitizer and fuzz builds, whose reports name lines.
function(pavoret_lean_debug_info)
  if(PAVORET_TEST_DEBUG_INFO OR PAVORET_SANITIZE OR PAVORET_SANITIZE_THREAD OR PAVORET_FUZZ)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -g0)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE LINKER:--strip-debug)
    endif()
  endforeach()
endfunction()

# pavoret_lean_debug_info_here()
# The same for every target that the calling folder adds after the call.
macro(pavoret_lean_debug_info_here)
  if(NOT (PAVORET_TEST_DEBUG_INFO OR PAVORET_SANITIZE OR PAVORET_SANITIZE_THREAD OR PAVORET_FUZZ))
    add_compile_options(-g0)
    add_link_options(LINKER:--strip-debug)
  endif()
endmacro()

# pavoret_test_paths(<target> <NAME> <path> [<NAME> <path>]...)
# Gives <target>'s sources each NAME as a `const char[]` holding its path
# (generator expressions allowed), defined in one small generated file. The
# clone's paths then never reach the other compile lines, so a build in
# another clone reuses their objects from ccache. NAME is no string literal:
# std::filesystem::path(NAME) / "x" works, NAME "/x" does not.
function(pavoret_test_paths target)
  list(GET ARGN 0 first)
  # One pair of files per call, named after its first NAME. The header is
  # reached through the include path, never by its absolute name: the
  # precompiled header's text names it, and a clone's folder in that text
  # would keep every object built on it from another clone's cache.
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/paths)
  set(base ${dir}/${first})
  set(header "// Made by pavoret_test_paths() for ${target}.\n#pragma once\n")
  set(source "#include \"${first}.h\"\n")
  set(defs "")
  while(ARGN)
    list(POP_FRONT ARGN name value)
    string(APPEND header "extern \"C\" const char pavoret_path_${name}[];\n")
    string(APPEND source "extern \"C\" const char pavoret_path_${name}[] = R\"pavoret(${value})pavoret\";\n")
    list(APPEND defs ${name}=pavoret_path_${name})
  endwhile()
  # The header holds only names: the same text in every clone.
  file(CONFIGURE OUTPUT ${base}.h CONTENT "${header}")
  file(GENERATE OUTPUT ${base}.cpp CONTENT "${source}")
  target_sources(${target} PRIVATE ${base}.cpp)
  target_compile_definitions(${target} PRIVATE ${defs})
  target_include_directories(${target} PRIVATE ${dir})
  get_target_property(donor ${target} PAVORET_PCH_DONOR)
  if(donor)
    # The donor's precompiled header declares the names (pavoret_reuse_precompiled).
    return()
  endif()
  target_compile_options(${target} PRIVATE "SHELL:-include ${first}.h")
  # pavoret_precompile() moves it into the precompiled header, which must come first.
  set_property(TARGET ${target} APPEND PROPERTY PAVORET_PATH_HEADERS ${first}.h)
endfunction()

# The headers most sources of a kind include: each family takes a few
# seconds to parse, again in every object that uses it.
set(PAVORET_PCH_STD <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h>)
set(PAVORET_PCH_ASIO <asio/co_spawn.hpp> <asio/detached.hpp> <asio/experimental/awaitable_operators.hpp>
  <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>)
set(PAVORET_PCH_JSON <nlohmann/json.hpp>)
set(PAVORET_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)
set(PAVORET_PCH_LOG <spdlog/spdlog.h>)
set(PAVORET_PCH_QT <QGuiApplication> <QImage> <QJsonObject> <QPointer> <QQuickItem> <QQuickWindow> <QString>
  <QTimer>)
set(PAVORET_PCH_QTEST <QTest>)

option(PAVORET_PCH "Precompiled headers for the targets with many sources" ON)

# pavoret_precompile(<target> <header>...)
# Parses the headers once for all of <target>'s C++ sources (a target's own
# precompiled header: its flags and paths header are the target's). Worth it
# where several sources share them; a one-source target only pays for it.
function(pavoret_precompile target)
  if(NOT PAVORET_PCH OR NOT TARGET ${target})
    return()
  endif()
  pavoret_on_precompiled(${target} paths)
  list(TRANSFORM paths PREPEND "<")
  list(TRANSFORM paths APPEND ">")
  target_precompile_headers(${target} PRIVATE ${paths} ${ARGN})
endfunction()

# pavoret_on_precompiled(<target> <out>)
# Readies <target> for a precompiled header, which must come first: its path
# headers leave its -include options (their names are returned in <out>).
function(pavoret_on_precompiled target out)
  get_target_property(paths ${target} PAVORET_PATH_HEADERS)
  if(paths)
    get_target_property(options ${target} COMPILE_OPTIONS)
    foreach(header IN LISTS paths)
      list(REMOVE_ITEM options "SHELL:-include ${header}")
    endforeach()
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS "${options}")
  else()
    set(paths)
  endif()
  set(${out} ${paths} PARENT_SCOPE)
  if(CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # ccache hashes the precompiled header only when the preprocessed text names it.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
endfunction()

# pavoret_test_flags(<target>)
# A test's own code is optimised lightly, which takes about a third off its
# compile time; the libraries under test keep their -O2.
function(pavoret_test_flags target)
  if(NOT (PAVORET_SANITIZE OR PAVORET_SANITIZE_THREAD OR PAVORET_FUZZ))
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O1>)
  endif()
endfunction()

# pavoret_reuse_precompiled(<target> <donor>)
# <target> compiles on <donor>'s precompiled header, whose flags it shares.
# The donor's header declares <target>'s path names too, and must come
# first: <target>'s own path headers are not included before it.
function(pavoret_reuse_precompiled target donor)
  if(NOT PAVORET_PCH OR NOT TARGET ${target} OR NOT TARGET ${donor})
    return()
  endif()
  pavoret_on_precompiled(${target} paths)
  target_precompile_headers(${target} REUSE_FROM ${donor})
  set_property(TARGET ${target} PROPERTY PAVORET_PCH_DONOR ${donor})
endfunction()

# pavoret_unity(<target> [<source>...])
# Compiles <target>'s sources up to eight at a time as one unit: the files of
# a target include the same Qt, Asio and GoogleTest headers and instantiate
# the same templates, which then compile once a unit instead of once a file
# (about a third of the build). The sources named stay on their own: their
# helpers share a name with a neighbour's. So do generated sources and those
# with compile flags of their own. The units are written at the end of the
# target's folder, when its sources and their flags are all known.
#
# CMake's own unity build includes the sources by absolute path, so a unit's
# text names the clone's folder and no other clone finds it in ccache; these
# units include them by a path relative to the build folder's place in the
# tree, the same in every clone.
function(pavoret_unity target)
  if(NOT PAVORET_UNITY)
    return()
  endif()
  # A unit reaches each file's anonymous namespace through #include, which
  # GCC takes for a header's (clang, for the fuzz build, has no such warning).
  target_compile_options(${target} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  if(ARGN)
    set_source_files_properties(${ARGN} PROPERTIES PAVORET_APART ON)
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL pavoret_write_units [[${target}]])")
endfunction()

function(pavoret_write_units target)
  get_target_property(sources ${target} SOURCES)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/units)
  set(batch)
  set(joined)
  set(units)
  set(count 0)
  list(LENGTH sources total)
  foreach(source IN LISTS sources)
    math(EXPR total "${total} - 1")
    if(source MATCHES "\\.cpp$" AND NOT source MATCHES "\\$<")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
      set(alone ${generated})
      foreach(property PAVORET_APART COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${source} ${property})
        if(value)
          set(alone ON)
        endif()
      endforeach()
      if(NOT alone)
        file(RELATIVE_PATH relative ${dir} ${path})
        string(APPEND batch "#include \"${relative}\"\n")
        list(APPEND joined ${source})
        math(EXPR count "${count} + 1")
      endif()
    endif()
    if(count EQUAL 8 OR (total EQUAL 0 AND count GREATER 0))
      list(LENGTH units n)
      file(CONFIGURE OUTPUT ${dir}/unit_${n}.cpp CONTENT "// The sources of ${target} compiled as one unit.\n${batch}")
      list(APPEND units ${dir}/unit_${n}.cpp)
      set(batch)
      set(count 0)
    endif()
  endforeach()
  if(joined)
    set_source_files_properties(${joined} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${units})
  endif()
endfunction()

# pavoret_test(<target> LABEL unit|peer|ui SOURCES ... [APART ...] [DEPS ...] [ENV ...]
#              [TIMEOUT s] [PROGRAM <target>] [TEST_PREFIX <prefix>])
# APART: sources kept out of the units (see pavoret_unity).
# A GoogleTest binary; every test case becomes its own CTest test so that
# ctest -j spreads them over the cores. PROGRAM names the real program the
# cases start (QUILLET_BINARY), each with an X server and software GL of its
# own: they take a slot of the "screen" resource (scripts/test says how many
# run at once) and start first, being the longest.
function(pavoret_test target)
  if(NOT PAVORET_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;PROGRAM;TEST_PREFIX" "SOURCES;APART;DEPS;ENV" ${ARGN})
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
  pavoret_lean_debug_info(${target})
  pavoret_unity(${target} ${A_APART})
  pavoret_test_flags(${target})
  pavoret_test_paths(${target}
    PAVORET_SOURCE_DIR "${PROJECT_SOURCE_DIR}" PAVORET_BINARY_DIR "${PROJECT_BINARY_DIR}")
  # The variables go through env(1): as a test property every one after the
  # first would be read as a property name.
  if(A_ENV)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "env;${A_ENV}")
  endif()
  set(program_properties)
  if(A_PROGRAM)
    pavoret_test_paths(${target} QUILLET_BINARY "$<TARGET_FILE:${A_PROGRAM}>")
    add_dependencies(${target} ${A_PROGRAM})
    set(program_properties RESOURCE_GROUPS screen:1 COST 1000)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${A_TEST_PREFIX}"
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${program_properties})
endfunction()
