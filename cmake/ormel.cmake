# One static library per package: every .cpp in the folder but *_test.cpp.
# Tests beside their code: every *_test.cpp in the folder makes one test program.

# Heavy third-party headers, precompiled once and reused by every target.
# Test programs get a second carrier that adds GoogleTest (its flags differ from the libraries').
set(_ormel_pch_headers <nlohmann/json.hpp> ${CMAKE_SOURCE_DIR}/internal/base/json_instances.h <fmt/format.h> <string> <vector> <memory> <functional>
  <chrono> <optional> <expected> <mutex> <map>)
add_library(ormel_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(ormel_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
target_precompile_headers(ormel_pch PRIVATE ${_ormel_pch_headers})
add_library(ormel_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(ormel_pch_test PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
  GTest::gtest GTest::gmock)
target_precompile_headers(ormel_pch_test PRIVATE ${_ormel_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)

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
    target_link_libraries(${t} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    ormel_use_test_pch(${t})
    gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${P_NAME};${P_TEST_LABELS}"
      ENVIRONMENT "ORMEL_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()
