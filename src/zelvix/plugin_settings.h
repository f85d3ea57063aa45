// What an agent plug-in made by the agent builder consists of, in plain values: its settings
// as the rendered sources spell them out, and its own steps around the reference base's
// operations. The SDK's library turns them into the plug-in's agent object (the reference
// base with the agent's prompts, resources, tools and environment).
//
// The header holds nothing but constant texts, arrays of them and a few declarations, and
// includes no standard library header (plugin_record.h names the few integer types it
// needs): a plug-in's own code instantiates no templates of the standard library, and the
// compiler reads no more than this. A plug-in of the builder's templates is constant data
// only (AgentDefinition below), and a compiler that emits no function compiles it in about
// the time of an empty file. Everything that builds strings, containers or JSON lives in the
// SDK's library, compiled once.
//
// Part of the agent SDK.
#ifndef ORVANE_ZELVIX_PLUGIN_SETTINGS_H
#define ORVANE_ZELVIX_PLUGIN_SETTINGS_H

#include "zelvix/plugin_record.h"

namespace orvane::zelvix::plugin_parts {

// A list of values in a constant array. A C++ array cannot be empty, so the array a list is
// made from ends with one empty entry that is not part of the list, as a string literal ends
// with its NUL character:
//
//   static const Text ids[] = {"a", "b", {}};   // the list "a", "b"
//   static const Text none[] = {{}};             // the empty list
template <class T>
class List {
 public:
  constexpr List() = default;
  template <size_t N>
  constexpr List(const T (&entries)[N]) : data_(entries), size_(N - 1) {}  // NOLINT: implicit on purpose
  constexpr List(const T* data, size_t size) : data_(data), size_(size) {}

  constexpr const T* data() const { return data_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const T* begin() const { return data_; }
  constexpr const T* end() const { return data_ + size_; }

 private:
  const T* data_ = nullptr;
  size_t size_ = 0;
};

// A text: the characters of a string literal, every one of them (an escaped NUL character
// included) but the closing NUL. A text refers to its literal; the SDK copies what it keeps.
using Text = List<char>;

inline namespace literals {
// "..."_text: the text of a literal, as Text("...") is. A compiler makes the constructor of
// Text("...") anew for each length of literal, which costs the compile of a plug-in with
// many texts more than the rest of it; this one serves every length.
consteval Text operator""_text(const char* chars, size_t size) { return Text(chars, size); }
}  // namespace literals

// The agent's profile, as its TEE information and its resources show it.
struct AgentProfile {
  Text agentId;
  Text name;
  Text description;
  Text version;
  Text agentType;
  Text model;
  Text buildTarget;
  bool useSearch = false;
  bool useCodeExecution = false;
  bool useVertexSearch = false;
  Text vertexDatastoreId;
  int64_t maxIterations = 0;
  Text factsUrl;
  Text privateFactsUrl;
  Text adaptiveRouterUrl;
  int64_t cacheTtl = 0;
  Text signature;
};

// The settings the base chooses the agent's execution environment from.
struct TeeSettings {
  Text isolationLevel;
  int64_t memoryLimitMB = 0;
  int64_t cpuCores = 0;
  Text workingDir;
  int64_t timeoutSec = 0;
  bool networkAccess = false;
  bool fileSystemAccess = false;
};

// The agent's model settings, handed to the inference script with every request.
struct ModelSettings {
  Text model;
  bool useSearch = false;
  bool useCodeExecution = false;
  bool useVertexSearch = false;
  Text vertexDatastoreId;
  int64_t maxIterations = 0;
  Text adaptiveRouterUrl;
};

// A custom tool: its arguments are posted as JSON to its endpoint.
struct CustomTool {
  Text name;
  Text description;
  Text endpoint;
};

// A file the agent carries, as a resource after its profile.
struct AgentFile {
  Text name;
  Text content;
};

// The "deterministic_embedding" tool's embeddings have this many components.
inline constexpr size_t kEmbeddingSize = 384;
struct Embedding {
  double values[kEmbeddingSize];
};

struct AgentSettings {
  AgentProfile profile;
  Text instruction;  // the "system" prompt, when not empty
  TeeSettings tee;
  ModelSettings model;
  List<CustomTool> tools;
  List<Text> subAgents;
  List<AgentFile> files;
  // The "deterministic_embedding" tool's embedding of a text.
  void (*embed)(Text text, Embedding& out) = nullptr;
};

// The outcome of a step: success, or a failure with its message. Tests true for a failure,
// as an error does. The message is kept and freed by the SDK's library.
class Status {
 public:
  constexpr Status() = default;  // success
  explicit Status(Text message);
  // A failure whose message is `prefix` followed by the message of `cause` (a failure).
  Status(Text prefix, const Status& cause);
  Status(Status&& other) noexcept : message_(other.message_) { other.message_ = nullptr; }
  Status& operator=(Status&& other) noexcept;
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  ~Status();

