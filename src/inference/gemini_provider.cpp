/*
 * Speaks the Gemini generateContent format for the tessel library: it turns a prompt or a message
 * list into a JSON body, builds the URL and headers that go with it, and takes the answer text out
 * of the reply. The constructor fills the settings in `s_` from its arguments and the environment,
 * and `SetDefaultOptions` and the setters change them later. `mutex_` guards both `s_` and
 * `logger_`; it is not recursive, so code that holds it logs through `logger_` directly, while
 * helpers that call `currentLogger` must run after it is released. No method here performs the
 * HTTP exchange itself.
 */
#include "inference/gemini_provider.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/json.h"
#include "platform/core/log.h"
#include "platform/text/text.h"
#include "tessel/providers/chat_wire.h"

namespace orvane::inference {

using tessel::types::Value;
namespace utils = tessel::utils;

namespace {

using tessel::providers::wire::kindError;
using tessel::providers::wire::present;

// One decoded content object. The role is type-checked and kept, but `ParseResponse` reads only
// the parts.
struct GeminiContentRecord {
  std::string role;
  std::vector<std::string> parts;
};

// One content object: "role" and "parts" ([{"text": ...}]).
orvane::Error readContent(const json::Json& obj, GeminiContentRecord& out, const std::string& path) {
  // An absent field leaves the record as it was, so the caller must pass a fresh one. A field of
  // the wrong type ends the read with an error that carries its path.
  if (const json::Json* role = present(obj, "role")) {
    if (!role->is_string()) return kindError(*role, path + ".role", "string");
    out.role = role->get<std::string>();
  }
  if (const json::Json* parts = present(obj, "parts")) {
    if (!parts->is_array()) return kindError(*parts, path + ".parts", "[]inference.GeminiPart");
    for (const auto& part : *parts) {
      std::string text;
      if (part.is_object()) {
        if (const json::Json* t = present(part, "text")) {
          if (!t->is_string()) return kindError(*t, path + ".parts.text", "string");
          text = t->get<std::string>();
        }
      } else if (!part.is_null()) {
        return kindError(part, path + ".parts", "inference.GeminiPart");
      }
      // Each array element takes one slot, even a null part or an object without text, which adds
      // an empty string: [null, {"text":"a"}] becomes ["", "a"]. Positions in the record therefore
      // match those in the reply.
      out.parts.push_back(std::move(text));
    }
  }
  // A default-constructed error tests as false, which is how the `if (auto err = ...)` in
  // `decodeGeminiResponse` tells success from failure.
  return {};
}

// The optional keeps a candidate without content apart from one whose content has no parts;
// `ParseResponse` accepts neither as an answer.
struct GeminiCandidateRecord {
  std::optional<GeminiContentRecord> content;
};

// Checks the types level by level and stops at the first mismatch, so a caller gets either the
// whole list or an error, not a partial list. An object without candidates is no mismatch and
// gives an empty list.
Result<std::vector<GeminiCandidateRecord>> decodeGeminiResponse(const std::string& body) {
  auto parsed = tessel::providers::wire::parseRecord(body, "inference.GeminiResponse");
  if (!parsed.ok()) return parsed.error();
  std::vector<GeminiCandidateRecord> out;
  const json::Json* candidates = present(*parsed, "candidates");
  if (!candidates) return out;
  if (!candidates->is_array()) {
    return kindError(*candidates, "GeminiResponse.candidates", "[]inference.GeminiCandidate");
  }
  for (const auto& c : *candidates) {
    GeminiCandidateRecord rec;
    if (c.is_object()) {
      if (const json::Json* content = present(c, "content")) {
        if (!content->is_object()) {
          return kindError(*content, "GeminiResponse.candidates.content", "inference.GeminiContent");
        }
        GeminiContentRecord cr;
        if (auto err = readContent(*content, cr, "GeminiResponse.candidates.content")) return err;
        rec.content = std::move(cr);
      }
    } else if (!c.is_null()) {
      return kindError(c, "GeminiResponse.candidates", "inference.GeminiCandidate");
    }
    // A null candidate, or one without content, still adds a record. This matters because
    // `ParseResponse` looks at the front of the list: a null first candidate is not passed over in
    // favour of the second.
    out.push_back(std::move(rec));
  }
  return out;
}

// The message of an error body ({"error":{"message":...}}), empty when there is none.
Result<std::string> decodeGeminiError(const std::string& body) {
  auto parsed = tessel::providers::wire::parseRecord(body, "inference.GeminiErrorResponse");
  if (!parsed.ok()) return parsed.error();
  const json::Json* error = present(*parsed, "error");
  if (!error) return std::string();
  if (!error->is_object()) return kindError(*error, "GeminiErrorResponse.error", "struct");
  const json::Json* message = present(*error, "message");
  if (!message) return std::string();
  if (!message->is_string()) return kindError(*message, "GeminiErrorResponse.error.message", "string");
  return message->get<std::string>();
}

// Builds one entry of the "contents" array with a single text part. An empty role is left out of
// the object rather than written as an empty string; both callers here pass a role.
json::OrderedJson contentJson(const std::string& role, const std::string& text) {
  json::OrderedJson part = json::OrderedJson::object();
  part["text"] = text;
  json::OrderedJson content = json::OrderedJson::object();
  if (!role.empty()) content["role"] = role;
  content["parts"] = json::OrderedJson::array({part});
  return content;
}

// Lets a base be configured with or without its final slash: "base/v1" and "base/v1/" both give
// "base/v1/". An empty base becomes "/".
std::string withSlash(std::string base) {
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

// A 32-bit float as log lines print it: its shortest form.
std::string float32Text(float f) { return fmt::format("{}", f); }

}  // namespace

std::shared_ptr<tessel::providers::Provider> NewGeminiProvider(const std::string& apiKey, const std::string& model,
                                                               const HeaderMap& extraHeaders) {
  return std::make_shared<GeminiProvider>(apiKey, model, extraHeaders);
}

// The model is the argument if given, else GEMINI_MODEL_NAME, else the built-in default; the
// endpoint comes from the environment or its default. A variable that is set but empty counts as
// unset. No lock is taken, since no other thread can hold the object yet.
GeminiProvider::GeminiProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders)
    : client_(ClientSettings{std::chrono::seconds(120)}), logger_(utils::NewLogger(utils::LogLevel::Info)) {
  // Logs only whether a key was given, not the key.
  log::logLine(std::string("[DEBUG] NewGeminiProvider called! apiKey: ") + (apiKey.empty() ? "false" : "true") +
               ", model: " + model);
  s_.apiKey = apiKey;
  s_.model = model;
  // `SetDefaultOptions` reads 1024 as "not chosen yet", so a change to this number must be made
  // there too.
  s_.maxTokens = 1024;
  if (s_.model.empty()) {
    const char* env = std::getenv("GEMINI_MODEL_NAME");
    if (env && *env) {
      s_.model = env;
      log::logLine("Gemini model set from GEMINI_MODEL_NAME: " + s_.model);
    } else {
      s_.model = kGeminiDefaultModel;
      log::logLine("Gemini model defaulting to " + s_.model);
    }
  }
  for (const auto& [k, v] : extraHeaders) s_.extraHeaders[k] = v;
  const char* endpoint = std::getenv("GEMINI_API_ENDPOINT");
  if (endpoint && *endpoint) {
    s_.baseEndpoint = endpoint;
    log::logLine("GeminiProvider: Using endpoint from GEMINI_API_ENDPOINT: " + s_.baseEndpoint);
  } else {
    s_.baseEndpoint = kGeminiDefaultBase;
    log::logLine("GeminiProvider: GEMINI_API_ENDPOINT not set, using default: " + s_.baseEndpoint);
  }
  log::logLine("NewGeminiProvider created: model=" + s_.model);
}

// Hands out a shared pointer, so a caller can log without the lock and its logger stays alive even
// if `SetLogger` replaces it meanwhile. Calling this with `mutex_` held would deadlock.
std::shared_ptr<utils::Logger> GeminiProvider::currentLogger() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logger_;
}

