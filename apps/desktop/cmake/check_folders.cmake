# Holds the program's folders to the graph in folders.cmake: the graph only
# points down, every folder of src/ is in it, and each #include "folder/…"
# of a source names its own folder or one it may use. Fails with every
# include that does not.
#   cmake -DSRC=<apps/desktop/src> [-DSTAMP=<file>] [-DPRETEND=<folder/file.cpp>=<folder/header.h>;…] -P check_folders.cmake
# PRETEND adds include lines that are not in the files (the check's own test).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/folders.cmake)

set(problems "")
set(below "")
foreach(folder IN LISTS quillet_folders)
  foreach(used IN LISTS quillet_folder_uses_${folder})
    if(NOT used IN_LIST below)
      string(APPEND problems "\n  folders.cmake: ${folder} uses ${used}, which is not below it")
    endif()
  endforeach()
  list(APPEND below ${folder})
endforeach()

file(GLOB children LIST_DIRECTORIES true RELATIVE ${SRC} ${SRC}/*)
foreach(child IN LISTS children)
  if(IS_DIRECTORY ${SRC}/${child} AND NOT child IN_LIST quillet_folders)
    string(APPEND problems "\n  src/${child}/ is not in folders.cmake")
  endif()
endforeach()

# One include per entry: "<file relative to src>|<included path>".
set(includes "")
foreach(folder IN LISTS quillet_folders)
  file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/${folder}/*.h ${SRC}/${folder}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${SRC}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" path "${line}")
      list(APPEND includes "${source}|${path}")
    endforeach()
  endforeach()
endforeach()
foreach(extra IN LISTS PRETEND)
  string(REPLACE "=" "|" extra "${extra}")
  list(APPEND includes "${extra}")
endforeach()

foreach(entry IN LISTS includes)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 source)
  list(GET parts 1 path)
  string(REGEX MATCH "^[^/]+" from "${source}")
  string(REGEX MATCH "^[^/]+" to "${path}")
  if(NOT path MATCHES "/" OR NOT to IN_LIST quillet_folders OR to STREQUAL from)
    continue()
  endif()
  if(NOT to IN_LIST quillet_folder_uses_${from})
    string(REPLACE ";" ", " allowed "${quillet_folder_uses_${from}}")
    if(allowed STREQUAL "")
      set(allowed "no other folder")
    endif()
    string(APPEND problems "\n  ${source} includes \"${path}\": ${from}/ may use ${allowed}")
  endif()
endforeach()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "The program's folders must not include each other in circles "
    "(apps/desktop/cmake/folders.cmake says which may use which):${problems}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
