# One library target per top-level folder. Sources are picked up by glob so that
# a new module is a new file, not an edit of a shared list. Files under a bin/
# folder are executables and never part of the library; a subfolder with a
# CMakeLists.txt of its own is a target of its own and never part of its
# parent's.

set(VORN_WARNINGS -Wall -Wextra -Werror)

function(vorn_glob_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
    ${dir}/*.cpp ${dir}/*.c)
  list(FILTER found EXCLUDE REGEX "/bin/")
  file(GLOB_RECURSE own_targets CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  set(kept "")
  foreach(src ${found})
    set(inside FALSE)
    foreach(lists ${own_targets})
      get_filename_component(sub ${lists} DIRECTORY)
      string(FIND "${src}" "${sub}/" at)
      if(at EQUAL 0)
        set(inside TRUE)
      endif()
    endforeach()
    if(NOT inside)
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# vorn_library(NAME folder DEPS ...)
function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  vorn_glob_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(vorn::${name} ALIAS ${name})
endfunction()

# vorn_executable(NAME source... DEPS ...)
function(vorn_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# vorn_test_suite(NAME folder DEPS ... [LABELS ...] [EXCLUDE regex] [LAUNCHER cmd...]):
# every *_test.cpp in tests/<folder> (minus paths matching EXCLUDE) becomes one
# GoogleTest executable whose cases CTest lists one by one. With LAUNCHER, each
# case runs as `cmd... <executable> --gtest_filter=<case>` (for instance inside
# scripts/with-session, which gives every case a private D-Bus session and
# keyring of its own).
function(vorn_test_suite name folder)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;LABELS;LAUNCHER" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  if(ARG_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_LAUNCHER)
    # Each case starts its own bus and keyring daemon: under a loaded machine
    # those start-ups race with everything else, so run such cases alone.
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