// Returns a copy, so later changes to the provider do not show in it.
GeminiSettings GeminiProvider::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_;
}

// With base "base/v1" and model "m" the result is "base/v1/models/m:generateContent?key=" followed
// by the key. An empty key is logged as an error but the URL is still built. Because the key is
// part of the result, the string should not be logged as it stands.
std::string GeminiProvider::endpointOf(const std::string& base, const std::string& model, const std::string& key) {
  if (key.empty()) currentLogger()->Error("Gemini API key is missing when constructing endpoint URL");
  return withSlash(base) + "models/" + model + ":generateContent?key=" + key;
}

std::string GeminiProvider::Endpoint() {
  std::string base, model, key;
  {
    // The copies are made in a scope of their own because `endpointOf` may lock `mutex_` again
    // through `currentLogger`.
    std::lock_guard<std::mutex> lock(mutex_);
    base = s_.baseEndpoint;
    model = s_.model;
    key = s_.apiKey;
  }
  return endpointOf(base, model, key);
}

HeaderMap GeminiProvider::Headers() {
  std::lock_guard<std::mutex> lock(mutex_);
  HeaderMap h{{"Content-Type", "application/json"}, {"User-Agent", "Calder/1.0"}};
  // Extra headers are written last, so one stored under the same key as a built-in header replaces
  // it. The API key is not among the headers; it travels in the URL.
  for (const auto& [k, v] : s_.extraHeaders) h[k] = v;
  return h;
}

