// The record a plug-in exports as the C symbol "Plugin", and the macro that writes it:
//
//   ORVANE_AGENT_PLUGIN(new MyAgent())
//
// Kept apart from the interface, so that a source that only makes the agent object needs no
// more than this.
//
// Part of the agent SDK. (An include guard rather than "#pragma once": the SDK precompiles
// a header that includes this one.)
#ifndef ORVANE_ZELVIX_PLUGIN_RECORD_H
#define ORVANE_ZELVIX_PLUGIN_RECORD_H

#include <cstdint>

namespace orvane::zelvix {

class AgentPluginInterface;

inline constexpr uint64_t kPluginMagic = 0x4f5256414e45504cULL;  // "ORVANEPL"
// Raised whenever `AgentPluginInterface` (agent_plugin.h) or a record it carries changes shape.
inline constexpr uint32_t kPluginAbiVersion = 1;

extern "C" {
struct PluginRecord {
  uint64_t magic;
  uint32_t abiVersion;
  AgentPluginInterface* (*instance)();
};
}

}  // namespace orvane::zelvix

// Defines the exported "Plugin" record of a plug-in; `expr` makes the agent object.
#define ORVANE_AGENT_PLUGIN(expr)                                                                   \
  static ::orvane::zelvix::AgentPluginInterface* orvaneAgentPluginInstance() {                      \
    static ::orvane::zelvix::AgentPluginInterface* const agent = (expr);                            \
    return agent;                                                                                   \
  }                                                                                                 \
  extern "C" __attribute__((visibility("default"))) const ::orvane::zelvix::PluginRecord Plugin = { \
      ::orvane::zelvix::kPluginMagic, ::orvane::zelvix::kPluginAbiVersion, orvaneAgentPluginInstance}

#endif  // ORVANE_ZELVIX_PLUGIN_RECORD_H
