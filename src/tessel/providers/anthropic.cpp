/*
 * Translates between the library's prompts, options and tools and the JSON of the Anthropic
 * messages API. The Prepare methods build a body from fixed fields first and then copy the
 * remaining caller options over it, leaving out the keys they have already handled. The Parse
 * methods decode strictly, so a known field of the wrong kind fails the whole answer, and they
 * turn content blocks or stream events into plain text. The provider's stored options, logger and
 * extra headers are shared state that the setters change without locking.
 */
#include "tessel/providers/anthropic.h"

#include <fmt/format.h>

#include "platform/text/json.h"
#include "platform/text/text.h"
#include "tessel/llm/errors.h"
#include "tessel/providers/chat_wire.h"
#include "tessel/utils/response_parser.h"
#include "tessel/utils/tools.h"

namespace orvane::tessel::providers {

using types::Value;
using types::ValueList;

namespace {

// With three blocks, at most two system blocks become cache points, as the first is left unmarked.
constexpr int kMaxSystemBlocks = 3;
// Applies to a stream when the caller's options carry no "max_tokens"; the limit stored by
// SetDefaultOptions is not consulted there.
constexpr int kStreamMaxTokens = 1024;

Value cachePoint(const std::string& type = "ephemeral") { return Value(ValueMap{{"type", type}}); }

ValueMap textBlock(const std::string& text) { return ValueMap{{"type", "text"}, {"text", text}}; }

// Flattens the nested Function record into the name, description and input_schema members that the
// messages API expects side by side.
Value toolObject(const utils::Tool& tool) {
  return Value(ValueMap{{"name", tool.Function.Name},
                        {"description", tool.Function.Description},
                        {"input_schema", tool.Function.Parameters.empty() ? Value() : Value(tool.Function.Parameters)}});
}

// A value of another kind counts as absent, so callers need to test only for an empty text.
std::string textOption(const ValueMap& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->second.isText() ? it->second.asText() : std::string();
}

// Only a real boolean true switches a flag on; the text "true" does not.
bool flagOption(const ValueMap& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->second.isBool() && it->second.asBool();
}

// Returns nullptr for a missing entry, another kind or an empty list, so a non-null result holds
// at least one tool. The pointer refers into `options` and is valid only while that entry stays
// unchanged.
const std::vector<utils::Tool>* toolsOption(const ValueMap& options) {
  auto it = options.find("tools");
  if (it == options.end() || !it->second.is(Value::Kind::Tools) || it->second.asTools().empty()) return nullptr;
  return &it->second.asTools();
}

// "tools" and "tool_choice" for a request that offers tools.
void addTools(ValueMap& body, const std::vector<utils::Tool>& tools, const ValueMap& options) {
  ValueList list;
  for (const auto& t : tools) list.push_back(toolObject(t));
  body["tools"] = Value(std::move(list));
  auto it = options.find("tool_choice");
  // The choice is given as a bare text and wrapped here: "any" becomes {"type": "any"}. A value
  // that is not text falls back to "auto".
  std::string type = it != options.end() && it->second.isText() ? it->second.asText() : "auto";
  body["tool_choice"] = Value(ValueMap{{"type", type}});
}

// The system text as blocks, every block after the first a cache point.
ValueList systemBlocks(const std::string& systemText) {
  ValueList blocks;
  // Without this check an empty text would still yield one part, and so a block with empty text.
  if (systemText.empty()) return blocks;
  auto parts = splitSystemPrompt(systemText, kMaxSystemBlocks);
  for (size_t i = 0; i < parts.size(); ++i) {
    ValueMap block = textBlock(parts[i]);
    // A cache point covers the whole prefix up to its block, so the first block is cached along
    // with the second. A system text of a single paragraph gets no cache point at all.
    if (i > 0) block["cache_control"] = cachePoint();
    blocks.emplace_back(std::move(block));
  }
  return blocks;
}

// Gives the null value when no limit has been stored, and the body then carries "max_tokens" as
// null.
Value providerMaxTokens(const ValueMap& providerOptions) {
  auto it = providerOptions.find("max_tokens");
  return it != providerOptions.end() ? it->second : Value();
}

}  // namespace

std::vector<std::string> splitSystemPrompt(const std::string& text, int count) {
  if (count <= 1) return {text};
  std::vector<std::string> paragraphs = orvane::text::split(text, "\n\n");
  // Too few paragraphs to group: each becomes a part of its own, so the result may hold fewer than
  // `count` parts.
  if (paragraphs.size() <= static_cast<size_t>(count)) return paragraphs;
  std::vector<std::string> parts;
  size_t per = paragraphs.size() / static_cast<size_t>(count);
  size_t extra = paragraphs.size() % static_cast<size_t>(count);
  size_t next = 0;
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    // The first `extra` parts take one paragraph more. For 8 paragraphs and a count of 3, per is 2
    // and extra is 2, so the parts take 3, 3 and 2 paragraphs and `next` ends at exactly 8.
    size_t take = per + (i < extra ? 1 : 0);
    std::vector<std::string> group(paragraphs.begin() + static_cast<std::ptrdiff_t>(next),
                                   paragraphs.begin() + static_cast<std::ptrdiff_t>(next + take));
    // Joining with the same separator that was cut keeps the text within a part unchanged; only
    // the "\n\n" between two parts is lost.
    parts.push_back(orvane::text::join(group, "\n\n"));
    next += take;
  }
  return parts;
}