// The model appears only in the log line, not in the body, because Gemini takes it from the URL.
Result<std::string> GeminiProvider::PrepareRequest(const std::string& prompt, ValueMap&) {
  std::lock_guard<std::mutex> lock(mutex_);
  log::logLine("GeminiProvider: Preparing request for model " + s_.model);
  json::OrderedJson body = json::OrderedJson::object();
  body["contents"] = json::OrderedJson::array({contentJson("user", prompt)});
  body["generationConfig"] = json::OrderedJson::object();
  return json::write(body);
}

Result<std::string> GeminiProvider::PrepareRequestWithMessages(
    const std::vector<tessel::types::MemoryMessage>& messages, ValueMap&) {
  std::lock_guard<std::mutex> lock(mutex_);
  log::logLine("GeminiProvider: Preparing request with messages for model " + s_.model);
  json::OrderedJson contents = json::OrderedJson::array();
  for (const auto& m : messages) {
    std::string lower = text::toLower(m.Role);
    // Gemini calls the answering side "model", so the usual names for it are mapped in any letter
    // case: "Assistant" becomes "model". Every other role, "system" included, is sent as "user",
    // so no message is dropped and the order is kept.
    std::string role = (lower == "assistant" || lower == "ai" || lower == "model") ? "model" : "user";
    contents.push_back(contentJson(role, m.Content));
  }
  json::OrderedJson body = json::OrderedJson::object();
  body["contents"] = std::move(contents);
  return json::write(body);
}

Result<std::string> GeminiProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                              const Value&) {
  return PrepareRequest(prompt, options);
}

// Takes no lock of its own, since `PrepareRequest` locks `mutex_` and a second lock on the same
// thread would deadlock.
Result<std::string> GeminiProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  return PrepareRequest(prompt, options);
}

Result<std::string> GeminiProvider::ParseResponse(const std::string& body) {
  auto decoded = decodeGeminiResponse(body);
  if (!decoded.ok()) {
    auto message = decodeGeminiError(body);
    if (message.ok() && !message->empty()) return orvane::Error("gemini API error: " + *message);
    return orvane::Error("failed to unmarshal Gemini response: " + decoded.error().message(), decoded.error());
  }
  if (!decoded->empty()) {
    const auto& first = decoded->front();
    // The answer is the first part of the first candidate; with parts ["a", "b"] it is "a". The
    // check for empty parts must come before `front`, which is undefined on an empty vector.
    if (first.content && !first.content->parts.empty()) return first.content->parts.front();
  }
  currentLogger()->Warn("Gemini response parsed but no valid content found", {"body", body});
  return orvane::Error("no valid content found in Gemini response");
}

