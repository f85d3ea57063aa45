// The record a plug-in exports as the C symbol "Plugin", and the macro that writes it:
//
//   ORVANE_AGENT_PLUGIN(new MyAgent())
//
// (plugin_settings.h adds a form for agents made of constant data.)
//
// Kept apart from the interface, so that a source that only makes the agent object needs no
// more than this.
//
// Part of the agent SDK.
#ifndef ORVANE_ZELVIX_PLUGIN_RECORD_H
#define ORVANE_ZELVIX_PLUGIN_RECORD_H

// The integer types of the records, by the compiler's own names of them: the same types as
// <cstddef> and <cstdint> declare (a second declaration of the same type is allowed), without
// their text, which would cost a plug-in's compile more than the rest of it.
typedef __SIZE_TYPE__ size_t;
typedef __INT64_TYPE__ int64_t;
typedef __UINT64_TYPE__ uint64_t;
typedef __UINT32_TYPE__ uint32_t;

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

using PluginInstanceFunction = AgentPluginInterface* (*)();

// The record's function, chosen by the type of the macro's argument. By default it is the
// plug-in's own function made of the argument: the agent object, made at its first call. A
// header of the SDK chooses a function of the SDK's library for an argument it knows; the
// plug-in's own function is then never called, and so never compiled.
template <class T>
struct PluginInstanceOf {
  template <class Own>
  static constexpr PluginInstanceFunction of(Own own) {
    return own;
  }
};

inline AgentPluginInterface* pluginAgentOf(AgentPluginInterface* agent) { return agent; }

}  // namespace orvane::zelvix

// Defines the exported "Plugin" record of a plug-in; `expr` makes the agent object.
#define ORVANE_AGENT_PLUGIN(expr)                                                                   \
  static constexpr auto orvaneAgentPluginInstance = []() -> ::orvane::zelvix::AgentPluginInterface* { \
    static ::orvane::zelvix::AgentPluginInterface* const agent = ::orvane::zelvix::pluginAgentOf(expr); \
    return agent;                                                                                   \
  };                                                                                                \
  extern "C" __attribute__((visibility("default"))) constinit const ::orvane::zelvix::PluginRecord Plugin = { \
      ::orvane::zelvix::kPluginMagic, ::orvane::zelvix::kPluginAbiVersion,                          \
      ::orvane::zelvix::PluginInstanceOf<decltype((expr))>::of(orvaneAgentPluginInstance)}

#endif  // ORVANE_ZELVIX_PLUGIN_RECORD_H