// options_ starts empty, so SetDefaultOptions or SetOption has to store "max_tokens" before
// PrepareRequest or PrepareRequestWithMessages can send a number.
AnthropicProvider::AnthropicProvider(const std::string& apiKey_, const std::string& model_,
                                     const HeaderMap& extraHeaders_)
    : apiKey(apiKey_),
      model(model_),
      extraHeaders(extraHeaders_),
      logger(utils::NewLogger(utils::LogLevel::Info)),
      endpoint(endpointFromEnv("LLM_ANTHROPIC_ENDPOINT", kAnthropicDefaultEndpoint)) {}

std::shared_ptr<Provider> NewAnthropicProvider(const std::string& apiKey, const std::string& model,
                                               const HeaderMap& extraHeaders) {
  return std::make_shared<AnthropicProvider>(apiKey, model, extraHeaders);
}

std::string AnthropicProvider::Endpoint() { return endpoint; }
std::string AnthropicProvider::Name() { return "anthropic"; }

HeaderMap AnthropicProvider::Headers() {
  return HeaderMap{{"Content-Type", "application/json"},
                   {"anthropic-version", "2023-06-01"},
                   {"anthropic-beta", "prompt-caching-2024-07-31"},
                   {"x-api-key", apiKey}};
}

Result<std::string> AnthropicProvider::PrepareRequest(const std::string& prompt, ValueMap& options) {
  ValueMap body{{"model", model}, {"max_tokens", providerMaxTokens(options_)}, {"system", ValueList{}},
                {"messages", ValueList{}}};
  std::string systemText = textOption(options, "system_prompt");
  if (const auto* tools = toolsOption(options)) {
    addTools(body, *tools, options);
    if (tools->size() >= 2) {
      // The instruction is added before the text is split, so it counts as a paragraph and shares
      // the three-block limit with the caller's system text.
      systemText = systemText.empty() ? std::string(kAnthropicMultiToolInstruction)
                                      : std::string(kAnthropicMultiToolInstruction) + "\n\n" + systemText;
    }
  }
  body["system"] = systemBlocks(systemText);
  ValueMap block = textBlock(prompt);
  if (flagOption(options, "enable_caching")) block["cache_control"] = cachePoint();
  body["messages"] =
      ValueList{Value(ValueMap{{"role", "user"}, {"content", ValueList{Value(std::move(block))}}})};
  // Copied last, so any other caller option, such as "temperature", is added or replaces a field
  // set above. The excluded keys have been handled already: the limit is the provider's own, and
  // "system_prompt" and "enable_caching" are not fields of the API.
  wire::putAll(body, options, {"system_prompt", "max_tokens", "tools", "tool_choice", "enable_caching"});
  return types::encodeMap(body);
}

