/*
 * Builds Cohere chat requests and turns the answers into plain text, with tool calls appended in
 * function-call form. Options stored through SetOption and SetDefaultOptions form the base of each
 * request body, and the options passed with a request are written over them, so stored options
 * must be set before the request is prepared. For streaming, PrepareStreamRequest switches the
 * stream flag on and ParseStreamResponse reads one chunk at a time. JSON access and most error
 * texts come from the wire helpers.
 */
#include "tessel/providers/cohere.h"

#include <fmt/format.h>

#include "platform/text/text.h"
#include "tessel/providers/chat_wire.h"
#include "tessel/utils/response_parser.h"

namespace orvane::tessel::providers {

using types::Value;
using types::ValueList;

CohereProvider::CohereProvider(const std::string& apiKey_, const std::string& model_, const HeaderMap& extraHeaders_)
    : apiKey(apiKey_),
      model(model_),
      extraHeaders(extraHeaders_),
      logger(utils::NewLogger(utils::LogLevel::Info)),
      endpoint(endpointFromEnv("LLM_COHERE_ENDPOINT", kCohereDefaultEndpoint)) {}

std::shared_ptr<Provider> NewCohereProvider(const std::string& apiKey, const std::string& model,
                                            const HeaderMap& extraHeaders) {
  return std::make_shared<CohereProvider>(apiKey, model, extraHeaders);
}

std::string CohereProvider::Endpoint() { return endpoint; }
std::string CohereProvider::Name() { return "cohere"; }

HeaderMap CohereProvider::Headers() {
  HeaderMap headers{{"Content-type", "application/json"}, {"Authorization", "Bearer " + apiKey}};
  // Extra headers are written last, so an extra "Authorization" replaces the one made from the
  // key.
  for (const auto& [k, v] : extraHeaders) headers[k] = v;
  return headers;
}

Result<std::string> CohereProvider::HandleFunctionCalls(const std::string& body) {
  return wire::functionCallsJSON(body);
}

Result<std::string> CohereProvider::PrepareRequest(const std::string& prompt, ValueMap& options) {
  return wire::userPromptBody(model, prompt, options_, options);
}

Result<std::string> CohereProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                             const types::Value& schema) {
  ValueMap body{{"model", model},
                {"messages", ValueList{wire::chatMessage("user", prompt)}},
                {"response_format", ValueMap{{"type", "json_object"}, {"json_schema", schema}}}};
  wire::putAll(body, options_);
  // Caller options come last, so a "response_format" among them replaces the one holding the
  // schema.
  wire::putAll(body, options);
  return types::encodeMap(body);
}

// Splits the history in two: a final user message becomes "message" and everything before it
// "chat_history". For user "A", assistant "B", user "C", the message is "C" and the history holds
// "A" and "B". If the last message has another role, "message" stays empty and the whole list
// becomes history.
Result<std::string> CohereProvider::PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                               ValueMap& options) {
  std::string message;
  size_t historyEnd = messages.size();
  // The empty check must come first, since back() on an empty vector is undefined.
  if (!messages.empty() && messages.back().Role == "user") {
    message = messages.back().Content;
    historyEnd = messages.size() - 1;
  }
  ValueList history;
  for (size_t i = 0; i < historyEnd; ++i) {
    history.emplace_back(ValueMap{{"role", messages[i].Role}, {"message", messages[i].Content}});
  }
  ValueMap body{{"model", model}, {"message", message}, {"chat_history", std::move(history)}};
  // Both keys are held back so that no option can overwrite the split made above.
  wire::putAll(body, options_, {"message", "chat_history"});
  wire::putAll(body, options, {"message", "chat_history", "system_prompt", "structured_messages"});
  auto sys = options.find("system_prompt");
  // Set after the options are merged, so a usable system prompt wins over a "preamble" option.
  if (sys != options.end() && sys->second.isText() && !sys->second.asText().empty()) body["preamble"] = sys->second;
  return types::encodeMap(body);
}

Result<std::string> CohereProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  // Written into the caller's map, where it remains after the call. It has to be there rather than
  // in the stored options, because SetDefaultOptions stores "stream" as false and the caller's
  // value overrides that.
  options["stream"] = true;
  return PrepareRequest(prompt, options);
}

