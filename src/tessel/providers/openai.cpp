/*
 * Turns prompts, message lists and schemas into JSON bodies for the chat-completions interface,
 * and turns replies and streamed chunks back into text. The builders share one path: fill a map
 * with the model and messages, let mergeOptions write stored and per-call options on top, then
 * encode. Replies are first decoded into small records, from which ParseResponse and
 * ParseStreamResponse choose the text, an error or an end signal. Stored options live in options_,
 * so they must be set before the request they are meant for is built.
 */
#include "tessel/providers/openai.h"

#include <initializer_list>
#include <string_view>

#include "platform/text/json.h"
#include "platform/text/text.h"
#include "tessel/llm/errors.h"
#include "tessel/providers/chat_wire.h"
#include "tessel/utils/response_parser.h"
#include "tessel/utils/tools.h"

namespace orvane::tessel::providers {

using types::Value;

namespace {

// Keys each builder does not take from the option maps.
using KeyList = std::initializer_list<std::string_view>;

bool listed(KeyList keys, std::string_view key) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

Value message(const std::string& role, const std::string& content) {
  return Value(ValueMap{{"role", role}, {"content", content}});
}

// A tool as the chat-completions interface declares it, "strict" beside "type" and "function".
Value toolObject(const utils::Tool& tool) {
  // A tool without parameters gets a default Value here instead of an empty map, so the member
  // itself is still present.
  ValueMap fn{{"name", tool.Function.Name},
              {"description", tool.Function.Description},
              {"parameters", tool.Function.Parameters.empty() ? Value() : Value(tool.Function.Parameters)}};
  return Value(ValueMap{{"type", "function"}, {"function", Value(std::move(fn))}, {"strict", true}});
}

// "tool_choice" when the option is a text, "tools" when it is a non-empty list of tools.
void addToolOptions(ValueMap& body, const ValueMap& options) {
  // Looks only at the per-call options. The builders that call this also exclude both keys from
  // mergeOptions, so an option of another kind, such as a "tool_choice" given as a map, is left
  // out of the body.
  auto choice = options.find("tool_choice");
  if (choice != options.end() && choice->second.isText()) body["tool_choice"] = choice->second;
  auto tools = options.find("tools");
  if (tools != options.end() && tools->second.is(Value::Kind::Tools) && !tools->second.asTools().empty()) {
    types::ValueList list;
    for (const auto& t : tools->second.asTools()) list.push_back(toolObject(t));
    body["tools"] = Value(std::move(list));
  }
}

// A missing option and one that is not text both give the empty string, which the builders take as
// "no system message".
std::string systemPromptOption(const ValueMap& options) {
  auto it = options.find("system_prompt");
  if (it != options.end() && it->second.isText()) return it->second.asText();
  return "";
}

// Decodes a response body the way a typed decoder reads the chat-completions response: a
// member of the wrong kind fails with the decoder's text.
struct ToolCallRecord {
  std::string name;
  std::optional<json::Json> arguments;  // raw JSON (null included); absent when the member is missing
};
struct ChoiceRecord {
  std::string content;
  std::vector<ToolCallRecord> toolCalls;
};

using wire::member;
using wire::Want;

// A null call, or one without a function, is not an error here: it yields a blank record that
// still counts as a call. With no content beside it, "tool_calls": [null] therefore reaches
// ParseResponse as one call without arguments and fails there.
Result<ToolCallRecord> decodeToolCall(const json::Json& call) {
  constexpr std::string_view path = "Response.choices.message.tool_calls";
  ToolCallRecord tc;
  if (call.is_null()) return tc;
  if (!call.is_object()) return wire::kindError(call, path, "struct");
  auto fn = member(call, "function", Want::Object, "Response.choices.message.tool_calls.function", "struct");
  if (!fn.ok()) return fn.error();
  if (!*fn) return tc;
  if (auto err = wire::readText(**fn, "name", tc.name, "Response.choices.message.tool_calls.function.name")) {
    return err;
  }
  // No kind check, because the arguments are passed on as raw JSON. An explicit null is stored and
  // counts as present; only a missing member leaves the optional empty, and ParseResponse relies
  // on that difference.
  if (auto args = (*fn)->find("arguments"); args != (*fn)->end()) tc.arguments = *args;
  return tc;
}

// Decodes all choices although ParseResponse uses just the first, so a member of the wrong kind in
// a later choice fails the whole reply. A body without choices gives an empty list, not an error;
// the caller decides what that means.
Result<std::vector<ChoiceRecord>> decodeChoices(const std::string& body) {
  auto parsed = wire::parseRecord(body, "openai.Response");
  if (!parsed.ok()) return parsed.error();
  std::vector<ChoiceRecord> out;
  auto choices = member(*parsed, "choices", Want::List, "Response.choices", "[]struct");
  if (!choices.ok()) return choices.error();
  if (!*choices) return out;
  for (const auto& c : **choices) {
    ChoiceRecord rec;
    if (!c.is_null() && !c.is_object()) return wire::kindError(c, "Response.choices", "struct");
    auto msg = member(c, "message", Want::Object, "Response.choices.message", "struct");
    if (!msg.ok()) return msg.error();
    if (*msg) {
      if (auto err = wire::readText(**msg, "content", rec.content, "Response.choices.message.content")) return err;
      auto calls = member(**msg, "tool_calls", Want::List, "Response.choices.message.tool_calls", "[]struct");
      if (!calls.ok()) return calls.error();
      if (*calls) {
        for (const auto& call : **calls) {
          auto tc = decodeToolCall(call);
          if (!tc.ok()) return tc.error();
          rec.toolCalls.push_back(std::move(*tc));
        }
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// One streamed chunk's first choice, read the same way.
struct DeltaRecord {
  bool any = false;  // the chunk held at least one choice
  std::string role;
  std::string content;
  std::string finishReason;
};

// Returns the first choice but reads the others too, so a wrong kind in any of them fails the
// chunk. With no choices the returned record keeps any == false, which ParseStreamResponse reports
// as an error.
Result<DeltaRecord> decodeStreamChunk(std::string_view data) {
  auto parsed = wire::parseRecord(data, "openai.StreamResponse");
  if (!parsed.ok()) return parsed.error();
  DeltaRecord first;
  auto choices = member(*parsed, "choices", Want::List, "StreamResponse.choices", "[]struct");
  if (!choices.ok()) return choices.error();
  if (!*choices) return first;
  for (const auto& c : **choices) {
    DeltaRecord rec;
    // Set before anything is read, so a first choice with no role, content or finish reason still
    // counts as a choice.
    rec.any = true;
    if (!c.is_null() && !c.is_object()) return wire::kindError(c, "StreamResponse.choices", "struct");
    if (auto err = wire::readText(c, "finish_reason", rec.finishReason, "StreamResponse.choices.finish_reason")) {
      return err;
    }
    auto delta = member(c, "delta", Want::Object, "StreamResponse.choices.delta", "struct");
    if (!delta.ok()) return delta.error();
    if (*delta) {
      if (auto err = wire::readText(**delta, "role", rec.role, "StreamResponse.choices.delta.role")) return err;
      if (auto err = wire::readText(**delta, "content", rec.content, "StreamResponse.choices.delta.content")) {
        return err;
      }
    }
    // Holds only for the first choice, since the moved record brings any == true with it. For
    // contents "a" and "b" the result is "a"; the second record is checked and dropped.
    if (!first.any) first = std::move(rec);
  }
  return first;
}

}  // namespace

std::shared_ptr<Provider> NewOpenAIProvider(const std::string& apiKey, const std::string& model,
                                            const HeaderMap& extraHeaders) {
  return std::make_shared<OpenAIProvider>(apiKey, model, extraHeaders);
}

// The endpoint is looked up once, here, so a later change of the setting does not affect an
// existing provider. Logging starts at Info level until SetLogger replaces the logger.
OpenAIProvider::OpenAIProvider(const std::string& apiKey_, const std::string& model_,
                               const HeaderMap& extraHeaders_)
    : apiKey(apiKey_),
      model(model_),
      extraHeaders(extraHeaders_),
      logger(utils::NewLogger(utils::LogLevel::Info)),
      endpoint(endpointFromEnv("LLM_OPENAI_ENDPOINT", kOpenAIDefaultEndpoint)) {}

std::string OpenAIProvider::Endpoint() { return endpoint; }
std::string OpenAIProvider::Name() { return "openai"; }

// Decides by plain, case-sensitive text matching: "o1-mini" matches by its first letter and
// "gpt-4o" by "4o", while "gpt-4-turbo" matches none of the three tests. SetOption and the
// builders both ask this, so the stored key and the sent key follow the same rule.
bool OpenAIProvider::needsMaxCompletionTokens() const {
  return text::startsWith(model, "o") || model.find("4o") != std::string::npos ||
         model.find("-o") != std::string::npos;
}

HeaderMap OpenAIProvider::Headers() {
  HeaderMap h{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey}};
  // Written last, so an extra header replaces a built-in one of the same name, Authorization
  // included.
  for (const auto& [k, v] : extraHeaders) h[k] = v;
  // The log gets a redacted form, while the returned map carries the real key.
  logger->Debug("Headers prepared", {"headers", redactHeaderMap(h)});
  return h;
}

// Keeps at most one of the two token-limit keys in options_ by erasing the other before storing.
// On "gpt-4o", setting "max_tokens" to 100 stores "max_completion_tokens" = 100. An explicit
// "max_completion_tokens" is stored under that name for any model, and mergeOptions renames it
// later if the model needs the other key.
void OpenAIProvider::SetOption(const std::string& key, const Value& value) {
  std::string used = key;
  if (key == "max_tokens") {
    if (needsMaxCompletionTokens()) {
      options_.erase("max_tokens");
      used = "max_completion_tokens";
    } else {
      options_.erase("max_completion_tokens");
    }
  } else if (key == "max_completion_tokens") {
    options_.erase("max_tokens");
  }
  options_[used] = value;
  // Values of options whose name says they hold a key never reach the log.
  bool secret = orvane::text::endsWith(orvane::text::toLower(used), "key");
  // The name is lowercased before the test, so "API_KEY" and "apiKey" are both masked. Only the
  // logged value is replaced; the stored one stays as given.
  logger->Debug("Option set", {"key", used, "value", secret ? types::Value(kRedactedMark) : value});
}

// Goes through SetOption so that the token limit gets the key the model takes. Temperature and
// token limit overwrite earlier values; without a configured seed, a seed set earlier stays in
// place.
void OpenAIProvider::SetDefaultOptions(const config::Config& config) {
  SetOption("temperature", config.Temperature);
  SetOption("max_tokens", config.MaxTokens);
  if (config.Seed) SetOption("seed", *config.Seed);
  logger->Debug("Default options set", {"temperature", config.Temperature, "max_tokens", config.MaxTokens, "seed",
                                        config.Seed ? Value(*config.Seed) : Value()});
}

// Replaces the whole map; headers from the constructor or an earlier call are gone unless passed
// again.
void OpenAIProvider::SetExtraHeaders(const HeaderMap& headers) {
  extraHeaders = headers;
  logger->Debug("Extra headers set", {"headers", redactHeaderMap(headers)});
}

// The logging methods use the pointer without a check, so it must not be null.
void OpenAIProvider::SetLogger(std::shared_ptr<utils::Logger> l) { logger = std::move(l); }

namespace {

// Provider options, then the caller's, each without the excluded keys; the maximum-token
// key renamed by the model rule; every entry written over the builder's members.
void mergeOptions(ValueMap& body, const ValueMap& providerOptions, const ValueMap& callerOptions,
                  KeyList excluded, bool needsMaxCompletionTokens) {
  // Merging into a separate map settles provider against caller first: a stored temperature of 0.7
  // and a per-call 0.2 leave 0.2. Only the result touches the body, where an option named "model"
  // or "messages" replaces what the builder put there.
  ValueMap working;
  for (const auto& [k, v] : providerOptions) {
    if (!listed(excluded, k)) working[k] = v;
  }
  for (const auto& [k, v] : callerOptions) {
    if (!listed(excluded, k)) working[k] = v;
  }
  // Runs after the merge because per-call options never went through SetOption. On "gpt-4o", a
  // stored "max_completion_tokens" of 100 and a per-call "max_tokens" of 50 meet here, and the
  // body gets "max_completion_tokens" = 50 alone.
  if (needsMaxCompletionTokens) {
    if (auto it = working.find("max_tokens"); it != working.end()) {
      working["max_completion_tokens"] = it->second;
      working.erase("max_tokens");
    }
  } else if (auto it = working.find("max_completion_tokens"); it != working.end()) {
    working["max_tokens"] = it->second;
    working.erase("max_completion_tokens");
  }
  for (auto& [k, v] : working) body[k] = std::move(v);
}

}  // namespace

Result<std::string> OpenAIProvider::PrepareRequest(const std::string& prompt, ValueMap& options) {
  ValueMap body{{"model", model}};
  types::ValueList messages;
  std::string system = systemPromptOption(options);
  // This builder gives the system prompt the role "developer"; the message-list and schema
  // builders use "system".
  if (!system.empty()) messages.push_back(message("developer", system));
  messages.push_back(message("user", prompt));
  body["messages"] = Value(std::move(messages));
  addToolOptions(body, options);
  // The excluded keys have already been turned into messages and tool objects. Letting them
  // through would overwrite the converted "tools" list with the raw option and send
  // "system_prompt" as a member of its own.
  mergeOptions(body, options_, options, {"tools", "tool_choice", "system_prompt"}, needsMaxCompletionTokens());
  return types::encodeMap(body);
}

Result<std::string> OpenAIProvider::PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& msgs,
                                                               ValueMap& options) {
  ValueMap body{{"model", model}};
  types::ValueList messages;
  std::string system = systemPromptOption(options);
  if (!system.empty()) messages.push_back(message("system", system));
  for (const auto& m : msgs) {
    ValueMap wire{{"role", m.Role}, {"content", m.Content}};
    // Metadata is written after role and content, so an entry with either name replaces it.
    for (const auto& [k, v] : m.Metadata) wire[k] = v;
    messages.push_back(Value(std::move(wire)));
  }
  body["messages"] = Value(std::move(messages));
  addToolOptions(body, options);
  mergeOptions(body, options_, options, {"tools", "tool_choice", "system_prompt", "structured_messages"},
               needsMaxCompletionTokens());
  return types::encodeMap(body);
}

// Works on a copy and descends through "items" and "properties". For example {"type": "object",
// "properties": {"n": {"type": "integer", "minimum": 1}}} loses "minimum" and gains
// "additionalProperties": false at the outer level.
json::Json cleanSchemaForOpenAI(const json::Json& schema) {
  if (!schema.is_object()) return schema;
  json::Json out = json::Json::object();
  if (auto t = schema.find("type"); t != schema.end()) out["type"] = *t;
  if (auto r = schema.find("required"); r != schema.end()) out["required"] = *r;
  if (auto i = schema.find("items"); i != schema.end()) out["items"] = cleanSchemaForOpenAI(*i);
  if (auto p = schema.find("properties"); p != schema.end()) {
    json::Json props = json::Json::object();
    // A "properties" member that is not an object comes out as an empty object.
    if (p->is_object()) {
      for (auto it = p->begin(); it != p->end(); ++it) props[it.key()] = cleanSchemaForOpenAI(it.value());
    }
    out["properties"] = std::move(props);
  }
  // Only the exact text "object" counts; a list such as ["object", "null"] gets no
  // "additionalProperties". An incoming "additionalProperties" is never copied, so false is the
  // only value that can appear.
  if (auto t = schema.find("type"); t != schema.end() && t->is_string() && t->get<std::string>() == "object") {
    out["additionalProperties"] = false;
  }
  return out;
}

Result<std::string> OpenAIProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                             const Value& schema) {
  logger->Debug("Preparing request with schema", {"prompt", prompt, "schema", schema});
  json::Json generic;
  // Each branch ends in one parsed JSON tree, which is what cleanSchemaForOpenAI works on. Maps
  // and other values are encoded and parsed again, while bytes and text must already hold JSON;
  // text that does not parse fails the request.
  if (schema.is(Value::Kind::Map)) {
    auto j = types::mapToJson(schema.asMap());
    if (!j.ok()) return orvane::Error::wrap("failed to marshal schema", j.error());
    auto parsed = json::parse(json::write(*j));
    if (!parsed.ok()) return orvane::Error::wrap("failed to unmarshal schema", parsed.error());
    generic = std::move(*parsed);
  } else if (schema.is(Value::Kind::Bytes)) {
    auto parsed = json::parse(schema.asText());
    if (!parsed.ok()) return orvane::Error::wrap("failed to unmarshal schema bytes", parsed.error());
    generic = std::move(*parsed);
  } else if (schema.isText()) {
    auto parsed = json::parse(schema.asText());
    if (!parsed.ok()) return orvane::Error::wrap("failed to unmarshal schema string", parsed.error());
    generic = std::move(*parsed);
  } else {
    auto encoded = schema.toJson();
    if (!encoded.ok()) return orvane::Error::wrap("failed to marshal schema", encoded.error());
    auto parsed = json::parse(json::write(*encoded));
    if (!parsed.ok()) return orvane::Error::wrap("failed to unmarshal schema", parsed.error());
    generic = std::move(*parsed);
  }

  json::Json cleaned = cleanSchemaForOpenAI(generic);
  logger->Debug("Cleaned schema for OpenAI", {"schema", json::writeIndented(cleaned)});

  ValueMap body{{"model", model}};
  types::ValueList messages;
  std::string system = systemPromptOption(options);
  if (!system.empty()) messages.push_back(message("system", system));
  messages.push_back(message("user", prompt));
  body["messages"] = Value(std::move(messages));
  body["response_format"] = Value(ValueMap{
      {"type", "json_schema"},
      {"json_schema", Value(ValueMap{{"name", "structured_response"}, {"schema", Value::fromJson(cleaned)},
                                     {"strict", true}})}});
  // The options are written last, so a "response_format" option would replace the one built above.
  mergeOptions(body, options_, options, {"system_prompt"}, needsMaxCompletionTokens());
  auto encoded = types::encodeMap(body);
  if (!encoded.ok()) {
    logger->Error("Failed to marshal request with schema", {"error", encoded.error()});
    return encoded.error();
  }
  logger->Debug("Full request to OpenAI", {"request", *encoded});
  return encoded;
}

Result<std::string> OpenAIProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  ValueMap body{{"model", model}, {"stream", true}};
  body["messages"] = Value(types::ValueList{message("user", prompt)});
  // Holding back "stream" keeps an option of false from undoing the true set above.
  mergeOptions(body, options_, options, {"stream"}, needsMaxCompletionTokens());
  return types::encodeMap(body);
}

// Uses the first choice only, and its content wins: tool calls are rendered just when the content
// is empty. Several calls are joined by newlines in reply order, and one call that cannot be
// rendered fails the whole reply.
Result<std::string> OpenAIProvider::ParseResponse(const std::string& body) {
  auto choices = decodeChoices(body);
  if (!choices.ok()) return choices.error();
  if (choices->empty()) return orvane::Error("empty response from API");
  const ChoiceRecord& first = choices->front();
  if (!first.content.empty()) return first.content;
  if (!first.toolCalls.empty()) {
    std::vector<std::string> rendered;
    for (const auto& call : first.toolCalls) {
      if (!call.arguments) {
        return orvane::Error("error parsing function arguments: unexpected end of JSON input");
      }
      auto text = utils::FormatFunctionCall(call.name, Value::fromJson(*call.arguments));
      if (!text.ok()) return orvane::Error::wrap("error formatting function call", text.error());
      rendered.push_back(*text);
    }
    return text::join(rendered, "\n");
  }
  return orvane::Error("no content or tool calls in response");
}

// The order of the tests matters. Trimming comes first so that "[DONE]" is recognised with a line
// break after it, and it is matched before decoding because it is not JSON. A finish reason then
// ends the stream without waiting for "[DONE]".
Result<std::string> OpenAIProvider::ParseStreamResponse(const std::string& data) {
  std::string trimmed = text::trimSpace(data);
  if (trimmed.empty()) return orvane::Error("empty chunk");
  if (trimmed == "[DONE]") return llm::EndOfStream();
  auto chunk = decodeStreamChunk(trimmed);
  if (!chunk.ok()) return orvane::Error::wrap("malformed response", chunk.error());
  if (!chunk->any) return orvane::Error("no choices in response");
  if (!chunk->finishReason.empty()) return llm::EndOfStream();
  // An opening chunk such as {"delta": {"role": "assistant"}} has no text yet, so the reader is
  // told to skip it. A chunk with neither role nor content returns empty text instead.
  if (!chunk->role.empty() && chunk->content.empty()) return orvane::Error(llm::kSkipToken);
  return chunk->content;
}

// Returns the extracted calls as the text of one JSON list. A reply without calls is an error
// here, unlike in OpenRouterProvider, which answers with empty text.
Result<std::string> OpenAIProvider::HandleFunctionCalls(const std::string& body) {
  auto calls = utils::ExtractFunctionCalls(body);
  if (!calls.ok()) return orvane::Error::wrap("error extracting function calls", calls.error());
  if (calls->empty()) return orvane::Error("no function calls found in response");
  types::ValueList list;
  for (const auto& c : *calls) list.push_back(Value(c));
  Value all(std::move(list));
  logger->Debug("Function calls to handle", {"calls", all});
  auto encoded = all.toJson();
  if (!encoded.ok()) return encoded.error();
  return json::write(*encoded);
}

}  // namespace orvane::tessel::providers