  explicit operator bool() const { return message_ != nullptr; }
  // The failure's message; empty on success.
  Text message() const;

 private:
  struct Message;
  Message* message_ = nullptr;
};

// The agent's own steps. The agent object calls them around the base's operations:
// `Initialize` first (a failure ends the initialisation with its message), `ProcessInference`
// and `CallTool` after each inference and tool call with whether it succeeded, `Terminate`
// after the base has stopped (its failure is the stop's).
class AgentSteps {
 public:
  virtual ~AgentSteps() = default;
  virtual Status Initialize() = 0;
  virtual void ProcessInference(bool ok) = 0;
  virtual void CallTool(Text toolName, bool ok) = 0;
  virtual Status Terminate() = 0;
};

// The plug-in's agent object, made once by ORVANE_AGENT_PLUGIN and kept for the life of
// the process. It copies the settings' texts and lists, and owns `steps` (made with `new`).
AgentPluginInterface* newAgent(const AgentSettings& settings, AgentSteps* steps);

// Counts of the agent's events since the last reset, each with its failures, by kind: the
// kind is `kind` followed by `name` ("inference", "tool:" and the tool's name). One set per
// plug-in (the SDK's symbols are the plug-in's own).
void recordEvent(Text kind, Text name, bool ok);
void resetEvents();

// ---- An agent of nothing but constant data ----
//
// A plug-in of the builder's templates holds no function of its own: its sources define
// `agentDefinition`, its settings and the functions of its own steps, and write the record
// with ORVANE_AGENT_PLUGIN(agentDefinition). The record's function is then the SDK's, which
// makes the agent object of the definition as newAgent does of settings and steps.

// The "deterministic_embedding" tool's embedding: 384 components from a 31-multiplier hash of
// the text's bytes, component k = ((k + h) % 1000) / 1000.
void deterministicEmbedding(Text text, Embedding& out);

// The agent's steps as functions, called where those of AgentSteps are.
struct StepFunctions {
  Status (*initialize)(const AgentSettings& settings) = nullptr;
  void (*processInference)(bool ok) = nullptr;
  void (*callTool)(Text toolName, bool ok) = nullptr;
  Status (*terminate)() = nullptr;
};

// The steps of an agent of the builder's templates. The self-test: the agent has an id, its
// resource limits are not negative and two embeddings of its name are the same; a failure is
// "agent self-test failed: " and what failed.
Status selfTest(const AgentSettings& settings);
// Each inference is counted as "inference", each tool call as "tool:" and the tool's name.
void countInference(bool ok);
void countToolCall(Text toolName, bool ok);
// The counts start again.
Status resetCounts();

// The agent's settings, by value where main.cpp holds them and by address where the other
// sources do (an address is a constant wherever the object lies).
struct AgentDefinition {
  const AgentProfile* profile = nullptr;
  Text instruction;
  const TeeSettings* tee = nullptr;
  const ModelSettings* model = nullptr;
  List<CustomTool> tools;
  const List<Text>* subAgents = nullptr;
  const List<AgentFile>* files = nullptr;
  void (*embed)(Text text, Embedding& out) = nullptr;
  StepFunctions steps;
};

// The plug-in's agent, defined by its sources.
extern const AgentDefinition agentDefinition;

// The agent object of `agentDefinition`, made at the first call and kept.
AgentPluginInterface* definedAgent();
// The agent object of a definition (made anew at every call).
AgentPluginInterface* newAgent(const AgentDefinition& definition);

}  // namespace orvane::zelvix::plugin_parts

namespace orvane::zelvix {

// ORVANE_AGENT_PLUGIN(agentDefinition): the record's function is the SDK's definedAgent.
template <>
struct PluginInstanceOf<const plugin_parts::AgentDefinition&> {
  template <class Own>
  static constexpr PluginInstanceFunction of(Own) {
    return plugin_parts::definedAgent;
  }
};

inline AgentPluginInterface* pluginAgentOf(const plugin_parts::AgentDefinition& definition) {
  return plugin_parts::newAgent(definition);
}

}  // namespace orvane::zelvix

#endif  // ORVANE_ZELVIX_PLUGIN_SETTINGS_H
