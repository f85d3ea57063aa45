/*
 * Builds chat and text-completion bodies for OpenRouter and reads its replies, stream chunks and
 * tool-call answers. Each builder starts from mergeOptions, which joins per-call and stored
 * options and resolves the model routing, then adds its own members and encodes the map. The
 * parsers share readCommon and forEachChoice, which check the kinds of members throughout the
 * reply while the parsers keep the first choice's values. Stored options, headers and logger are
 * shared by later calls, so they should be set before a request is built.
 */
#include "tessel/providers/openrouter.h"

#include "platform/text/json.h"
#include "platform/text/text.h"
#include "tessel/providers/chat_wire.h"

namespace orvane::tessel::providers {

using types::Value;
using types::ValueList;

namespace {

// Compared with size(), which counts bytes, not characters.
constexpr size_t kCachingThreshold = 1000;  // content must be longer than this
constexpr std::string_view kChatSuffix = "/chat/completions";

// Renames the option to the member name that is sent. A value that is not a map stays where it is;
// a map replaces any "provider" already in the body.
void moveProviderPreferences(ValueMap& body) {
  auto it = body.find("provider_preferences");
  if (it != body.end() && it->second.is(Value::Kind::Map)) {
    body["provider"] = it->second;
    body.erase("provider_preferences");
  }
}

// Strict on kind: a text "true" or the number 1 does not count as true.
bool isTrue(const ValueMap& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->second.isBool() && it->second.asBool();
}

orvane::Error objectExpected(const json::Json& v, const std::string& field) {
  return wire::kindError(v, field, "struct");
}

// The members every reply record shares: "error.message", "id", "model".
struct Common {
  std::string errorMessage, id, model;
};

// An "error" object in the reply is not a failure here. Its message is only collected, so each
// parser can decide when to report it; a returned error means that a member had the wrong kind.
orvane::Error readCommon(const json::Json& rec, const std::string& record, Common& out) {
  auto err = wire::member(rec, "error", wire::Want::Object, record + ".error");
  if (!err.ok()) return err.error();
  if (*err) {
    if (auto e = wire::readText(**err, "message", out.errorMessage, record + ".error.message")) return e;
  }
  if (auto e = wire::readText(rec, "id", out.id, record + ".id")) return e;
  if (auto e = wire::readText(rec, "model", out.model, record + ".model")) return e;
  return {};
}

// Each choice must be an object (or null); `fn` reads one.
template <class Fn>
orvane::Error forEachChoice(const json::Json& rec, const std::string& record, Fn fn) {
  // A missing list is no error and `fn` simply never runs, so callers must notice that themselves,
  // by a flag or an empty result. The first error from `fn` ends the walk and is returned.
  auto choices = wire::member(rec, "choices", wire::Want::List, record + ".choices");
  if (!choices.ok()) return choices.error();
  if (!*choices) return {};
  static const json::Json kEmpty = json::Json::object();
  for (const auto& c : **choices) {
    if (!c.is_null() && !c.is_object()) return objectExpected(c, record + ".choices");
    const json::Json& choice = c.is_null() ? kEmpty : c;  // no copy: `fn` may keep pointers into it
    if (auto e = fn(choice)) return e;
  }
  return {};
}

// Tool calls of a message or delta: a list of {id, type, function {name, arguments}}.
orvane::Error readToolCalls(const json::Json& holder, const std::string& field, const json::Json** out) {
  // Checks kinds only: the texts go into a throwaway string, and "arguments" is not looked at.
  // What the caller gets in *out is a pointer into `holder`, so it may be used only as long as the
  // parsed record lives.
  auto calls = wire::member(holder, "tool_calls", wire::Want::List, field);
  if (!calls.ok()) return calls.error();
  *out = *calls;
  if (!*calls) return {};
  for (const auto& call : **calls) {
    // Null entries are passed over by the check but remain in the list that *out points to.
    if (call.is_null()) continue;
    if (!call.is_object()) return objectExpected(call, field);
    std::string ignored;
    if (auto e = wire::readText(call, "id", ignored, field + ".id")) return e;
    if (auto e = wire::readText(call, "type", ignored, field + ".type")) return e;
    auto fn = wire::member(call, "function", wire::Want::Object, field + ".function");
    if (!fn.ok()) return fn.error();
    if (*fn) {
      if (auto e = wire::readText(**fn, "name", ignored, field + ".function.name")) return e;
    }
  }
  return {};
}

}  // namespace

OpenRouterProvider::OpenRouterProvider(const std::string& apiKey_, const std::string& model_,
                                       const HeaderMap& extraHeaders_)
    : apiKey(apiKey_),
      model(model_),
      extraHeaders(extraHeaders_),
      logger(utils::NewLogger(utils::LogLevel::Info)),
      endpoint(endpointFromEnv("LLM_OPENROUTER_ENDPOINT", kOpenRouterDefaultEndpoint)),
      referer(endpointFromEnv("LLM_OPENROUTER_REFERER", kOpenRouterDefaultReferer)) {
  // `base` is the common root for the sibling addresses. An endpoint ending in
  // "/api/v1/chat/completions" gives a base ending in "/api/v1", and so does one ending in
  // "/api/v1/"; CompletionsEndpoint then appends "/completions". The endpoint itself stays as
  // configured.
  base = endpoint;
  if (orvane::text::endsWith(base, kChatSuffix)) {
    base.resize(base.size() - kChatSuffix.size());
  } else {
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
}

std::shared_ptr<Provider> NewOpenRouterProvider(const std::string& apiKey, const std::string& model,
                                                const HeaderMap& extraHeaders) {
  return std::make_shared<OpenRouterProvider>(apiKey, model, extraHeaders);
}

std::string OpenRouterProvider::Endpoint() { return endpoint; }
std::string OpenRouterProvider::CompletionsEndpoint() const { return base + "/completions"; }
std::string OpenRouterProvider::GenerationEndpoint(const std::string& id) const {
  return base + "/generation?id=" + id;
}
std::string OpenRouterProvider::Name() { return "openrouter"; }

HeaderMap OpenRouterProvider::Headers() {
  HeaderMap headers{{"Content-Type", "application/json"},
                    {"HTTP-Referer", referer},
                    {"Authorization", "Bearer " + apiKey},
                    {"X-Title", "Tessel Integration"}};
  // Extra headers come last and replace built-in ones of the same name.
  for (const auto& [k, v] : extraHeaders) headers[k] = v;
  return headers;
}

// Starts from the caller's options and fills gaps from options_, so per-call values win. The
// caller's map is copied and stays unchanged.
ValueMap OpenRouterProvider::mergeOptions(const ValueMap& options) const {
  ValueMap body = options;
  // Set before the stored options are added: this overrides a per-call "model", and a stored
  // "model" then finds the key taken.
  body["model"] = model;
  for (const auto& [k, v] : options_) {
    if (!body.count(k)) body[k] = v;
  }
  auto fallback = body.find("fallback_models");
  // The provider's own model goes first, so model "a" with fallbacks "b" and "c" sends "models" as
  // a, b, c. A fallback list takes precedence over "auto_route", which is considered only when
  // there is no such list.
  if (fallback != body.end() && fallback->second.is(Value::Kind::TextList)) {
    std::vector<std::string> models{model};
    for (const auto& m : fallback->second.asTextList()) models.push_back(m);
    body["models"] = Value(std::move(models));
    body.erase("fallback_models");
  } else if (isTrue(body, "auto_route")) {
    // Replaces the configured model in this body only; the member `model` keeps its value, which
    // the parsers compare with the reply's model.
    body["model"] = kOpenRouterAutoModel;
    body.erase("auto_route");
  }
  return body;
}

// Common path of the plain, schema and stream builders. `schema` may be null, which means no
// "response_format"; otherwise it is read only during the call.
Result<std::string> OpenRouterProvider::chatRequest(const std::string& prompt, const ValueMap& options,
                                                    const types::Value* schema) {
  ValueMap body = mergeOptions(options);
  moveProviderPreferences(body);
  ValueList messages;
  auto sys = body.find("system_message");
  // The option becomes the first message and is then erased, so it is not sent a second time as a
  // member. The message must be built before the erase, which invalidates `sys`.
  if (sys != body.end() && sys->second.isText()) {
    messages.push_back(wire::chatMessage("system", sys->second.asText()));
    body.erase(sys);
  }
  messages.push_back(wire::chatMessage("user", prompt));
  // Assigned after the merge, so "messages" passed as an option is replaced.
  body["messages"] = Value(std::move(messages));
  if (schema) body["response_format"] = Value(ValueMap{{"type", "json_object"}, {"schema", *schema}});
  // Cache marking is done only in PrepareRequestWithMessages; here a true flag is just taken out
  // of the body.
  if (isTrue(body, "enable_prompt_caching")) body.erase("enable_prompt_caching");
  return types::encodeMap(body);
}

Result<std::string> OpenRouterProvider::PrepareRequest(const std::string& prompt, ValueMap& options) {
  return chatRequest(prompt, options, nullptr);
}

Result<std::string> OpenRouterProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                                 const types::Value& schema) {
  return chatRequest(prompt, options, &schema);
}

Result<std::string> OpenRouterProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  // The copy keeps "stream" out of the caller's map. As a per-call option it also wins over a
  // stored "stream" in mergeOptions.
  ValueMap copy = options;
  copy["stream"] = true;
  return chatRequest(prompt, copy, nullptr);
}

