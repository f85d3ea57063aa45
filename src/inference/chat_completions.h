// The chat-completions wire format shared by the Cerebras and DeepSeek providers, and the one
// implementation both providers hold (by composition), told apart by a small traits record.
//
// Request bodies are compact JSON with the members of `ChatCompletionRequest` in declaration
// order ("model", "messages", "max_tokens", ...), empty members left out, no line end:
//   {"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":"Hi"}],
//    "max_tokens":4000,"temperature":0.7}
// Replies are read strictly: a member of the wrong JSON kind fails the read, members the
// records do not list are ignored, missing or null members stay empty.
//
// The provider sends nothing: the library's core posts the body, retries and applies the
// time limits. Keys never reach a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/text/json.h"
#include "tessel/config/config.h"
#include "tessel/providers/provider.h"
#include "tessel/types/types.h"
#include "tessel/types/value.h"
#include "tessel/utils/logging.h"
#include "tessel/utils/tools.h"

namespace orvane::inference {

using tessel::types::HeaderMap;
using tessel::types::ValueMap;

// ---- Wire records -------------------------------------------------------------------------

struct CerebrasToolCallFunction {
  std::string Name;       // "name"
  std::string Arguments;  // "arguments": the arguments as JSON text
};

// Only ever read.
struct CerebrasToolCall {
  std::string Type;                  // "type"
  std::string ID;                    // "id"
  std::optional<int64_t> Index;      // "index"
  CerebrasToolCallFunction Function; // "function"
};

struct CerebrasMessage {
  std::string Role;                        // "role", omitted when empty
  std::string Content;                     // "content", omitted when empty
  std::vector<CerebrasToolCall> ToolCalls; // "tool_calls", omitted when empty
  std::string ToolCallID;                  // "tool_call_id", omitted when empty
};

struct CerebrasToolFunction {
  std::string Name;              // "name", always
  std::string Description;       // "description", omitted when empty
  json::OrderedJson Parameters;  // "parameters", a JSON Schema document, always
};

struct CerebrasTool {
  std::string Type;               // "type", always
  CerebrasToolFunction Function;  // "function", always
};

struct ResponseFormatJSONSchema {
  std::string Name;          // "name", always
  json::OrderedJson Schema;  // "schema", always
  bool Strict = false;       // "strict", omitted when false
};

struct ChatResponseFormat {
  std::string Type;                                   // "type", always
  std::optional<ResponseFormatJSONSchema> JSONSchema; // "json_schema", omitted when absent
};

struct ChatCompletionRequest {
  std::string Model;                          // "model", always
  std::vector<CerebrasMessage> Messages;      // "messages", always (an empty list as [])
  int64_t MaxTokens = 0;                      // "max_tokens", omitted when 0
  std::optional<ChatResponseFormat> ResponseFormat;  // "response_format", omitted when absent
  std::optional<int64_t> Seed;                // "seed", omitted when absent
  std::vector<std::string> Stop;              // "stop", omitted when empty
  bool Stream = false;                        // "stream", omitted when false
  std::optional<double> Temperature;          // "temperature", omitted when absent (0 is written)
  std::optional<double> TopP;                 // "top_p", as temperature
  std::string ToolChoice;                     // "tool_choice", omitted when empty
  std::vector<CerebrasTool> Tools;            // "tools", omitted when empty
  std::string User;                           // "user", omitted when empty
  bool Logprobs = false;                      // "logprobs", omitted when false
  std::optional<int64_t> TopLogprobs;         // "top_logprobs", omitted when absent
};

// The compact body; fails only on a temperature or top_p that is not a finite number
// ("json: unsupported value: NaN").
Result<std::string> encodeRequest(const ChatCompletionRequest& request);

struct ChatCompletionUsage {
  int64_t PromptTokens = 0;      // "prompt_tokens"
  int64_t CompletionTokens = 0;  // "completion_tokens"
  int64_t TotalTokens = 0;       // "total_tokens"
};

struct ChatCompletionChoice {
  int64_t Index = 0;           // "index"
  CerebrasMessage Message;     // "message"
  std::string FinishReason;    // "finish_reason"
};

struct ChatCompletionResponse {
  std::string ID;                            // "id"
  std::string Object;                        // "object"
  int64_t Created = 0;                       // "created"
  std::string Model;                         // "model"
  std::vector<ChatCompletionChoice> Choices; // "choices"
  std::optional<ChatCompletionUsage> Usage;  // "usage"
};

Result<ChatCompletionResponse> decodeChatCompletionResponse(std::string_view body);

struct streamChoiceDelta {
  std::string Role;                        // "role"
  std::string Content;                     // "content"
  std::vector<CerebrasToolCall> ToolCalls; // "tool_calls"
};

struct streamChoice {
  int64_t Index = 0;                        // "index"
  streamChoiceDelta Delta;                  // "delta"
  std::optional<std::string> FinishReason;  // "finish_reason", absent until the choice ends
};

struct streamUsage {
  std::optional<int64_t> PromptTokens;      // "prompt_tokens"
  std::optional<int64_t> CompletionTokens;  // "completion_tokens"
};

struct streamChunk {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::vector<streamChoice> Choices;
  std::optional<streamUsage> Usage;
};

Result<streamChunk> decodeStreamChunk(std::string_view data);

// ---- Conversions --------------------------------------------------------------------------

// Lower case; "ai" -> "assistant"; "system", "assistant", "tool" kept; anything else "user".
std::string mapChatRole(std::string_view role);

// Function tools in order; other kinds skipped with a process-log warning. A tool without a
// parameter map gets {"type":"object","properties":{}}.
Result<std::vector<CerebrasTool>> convertToolsToCerebras(const std::vector<tessel::utils::Tool>& tools);

// The normalised tool choice: "auto", "none" or "required", or a request for one named
// function (`functionChoice` set; the builders send "auto" for it).
struct ToolChoice {
  std::string text;
  bool functionChoice = false;
};
ToolChoice getCerebrasToolChoice(const tessel::types::Value& value);

// ---- Parsers (shared word for word by both providers) -------------------------------------

Result<std::string> parseChatCompletion(const std::string& body, tessel::utils::Logger& logger);
Result<std::string> parseChatCompletionStream(const std::string& data, tessel::utils::Logger& logger);
Result<std::string> handleChatCompletionFunctionCalls(const std::string& body, tessel::utils::Logger& logger);

// ---- The shared provider implementation ---------------------------------------------------

// What tells the two providers apart.
struct ChatCompletionsTraits {
  std::string name;                 // registry name: "cerebras"
  std::string label;                // in log texts: "Cerebras"
  std::string defaultEndpoint;      // whole request address
  const char* endpointVariable;     // "CEREBRAS_BASE_URL"
  std::string defaultModel;
  const char* modelVariable;        // "CEREBRAS_MODEL_NAME"
  int64_t defaultMaxTokens;
  std::string userAgent;
  bool acceptHeader;                // sends "Accept: application/json"
  std::string responseFormatType;   // of a schema request: "json_schema" / "json_object"
  bool defaultTopP;                 // SetDefaultOptions takes the configuration's top-p
  // PrepareRequest's process-log line for a function tool choice ("" for none) and whether
  // the message-list builder writes the same line.
  std::string functionChoiceWarning;
  bool functionChoiceWarningWithMessages;
  // DEBUG messages of the two builders and whether they carry "has_tools" (and, for the
  // message builder, "streaming").
  std::string prepareMessage;
  std::string prepareMessagesMessage;
  bool detailedPrepareFields;
  bool schemaErrorFields;           // the not-a-schema ERROR line carries the value's type
  // Constructor process-log lines: "[DEBUG] New<X>Provider called! <calledKeyText>: %t, model: %s".
  std::string calledKeyText;
  std::string optionMessage;        // DEBUG of SetOption
  std::string extraHeadersMessage;  // DEBUG of SetExtraHeaders
  std::string defaultsMessage;      // INFO of SetDefaultOptions
};

const ChatCompletionsTraits& cerebrasTraits();
const ChatCompletionsTraits& deepseekTraits();

// The settings one body is built from.
struct ChatCompletionsSettings {
  std::string apiKey;
  std::string model;
  int64_t maxTokens = 0;
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<int64_t> seed;
  HeaderMap extraHeaders;
};

// The Provider contract's work for a chat-completions vendor; one lock over the settings.
class ChatCompletionsClient {
 public:
  ChatCompletionsClient(const ChatCompletionsTraits& traits, const std::string& apiKey, const std::string& model,
                        const HeaderMap& extraHeaders);