Result<std::string> AnthropicProvider::PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                                  ValueMap& options) {
  ValueMap body{{"model", model}, {"max_tokens", providerMaxTokens(options_)}, {"system", ValueList{}},
                {"messages", ValueList{}}};
  ValueList system = systemBlocks(textOption(options, "system_prompt"));
  if (const auto* tools = toolsOption(options)) {
    addTools(body, *tools, options);
    // Unlike in PrepareRequest, the instruction follows the system text as a separate block
    // without a cache point, so there can be four system blocks.
    if (tools->size() >= 2) system.emplace_back(textBlock(kAnthropicMultiToolInstruction));
  }
  body["system"] = Value(std::move(system));
  bool caching = flagOption(options, "enable_caching");
  ValueList list;
  for (const auto& m : messages) {
    ValueMap block = textBlock(m.Content);
    // A message's own cache type wins over the general "enable_caching" flag, which only marks
    // messages that name none.
    if (!m.CacheControl.empty()) {
      block["cache_control"] = cachePoint(m.CacheControl);
    } else if (caching) {
      block["cache_control"] = cachePoint();
    }
    list.emplace_back(ValueMap{{"role", m.Role}, {"content", ValueList{Value(std::move(block))}}});
  }
  body["messages"] = Value(std::move(list));
  wire::putAll(body, options,
               {"system_prompt", "max_tokens", "tools", "tool_choice", "enable_caching", "structured_messages"});
  return types::encodeMap(body);
}

Result<std::string> AnthropicProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                                const types::Value& schema) {
  auto encoded = schema.toJson();
  if (!encoded.ok()) return orvane::Error("failed to marshal schema: " + encoded.error().message(), encoded.error());
  // The schema is enforced only by asking for it: its indented JSON becomes part of the system
  // text, so the answer still has to be checked by whoever receives it.
  std::string instruction = "You must respond with a JSON object that strictly adheres to this schema:\n" +
                            json::writeIndented(*encoded) + "\nDo not include any explanatory text, only output valid JSON.";
  ValueMap body{{"model", model},
                {"system", instruction},
                {"messages", ValueList{Value(ValueMap{{"role", "user"}, {"content", prompt}})}}};
  // "system_prompt" is left out because the schema instruction takes the place of the system text.
  wire::putAll(body, options, {"system_prompt"});
  return types::encodeMap(body);
}

Result<std::string> AnthropicProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  ValueMap body{{"model", model},
                {"stream", true},
                {"messages", ValueList{Value(ValueMap{{"role", "user"}, {"content", prompt}})}},
                {"max_tokens", kStreamMaxTokens}};
  if (auto it = options.find("system_prompt");
      it != options.end() && it->second.isText() && !it->second.asText().empty()) {
    body["system"] = it->second;
    // Erased so that the copy at the end does not add a "system_prompt" member next to "system".
    // The erasure is made in the caller's own map, which no longer holds the entry afterwards.
    options.erase(it);
  }
  // Only an integer is taken here; a value of another kind stays in `options` and replaces the
  // default through the copy below.
  if (auto it = options.find("max_tokens"); it != options.end() && it->second.is(Value::Kind::Int)) {
    body["max_tokens"] = it->second;
    options.erase(it);
  }
  if (auto it = options.find("temperature"); it != options.end() && it->second.is(Value::Kind::Float64)) {
    body["temperature"] = it->second;
    options.erase(it);
  }
  // "stream" is excluded so that a caller's option cannot turn streaming off in a body meant for
  // it.
  wire::putAll(body, options, {"stream"});
  return types::encodeMap(body);
}

