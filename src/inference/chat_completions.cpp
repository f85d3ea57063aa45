/*
 * Turns prompts or message lists into chat-completions request bodies, and reads replies and
 * stream chunks back into text. One client serves several services; a traits record supplies their
 * names, defaults and small differences. For a request, the client copies its settings under a
 * mutex, lays the options of that call over them and encodes the result. Replies pass through
 * strict decoders, where a member of the wrong kind fails the whole record, while an absent or
 * null one leaves the field at its default. Parsing keeps no state between calls, so each stream
 * chunk is read by itself.
 */
#include "inference/chat_completions.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/http/client.h"
#include "platform/core/log.h"
#include "platform/text/json.h"
#include "platform/text/text.h"
#include "tessel/providers/chat_wire.h"
#include "tessel/utils/jsonschema.h"

namespace orvane::inference {

using tessel::types::Value;
namespace utils = tessel::utils;

namespace {

// ---- Strict record reading ----------------------------------------------------------------

using tessel::providers::wire::kindError;
using tessel::providers::wire::present;

// When the member is absent or null, `out` is left untouched, so the caller's default stands. A
// number under "id" of a reply is reported at the path "ChatCompletionResponse.id".
orvane::Error readText(const json::Json& obj, const char* key, std::string& out, const std::string& path) {
  const json::Json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_string()) return kindError(*v, path + "." + key, "string");
  out = v->get<std::string>();
  return {};
}

orvane::Error readInt(const json::Json& obj, const char* key, int64_t& out, const std::string& path) {
  const json::Json* v = present(obj, key);
  if (!v) return {};
  // Non-negative integers are held as unsigned, so they are checked against the signed limit
  // before the cast: 9223372036854775808 is one too large and is refused instead of turning
  // negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return kindError(*v, path + "." + key, "int64");
    out = static_cast<int64_t>(u);
    return {};
  }
  // A number written with a fraction, even 5.0, is refused too.
  if (!v->is_number_integer()) return kindError(*v, path + "." + key, "int64");
  out = v->get<int64_t>();
  return {};
}

// Keeps an absent number apart from a zero: no "index" leaves `out` empty, while "index":0 sets it
// to 0.
orvane::Error readOptInt(const json::Json& obj, const char* key, std::optional<int64_t>& out, const std::string& path) {
  if (!present(obj, key)) return {};
  int64_t v = 0;
  if (auto err = readInt(obj, key, v, path)) return err;
  out = v;
  return {};
}

// An object member (null or absent: nullptr).
Result<const json::Json*> readObject(const json::Json& obj, const char* key, const std::string& path,
                                     const std::string& type) {
  // The result has two levels: callers test for an error first and then for a null pointer. The
  // pointer is borrowed, so it may be used only while the parsed record is alive.
  const json::Json* v = present(obj, key);
  if (!v) return static_cast<const json::Json*>(nullptr);
  if (!v->is_object()) return kindError(*v, path + "." + key, type);
  return v;
}

// An array member (null or absent: nullptr).
Result<const json::Json*> readArray(const json::Json& obj, const char* key, const std::string& path,
                                    const std::string& type) {
  const json::Json* v = present(obj, key);
  if (!v) return static_cast<const json::Json*>(nullptr);
  if (!v->is_array()) return kindError(*v, path + "." + key, type);
  return v;
}

// Without a "function" object the name and arguments stay empty, and that is no error. The
// arguments are kept as the text the model sent; whether they hold valid JSON is not checked here.
orvane::Error readToolCall(const json::Json& obj, CerebrasToolCall& out, const std::string& path) {
  if (auto err = readText(obj, "type", out.Type, path)) return err;
  if (auto err = readText(obj, "id", out.ID, path)) return err;
  if (auto err = readOptInt(obj, "index", out.Index, path)) return err;
  auto fn = readObject(obj, "function", path, "inference.CerebrasToolCallFunction");
  if (!fn.ok()) return fn.error();
  if (*fn) {
    if (auto err = readText(**fn, "name", out.Function.Name, path + ".function")) return err;
    if (auto err = readText(**fn, "arguments", out.Function.Arguments, path + ".function")) return err;
  }
  return {};
}

// Shared by whole messages and stream deltas. Items are appended to `out`, so callers pass a fresh
// record.
orvane::Error readToolCalls(const json::Json& obj, std::vector<CerebrasToolCall>& out, const std::string& path) {
  auto list = readArray(obj, "tool_calls", path, "[]inference.CerebrasToolCall");
  if (!list.ok()) return list.error();
  if (!*list) return {};
  for (const auto& item : **list) {
    CerebrasToolCall call;
    // A null item still adds an empty call, which keeps the count and positions equal to those of
    // the array. Other kinds of item fail the record.
    if (item.is_object()) {
      if (auto err = readToolCall(item, call, path + ".tool_calls")) return err;
    } else if (!item.is_null()) {
      return kindError(item, path + ".tool_calls", "inference.CerebrasToolCall");
    }
    out.push_back(std::move(call));
  }
  return {};
}

