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
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json orvane_fmt Threads::Threads)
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

# The options of code that waits on others, in the optimised builds (see WAITS below).
set(ORVANE_WAITING_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-O1>")

# orvane_waiting_sources(TARGET [BATCH n] SOURCES...): sources of a library that otherwise
# keeps -O2 whose work waits on others, as a WAITS library's does (see orvane_library): they
# compile at -O1 in the optimised builds, n to a unit (3 unless told) among themselves. The
# units are written here (CMake's own grouping leaves out any source with options of its
# own); with -DORVANE_UNITY_BUILD=OFF each source compiles alone at -O1.
function(orvane_waiting_sources target)
  cmake_parse_arguments(ARG "" "BATCH" "SOURCES" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 3)
  endif()
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(NOT ORVANE_UNITY_BUILD)
    set_source_files_properties(${ARG_SOURCES} PROPERTIES COMPILE_OPTIONS ${ORVANE_WAITING_OPTIONS})
    return()
  endif()
  set_source_files_properties(${ARG_SOURCES} PROPERTIES HEADER_FILE_ONLY ON)
  list(LENGTH ARG_SOURCES total)
  math(EXPR last "${total} - 1")
  foreach(first RANGE 0 ${last} ${ARG_BATCH})
    list(SUBLIST ARG_SOURCES ${first} ${ARG_BATCH} group)
    list(GET group 0 lead)
    get_filename_component(unit ${lead} NAME_WE)  # a unit is named after its first source
    list(TRANSFORM group REPLACE "^(.+)$" "#include \"\\1\"")
    list(JOIN group "\n" includes)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_waits/${unit}.cxx)
    file(CONFIGURE OUTPUT ${file} CONTENT "/* The sources that wait, compiled together. */\n${includes}\n")
    target_sources(${target} PRIVATE ${file})
    set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
      COMPILE_OPTIONS ${ORVANE_WAITING_OPTIONS})
  endforeach()
endfunction()

# orvane_library(NAME [UNITY_BATCH n] [WAITS] [DEPS ...]): one static library per source
# folder, built from every .cpp below that folder except the agent SDK's (compiled once, in its
# object libraries; see AgentSDK.cmake), with the shared precompiled header, n sources to a
# unit (see orvane_unity). A folder without sources yet gives an interface library, so the
# dependency graph stands before the code does.
#
# WAITS marks a library whose time goes to waiting on others: language models, a plug-in's
# child process, a compiler. It compiles at -O1 in the optimised builds, in about two thirds of
# -O2's time; what it runs costs next to nothing beside the wait. The HTTP server, the stores and
# the tables over them, the JSON and text code, the routes that answer at once and the SDK that
# plug-ins link keep -O2. The program links these libraries after the routes', so that a
# template the routes share with them is the routes' -O2 copy.
function(orvane_library name)
  cmake_parse_arguments(ARG "WAITS" "UNITY_BATCH" "DEPS" ${ARGN})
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
    if(ARG_WAITS)
      target_compile_options(${name} PRIVATE ${ORVANE_WAITING_OPTIONS})
    endif()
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

# orvane_test(NAME FOLDER [UNITY_BATCH n [ALONE files... | SHARED files...]] [DEPS ...]): one
# GoogleTest program from every .cpp of a test folder. With UNITY_BATCH its files compile n to
# a unit (see orvane_unity): all but those named ALONE, or only those named SHARED (relative to
# FOLDER). A test unit starts at about 250 MB with the tests' precompiled header, so only files
# that add little to it share one: those that take less than about 340 MB on their own (n = 3
# or 4) or 360 MB (n = 2).
function(orvane_test name folder)
  cmake_parse_arguments(ARG "" "UNITY_BATCH" "DEPS;ALONE;SHARED" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvane_test_support GTest::gtest_main GTest::gmock)
  orvane_test_flags(${name})
  if(ARG_UNITY_BATCH)
    orvane_unity(${name} BATCH ${ARG_UNITY_BATCH})
    list(TRANSFORM ARG_ALONE PREPEND ${folder}/)
    if(ARG_SHARED)
      list(TRANSFORM ARG_SHARED PREPEND ${folder}/)
      set(ARG_ALONE ${sources})
      list(REMOVE_ITEM ARG_ALONE ${ARG_SHARED})
    endif()
    set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
