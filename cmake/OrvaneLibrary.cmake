# The headers nearly every unit reads, precompiled once for the whole build by a target of
# their own (a source with nothing in it): the C++ library's common headers, fmt, the JSON
# library and the platform's core headers. The libraries take it as made with their code
# model and flags; the test programs take a second one, with GoogleTest added, made with
# theirs (see orvane_test_flags). The compiler takes a precompiled header only where the
# flags match, so every unit of a kind compiles alike.
set(orvane_pch_headers
  <algorithm> <any> <array> <atomic> <charconv> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <functional> <map> <memory> <mutex> <optional> <set> <shared_mutex> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  ${PROJECT_SOURCE_DIR}/src/platform/core/error.h ${PROJECT_SOURCE_DIR}/src/platform/core/context.h
  ${PROJECT_SOURCE_DIR}/src/platform/core/log.h ${PROJECT_SOURCE_DIR}/src/platform/text/text.h
  ${PROJECT_SOURCE_DIR}/src/platform/text/json.h)
set(pch_source ${CMAKE_BINARY_DIR}/pch.cpp)
if(NOT EXISTS ${pch_source})
  file(WRITE ${pch_source} "// Only here to carry a precompiled header.\n")
endif()
# orvane_pch_target(NAME HEADERS...): a target that makes the precompiled header of HEADERS.
function(orvane_pch_target name)
  add_library(${name} OBJECT ${pch_source})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()
orvane_pch_target(orvane_pch ${orvane_pch_headers})

# orvane_pch(TARGET): the shared header is given to each of the target's sources. A source
# that builds with other language flags (wabt's C++17 file) or reads none of it (a generated
# table) opts out with the source property SKIP_PRECOMPILE_HEADERS.
function(orvane_pch target)
  target_precompile_headers(${target} REUSE_FROM orvane_pch)
endfunction()

# orvane_unity(TARGET [BATCH n]): the target's sources compile a few at a time, n to a unit
# (3 unless told): the templates they share are instantiated, optimised and emitted once a
# group rather than once a file, and the precompiled header is read once a group. A unit's
# compiler holds the whole group, so n is what keeps each under 500 MB: libraries of lighter
# sources take more to a unit. A source that builds with flags of its own, reads no
# precompiled header or is too heavy to share a unit opts out with the source property
# SKIP_UNITY_BUILD_INCLUSION. -DORVANE_UNITY_BUILD=OFF compiles every source on its own.
option(ORVANE_UNITY_BUILD "Compile each library's sources a few to a unit" ON)
function(orvane_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 3)
  endif()
  if(ORVANE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
  endif()
endfunction()

# orvane_library(NAME [UNITY_BATCH n] [DEPS ...]): one static library per source folder, built
# from every .cpp below that folder except the agent SDK's (compiled once, in its object
# libraries; see AgentSDK.cmake), with the shared precompiled header, n sources to a unit
# (see orvane_unity). A folder without sources yet gives an interface library, so the
# dependency graph stands before the code does.
function(orvane_library name)
  cmake_parse_arguments(ARG "" "UNITY_BATCH" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources AND ORVANE_SDK_SOURCES)
    list(REMOVE_ITEM sources ${ORVANE_SDK_SOURCES})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    orvane_pch(${name})
    orvane_unity(${name} BATCH ${ARG_UNITY_BATCH})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The test programs' header: the libraries' and GoogleTest's, with the C++ library's headers
# that tests use most.
orvane_pch_target(orvane_test_pch ${orvane_pch_headers} <filesystem> <fstream> <future> <gtest/gtest.h>)
target_link_libraries(orvane_test_pch PRIVATE GTest::gtest)

# orvane_test_flags(TARGET): how a test program's own sources compile, with the test
# programs' precompiled header. They are thin callers of the libraries, which keep their
# optimisation: -Og compiles them in about two thirds of the time -O1 takes and keeps them
# debuggable. They are position-independent code like the libraries (rather than the
# executables' -fPIE), so that one precompiled header serves every test program.
function(orvane_test_flags target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIC $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  if(NOT target STREQUAL orvane_test_pch)
    target_precompile_headers(${target} REUSE_FROM orvane_test_pch)
  endif()
endfunction()
orvane_test_flags(orvane_test_pch)

# orvane_test(NAME FOLDER [DEPS ...]): one GoogleTest program from every .cpp of a test folder.
function(orvane_test name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvane_test_support GTest::gtest_main GTest::gmock)
  orvane_test_flags(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
