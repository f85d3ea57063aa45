/*
 * Turns a prompt into a vendor request, posts it and extracts the answer's text, repeating failed
 * tries up to `MaxRetries` times. `Generate` and `GenerateWithSchema` snapshot the standing
 * options once and hand that snapshot to a private attempt method on each try. The attempt lets
 * the provider build the body, sends it through `post` and lets the provider parse the reply; the
 * schema path then also checks the parsed text. Calls may change `Options` while others run, so
 * its reads and writes here take `optionsMutex`. A failed attempt of whatever kind leads to
 * another try while tries remain.
 */
#include "tessel/llm/llm.h"

#include <mutex>

#include "platform/text/json.h"
#include "platform/text/text.h"
#include "tessel/llm/validate.h"

namespace orvane::tessel::llm {

namespace {

// Takes an unsigned char so that bytes from 0x80 up don't turn negative where `char` is signed.
// The set is that of HTTP header names, so a space or a colon is refused.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Logged values of options whose name says they hold a key are masked.
types::Value loggable(const std::string& key, const types::Value& value) {
  if (text::endsWith(text::toLower(key), "key")) return types::Value(providers::kRedactedMark);
  return value;
}

}  // namespace

// Looks for two faults and lets everything else through to the HTTP client: an empty string
// passes, a line feed (0x0a) anywhere fails, and ":8080/v1" fails for want of a scheme. Both
// messages quote the address through `redactUrl`, since they end up in errors and logs.
orvane::Error checkRequestUrl(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return orvane::Error("parse \"" + http::redactUrl(url) + "\": net/url: invalid control character in URL");
    }
  }
  if (!url.empty() && url.front() == ':') {
    return orvane::Error("parse \"" + http::redactUrl(url) + "\": missing protocol scheme");
  }
  return {};
}

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // One character outside the token set returns the whole name untouched, so "my header" keeps
    // its case.
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // True at the start and after each '-': in "x-API-key" the 'x' is raised, 'A' stays, "PI" is
  // lowered and the 'k' after the dash is raised, giving "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

GenerateOption WithJSONSchemaValidation() {
  return [](GenerateConfig& c) { c.UseJSONSchema = true; };
}

GenerateOption withMessages(std::vector<types::MemoryMessage> messages) {
  // The list is copied out of the closure on each run, not moved, so one option can serve several
  // calls.
  return [messages = std::move(messages)](GenerateConfig& c) { c.messages = messages; };
}

// The last two initializers read the member `config`, not the parameter `config_`, which has been
// moved from by then. This works because the class declares `config` ahead of `MaxRetries` and
// `RetryDelay`: members are initialized in declaration order, so moving those two above it would
// read an unbuilt record.
CoreLLM::CoreLLM(std::shared_ptr<providers::Provider> provider, std::shared_ptr<utils::Logger> logger_,
                 config::Config config_)
    : Provider(std::move(provider)),
      logger(std::move(logger_)),
      config(std::move(config_)),
      MaxRetries(config.MaxRetries),
      RetryDelay(config.RetryDelay) {}

Result<std::shared_ptr<LLM>> NewLLM(const config::Config& config, std::shared_ptr<utils::Logger> logger,
                                    const std::shared_ptr<providers::ProviderRegistry>& registry) {
  types::HeaderMap extraHeaders;
  if (config.Provider == "anthropic" && config.EnableCaching) {
    extraHeaders["anthropic-beta"] = "prompt-caching-2024-07-31";
  }
  // An absent map, a missing entry and an empty key all end in the same error. The test comes
  // before the registry lookup, so an unknown provider with no key filed reports the empty key,
  // not the unknown name.
  std::string key;
  if (config.APIKeys) {
    auto it = config.APIKeys->find(config.Provider);
    if (it != config.APIKeys->end()) key = it->second;
  }
  if (key.empty()) return NewLLMError(ErrorType::AuthenticationError, "empty API key");
  auto provider = registry->Get(config.Provider, key, config.Model, extraHeaders);
  if (!provider.ok()) return provider.error();
  (*provider)->SetDefaultOptions(config);
  return std::shared_ptr<LLM>(std::make_shared<CoreLLM>(*provider, std::move(logger), config));
}

types::ValueMap CoreLLM::copyOptions() const {
  std::shared_lock lock(optionsMutex);
  return Options;
}