Result<std::string> AnthropicProvider::ParseResponse(const std::string& body) {
  auto fail = [](const orvane::Error& e) { return orvane::Error("error parsing response: " + e.message(), e); };
  logger->Debug(fmt::format("Raw API response: {}", body));
  auto resp = wire::parseRecord(body, "anthropic.Response");
  if (!resp.ok()) return fail(resp.error());
  std::string stopReason;
  // These members are read only to check their kind; a number as "id", for instance, fails the
  // parse, while an absent or null one passes.
  for (const char* key : {"id", "type", "role", "model", "stop_sequence"}) {
    std::string ignored;
    if (auto err = wire::readText(*resp, key, ignored, std::string("Response.") + key)) return fail(err);
  }
  if (auto err = wire::readText(*resp, "stop_reason", stopReason, "Response.stop_reason")) return fail(err);
  if (auto usage = wire::member(*resp, "usage", wire::Want::Object, "Response.usage"); !usage.ok()) {
    return fail(usage.error());
  }
  auto content = wire::member(*resp, "content", wire::Want::List, "Response.content");
  if (!content.ok()) return fail(content.error());

  struct Block {
    std::string type, text, name;
    // Points into the JSON held by `resp`, which therefore has to outlive `blocks`.
    const json::Json* raw = nullptr;  // the block, for its raw "input"
  };
  std::vector<Block> blocks;
  if (*content) {
    for (const auto& b : **content) {
      Block block;
      // A null block is kept as an empty one: it counts in the emptiness check below but adds
      // nothing to the answer, as its type is empty.
      if (!b.is_null()) {
        if (!b.is_object()) {
          return fail(wire::kindError(b, "Response.content", "anthropic.ContentBlock"));
        }
        for (auto [key, out] : {std::pair{"type", &block.type}, {"text", &block.text}, {"name", &block.name}}) {
          if (auto err = wire::readText(b, key, *out, std::string("Response.content.") + key)) return fail(err);
        }
        std::string id;
        if (auto err = wire::readText(b, "id", id, "Response.content.id")) return fail(err);
        block.raw = &b;
      }
      blocks.push_back(std::move(block));
    }
  }
  if (blocks.empty()) return orvane::Error("empty response from LLM");
  logger->Debug(fmt::format("Number of content blocks: {}", blocks.size()));
  logger->Debug(fmt::format("Stop reason: {}", stopReason));

  std::string answer;
  std::string run;
  std::vector<std::string> calls;
  bool previousWasText = false;
  // Ends the current stretch of text and puts it on a new line of the answer. An empty stretch
  // adds nothing, so two tool calls in a row leave no blank line.
  auto closeRun = [&] {
    if (run.empty()) return;
    if (!answer.empty()) answer += "\n";
    answer += run;
    run.clear();
  };
  // Text gathers in `run`, calls gather in `calls`, and all calls come after all text. The blocks
  // text "a", text "b", a tool call and text "c" give "a b", then "c", then the call, each on its
  // own line.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    logger->Debug(fmt::format("Processing content block {}: type={}", i, b.type));
    if (b.type == "text") {
      if (previousWasText && !run.empty()) run += " ";
      run += b.text;
      logger->Debug(fmt::format("Added text content: {}", b.text));
      previousWasText = true;
      continue;
    }
    previousWasText = false;
    // Blocks of other types are skipped without ending the run of text, though the text after them
    // is joined without a space.
    if (b.type != "tool_use" && b.type != "tool_calls") continue;
    closeRun();
    // A missing "input" is an error, while an explicit null decodes to the null value and goes on
    // to the formatter.
    auto input = b.raw ? wire::rawValue(*b.raw, "input") : Result<Value>(orvane::Error("unexpected end of JSON input"));
    if (!input.ok()) {
      std::string rawText;
      if (b.raw && b.raw->contains("input")) rawText = json::write((*b.raw)["input"]);
      logger->Debug(fmt::format("Error parsing tool input: {}, raw input: {}", input.error().message(), rawText));
      return orvane::Error("error parsing tool input: " + input.error().message(), input.error());
    }
    auto call = utils::FormatFunctionCall(b.name, *input);
    if (!call.ok()) {
      logger->Debug(fmt::format("Error formatting function call: {}", call.error().message()));
      return orvane::Error("error formatting function call: " + call.error().message(), call.error());
    }
    logger->Debug(fmt::format("Added function call: {}", *call));
    calls.push_back(*call);
  }
  closeRun();
  logger->Debug(fmt::format("Number of function calls collected: {}", calls.size()));
  for (size_t i = 0; i < calls.size(); ++i) logger->Debug(fmt::format("Function call {}: {}", i, calls[i]));
  if (!calls.empty()) {
    if (!answer.empty()) answer += "\n";
    answer += orvane::text::join(calls, "\n");
  }
  logger->Debug(fmt::format("Final response: {}", answer));
  return answer;
}