orvane::Error readMessage(const json::Json& obj, CerebrasMessage& out, const std::string& path) {
  if (auto err = readText(obj, "role", out.Role, path)) return err;
  // Null content reads as empty text, which is usual for a message that carries only tool calls.
  if (auto err = readText(obj, "content", out.Content, path)) return err;
  if (auto err = readToolCalls(obj, out.ToolCalls, path)) return err;
  if (auto err = readText(obj, "tool_call_id", out.ToolCallID, path)) return err;
  return {};
}

// Parses a record body: an object, or null for an empty record.
Result<json::Json> parseRecord(std::string_view text, const std::string& type) {
  return tessel::providers::wire::parseRecord(text, "inference." + type);
}

// ---- Writing ------------------------------------------------------------------------------

orvane::Error finite(const std::optional<double>& v) {
  // JSON has no form for NaN or infinity, so such a number is refused with an error before
  // encoding starts. An absent value passes.
  if (!v || std::isfinite(*v)) return {};
  if (std::isnan(*v)) return orvane::Error("json: unsupported value: NaN");
  return orvane::Error(*v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

// Empty members are left out instead of being sent as "". The ordered type keeps insertion order,
// so the order of the assignments is the order in the body.
json::OrderedJson messageJson(const CerebrasMessage& m) {
  json::OrderedJson o = json::OrderedJson::object();
  if (!m.Role.empty()) o["role"] = m.Role;
  if (!m.Content.empty()) o["content"] = m.Content;
  if (!m.ToolCalls.empty()) {
    json::OrderedJson calls = json::OrderedJson::array();
    for (const auto& c : m.ToolCalls) {
      json::OrderedJson call = json::OrderedJson::object();
      if (!c.Type.empty()) call["type"] = c.Type;
      if (!c.ID.empty()) call["id"] = c.ID;
      // Tested for presence, not value, so index 0 is written.
      if (c.Index) call["index"] = *c.Index;
      json::OrderedJson fn = json::OrderedJson::object();
      if (!c.Function.Name.empty()) fn["name"] = c.Function.Name;
      if (!c.Function.Arguments.empty()) fn["arguments"] = c.Function.Arguments;
      // Written even when it is empty, so each call has a "function" object.
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
    o["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) o["tool_call_id"] = m.ToolCallID;
  return o;
}

json::OrderedJson toolJson(const CerebrasTool& t) {
  json::OrderedJson fn = json::OrderedJson::object();
  // Name and parameters are written in all cases; only an empty description is dropped.
  fn["name"] = t.Function.Name;
  if (!t.Function.Description.empty()) fn["description"] = t.Function.Description;
  fn["parameters"] = t.Function.Parameters;
  json::OrderedJson o = json::OrderedJson::object();
  o["type"] = t.Type;
  o["function"] = std::move(fn);
  return o;
}

// A 64-bit float cut to its whole part, held within the integer range.
int64_t wholePart(double d) {
  // NaN is the one value that differs from itself. It must be caught first, since it would fail
  // both range tests and reach the cast.
  if (!(d == d)) return 0;
  // Casting a double outside the int64 range is undefined behaviour. The largest int64 is about
  // 9.223e18, so the bound of 9.2e18 stops short of it, and values from there up become the
  // maximum. Within the range the cast drops the fraction: 3.9 gives 3 and -3.9 gives -3.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

// Members are written in a fixed order, and those that carry no setting are omitted, which leaves
// the choice to the service. "model" and "messages" are written even when empty.
Result<std::string> encodeRequest(const ChatCompletionRequest& r) {
  if (auto err = finite(r.Temperature)) return err;
  if (auto err = finite(r.TopP)) return err;
  json::OrderedJson o = json::OrderedJson::object();
  o["model"] = r.Model;
  json::OrderedJson messages = json::OrderedJson::array();
  for (const auto& m : r.Messages) messages.push_back(messageJson(m));
  o["messages"] = std::move(messages);
  // Zero stands for "not set" here, so a limit of 0 is never sent.
  if (r.MaxTokens != 0) o["max_tokens"] = r.MaxTokens;
  if (r.ResponseFormat) {
    json::OrderedJson rf = json::OrderedJson::object();
    rf["type"] = r.ResponseFormat->Type;
    if (r.ResponseFormat->JSONSchema) {
      json::OrderedJson js = json::OrderedJson::object();
      js["name"] = r.ResponseFormat->JSONSchema->Name;
      js["schema"] = r.ResponseFormat->JSONSchema->Schema;
      if (r.ResponseFormat->JSONSchema->Strict) js["strict"] = true;
      rf["json_schema"] = std::move(js);
    }
    o["response_format"] = std::move(rf);
  }
  // Optional numbers go by presence, so a seed of 0 or a temperature of 0 is sent, unlike a token
  // limit of 0.
  if (r.Seed) o["seed"] = *r.Seed;
  if (!r.Stop.empty()) o["stop"] = r.Stop;
  if (r.Stream) o["stream"] = true;
  if (r.Temperature) o["temperature"] = *r.Temperature;
  if (r.TopP) o["top_p"] = *r.TopP;
  if (!r.ToolChoice.empty()) o["tool_choice"] = r.ToolChoice;
  if (!r.Tools.empty()) {
    json::OrderedJson tools = json::OrderedJson::array();
    for (const auto& t : r.Tools) tools.push_back(toolJson(t));
    o["tools"] = std::move(tools);
  }
  if (!r.User.empty()) o["user"] = r.User;
  if (r.Logprobs) o["logprobs"] = true;
  if (r.TopLogprobs) o["top_logprobs"] = *r.TopLogprobs;
  return json::write(o);
}

// Reads member by member and stops at the first one of the wrong kind, so a caller gets a complete
// record or an error. Members not named here are not kept, which is why parseChatCompletion parses
// the body again to find an error report.
Result<ChatCompletionResponse> decodeChatCompletionResponse(std::string_view body) {
  const std::string root = "ChatCompletionResponse";
  auto parsed = parseRecord(body, root);
  if (!parsed.ok()) return parsed.error();
  const json::Json& o = *parsed;
  ChatCompletionResponse r;
  if (auto err = readText(o, "id", r.ID, root)) return err;
  if (auto err = readText(o, "object", r.Object, root)) return err;
  if (auto err = readInt(o, "created", r.Created, root)) return err;
  if (auto err = readText(o, "model", r.Model, root)) return err;
  auto choices = readArray(o, "choices", root, "[]inference.ChatCompletionChoice");
  if (!choices.ok()) return choices.error();
  if (*choices) {
    const std::string path = root + ".choices";
    // A null item becomes a choice with default fields, so the list stays as long as the array.
    for (const auto& item : **choices) {
      ChatCompletionChoice c;
      if (item.is_object()) {
        if (auto err = readInt(item, "index", c.Index, path)) return err;
        auto msg = readObject(item, "message", path, "inference.CerebrasMessage");
        if (!msg.ok()) return msg.error();
        if (*msg) {
          if (auto err = readMessage(**msg, c.Message, path + ".message")) return err;
        }
        if (auto err = readText(item, "finish_reason", c.FinishReason, path)) return err;
      } else if (!item.is_null()) {
        return kindError(item, path, "inference.ChatCompletionChoice");
      }
      r.Choices.push_back(std::move(c));
    }
  }
  auto usage = readObject(o, "usage", root, "inference.ChatCompletionUsage");
  if (!usage.ok()) return usage.error();
  // Set only when the reply has a usage object, so missing usage can be told from counts of zero.
  if (*usage) {
    ChatCompletionUsage u;
    const std::string path = root + ".usage";
    if (auto err = readInt(**usage, "prompt_tokens", u.PromptTokens, path)) return err;
    if (auto err = readInt(**usage, "completion_tokens", u.CompletionTokens, path)) return err;
    if (auto err = readInt(**usage, "total_tokens", u.TotalTokens, path)) return err;
    r.Usage = u;
  }
  return r;
}

// Follows the same scheme as the whole reply, but with deltas in place of messages, and with a
// finish reason and token counts that may be missing.
Result<streamChunk> decodeStreamChunk(std::string_view data) {
  const std::string root = "streamChunk";
  auto parsed = parseRecord(data, root);
  if (!parsed.ok()) return parsed.error();
  const json::Json& o = *parsed;
  streamChunk r;
  if (auto err = readText(o, "id", r.ID, root)) return err;
  if (auto err = readText(o, "object", r.Object, root)) return err;
  if (auto err = readInt(o, "created", r.Created, root)) return err;
  if (auto err = readText(o, "model", r.Model, root)) return err;
  auto choices = readArray(o, "choices", root, "[]inference.streamChoice");
  if (!choices.ok()) return choices.error();
  if (*choices) {
    const std::string path = root + ".choices";
    for (const auto& item : **choices) {
      streamChoice c;
      if (item.is_object()) {
        if (auto err = readInt(item, "index", c.Index, path)) return err;
        auto delta = readObject(item, "delta", path, "inference.streamChoiceDelta");
        if (!delta.ok()) return delta.error();
        if (*delta) {
          const std::string dpath = path + ".delta";
          if (auto err = readText(**delta, "role", c.Delta.Role, dpath)) return err;
          if (auto err = readText(**delta, "content", c.Delta.Content, dpath)) return err;
          if (auto err = readToolCalls(**delta, c.Delta.ToolCalls, dpath)) return err;
        }
        // Presence is tested separately because readText leaves the text empty in both cases. A
        // null reason, as in the middle of a stream, leaves FinishReason unset, while "" sets it
        // to an empty text.
        if (present(item, "finish_reason")) {
          std::string reason;
          if (auto err = readText(item, "finish_reason", reason, path)) return err;
          c.FinishReason = reason;
        }
      } else if (!item.is_null()) {
        return kindError(item, path, "inference.streamChoice");
      }
      r.Choices.push_back(std::move(c));
    }
  }
  auto usage = readObject(o, "usage", root, "inference.streamUsage");
  if (!usage.ok()) return usage.error();
  if (*usage) {
    streamUsage u;
    const std::string path = root + ".usage";
    // Each count is optional by itself, so a usage object with only one of the two is accepted.
    if (auto err = readOptInt(**usage, "prompt_tokens", u.PromptTokens, path)) return err;
    if (auto err = readOptInt(**usage, "completion_tokens", u.CompletionTokens, path)) return err;
    r.Usage = u;
  }
  return r;
}

// Case is ignored: "AI" becomes "assistant" and "System" becomes "system". A role outside the
// known ones, for example "human", is sent as "user", so this cannot fail.
std::string mapChatRole(std::string_view role) {
  std::string lower = text::toLower(role);
  if (lower == "ai") return "assistant";
  if (lower == "system" || lower == "assistant" || lower == "tool") return lower;
  return "user";
}

// Keeps the order of the tools. A tool of another type is logged and skipped, but parameters that
// cannot be turned into JSON fail the whole conversion.
Result<std::vector<CerebrasTool>> convertToolsToCerebras(const std::vector<utils::Tool>& tools) {
  std::vector<CerebrasTool> out;
  for (const auto& tool : tools) {
    if (tool.Type != "function") {
      log::logLine("Warning: Skipping non-function tool type '" + tool.Type + "'");
      continue;
    }
    CerebrasTool t;
    t.Type = "function";
    t.Function.Name = tool.Function.Name;
    t.Function.Description = tool.Function.Description;
    // A function without parameters gets the schema of an object with no properties, so
    // "parameters" is an object schema and not null.
    if (tool.Function.Parameters.empty()) {
      json::OrderedJson schema = json::OrderedJson::object();
      schema["type"] = "object";
      schema["properties"] = json::OrderedJson::object();
      t.Function.Parameters = std::move(schema);
    } else {
      auto params = tessel::types::mapToJson(tool.Function.Parameters);
      if (!params.ok()) return params.error();
      t.Function.Parameters = std::move(*params);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The flag in the answer tells whether the text names a function or is one of the plain modes.
// "AUTO" gives "auto" with false; "get_weather" gives "get_weather" with true.
ToolChoice getCerebrasToolChoice(const Value& value) {
  if (value.isNull()) return {"auto", false};
  if (value.isText()) {
    std::string lower = text::toLower(value.asText());
    if (lower == "auto" || lower == "none" || lower == "required") return {lower, false};
    log::logLine("Interpreting tool_choice string '" + value.asText() + "' as specific function request.");
    // The name is returned as written, not lowered, since function names may depend on case.
    return {value.asText(), true};
  }
  if (value.is(Value::Kind::Map)) {
    const auto& m = value.asMap();
    auto type = m.find("type");
    auto fn = m.find("function");
    // Both members are compared with end() before they are read. A map of type "function" whose
    // "function" map has a text "name" yields that name; other maps fall through to the warning
    // and "auto".
    if (type != m.end() && type->second.isText() && type->second.asText() == "function" && fn != m.end() &&
        fn->second.is(Value::Kind::Map)) {
      auto name = fn->second.asMap().find("name");
      if (name != fn->second.asMap().end() && name->second.isText()) return {name->second.asText(), true};
    }
  }
  log::logLine("Warning: Unsupported tool_choice type: " + value.typeName() + ". Defaulting to 'auto'.");
  return {"auto", false};
}

// Only the first choice is used; further choices are ignored.
Result<std::string> parseChatCompletion(const std::string& body, utils::Logger& logger) {
  auto response = decodeChatCompletionResponse(body);
  if (!response.ok()) {
    logger.Error("Failed to unmarshal Cerebras response", {"error", response.error(), "body", body});
    return orvane::Error("failed to unmarshal Cerebras response: " + response.error().message(), response.error());
  }
  if (!response->Choices.empty()) {
    const auto& choice = response->Choices.front();
    // Empty text without an error means that the model asked for tools. The calls are got by
    // passing the same body to HandleFunctionCalls.
    if (choice.FinishReason == "tool_calls") {
      logger.Info("Tool calls requested by model (handled by HandleFunctionCalls)",
                  {"num_calls", choice.Message.ToolCalls.size()});
      return std::string();
    }
    return choice.Message.Content;
  }
  logger.Warn("No choices found in Cerebras response", {"body", body});
  // An error reply can decode without trouble and simply have no choices, because the decoder does
  // not look at "error". The body is therefore parsed once more as plain JSON, so that the
  // service's own report is returned in place of the general message.
  auto generic = json::parse(body);
  if (generic.ok() && generic->is_object()) {
    auto err = generic->find("error");
    if (err != generic->end()) return orvane::Error("cerebras API error: " + json::dump(*err));
  }
  return orvane::Error("no response choices returned from Cerebras");
}

Result<std::string> parseChatCompletionStream(const std::string& data, utils::Logger& logger) {
  std::string trimmed = text::trimSpace(data);
  // "[DONE]" marks the end of a stream and is not a JSON object, so it must be caught before
  // decoding. It gives empty text, just as a blank chunk does.
  if (trimmed.empty() || trimmed == "[DONE]") return std::string();
  auto chunk = decodeStreamChunk(trimmed);
  if (!chunk.ok()) {
    auto generic = json::parse(trimmed);
    if (generic.ok() && generic->is_object()) {
      auto member = generic->find("error");
      if (member != generic->end()) {
        logger.Error("Received error structure in stream", {"error", *member});
        if (member->is_object()) {
          auto msg = member->find("message");
          if (msg != member->end() && msg->is_string()) {
            return orvane::Error("streaming API error: " + msg->get<std::string>());
          }
        }
        return orvane::Error("received unknown error structure in stream: " + json::dump(*generic));
      }
    }
    logger.Error("Failed to unmarshal stream chunk", {"error", chunk.error(), "chunk", trimmed});
    return orvane::Error("failed to unmarshal stream chunk: " + chunk.error().message(), chunk.error());
  }
  if (chunk->Choices.empty()) return std::string();
  const auto& choice = chunk->Choices.front();
  // A delta with tool calls gives empty text, even when it also has content; the pieces of the
  // calls are only counted in the log.
  if (!choice.Delta.ToolCalls.empty()) {
    logger.Info("Received tool call delta in stream", {"count", choice.Delta.ToolCalls.size()});
    return std::string();
  }
  // The reason is only logged, and the content is still returned, so text that arrives together
  // with a finish reason is not lost.
  if (choice.FinishReason) logger.Debug("Stream finished", {"reason", *choice.FinishReason});
  return choice.Delta.Content;
}

// Returns either a JSON array of tool calls or the body unchanged. A body that cannot be decoded,
// has no choices or did not finish with "tool_calls" counts as a plain answer and is no error
// here.
Result<std::string> handleChatCompletionFunctionCalls(const std::string& body, utils::Logger& logger) {
  auto response = decodeChatCompletionResponse(body);
  if (!response.ok() || response->Choices.empty()) return body;
  const auto& choice = response->Choices.front();
  if (choice.FinishReason != "tool_calls" || choice.Message.ToolCalls.empty()) return body;
  logger.Info("Handling tool calls", {"count", choice.Message.ToolCalls.size()});
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& call : choice.Message.ToolCalls) {
    // Only id, type, name and arguments are carried over; the index is dropped, as the order in
    // the array gives the position.
    utils::ToolCall record{call.ID, call.Type, utils::ToolCallFunction{call.Function.Name, call.Function.Arguments}};
    auto encoded = utils::toJson(record);
    if (!encoded.ok()) {
      logger.Error("Failed to marshal tessel tool calls for handling", {"error", encoded.error()});
      // The body stays the answer's text; the error says why it was not turned into calls.
      return orvane::Error("failed to marshal tool calls: " + encoded.error().message(), encoded.error());
    }
    list.push_back(std::move(*encoded));
  }
  return json::write(list);
}

// ---- Traits -------------------------------------------------------------------------------

const ChatCompletionsTraits& cerebrasTraits() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ makes this initialisation run once even when threads race to it.
  static const ChatCompletionsTraits t{
      .name = "cerebras",
      .label = "Cerebras",
      .defaultEndpoint = "https://api.cerebras.ai/v1/chat/completions",
      .endpointVariable = "CEREBRAS_BASE_URL",
      .defaultModel = "llama-4-scout-17b-16e-instruct",
      .modelVariable = "CEREBRAS_MODEL_NAME",
      .defaultMaxTokens = 1000,
      .userAgent = "Pellin/1.0 (via Tessel Provider)",
      .acceptHeader = false,
      .responseFormatType = "json_schema",
      .defaultTopP = false,
      .functionChoiceWarning = "Warning: Specific tool_choice map provided, assigning 'auto' for now.",
      .functionChoiceWarningWithMessages = true,
      .prepareMessage = "Preparing request",
      .prepareMessagesMessage = "Preparing request with messages",
      .detailedPrepareFields = true,
      .schemaErrorFields = true,
      .calledKeyText = "apiKey",
      .optionMessage = "Setting option",
      .extraHeadersMessage = "Extra headers set",
      .defaultsMessage = "Default options applied",
  };
  return t;
}

const ChatCompletionsTraits& deepseekTraits() {
  // Several of these flags steer branches in the client: acceptHeader adds an Accept header,
  // defaultTopP lets SetDefaultOptions take top_p from the configuration, and
  // functionChoiceWarningWithMessages set to false silences the warning for message lists.
  // detailedPrepareFields and schemaErrorFields affect only what is logged.
  static const ChatCompletionsTraits t{
      .name = "deepseek",
      .label = "Deepseek",
      .defaultEndpoint = "https://api.deepseek.com/v1/chat/completions",
      .endpointVariable = "DEEPSEEK_BASE_URL",
      .defaultModel = "deepseek-chat",
      .modelVariable = "DEEPSEEK_MODEL_NAME",
      .defaultMaxTokens = 2048,
      .userAgent = "Calder/1.0 (via Tessel Provider)",
      .acceptHeader = true,
      .responseFormatType = "json_object",
      .defaultTopP = true,
      .functionChoiceWarning = "Warning: Unsupported tool_choice map provided for Deepseek, assigning 'auto'.",
      .functionChoiceWarningWithMessages = false,
      .prepareMessage = "Preparing Deepseek request",
      .prepareMessagesMessage = "Preparing Deepseek request with messages",
      .detailedPrepareFields = false,
      .schemaErrorFields = false,
      .calledKeyText = "apiKey present",
      .optionMessage = "Deepseek setting option",
      .extraHeadersMessage = "Deepseek extra headers set",
      .defaultsMessage = "Deepseek default options applied",
  };
  return t;
}

// ---- The shared provider implementation ---------------------------------------------------

ChatCompletionsClient::ChatCompletionsClient(const ChatCompletionsTraits& traits, const std::string& apiKey,
                                             const std::string& model, const HeaderMap& extraHeaders)
    : traits_(traits), logger_(utils::NewLogger(utils::LogLevel::Info)) {
  const std::string provider = "New" + traits_.label + "Provider";
  // Only whether a key was given is logged, not the key.
  log::logLine("[DEBUG] " + provider + " called! " + traits_.calledKeyText + ": " + (apiKey.empty() ? "false" : "true") +
               ", model: " + model);
  s_.apiKey = apiKey;
  s_.model = model;
  s_.maxTokens = traits_.defaultMaxTokens;
  // The given model wins, then the environment variable, then the traits default. A variable that
  // is set but empty counts as unset. This is read once, at construction, whereas Endpoint reads
  // its variable on each call.
  if (s_.model.empty()) {
    const char* env = std::getenv(traits_.modelVariable);
    if (env && *env) {
      s_.model = env;
      log::logLine(traits_.label + " model set from " + traits_.modelVariable + ": " + s_.model);
    } else {
      s_.model = traits_.defaultModel;
      log::logLine(traits_.label + " model defaulting to " + s_.model);
    }
  }
  for (const auto& [k, v] : extraHeaders) s_.extraHeaders[k] = v;
  log::logLine(provider + " created: model=" + s_.model);
}

// Returns a counted copy of the pointer, so the logger stays alive for the caller even if
// SetLogger replaces it meanwhile. It takes the mutex, so it must not be called while that is
// held.
std::shared_ptr<utils::Logger> ChatCompletionsClient::currentLogger() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logger_;
}

// Gives a copy taken under the lock, so the fields belong together; later changes do not reach it.
ChatCompletionsSettings ChatCompletionsClient::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_;
}

std::string ChatCompletionsClient::Endpoint() {
  const char* env = std::getenv(traits_.endpointVariable);
  if (env && *env) {
    // The address may carry credentials, so the log gets the redacted form while the caller gets
    // the full one.
    log::logLine("Using " + traits_.label + " endpoint from environment: " + http::redactUrl(env));
    return env;
  }
  return traits_.defaultEndpoint;
}

HeaderMap ChatCompletionsClient::Headers() {
  std::lock_guard<std::mutex> lock(mutex_);
  HeaderMap h{{"Content-Type", "application/json"}, {"User-Agent", traits_.userAgent}};
  if (traits_.acceptHeader) h["Accept"] = "application/json";
  if (!s_.apiKey.empty()) {
    h["Authorization"] = "Bearer " + s_.apiKey;
  } else {
    // Uses logger_ directly because the mutex is already held; currentLogger would lock it a
    // second time, which std::mutex does not allow.
    logger_->Warn(traits_.label + " API key is missing when generating headers");
  }
  // Applied last, so an extra header replaces a built-in one stored under the same name,
  // Authorization included.
  for (const auto& [k, v] : s_.extraHeaders) h[k] = v;
  return h;
}

// The one place where requests are put together: settings first, then the options of this call
// over them, then encoding. Options of an unexpected kind are skipped and the setting stands. The
// client's own settings are not changed, so options last for one request.
Result<std::string> ChatCompletionsClient::build(std::vector<CerebrasMessage> messages, const ValueMap& options,
                                                 bool withMessages) {
  ChatCompletionsSettings copy;
  std::shared_ptr<utils::Logger> logger;
  {
    // The lock covers only the copying; converting tools, logging and encoding run without it.
    // Taking the fields in one go keeps a concurrent SetOption from giving a half-changed mixture.
    std::lock_guard<std::mutex> lock(mutex_);
    copy.model = s_.model;
    copy.maxTokens = s_.maxTokens;
    copy.temperature = s_.temperature;
    copy.topP = s_.topP;
    copy.seed = s_.seed;
    // Only a marker is copied, since the body does not contain the key and just its absence
    // matters below.
    copy.apiKey = s_.apiKey.empty() ? std::string() : std::string("set");
    logger = logger_;
  }

  ChatCompletionRequest req;
  req.Model = copy.model;
  req.Messages = std::move(messages);
  req.MaxTokens = copy.maxTokens;
  req.Temperature = copy.temperature;
  req.TopP = copy.topP;
  req.Seed = copy.seed;

  auto find = [&](const char* key) -> const Value* {
    auto it = options.find(key);
    // The pointer leads into the caller's map, so the map must not change while the value is in
    // use.
    return it == options.end() ? nullptr : &it->second;
  };
  // An empty model name is ignored, so it cannot blank out the configured model.
  if (const Value* v = find("model"); v && v->isText() && !v->asText().empty()) req.Model = v->asText();
  if (const Value* v = find("max_tokens")) {
    // Values of zero or below keep the configured limit. A float is cut to its whole part: 256.7
    // gives 256.
    if (v->is(Value::Kind::Float64) && v->asFloat() > 0) {
      req.MaxTokens = wholePart(v->asFloat());
    } else if (v->is(Value::Kind::Int) && v->asInt() > 0) {
      req.MaxTokens = v->asInt();
    }
  }
  // Only a float counts, so an integer 1 is ignored here and the configured temperature stays. A
  // float of 0.0 is accepted and sent.
  if (const Value* v = find("temperature"); v && v->is(Value::Kind::Float64)) req.Temperature = v->asFloat();
  if (const Value* v = find("top_p"); v && v->is(Value::Kind::Float64)) req.TopP = v->asFloat();
  if (const Value* v = find("seed")) {
    // Unlike the token limit, a seed may be zero or negative.
    if (v->is(Value::Kind::Float64)) {
      req.Seed = wholePart(v->asFloat());
    } else if (v->is(Value::Kind::Int64) || v->is(Value::Kind::Int)) {
      req.Seed = v->asInt();
    }
  }
  if (const Value* v = find("stop"); v && v->is(Value::Kind::TextList)) req.Stop = v->asTextList();
  if (const Value* v = find("tools"); v && v->is(Value::Kind::Tools)) {
    // If each of the tools is skipped, the list ends up empty and the request has no "tools"
    // member.
    auto tools = convertToolsToCerebras(v->asTools());
    if (!tools.ok()) return tools.error();
    req.Tools = std::move(*tools);
  }
  if (const Value* v = find("tool_choice")) {
    ToolChoice choice = getCerebrasToolChoice(*v);
    // A request for one particular function is sent as "auto", so the model may still answer
    // without it or pick another. The traits decide whether this is logged, and for message lists
    // a second flag must allow it as well.
    if (choice.functionChoice) {
      if (!traits_.functionChoiceWarning.empty() && (!withMessages || traits_.functionChoiceWarningWithMessages)) {
        log::logLine(traits_.functionChoiceWarning);
      }
      req.ToolChoice = "auto";
    } else {
      req.ToolChoice = choice.text;
    }
  }
  // Only a true value has an effect; a false one leaves "stream" out of the body.
  if (const Value* v = find("stream"); v && v->isBool() && v->asBool()) req.Stream = true;
  // This key is filled by putSchemaOption. A value of another kind is logged as an error, and the
  // request goes on without a response format.
  if (const Value* v = find("_schema_internal")) {
    if (v->is(Value::Kind::Schema)) {
      ChatResponseFormat rf;
      rf.Type = traits_.responseFormatType;
      // With Strict false, the encoder leaves the "strict" member out.
      rf.JSONSchema = ResponseFormatJSONSchema{"structured_output", v->asSchema().document(), false};
      req.ResponseFormat = std::move(rf);
    } else if (traits_.schemaErrorFields) {
      logger->Error("Schema in options is not a *jsonschema.Schema", {"type", v->typeName()});
    } else {
      logger->Error("Schema in options is not a *jsonschema.Schema");
    }
  }

  if (withMessages) {
    // The branches differ only in the fields they log; the request is complete by now.
    if (traits_.detailedPrepareFields) {
      logger->Debug(traits_.prepareMessagesMessage, {"provider", traits_.name, "model", req.Model, "streaming",
                                                     req.Stream, "num_msgs", req.Messages.size(), "has_tools",
                                                     !req.Tools.empty()});
    } else {
      logger->Debug(traits_.prepareMessagesMessage,
                    {"provider", traits_.name, "model", req.Model, "num_msgs", req.Messages.size()});
    }
  } else if (traits_.detailedPrepareFields) {
    logger->Debug(traits_.prepareMessage,
                  {"provider", traits_.name, "model", req.Model, "streaming", req.Stream, "has_tools", !req.Tools.empty()});
  } else {
    logger->Debug(traits_.prepareMessage, {"provider", traits_.name, "model", req.Model, "streaming", req.Stream});
  }
  // A missing key does not stop the request, because the key travels in the headers and not in
  // this body.
  if (copy.apiKey.empty()) logger->Warn("API key is not set for " + traits_.label + " provider");
  return encodeRequest(req);
}

// The prompt becomes a single user message. A system message needs PrepareRequestWithMessages.
Result<std::string> ChatCompletionsClient::PrepareRequest(const std::string& prompt, ValueMap& options) {
  CerebrasMessage m;
  m.Role = "user";
  m.Content = prompt;
  return build({std::move(m)}, options, false);
}

Result<std::string> ChatCompletionsClient::PrepareRequestWithMessages(
    const std::vector<tessel::types::MemoryMessage>& messages, ValueMap& options) {
  std::vector<CerebrasMessage> out;
  out.reserve(messages.size());
  for (const auto& msg : messages) {
    // Only role and content are taken over, in the given order.
    CerebrasMessage m;
    m.Role = mapChatRole(msg.Role);
    m.Content = msg.Content;
    out.push_back(std::move(m));
  }
  return build(std::move(out), options, true);
}

// Accepts a finished schema as it is, and derives one from other values. The entry is written into
// the caller's map and is not removed afterwards, so using that map again sends the schema again.
// When no schema can be derived, the map is left unchanged.
orvane::Error putSchemaOption(ValueMap& options, const Value& schema) {
  if (schema.is(Value::Kind::Schema)) {
    options["_schema_internal"] = schema;
    return {};
  }
  utils::SchemaGenerator generator;
  auto derived = generator.ReflectValue(schema);
  if (!derived) {
    return orvane::Error("no JSON schema could be derived from the provided schema type " + schema.typeName());
  }
  options["_schema_internal"] = Value(std::move(*derived));
  return {};
}

Result<std::string> ChatCompletionsClient::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                                     const Value& schema) {
  // Must come before PrepareRequest, which finds the schema through the options.
  if (auto err = putSchemaOption(options, schema)) return err;
  return PrepareRequest(prompt, options);
}

Result<std::string> ChatCompletionsClient::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  // Overwrites an earlier "stream" option in the caller's map, even one set to false.
  options["stream"] = Value(true);
  return PrepareRequest(prompt, options);
}

Result<std::string> ChatCompletionsClient::ParseResponse(const std::string& body) {
  // The temporary pointer lives until the whole expression has ended, so the logger cannot vanish
  // during parsing.
  return parseChatCompletion(body, *currentLogger());
}

Result<std::string> ChatCompletionsClient::ParseStreamResponse(const std::string& data) {
  return parseChatCompletionStream(data, *currentLogger());
}

Result<std::string> ChatCompletionsClient::HandleFunctionCalls(const std::string& body) {
  return handleChatCompletionFunctionCalls(body, *currentLogger());
}

// Fills gaps from the configuration without overriding earlier choices, so it may run after
// SetOption. For the key, a gap is an empty text.
void ChatCompletionsClient::SetDefaultOptions(const tessel::config::Config& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (s_.apiKey.empty() && config.APIKeys) {
    auto it = config.APIKeys->find(traits_.name);
    if (it != config.APIKeys->end() && !it->second.empty()) s_.apiKey = it->second;
  }
  // A model equal to the traits default counts as not chosen, even if it was given explicitly; a
  // different model, say from the environment, is kept.
  if ((s_.model.empty() || s_.model == traits_.defaultModel) && !config.Model.empty()) s_.model = config.Model;
  // The same rule with numbers: where the default is 1000 and the configuration says 4000, a limit
  // of 1000 becomes 4000, while 500 stays 500.
  if ((s_.maxTokens == 0 || s_.maxTokens == traits_.defaultMaxTokens) && config.MaxTokens > 0) {
    s_.maxTokens = config.MaxTokens;
  }
  // A configured 0 means "not set" and is skipped, but a 0 stored earlier through SetOption counts
  // as set and is kept.
  if (!s_.temperature && config.Temperature > 0) s_.temperature = config.Temperature;
  if (traits_.defaultTopP && !s_.topP && config.TopP > 0) s_.topP = config.TopP;
  if (!s_.seed && config.Seed) s_.seed = *config.Seed;
  logger_->Info(traits_.defaultsMessage, {"model", s_.model, "maxTokens", s_.maxTokens});
}

void ChatCompletionsClient::SetExtraHeaders(const HeaderMap& headers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Merges into what is there: names given earlier stay, and a repeated name takes the new value.
  for (const auto& [k, v] : headers) s_.extraHeaders[k] = v;
  // Header values can hold credentials, so the log gets the redacted map.
  logger_->Debug(traits_.extraHeadersMessage, {"headers", tessel::providers::redactHeaderMap(s_.extraHeaders)});
}

void ChatCompletionsClient::SetLogger(std::shared_ptr<utils::Logger> logger) {
  // A null pointer leaves the present logger in place, which is why other methods use it without a
  // check.
  if (!logger) return;
  std::lock_guard<std::mutex> lock(mutex_);
  logger_ = std::move(logger);
  logger_->Debug("Logger configured for " + traits_.label + " provider");
}

void ChatCompletionsClient::SetOption(const std::string& key, const Value& value) {
  // Comes before the lock, because currentLogger takes the same mutex and would block on it. Only
  // the option's name is logged, since the value can be an API key.
  currentLogger()->Debug(traits_.optionMessage, {"key", key});
  std::lock_guard<std::mutex> lock(mutex_);
  if (key == "model") {
    if (value.isText()) s_.model = value.asText();
  } else if (key == "api_key") {
    if (value.isText()) s_.apiKey = value.asText();
  } else if (key == "max_tokens") {
    // Follows the rules of build, but the change lasts for later requests. A known key with a
    // value of the wrong kind is ignored without a message.
    if (value.is(Value::Kind::Float64) && value.asFloat() > 0) {
      s_.maxTokens = wholePart(value.asFloat());
    } else if (value.is(Value::Kind::Int) && value.asInt() > 0) {
      s_.maxTokens = value.asInt();
    }
  } else if (key == "temperature") {
    if (value.is(Value::Kind::Float64)) s_.temperature = value.asFloat();
  } else if (key == "top_p") {
    if (value.is(Value::Kind::Float64)) s_.topP = value.asFloat();
  } else if (key == "seed") {
    if (value.is(Value::Kind::Float64)) {
      s_.seed = wholePart(value.asFloat());
    } else if (value.is(Value::Kind::Int64) || value.is(Value::Kind::Int)) {
      s_.seed = value.asInt();
    }
  } else {
    // The mutex is held here, so logger_ is used directly. Unknown options change nothing.
    logger_->Warn("Attempted to set unknown option for " + traits_.label + "Provider", {"key", key});
  }
}

}  // namespace orvane::inference
