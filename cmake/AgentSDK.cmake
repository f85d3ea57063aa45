# The agent SDK's sources: compiled once, into one position-independent object library that
# both the program (through orvane_platform) and the SDK's static library are made of. They
# need nothing but the C++ library, the JSON library, OpenSSL's libcrypto, libuuid and
# threads, so that a plug-in links the SDK without the program's other libraries. The folder
# libraries leave these sources to it (orvane_library skips them).
set(ORVANE_SDK_SOURCES
  platform/core/context.cpp platform/text/json.cpp platform/text/json_writer.cpp platform/crypto/crypto.cpp
  zelvix/types.cpp zelvix/memory.cpp
  platform/core/id.cpp platform/core/log.cpp platform/core/no_wait.cpp platform/core/time.cpp platform/text/text.cpp
  platform/os/environment.cpp platform/os/fs.cpp platform/os/host_metrics.cpp platform/os/process.cpp
  platform/os/process_owner.cpp
  zelvix/environments/execution_environment.cpp zelvix/environments/process_environment.cpp
  zelvix/environments/container_environment.cpp zelvix/environments/vm_environment.cpp
  zelvix/environments/security_profiles.cpp zelvix/terminal/terminal.cpp
  zelvix/base_plugin.cpp zelvix/plugin_parts.cpp utils/appdata.cpp)
list(TRANSFORM ORVANE_SDK_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/)

add_library(orvane_sdk_objects OBJECT ${ORVANE_SDK_SOURCES})
set_target_properties(orvane_sdk_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(orvane_sdk_objects PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(orvane_sdk_objects PUBLIC nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::UUID
  Threads::Threads)
orvane_json_pch(orvane_sdk_objects)