types::ValueMap CoreLLM::optionsForCall(const Prompt& prompt) {
  // An empty system prompt needs only the shared lock and leaves in force whatever an earlier call
  // or `SetOption` stored under "system_prompt".
  if (prompt.SystemPrompt.empty()) return copyOptions();
  types::ValueMap snapshot;
  {
    std::unique_lock lock(optionsMutex);
    Options["system_prompt"] = prompt.SystemPrompt;
    snapshot = Options;
  }
  // Logged after the lock is released, so writing the log doesn't hold up other calls.
  logger->Debug("Option set", {"key", "system_prompt", "value", prompt.SystemPrompt});
  return snapshot;
}

std::chrono::milliseconds CoreLLM::clientTimeout() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(config.Timeout);
  // The cast truncates and 0 means no limit, so a positive timeout below one millisecond is raised
  // to 1 ms: 400 microseconds gives 0, then 1, while 30 s gives 30000. A negative timeout ends up
  // as 0.
  if (config.Timeout.count() > 0 && ms.count() == 0) ms = std::chrono::milliseconds(1);
  return ms.count() > 0 ? ms : std::chrono::milliseconds(0);
}

orvane::Error CoreLLM::pause(const Context& ctx) const {
  auto d = RetryDelay.count() > 0 ? RetryDelay : std::chrono::nanoseconds(0);
  return ctx.sleepFor(d);
}

void CoreLLM::applyHeaders(http::Request& req, bool logEach) {
  // Gathering into a map under canonical names merges spellings: "content-type" on the request and
  // "Content-Type" from the provider become one entry with the provider's value, because the
  // provider's loop runs second. The request's list is then rebuilt from the map, in name order.
  std::map<std::string, std::string> set;
  for (const auto& [k, v] : req.headers) set[canonicalHeaderKey(k)] = v;
  const std::string name = logEach ? Provider->Name() : std::string();
  for (const auto& [k, v] : Provider->Headers()) {
    set[canonicalHeaderKey(k)] = v;
    if (logEach) {
      logger->Debug("Request header",
                    {"provider", name, "key", k, "value", http::isSecretHeader(k) ? providers::kRedactedMark : v});
    }
  }
  req.headers.assign(set.begin(), set.end());
}

Result<http::Response> CoreLLM::post(const Context& ctx, const std::string& body, bool logRequest) {
  http::Request req;
  req.method = "POST";
  req.url = Provider->Endpoint();
  req.body = body;
  req.timeout = clientTimeout();
  // A bad address ends here, before the request is logged or sent.
  if (auto err = checkRequestUrl(req.url)) {
    return NewLLMError(ErrorType::RequestError, "failed to create request", err);
  }
  if (logRequest) {
    logger->Debug("Full API request", {"method", req.method, "url", http::redactUrl(req.url), "headers",
                                       types::HeaderMap{}, "body", body});
  }
  applyHeaders(req, logRequest);

  http::Response response;
  // The callbacks fill `response`: the head replaces the whole struct, then each piece of data is
  // appended to its body, so the body is complete in memory before this method returns.
  auto sent = http::sendStreaming(
      ctx, req, [&](const http::Response& head) { response = head; },
      [&](std::string_view data) {
        response.body.append(data);
        return true;
      });
  if (!sent.ok()) {
    // A failure while reading the body becomes a ResponseError, every other one a RequestError.
    // Both keep the client's error as their cause.
    if (isError(sent.error(), http::bodyReadFailure())) {
      return NewLLMError(ErrorType::ResponseError, "failed to read response body", sent.error());
    }
    return NewLLMError(ErrorType::RequestError, "failed to send request", sent.error());
  }
  response.status = sent->status;
  response.headers = sent->headers;
  return response;
}

Result<std::string> CoreLLM::Generate(const Context& ctx, const Prompt& prompt,
                                      const std::vector<GenerateOption>& options) {
  GenerateConfig gc;
  for (const auto& opt : options) {
    // An empty `std::function` is skipped, since calling one would throw.
    if (opt) opt(gc);
  }
  // Taken once, ahead of the loop, so that each try sends the same settings even if `SetOption`
  // runs during a pause.
  const types::ValueMap standing = optionsForCall(prompt);

  // `MaxRetries` counts the repeats, so 3 allows four tries with three pauses. With -1 the loop
  // never runs and the closing error says 0 attempts.
  const int tries = MaxRetries + 1;
  const std::string providerName = Provider->Name();
  for (int n = 1; n <= tries; ++n) {
    logger->Debug("Generating text", {"provider", providerName, "prompt", prompt.String(), "system_prompt",
                                      prompt.SystemPrompt, "attempt", n});
    auto result = attempt(ctx, prompt, standing, gc);
    if (result.ok()) return result;
    logger->Warn("Generation attempt failed", {"error", result.error(), "attempt", n});
    // No pause follows the last try. If the context ends during a pause, its error is returned at
    // once in place of the "failed to generate" text.
    if (n < tries) {
      logger->Debug("Retrying", {"delay", RetryDelay});
      if (auto err = pause(ctx)) return err;
    }
  }
  return orvane::Error("failed to generate after " + std::to_string(tries < 0 ? 0 : tries) + " attempts");
}