// Fills in only what has not been chosen yet, so values from the constructor or `SetOption` win
// over the global configuration. The lock is held throughout, which makes the whole update one
// step for other threads.
void GeminiProvider::SetDefaultOptions(const tessel::config::Config& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (config.APIKeys) {
    auto it = config.APIKeys->find("gemini");
    if (it != config.APIKeys->end()) {
      logger_->Debug("Found provider-specific API key for Gemini");
      if (!it->second.empty() && s_.apiKey.empty()) {
        s_.apiKey = it->second;
        logger_->Info("Applied default API key for Gemini");
      }
    }
  }
  if (s_.apiKey.empty()) logger_->Warn("No default or specific API key found/set for Gemini");
  // A model equal to the built-in default counts as not chosen, even if a caller asked for it by
  // name, and gives way to the configured one.
  if (!config.Model.empty() && (s_.model.empty() || s_.model == kGeminiDefaultModel)) {
    s_.model = config.Model;
    logger_->Info("Applied global default model", {"model", s_.model});
  }
  // With a configured 4096, a stored 1024 or 0 becomes 4096, while a stored 2048 stays.
  if (config.MaxTokens > 0 && (s_.maxTokens == 0 || s_.maxTokens == 1024)) {
    s_.maxTokens = config.MaxTokens;
    logger_->Info("Applied global default max tokens", {"maxTokens", s_.maxTokens});
  }
  // The stored temperature is optional, so an explicit 0 counts as chosen and is kept. A
  // configured 0 means "no default" and is not applied; `topP` below follows the same rule.
  if (!s_.temperature && config.Temperature > 0) {
    s_.temperature = static_cast<float>(config.Temperature);
    logger_->Info("Applied global default temperature", {"temperature", float32Text(*s_.temperature)});
  }
  if (!s_.topP && config.TopP > 0) {
    s_.topP = static_cast<float>(config.TopP);
    logger_->Info("Applied global default TopP", {"topP", float32Text(*s_.topP)});
  }
  logger_->Info("Default options processing complete for Gemini",
                {"final_model", s_.model, "final_maxTokens", s_.maxTokens});
}

void GeminiProvider::SetExtraHeaders(const HeaderMap& headers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole set, so headers given to the constructor are gone unless they are passed
  // again.
  s_.extraHeaders = headers;
}

void GeminiProvider::SetLogger(std::shared_ptr<utils::Logger> logger) {
  // An absent logger would leave the provider unable to log at all; it is not taken.
  if (!logger) return;
  std::lock_guard<std::mutex> lock(mutex_);
  logger_ = std::move(logger);
}

// An unknown key, or a value of a kind its key does not accept, changes nothing and reports
// nothing, so the previous setting stays in force.
void GeminiProvider::SetOption(const std::string& key, const Value& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (key == "model") {
    if (value.isText()) s_.model = value.asText();
  } else if (key == "max_tokens") {
    if (value.is(Value::Kind::Int64)) s_.maxTokens = value.asInt();
  } else if (key == "temperature") {
    if (value.isFloat()) s_.temperature = static_cast<float>(value.asFloat());
  } else if (key == "top_p") {
    if (value.isFloat()) s_.topP = static_cast<float>(value.asFloat());
  } else if (key == "top_k") {
    if (value.is(Value::Kind::Int64) || value.is(Value::Kind::Int32)) s_.topK = static_cast<int32_t>(value.asInt());
  }
}