// Has three outcomes besides a malformed event: a piece of text, the end-of-stream error, or an
// error holding kSkipToken for events without text. Callers must tell the last two from real
// failures.
Result<std::string> AnthropicProvider::ParseStreamResponse(const std::string& data) {
  std::string trimmed = orvane::text::trimSpace(data);
  if (trimmed.empty()) return orvane::Error("empty chunk");
  // Tested before parsing because this marker is not valid JSON and would otherwise be reported as
  // malformed.
  if (trimmed == "[DONE]") return llm::EndOfStream();
  auto fail = [](const orvane::Error& e) { return orvane::Error("malformed event: " + e.message(), e); };
  auto ev = wire::parseRecord(data, "anthropic.StreamEvent");
  if (!ev.ok()) return fail(ev.error());
  std::string type;
  if (auto err = wire::readText(*ev, "type", type, "StreamEvent.type")) return fail(err);
  if (auto index = wire::member(*ev, "index", wire::Want::Integer, "StreamEvent.index"); !index.ok()) {
    return fail(index.error());
  }
  auto delta = wire::member(*ev, "delta", wire::Want::Object, "StreamEvent.delta");
  if (!delta.ok()) return fail(delta.error());
  std::string deltaType, deltaText;
  if (*delta) {
    if (auto err = wire::readText(**delta, "type", deltaType, "StreamEvent.delta.type")) return fail(err);
    if (auto err = wire::readText(**delta, "text", deltaText, "StreamEvent.delta.text")) return fail(err);
  }
  if (type == "message_stop") return llm::EndOfStream();
  // An empty text delta falls through to the skip result, so a successful result is never an empty
  // string.
  if (type == "content_block_delta" && deltaType == "text_delta" && !deltaText.empty()) return deltaText;
  return orvane::Error(llm::kSkipToken);
}

Result<std::string> AnthropicProvider::HandleFunctionCalls(const std::string& body) {
  logger->Debug("Handling function calls from response");
  auto calls = utils::ExtractFunctionCalls(body);
  if (!calls.ok()) return orvane::Error("error extracting function calls: " + calls.error().message(), calls.error());
  // No calls is a success with an empty text, not an error and not "[]".
  if (calls->empty()) {
    logger->Debug("No function calls found in the response");
    return std::string();
  }
  ValueList list(calls->begin(), calls->end());
  logger->Debug(fmt::format("Function calls to handle: {}", Value(list).dump()));
  return wire::callsToJSON(*calls);
}

// Shares its entry with SetOption("max_tokens"), so whichever runs last decides the limit.
void AnthropicProvider::SetDefaultOptions(const config::Config& config) { options_["max_tokens"] = config.MaxTokens; }

void AnthropicProvider::SetExtraHeaders(const HeaderMap& headers) { extraHeaders = headers; }

// The logger must not be null, since the parsing methods call it without a check.
void AnthropicProvider::SetLogger(std::shared_ptr<utils::Logger> l) { logger = std::move(l); }

void AnthropicProvider::SetOption(const std::string& key, const types::Value& value) { options_[key] = value; }

}  // namespace orvane::tessel::providers