  std::string Endpoint();
  Result<std::string> HandleFunctionCalls(const std::string& body);
  HeaderMap Headers();
  Result<std::string> ParseResponse(const std::string& body);
  Result<std::string> ParseStreamResponse(const std::string& data);
  Result<std::string> PrepareRequest(const std::string& prompt, ValueMap& options);
  Result<std::string> PrepareRequestWithMessages(const std::vector<tessel::types::MemoryMessage>& messages,
                                                 ValueMap& options);
  Result<std::string> PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                               const tessel::types::Value& schema);
  Result<std::string> PrepareStreamRequest(const std::string& prompt, ValueMap& options);
  void SetDefaultOptions(const tessel::config::Config& config);
  void SetExtraHeaders(const HeaderMap& headers);
  void SetLogger(std::shared_ptr<tessel::utils::Logger> logger);
  void SetOption(const std::string& key, const tessel::types::Value& value);

  // A copy of the settings, taken under the lock.
  ChatCompletionsSettings settings() const;
  const ChatCompletionsTraits& traits() const { return traits_; }

 private:
  Result<std::string> build(std::vector<CerebrasMessage> messages, const ValueMap& options, bool withMessages);
  std::shared_ptr<tessel::utils::Logger> currentLogger() const;

  const ChatCompletionsTraits& traits_;
  mutable std::mutex mutex_;
  ChatCompletionsSettings s_;
  std::shared_ptr<tessel::utils::Logger> logger_;
};