Result<std::string> CoreLLM::attempt(const Context& ctx, const Prompt& prompt, const types::ValueMap& standing,
                                     const GenerateConfig& gc) {
  // A copy of its own keeps this call's tools and messages out of the standing options. A
  // conversation in `gc` replaces one stored under the same key.
  types::ValueMap options = standing;
  if (!prompt.Tools.empty()) options["tools"] = types::Value(prompt.Tools);
  if (!prompt.ToolChoice.empty()) options["tool_choice"] = types::Value(prompt.ToolChoice);
  if (gc.messages) options["structured_messages"] = types::Value(*gc.messages);

  Result<std::string> body = std::string();
  auto structured = options.find("structured_messages");
  if (structured == options.end()) {
    body = Provider->PrepareRequest(prompt.String(), options);
  } else if (structured->second.is(types::Value::Kind::Messages)) {
    const auto messages = structured->second.asMessages();
    logger->Debug("Using structured messages API", {"message_count", messages.size()});
    body = Provider->PrepareRequestWithMessages(messages, options);
  } else {
    // A value of another kind under this key, null included, is not an error: the prompt's text is
    // sent instead.
    logger->Warn("Invalid structured_messages format", {"type", structured->second.typeName()});
    body = Provider->PrepareRequest(prompt.String(), options);
  }
  if (!body.ok()) return NewLLMError(ErrorType::RequestError, "failed to prepare request", body.error());
  logger->Debug("Full request body", {"body", *body});

  auto response = post(ctx, *body, true);
  if (!response.ok()) return response.error();
  logger->Debug("Full API response", {"body", response->body});

  if (response->status != 200) {
    logger->Error("API error", {"provider", Provider->Name(), "status", response->status, "body", response->body});
    return NewLLMError(ErrorType::APIError, "API error: status code " + std::to_string(response->status));
  }

  // This decoding only feeds the usage lines of the log; the answer's text comes from
  // `ParseResponse`, which gets the raw body. A body that isn't one JSON object is tried as JSON
  // Lines by its last line. Trimming first keeps a trailing newline from making that last line
  // empty.
  auto decoded = json::parse(response->body);
  if (!decoded.ok() || !decoded->is_object()) {
    auto lines = text::split(text::trimSpace(response->body), "\n");
    auto last = json::parse(lines.back());
    if (last.ok() && last->is_object()) {
      decoded = std::move(last);
    } else {
      orvane::Error err = !last.ok() ? last.error() : orvane::Error("json: cannot unmarshal into an object");
      logger->Warn("Failed to parse response as both JSON and JSONL", {"error", err});
      // An empty object lets the lookup below run and find no usage, so an undecodable body does
      // not by itself fail the try.
      decoded = json::Json::object();
    }
  }
  auto usage = decoded->find("usage");
  if (usage != decoded->end() && usage->is_object()) {
    logger->Debug("Usage information", {"usage", *usage});
    json::Json info = json::Json::object();
    // A counter absent from the answer is logged as null.
    info["cache_creation_input_tokens"] = usage->value("cache_creation_input_tokens", json::Json());
    info["cache_read_input_tokens"] = usage->value("cache_read_input_tokens", json::Json());
    logger->Debug("Cache information", {"info", info});
  } else {
    logger->Debug("Cache information not available in the response");
  }

  auto text = Provider->ParseResponse(response->body);
  if (!text.ok()) return NewLLMError(ErrorType::ResponseError, "failed to parse response", text.error());
  logger->Debug("Text generated successfully", {"result", *text});
  return text;
}

