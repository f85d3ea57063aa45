# The JSON library's header, precompiled once for the whole build by a target of its own
# (a source with nothing in it) with the libraries' code model and flags; the compiler takes a
# precompiled header only where they match, so the test programs compile that way too (see
# orvane_test).
set(json_pch_source ${CMAKE_BINARY_DIR}/json_pch.cpp)
if(NOT EXISTS ${json_pch_source})
  file(WRITE ${json_pch_source} "// Only here to carry the precompiled JSON header.\n")
endif()
add_library(orvane_json_pch OBJECT ${json_pch_source})
set_target_properties(orvane_json_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(orvane_json_pch PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
target_precompile_headers(orvane_json_pch PRIVATE <nlohmann/json.hpp>)

# orvane_json_pch(TARGET): the shared JSON header is given to each of the target's sources.
# Only for targets whose sources mostly reach it; a source that builds with other language
# flags (wabt's C++17 file) opts out with the source property SKIP_PRECOMPILE_HEADERS.
function(orvane_json_pch target)
  target_precompile_headers(${target} REUSE_FROM orvane_json_pch)
endfunction()

# orvane_library(NAME [JSON] [DEPS ...]): one static library per source folder, built from
# every .cpp below that folder except the agent SDK's (compiled once, in its object libraries;
# see AgentSDK.cmake). JSON: its sources get the JSON library's header precompiled. A folder
# without sources yet gives an interface library, so the dependency graph stands before the
# code does.
function(orvane_library name)
  cmake_parse_arguments(ARG "JSON" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources AND ORVANE_SDK_SOURCES)
    list(REMOVE_ITEM sources ${ORVANE_SDK_SOURCES})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_JSON)
      orvane_json_pch(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# orvane_test_flags(TARGET): how a test program's own sources compile. They are thin callers
# of the libraries, which keep their optimisation: -O1 compiles them in about two thirds of
# the time. They are position-independent code like the libraries (rather than the
# executables' -fPIE), so that the shared precompiled header serves them as well.
function(orvane_test_flags target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIC $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

# orvane_test(NAME FOLDER [JSON] [DEPS ...]): one GoogleTest program from every .cpp of a test
# folder; JSON as for orvane_library.
function(orvane_test name folder)
  cmake_parse_arguments(ARG "JSON" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvane_test_support GTest::gtest_main GTest::gmock)
  orvane_test_flags(${name})
  if(ARG_JSON)
    orvane_json_pch(${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
