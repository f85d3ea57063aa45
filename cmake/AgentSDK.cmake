# The agent SDK's sources, compiled once. They need nothing but the C++ library, the JSON
# library, OpenSSL's libcrypto, libuuid and threads, so that a plug-in links the SDK without
# the program's other libraries. Each folder's share is a position-independent object library
# of its own, part of that folder's library (orvane_library skips these sources in its glob),
# so that every layer holds its own code only; the SDK's static library is made of all three.
set(ORVANE_SDK_PLATFORM_SOURCES
  platform/core/context.cpp platform/core/error.cpp platform/core/formatting.cpp platform/core/id.cpp
  platform/core/log.cpp
  platform/core/no_wait.cpp platform/core/time.cpp platform/crypto/crypto.cpp platform/text/json.cpp
  platform/text/json_writer.cpp platform/text/text.cpp
  platform/os/environment.cpp platform/os/fs.cpp platform/os/host_metrics.cpp platform/os/process.cpp
  platform/os/process_owner.cpp)
set(ORVANE_SDK_UTILS_SOURCES utils/appdata.cpp)
set(ORVANE_SDK_ZELVIX_SOURCES
  zelvix/types.cpp zelvix/memory.cpp
  zelvix/environments/execution_environment.cpp zelvix/environments/process_environment.cpp
  zelvix/environments/container_environment.cpp zelvix/environments/vm_environment.cpp
  zelvix/environments/security_profiles.cpp zelvix/terminal/terminal.cpp
  zelvix/base_plugin.cpp zelvix/plugin_parts.cpp)
set(ORVANE_SDK_SOURCES "")
foreach(part PLATFORM UTILS ZELVIX)
  list(TRANSFORM ORVANE_SDK_${part}_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/)
  list(APPEND ORVANE_SDK_SOURCES ${ORVANE_SDK_${part}_SOURCES})
endforeach()

# orvane_sdk_objects(NAME BATCH SOURCES...): one share of the SDK's objects, BATCH sources to a
# unit (see orvane_unity).
function(orvane_sdk_objects name batch)
  add_library(${name} OBJECT ${ARGN})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::UUID
    Threads::Threads)
  orvane_pch(${name})
  orvane_unity(${name} BATCH ${batch})
endfunction()
orvane_sdk_objects(orvane_sdk_platform_objects 7 ${ORVANE_SDK_PLATFORM_SOURCES})
orvane_sdk_objects(orvane_sdk_utils_objects 1 ${ORVANE_SDK_UTILS_SOURCES})
orvane_sdk_objects(orvane_sdk_zelvix_objects 4 ${ORVANE_SDK_ZELVIX_SOURCES})
# A built plug-in's link takes the parts' own object (src/zelvix/CMakeLists.txt), so it stays
# one; the security profiles are the one share that plug-ins never need, kept apart from the
# ones they do.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/zelvix/plugin_parts.cpp
  ${PROJECT_SOURCE_DIR}/src/zelvix/environments/security_profiles.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# fmt's compiled part defines what its headers only declare: it stays a unit of its own.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/platform/core/formatting.cpp PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON)