Result<GeminiProvider::DirectCall> GeminiProvider::directCallSetup() {
  DirectCall call;
  bool hasClient = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Model, key and base are copied under one lock so that they belong to the same moment, even
    // if another thread changes settings in between.
    call.model = s_.model;
    call.key = s_.apiKey;
    call.base = s_.baseEndpoint;
    hasClient = client_.has_value();
  }
  if (call.key.empty()) return orvane::Error("gemini API key not set");
  if (!hasClient) return orvane::Error("http client not initialized");
  (void)endpointOf(call.base, call.model, call.key);
  return call;
}

// Prepares the body, checks the settings and logs, but sends nothing: every path returns an error.
// The body comes first, so a failure there is reported before a missing key.
Result<std::string> GeminiProvider::GenerateContent(const Context&, const std::string& prompt) {
  auto logger = currentLogger();
  logger->Warn("GenerateContent called directly - this might bypass tessel's standard flow.");
  ValueMap none;
  auto body = PrepareRequest(prompt, none);
  if (!body.ok()) return orvane::Error("failed to prepare Gemini request: " + body.error().message(), body.error());
  auto setup = directCallSetup();
  if (!setup.ok()) return setup.error();
  logger->Debug("GeminiProvider: Attempting GenerateContent", {"model", setup->model, "prompt_length", prompt.size()});
  // The limit counts bytes: a prompt of 100 is logged whole, one of 101 is cut to its first 100
  // with "..." added.
  if (prompt.size() <= 100) {
    logger->Debug("GeminiProvider: Prompt", {"prompt", prompt});
  } else {
    logger->Debug("GeminiProvider: Prompt prefix", {"prefix", prompt.substr(0, 100) + "..."});
  }
  return orvane::Error("direct call to GeminiProvider.GenerateContent is not the standard tessel flow");
}

Result<std::string> GeminiProvider::GenerateContentFromMessages(
    const Context&, const std::vector<tessel::types::MemoryMessage>& messages) {
  auto logger = currentLogger();
  logger->Warn("GenerateContentFromMessages called directly - this might bypass tessel's standard flow.");
  ValueMap none;
  auto body = PrepareRequestWithMessages(messages, none);
  if (!body.ok()) {
    return orvane::Error("failed to prepare Gemini messages request: " + body.error().message(), body.error());
  }
  auto setup = directCallSetup();
  if (!setup.ok()) return setup.error();
  // Puts the URL together again without the key parameter instead of calling `endpointOf`, which
  // keeps the key out of the log.
  log::logLine("GeminiProvider (GenerateContentFromMessages): Constructed URL: " + withSlash(setup->base) + "models/" +
               setup->model + ":generateContent");
  std::vector<std::pair<std::string, std::string>> chat;
  for (const auto& m : messages) {
    // Stricter than `PrepareRequestWithMessages`: the comparison is case-sensitive, and a role
    // other than "user" or "model" is skipped with a warning instead of becoming "user".
    std::string role = m.Role == "assistant" ? "model" : m.Role;
    if (role == "user" || role == "model") {
      chat.emplace_back(role, m.Content);
      logger->Debug("Added message to chat",
                    {"role", role, "content_length", m.Content.size(), "chat_length", chat.size()});
    } else {
      logger->Warn("Invalid role for Gemini, skipping message", {"role", role});
    }
  }
  return orvane::Error("direct call to GeminiProvider.GenerateContentFromMessages is not the standard tessel flow");
}

GeminiStream GeminiProvider::StreamContent(const Context&, const std::string&) {
  GeminiStream s{std::make_shared<Channel<std::string>>(0), std::make_shared<Channel<orvane::Error>>(1)};
  // The error channel has room for the one error, so this sends without waiting.
  s.errors->send(orvane::Error("streaming not yet implemented for manual Gemini HTTP provider"));
  // Both channels are closed before the stream is returned, the error channel only after its send,
  // so a reader waiting for the end of either one is not left hanging.
  s.errors->close();
  s.text->close();
  return s;
}

}  // namespace orvane::inference