// A chat-completions vendor as a Provider: every call goes to its client; the name is the
// traits' name.
class ChatCompletionsProvider : public tessel::providers::Provider {
 public:
  ChatCompletionsProvider(const ChatCompletionsTraits& traits, const std::string& apiKey, const std::string& model,
                          const HeaderMap& extraHeaders)
      : impl(traits, apiKey, model, extraHeaders) {}

  std::string Endpoint() override { return impl.Endpoint(); }
  Result<std::string> HandleFunctionCalls(const std::string& body) override { return impl.HandleFunctionCalls(body); }
  HeaderMap Headers() override { return impl.Headers(); }
  std::string Name() override { return impl.traits().name; }
  Result<std::string> ParseResponse(const std::string& body) override { return impl.ParseResponse(body); }
  Result<std::string> ParseStreamResponse(const std::string& data) override { return impl.ParseStreamResponse(data); }
  Result<std::string> PrepareRequest(const std::string& prompt, ValueMap& options) override {
    return impl.PrepareRequest(prompt, options);
  }
  Result<std::string> PrepareRequestWithMessages(const std::vector<tessel::types::MemoryMessage>& messages,
                                                 ValueMap& options) override {
    return impl.PrepareRequestWithMessages(messages, options);
  }
  Result<std::string> PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                               const tessel::types::Value& schema) override {
    return impl.PrepareRequestWithSchema(prompt, options, schema);
  }
  Result<std::string> PrepareStreamRequest(const std::string& prompt, ValueMap& options) override {
    return impl.PrepareStreamRequest(prompt, options);
  }
  void SetDefaultOptions(const tessel::config::Config& config) override { impl.SetDefaultOptions(config); }
  void SetExtraHeaders(const HeaderMap& headers) override { impl.SetExtraHeaders(headers); }
  void SetLogger(std::shared_ptr<tessel::utils::Logger> logger) override { impl.SetLogger(std::move(logger)); }
  void SetOption(const std::string& key, const tessel::types::Value& value) override { impl.SetOption(key, value); }
  bool SupportsJSONSchema() override { return true; }
  bool SupportsStreaming() override { return true; }

  ChatCompletionsSettings settings() const { return impl.settings(); }

 private:
  ChatCompletionsClient impl;
};

// Stores the schema under "_schema_internal" in `options` (a schema object as it is, any
// other value through the schema generator); the error when no schema can be derived.
orvane::Error putSchemaOption(ValueMap& options, const tessel::types::Value& schema);

}  // namespace orvane::inference