Result<std::string> OpenRouterProvider::PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                                   ValueMap& options) {
  ValueMap body = mergeOptions(options);
  moveProviderPreferences(body);
  // Must be read before the flag is erased below. Caching needs both the flag and a model name
  // beginning with "anthropic/"; for other models the flag has no effect.
  bool caching = isTrue(body, "enable_prompt_caching") && orvane::text::startsWith(model, "anthropic/");
  ValueList list;
  for (const auto& m : messages) {
    // Only long user messages are marked, and the limit is exclusive: 1000 bytes stay a plain
    // message, while 1001 become a one-block list, the form that can carry "cache_control".
    if (caching && m.Role == "user" && m.Content.size() > kCachingThreshold) {
      ValueMap block{{"type", "text"}, {"text", m.Content}, {"cache_control", ValueMap{{"type", "ephemeral"}}}};
      list.emplace_back(ValueMap{{"role", m.Role}, {"content", ValueList{Value(std::move(block))}}});
    } else {
      list.push_back(wire::chatMessage(m.Role, m.Content));
    }
  }
  body["messages"] = Value(std::move(list));
  // Erased whatever its value, since it is an instruction to this builder and not a request
  // member.
  body.erase("enable_prompt_caching");
  return types::encodeMap(body);
}

Result<std::string> OpenRouterProvider::PrepareCompletionRequest(const std::string& prompt, const ValueMap& options) {
  ValueMap body = mergeOptions(options);
  // Set after the merge, so the argument wins over an option of the same name. This body has
  // "prompt" where the chat builders have "messages".
  body["prompt"] = prompt;
  moveProviderPreferences(body);
  return types::encodeMap(body);
}