// Checks and collects the whole message first and builds the answer afterwards, so a field of the
// wrong kind fails before any text is logged.
Result<std::string> CohereProvider::ParseResponse(const std::string& body) {
  auto fail = [](const orvane::Error& e) { return orvane::Error("error parsing response: " + e.message(), e); };
  auto resp = wire::parseRecord(body, "cohere.Response");
  if (!resp.ok()) return fail(resp.error());
  auto message = wire::member(*resp, "message", wire::Want::Object, "Response.message");
  if (!message.ok()) return fail(message.error());

  std::vector<std::string> texts;  // text items, in order
  // Counts content items of every type, null ones included, and not just texts. A list holding
  // only a non-text item thus gets past the empty check further down.
  size_t items = 0;
  struct Call {
    std::string name, arguments;
  };
  std::vector<Call> calls;
  if (*message) {
    const json::Json& msg = **message;
    std::string role;
    // Read only for its kind check; the value is not used.
    if (auto err = wire::readText(msg, "role", role, "Response.message.role")) return fail(err);
    auto content = wire::member(msg, "content", wire::Want::List, "Response.message.content");
    if (!content.ok()) return fail(content.error());
    if (*content) {
      for (const auto& item : **content) {
        ++items;
        if (item.is_null()) continue;
        if (!item.is_object()) {
          return fail(wire::kindError(item, "Response.message.content", "cohere.ContentItem"));
        }
        std::string type, text;
        if (auto err = wire::readText(item, "type", type, "Response.message.content.type")) return fail(err);
        if (auto err = wire::readText(item, "text", text, "Response.message.content.text")) return fail(err);
        // Items of other types are dropped, but only after their "type" and "text" have passed the
        // kind checks.
        if (type == "text") texts.push_back(text);
      }
    }
    auto toolCalls = wire::member(msg, "tool_calls", wire::Want::List, "Response.message.tool_calls");
    if (!toolCalls.ok()) return fail(toolCalls.error());
    if (*toolCalls) {
      for (const auto& tc : **toolCalls) {
        Call call;
        if (!tc.is_null()) {
          if (!tc.is_object()) {
            return fail(wire::kindError(tc, "Response.message.tool_calls", "cohere.ToolCall"));
          }
          // Takes "id" and "type" just so that a wrong kind is reported; neither appears in the
          // answer.
          std::string ignored;
          if (auto err = wire::readText(tc, "id", ignored, "Response.message.tool_calls.id")) return fail(err);
          if (auto err = wire::readText(tc, "type", ignored, "Response.message.tool_calls.type")) return fail(err);
          auto fn = wire::member(tc, "function", wire::Want::Object, "Response.message.tool_calls.function");
          if (!fn.ok()) return fail(fn.error());
          if (*fn) {
            if (auto err = wire::readText(**fn, "name", call.name, "Response.message.tool_calls.function.name")) {
              return fail(err);
            }
            if (auto err = wire::readText(**fn, "arguments", call.arguments,
                                          "Response.message.tool_calls.function.arguments")) {
              return fail(err);
            }
          }
        }
        calls.push_back(std::move(call));
      }
    }
  }
  if (items == 0) return orvane::Error("empty response from API");

  std::string answer;
  for (const auto& t : texts) {
    answer += t;
    logger->Debug(fmt::format("Text content: {}", t));
  }
  for (const auto& c : calls) {
    // Arguments arrive as JSON text inside a string and need a second decoding: the text {"x": 1}
    // becomes a map with x set to 1.
    auto args = wire::decodeValue(c.arguments);
    if (!args.ok()) return orvane::Error("error parsing function arguments: " + args.error().message(), args.error());
    auto text = utils::FormatFunctionCall(c.name, *args);
    if (!text.ok()) return orvane::Error("error formatting function call: " + text.error().message(), text.error());
    // The newline only separates. Texts "Hel" and "lo" join directly to "Hello", the first call
    // follows on a new line, and without any text the answer starts with the call itself.
    if (!answer.empty()) answer += "\n";
    answer += *text;
  }
  logger->Debug(fmt::format("Final response: {}", answer));
  return answer;
}

Result<std::string> CohereProvider::ParseStreamResponse(const std::string& data) {
  auto chunk = wire::parseRecord(data, "cohere.StreamChunk");
  if (!chunk.ok()) return chunk.error();
  std::string text;
  if (auto err = wire::readText(*chunk, "text", text, "StreamChunk.text")) return err;
  // A chunk without "text" gives an empty text, not an error.
  return text;
}

void CohereProvider::SetDefaultOptions(const config::Config& config) {
  SetOption("temperature", config.Temperature);
  SetOption("max_tokens", config.MaxTokens);
  SetOption("stream", false);
  // With no seed configured, the key is left alone, so a seed stored earlier stays in force.
  if (config.Seed) SetOption("seed", *config.Seed);
}

void CohereProvider::SetExtraHeaders(const HeaderMap& headers) {
  // Replaces the whole earlier set instead of merging into it.
  extraHeaders = headers;
  logger->Debug("Extra headers set", {"headers", redactHeaderMap(headers)});
}

// The logger is used without a null check by the methods that log, so `l` must not be null.
void CohereProvider::SetLogger(std::shared_ptr<utils::Logger> l) { logger = std::move(l); }

void CohereProvider::SetOption(const std::string& key, const types::Value& value) {
  // The real value is stored; only the log entry below gets the redaction mark. The name is
  // compared in lower case, so "apiKey" and "API_KEY" both count as holding a key.
  options_[key] = value;
  // Values of options whose name says they hold a key never reach the log.
  bool secret = orvane::text::endsWith(orvane::text::toLower(key), "key");
  logger->Debug("Setting option for Cohere", {"key", key, "value", secret ? Value(kRedactedMark) : value});
}

}  // namespace orvane::tessel::providers