Result<std::string> CoreLLM::GenerateWithSchema(const Context& ctx, const Prompt& prompt,
                                                const types::Value& schema,
                                                const std::vector<GenerateOption>& options) {
  GenerateConfig gc;
  for (const auto& opt : options) {
    if (opt) opt(gc);
  }
  const int tries = MaxRetries + 1;
  const std::string providerName = Provider->Name();
  const types::ValueMap standing = copyOptions();
  orvane::Error last;
  for (int n = 1; n <= tries; ++n) {
    logger->Debug("Generating text with schema", {"provider", providerName, "prompt", prompt.String(), "attempt", n});
    auto result = attemptWithSchema(ctx, prompt, schema, standing);
    if (result.ok()) return result;
    // Kept because the closing error, unlike that of `Generate`, carries the last failure both in
    // its text and as its cause.
    last = result.error();
    logger->Warn("Generation attempt with schema failed", {"error", last, "attempt", n});
    if (n < tries) {
      logger->Debug("Retrying", {"delay", RetryDelay});
      if (auto err = pause(ctx)) return err;
    }
  }
  // Still empty here when the loop never ran, which takes a negative `MaxRetries`.
  if (!last) return orvane::Error("failed to generate with schema after 0 attempts: no attempt was made");
  return orvane::Error("failed to generate with schema after " + std::to_string(tries) +
                           " attempts: " + last.message(),
                       last);
}

Result<std::string> CoreLLM::attemptWithSchema(const Context& ctx, const Prompt& prompt, const types::Value& schema,
                                               const types::ValueMap& standing) {
  types::ValueMap options = standing;
  Result<std::string> body = std::string();
  // A provider with schema support gets the schema itself; for others it is appended to the prompt
  // as indented JSON. If it can't be encoded, the plain prompt goes out after a warning, and the
  // check of the answer below still applies.
  if (Provider->SupportsJSONSchema()) {
    body = Provider->PrepareRequestWithSchema(prompt.String(), options, schema);
  } else {
    std::string text = prompt.String();
    auto encoded = schema.toJson();
    if (!encoded.ok()) {
      logger->Warn("Failed to marshal schema", {"error", encoded.error()});
    } else {
      text += "\n\nPlease provide your response in JSON format according to this schema:\n" +
              json::writeIndented(*encoded);
    }
    body = Provider->PrepareRequest(text, options);
  }
  if (!body.ok()) return NewLLMError(ErrorType::RequestError, "failed to prepare request", body.error());
  logger->Debug("Request body", {"provider", Provider->Name(), "body", *body});

  auto response = post(ctx, *body, false);
  if (!response.ok()) return response.error();
  if (response->status != 200) {
    logger->Error("API error", {"provider", Provider->Name(), "status", response->status, "body", response->body});
    return NewLLMError(ErrorType::APIError, "API error: status code " + std::to_string(response->status));
  }
  auto text = Provider->ParseResponse(response->body);
  if (!text.ok()) return NewLLMError(ErrorType::ResponseError, "failed to parse response", text.error());
  // Runs for both kinds of provider. A mismatch counts as a failed try, so `GenerateWithSchema`
  // asks again while tries remain.
  if (auto err = ValidateAgainstSchema(*text, schema)) {
    return NewLLMError(ErrorType::ResponseError, "response does not match schema", err);
  }
  logger->Debug("Text generated successfully", {"result", *text});
  return text;
}

Prompt CoreLLM::NewPrompt(const std::string& input) {
  Prompt p;
  p.Input = input;
  return p;
}

// Changes nothing: `post` asks the provider for its address on each request.
void CoreLLM::SetEndpoint(const std::string& endpoint) {
  logger->Debug("SetEndpoint called on non-Ollama provider", {"endpoint", endpoint});
}

void CoreLLM::SetLogLevel(utils::LogLevel level) {
  // Logged before the switch, so the old level decides whether this line appears.
  logger->Debug("Setting internal LLM log level", {"new_level", level});
  logger->SetLevel(level);
}

// A generation already running keeps the snapshot it took; the new value reaches those that start
// later.
void CoreLLM::SetOption(const std::string& key, const types::Value& value) {
  {
    std::unique_lock lock(optionsMutex);
    Options[key] = value;
  }
  logger->Debug("Option set", {"key", key, "value", loggable(key, value)});
}

bool CoreLLM::SupportsJSONSchema() { return Provider->SupportsJSONSchema(); }
bool CoreLLM::SupportsStreaming() { return Provider->SupportsStreaming(); }

}  // namespace orvane::tessel::llm