// Tries two readings of the same body. The chat reading counts only if it succeeds and its first
// choice has content; otherwise its error is dropped and the body is read again as a text
// completion, whose errors are the ones returned.
Result<std::string> OpenRouterProvider::ParseResponse(const std::string& body) {
  // First as a chat reply.
  {
    auto rec = wire::parseRecord(body, "openrouter.ChatResponse");
    Common common;
    std::string content;
    bool haveFirst = false;
    // `rec` may be dereferenced only when parsing succeeded; a parse error lands in `err` instead
    // and skips the choice walk below.
    orvane::Error err = rec.ok() ? readCommon(*rec, "ChatResponse", common) : rec.error();
    if (!err) {
      err = forEachChoice(*rec, "ChatResponse", [&](const json::Json& c) -> orvane::Error {
        std::string text, ignored;
        auto msg = wire::member(c, "message", wire::Want::Object, "ChatResponse.choices.message");
        if (!msg.ok()) return msg.error();
        if (*msg) {
          if (auto e = wire::readText(**msg, "content", text, "ChatResponse.choices.message.content")) return e;
        }
        if (auto e = wire::readText(c, "finish_reason", ignored, "ChatResponse.choices.finish_reason")) return e;
        if (auto e = wire::readText(c, "native_finish_reason", ignored, "ChatResponse.choices.native_finish_reason")) {
          return e;
        }
        // Later choices are still read, so a wrong kind in one of them rejects the chat reading,
        // but their text is not used.
        if (!haveFirst) {
          content = text;
          haveFirst = true;
        }
        return {};
      });
    }
    if (!err && haveFirst && !content.empty()) {
      if (!common.errorMessage.empty()) return orvane::Error("OpenRouter API error: " + common.errorMessage);
      if (!common.id.empty()) logger->Debug("Generation ID", {"id", common.id});
      // Routing or fallback can make another model answer, so a difference is logged, not treated
      // as an error.
      if (!common.model.empty() && common.model != model) {
        logger->Info("Model used", {"requested", model, "actual", common.model});
      }
      return content;
    }
  }
  // Then as a text-completion reply.
  auto fail = [](const orvane::Error& e) { return orvane::Error("error parsing OpenRouter response: " + e.message(), e); };
  auto rec = wire::parseRecord(body, "openrouter.CompletionResponse");
  if (!rec.ok()) return fail(rec.error());
  Common common;
  if (auto err = readCommon(*rec, "CompletionResponse", common)) return fail(err);
  std::vector<std::string> texts;
  if (auto err = forEachChoice(*rec, "CompletionResponse", [&](const json::Json& c) -> orvane::Error {
        std::string text;
        if (auto e = wire::readText(c, "text", text, "CompletionResponse.choices.text")) return e;
        texts.push_back(text);
        return {};
      })) {
    return fail(err);
  }
  // Tested before the empty-list case so that the service's own message is reported. {"error":
  // {"message": "quota"}} has no choices, so the chat reading passes it by, and this line returns
  // "OpenRouter API error: quota".
  if (!common.errorMessage.empty()) return orvane::Error("OpenRouter API error: " + common.errorMessage);
  if (texts.empty()) return orvane::Error("no completion choices in OpenRouter response");
  if (!common.id.empty()) logger->Debug("Generation ID (text completion)", {"id", common.id});
  if (!common.model.empty() && common.model != model) {
    logger->Info("Model used (text completion)", {"requested", model, "actual", common.model});
  }
  logger->Debug("Parsed text completion", {"text", texts.front()});
  return texts.front();
}

