# One static library per package: every .cpp in the folder but *_test.cpp.
# Tests beside their code: every *_test.cpp in the folder makes one test program.

# Heavy third-party headers, precompiled once and reused by every target.
# Test programs get a second carrier that adds GoogleTest (its flags differ from the libraries').
# Every header is named from an include folder, never by absolute path: the generated carrier is
# part of what a compiler cache hashes, and a clone in another folder must hash the same.
set(_ormel_pch_headers <nlohmann/json.hpp> <internal/base/json_instances.h> <fmt/format.h> <string> <vector> <memory> <functional>
  <chrono> <optional> <expected> <mutex> <map>)
add_library(ormel_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_include_directories(ormel_pch PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ormel_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
target_precompile_headers(ormel_pch PRIVATE ${_ormel_pch_headers})
add_library(ormel_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_include_directories(ormel_pch_test PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ormel_pch_test PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
  GTest::gtest GTest::gmock)
target_precompile_headers(ormel_pch_test PRIVATE ${_ormel_pch_headers} <gtest/gtest.h> <gmock/gmock.h>
  <cmake/test_paths.h>)

# The tests' main (cmake/test_main.cpp): GoogleTest's own, with a time limit per test and a tally
# for running a group of tests in one start of the program.
add_library(ormel_test_main STATIC ${CMAKE_SOURCE_DIR}/cmake/test_main.cpp)
target_link_libraries(ormel_test_main PUBLIC GTest::gtest)

# ormel_add_gtest(<target> [LABELS <labels...>] [ENVIRONMENT <var=value>] [OWN_MAIN]): links the
# tests' main (unless the program has its own) and registers the program's tests with CTest. With
# ORMEL_TEST_GROUP_SIZE at 0 (the default) each test is a CTest test of its own; above 0 the tests
# run in groups of that many consecutive tests, one start of the program each (the test command's
# choice: a sanitized program's start and exit cost more than most of its tests).
set(ORMEL_TEST_GROUP_SIZE 0 CACHE STRING "tests per CTest test (0: one each)")
function(ormel_add_gtest target)
  cmake_parse_arguments(G "OWN_MAIN" "ENVIRONMENT" "LABELS" ${ARGN})
  if(NOT G_OWN_MAIN)
    target_link_libraries(${target} PRIVATE ormel_test_main)
  endif()
  if(ORMEL_TEST_GROUP_SIZE GREATER 0 AND NOT G_OWN_MAIN)
    set(_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
    string(REPLACE ";" "," _labels "${G_LABELS}")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "CTEST_FILE=${_file}"
        -D "TEST_TARGET=${target}" -D "GROUP_SIZE=${ORMEL_TEST_GROUP_SIZE}" -D "LABELS=${_labels}"
        -D "TEST_ENV=${G_ENVIRONMENT}" -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
        -P ${CMAKE_SOURCE_DIR}/cmake/test_groups.cmake
      BYPRODUCTS ${_file} VERBATIM)
    set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
    file(WRITE ${_include} "if(EXISTS [==[${_file}]==])\n  include([==[${_file}]==])\nelse()\n  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
  else()
    set(_props LABELS "${G_LABELS}")
    if(G_ENVIRONMENT)
      list(APPEND _props ENVIRONMENT "${G_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endif()
endfunction()

function(ormel_use_pch target)
  target_precompile_headers(${target} REUSE_FROM ormel_pch)
endfunction()
function(ormel_use_test_pch target)
  target_precompile_headers(${target} REUSE_FROM ormel_pch_test)
endfunction()

# ormel_package(NAME <name> [DEPS <targets...>] [TEST_DEPS <targets...>] [TEST_LABELS <labels>])
# The library is ormel_<name>; <name> may contain "_" for nested packages.
function(ormel_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS;TEST_LABELS;EXTRA_SOURCES" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src)
  set(_tests)
  foreach(f ${_all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    else()
      list(APPEND _src ${f})
    endif()
  endforeach()
  list(APPEND _src ${P_EXTRA_SOURCES})
  set(lib ormel_${P_NAME})
  add_library(${lib} STATIC ${_src})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC ${P_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  ormel_use_pch(${lib})
  if(_tests)
    set(t ${lib}_test)
    add_executable(${t} ${_tests})
    target_link_libraries(${t} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gtest GTest::gmock)
    ormel_use_test_pch(${t})
    ormel_add_gtest(${t} LABELS ${P_NAME} ${P_TEST_LABELS} ENVIRONMENT "ORMEL_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# ormel_test_paths(<target> <NAME> <path> [<NAME> <path>...]): each NAME becomes a macro of the
# test program <target> that yields the path (generator expressions allowed) as a const char*.
# The paths live in one generated file of the target, not on every file's command line, so that
# the rest of the target hashes the same for a compiler cache whatever folder the checkout is in.
# The lookup is declared by the tests' precompiled headers (ormel_use_test_pch).
function(ormel_test_paths target)
  set(_defs)
  set(_cases "")
  while(ARGN)
    list(POP_FRONT ARGN _name _path)
    list(APPEND _defs "${_name}=ormel_test_path(\"${_name}\")")
    string(APPEND _cases "  if (std::strcmp(name, \"${_name}\") == 0) return \"${_path}\";\n")
  endwhile()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_test_paths.cpp)
  file(GENERATE OUTPUT ${_out} CONTENT "// Generated by the build: the paths the test program needs.
#include <cstring>
extern \"C\" const char* ormel_test_path(const char* name) {
${_cases}  return \"\";
}
")
  target_sources(${target} PRIVATE ${_out})
  set_source_files_properties(${_out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_compile_definitions(${target} PRIVATE ${_defs})
endfunction()

# Unity batches. With CMAKE_UNITY_BUILD on, the C++ sources of the tree are compiled in batches of
# CMAKE_UNITY_BUILD_BATCH_SIZE files of one target (a source with SKIP_UNITY_BUILD_INCLUSION stays
# alone). The batches are made here rather than by CMake: CMake's own batch files name each source
# by its absolute path, so a compiler cache would miss for a clone in another folder; these name
# them from the source root.
function(_ormel_unity_target target)
  get_target_property(_type ${target} TYPE)
  if(NOT _type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(_srcdir ${target} SOURCE_DIR)
  get_target_property(_sources ${target} SOURCES)
  set(_batched)
  set(_kept)
  foreach(_s ${_sources})
    if(NOT _s MATCHES "\\.cpp$" OR _s MATCHES "^\\$<")
      list(APPEND _kept ${_s})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${_srcdir} OUTPUT_VARIABLE _abs)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${_abs} NORMALIZE _inside)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${_abs} NORMALIZE _generated)
    get_source_file_property(_skip ${_abs} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(_inside AND NOT _generated AND NOT _skip)
      list(APPEND _batched ${_abs})
    else()
      list(APPEND _kept ${_s})
    endif()
  endforeach()
  list(LENGTH _batched _n)
  if(_n LESS 2)
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    return()
  endif()
  set(_size ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  if(NOT _size OR _size LESS 1)
    set(_size ${_n})
  endif()
  set(_batches)
  set(_i 0)
  set(_content "")
  set(_in 0)
  foreach(_abs ${_batched})
    cmake_path(RELATIVE_PATH _abs BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _rel)
    string(APPEND _content "#include \"${_rel}\"\n")
    math(EXPR _in "${_in} + 1")
    if(_in EQUAL _size)
      set(_file ${CMAKE_BINARY_DIR}/unity/${target}/batch_${_i}.cpp)
      file(CONFIGURE OUTPUT ${_file} CONTENT "// Generated by the build: one unity batch of ${target}.\n${_content}" @ONLY)
      list(APPEND _batches ${_file})
      math(EXPR _i "${_i} + 1")
      set(_content "")
      set(_in 0)
    endif()
  endforeach()
  if(_in GREATER 0)
    set(_file ${CMAKE_BINARY_DIR}/unity/${target}/batch_${_i}.cpp)
    file(CONFIGURE OUTPUT ${_file} CONTENT "// Generated by the build: one unity batch of ${target}.\n${_content}" @ONLY)
    list(APPEND _batches ${_file})
  endif()
  # The batched sources leave the target: a source's properties are shared by every target of its
  # folder, so they cannot be switched off for one target alone.
  list(APPEND _kept ${_batches})
  set_target_properties(${target} PROPERTIES SOURCES "${_kept}")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  # A source included into a batch reads to the compiler as a header, so its file-local types
  # would be reported as leaking out of it.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
endfunction()

# ormel_targets_under(<dir> <out-var>): every target defined in <dir> and the folders below it.
function(ormel_targets_under dir out)
  get_directory_property(_all DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(_subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(d ${_subdirs})
    ormel_targets_under(${d} _below)
    list(APPEND _all ${_below})
  endforeach()
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level list, when every target has its sources.
function(ormel_unity_batches)
  if(CMAKE_UNITY_BUILD)
    ormel_targets_under(${CMAKE_SOURCE_DIR} _targets)
    foreach(t ${_targets})
      _ormel_unity_target(${t})
    endforeach()
  endif()
endfunction()
