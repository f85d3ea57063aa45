# Agent builder: the wall time of one shared-object build of the shipped default template.
orvane_bench(plugin_build_bench ${CMAKE_CURRENT_LIST_DIR}/plugin_build_bench.cpp orvane_agent orvane_test_support)
add_dependencies(plugin_build_bench orvane_agent_sdk orvane_agent_sdk_parts)
target_compile_definitions(plugin_build_bench PRIVATE AGENT_TEMPLATES_DIR="${PROJECT_SOURCE_DIR}/agent/templates"
  AGENT_SDK_DIR="${ORVANE_AGENT_SDK_DIR}")