// Both an empty chunk and "[DONE]" return empty text, not the end-of-stream or error results
// OpenAIProvider gives. The data is compared untrimmed, so the caller has to pass the bare
// payload.
Result<std::string> OpenRouterProvider::ParseStreamResponse(const std::string& data) {
  if (data.empty() || data == "[DONE]") return std::string();
  auto fail = [](const orvane::Error& e) {
    return orvane::Error("error parsing OpenRouter stream chunk: " + e.message(), e);
  };
  auto rec = wire::parseRecord(data, "openrouter.StreamChunk");
  if (!rec.ok()) return fail(rec.error());
  Common common;
  if (auto err = readCommon(*rec, "StreamChunk", common)) return fail(err);
  // `present` separates a chunk that reports zero tokens from one without usage, which is not
  // logged.
  struct Usage {
    bool present = false;
    int64_t prompt = 0, completion = 0, total = 0;
  } usage;
  auto u = wire::member(*rec, "usage", wire::Want::Object, "StreamChunk.usage");
  if (!u.ok()) return fail(u.error());
  if (*u) {
    usage.present = true;
    // Pairs each key with the field it fills. A counter missing from the object leaves its field
    // at 0, while one of the wrong kind fails the chunk.
    for (auto [key, out] : {std::pair{"prompt_tokens", &usage.prompt},
                            {"completion_tokens", &usage.completion},
                            {"total_tokens", &usage.total}}) {
      auto m = wire::member(**u, key, wire::Want::Integer, std::string("StreamChunk.usage.") + key);
      if (!m.ok()) return fail(m.error());
      if (*m) *out = (*m)->get<int64_t>();
    }
  }
  std::string content;
  const json::Json* toolCalls = nullptr;
  bool haveFirst = false;
  if (auto err = forEachChoice(*rec, "StreamChunk", [&](const json::Json& c) -> orvane::Error {
        std::string text, ignored;
        const json::Json* calls = nullptr;
        auto delta = wire::member(c, "delta", wire::Want::Object, "StreamChunk.choices.delta");
        if (!delta.ok()) return delta.error();
        if (*delta) {
          if (auto e = wire::readText(**delta, "content", text, "StreamChunk.choices.delta.content")) return e;
          if (auto e = readToolCalls(**delta, "StreamChunk.choices.delta.tool_calls", &calls)) return e;
        }
        if (auto e = wire::readText(c, "finish_reason", ignored, "StreamChunk.choices.finish_reason")) return e;
        if (!haveFirst) {
          content = text;
          // Points into `rec`, which lives until the function returns, so the list can still be
          // written to the log below.
          toolCalls = calls;
          haveFirst = true;
        }
        return {};
      })) {
    return fail(err);
  }
  if (!common.errorMessage.empty()) return orvane::Error("OpenRouter API streaming error: " + common.errorMessage);
  if (!common.id.empty()) logger->Debug("Streaming generation ID", {"id", common.id});
  if (!common.model.empty() && common.model != model) {
    logger->Info("Model used for streaming", {"requested", model, "actual", common.model});
  }
  if (usage.present) {
    logger->Debug("Token usage", {"prompt_tokens", usage.prompt, "completion_tokens", usage.completion, "total_tokens",
                                  usage.total});
  }
  // A chunk without choices, for instance one carrying only usage, is valid and yields empty text.
  if (!haveFirst) return std::string();
  // Tool calls are only logged here; the caller receives the content alone.
  if (toolCalls && !toolCalls->empty()) logger->Debug("Tool call in streaming mode", {"data", json::write(*toolCalls)});
  return content;
}

// Answers whether the first choice asks for a call: if so the reply body is returned unchanged for
// the caller to read, otherwise empty text. Errors are kept for bodies that do not parse or have
// members of the wrong kind.
Result<std::string> OpenRouterProvider::HandleFunctionCalls(const std::string& body) {
  auto fail = [](const orvane::Error& e) {
    return orvane::Error("error parsing OpenRouter function call response: " + e.message(), e);
  };
  auto rec = wire::parseRecord(body, "openrouter.ToolCallResponse");
  if (!rec.ok()) return fail(rec.error());
  std::string id, replyModel;
  if (auto e = wire::readText(*rec, "id", id, "ToolCallResponse.id")) return fail(e);
  if (auto e = wire::readText(*rec, "model", replyModel, "ToolCallResponse.model")) return fail(e);
  bool calls = false;
  bool haveFirst = false;
  if (auto err = forEachChoice(*rec, "ToolCallResponse", [&](const json::Json& c) -> orvane::Error {
        std::string ignored;
        bool functionCall = false;
        const json::Json* toolCalls = nullptr;
        auto msg = wire::member(c, "message", wire::Want::Object, "ToolCallResponse.choices.message");
        if (!msg.ok()) return msg.error();
        if (*msg) {
          if (auto e = wire::readText(**msg, "content", ignored, "ToolCallResponse.choices.message.content")) return e;
          auto fc = (*msg)->find("function_call");
          // Any value other than null counts, whatever its kind; the call's content is not
          // checked.
          functionCall = fc != (*msg)->end() && !fc->is_null();
          if (auto e = readToolCalls(**msg, "ToolCallResponse.choices.message.tool_calls", &toolCalls)) return e;
        }
        if (auto e = wire::readText(c, "finish_reason", ignored, "ToolCallResponse.choices.finish_reason")) return e;
        if (!haveFirst) {
          // Either form is enough, a "function_call" or a non-empty "tool_calls" list. Calls in
          // later choices do not change the answer.
          calls = functionCall || (toolCalls && !toolCalls->empty());
          haveFirst = true;
        }
        return {};
      })) {
    return fail(err);
  }
  if (!calls) return std::string();
  logger->Debug("Generation ID with tool calls", {"id", id});
  if (!replyModel.empty() && replyModel != model) {
    logger->Info("Model used for tool calls", {"requested", model, "actual", replyModel});
  }
  return body;
}

// Writes straight into options_, replacing earlier values; the seed is touched only when
// configured. The token limit stays "max_tokens" for all models, without the renaming
// OpenAIProvider does.
void OpenRouterProvider::SetDefaultOptions(const config::Config& config) {
  options_["temperature"] = config.Temperature;
  options_["max_tokens"] = config.MaxTokens;
  if (config.Seed) options_["seed"] = *config.Seed;
  // Depends on order: "enable_reasoning" must be stored through SetOption before this call,
  // because SetOption itself does not add "transforms".
  if (options_.count("enable_reasoning")) options_["transforms"] = Value(std::vector<std::string>{"reasoning"});
}

// Replaces the whole set, including the headers given to the constructor.
void OpenRouterProvider::SetExtraHeaders(const HeaderMap& headers) { extraHeaders = headers; }

// Must not be null, since the parsers log through it without a check.
void OpenRouterProvider::SetLogger(std::shared_ptr<utils::Logger> l) { logger = std::move(l); }

// Stored as given, with no check of key or kind; mergeOptions interprets special keys when the
// next body is built.
void OpenRouterProvider::SetOption(const std::string& key, const types::Value& value) { options_[key] = value; }

}  // namespace orvane::tessel::providers
