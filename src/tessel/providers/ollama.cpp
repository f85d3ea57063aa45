/*
 * Talks to an Ollama server's generate endpoint: a prompt plus options becomes one JSON body, and
 * the reply, which may be one JSON value or a run of them, is joined into one answer.
 * ParseResponse drives JSONValueReader, which finds where each value ends before the JSON parser
 * sees it, and readRecord checks the fields. Generate does a whole exchange with the stored
 * options; the Prepare methods use only the map they are given, so other callers must pass in the
 * options they want sent.
 */
#include "tessel/providers/ollama.h"

#include "platform/http/client.h"
#include "platform/text/text.h"
#include "tessel/providers/chat_wire.h"

namespace orvane::tessel::providers {

using types::Value;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives an empty optional a default-constructed Value, so the key is still stored and replaces an
// earlier setting.
template <class T>
Value optionalValue(const std::optional<T>& v) {
  return v ? Value(*v) : Value();
}

struct OllamaRecord {
  std::string response;
  bool done = false;
};

// One value read as the answer record.
Result<OllamaRecord> readRecord(const json::Json& v) {
  OllamaRecord rec;
  // A null counts as an empty, unfinished record: it adds no text and reading goes on.
  if (v.is_null()) return rec;
  if (!v.is_object()) {
    return orvane::Error("json: cannot unmarshal " + wire::kindName(v) + " into Go value of type ollama.Response");
  }
  std::string model;
  // The model text is dropped; reading it only lets a field error reject the record.
  if (auto err = wire::readText(v, "model", model, "Response.model")) return err;
  if (auto err = wire::readText(v, "response", rec.response, "Response.response")) return err;
  if (auto err = wire::readBool(v, "done", rec.done, "Response.done")) return err;
  return rec;
}

}  // namespace

// ---- JSONValueReader

void JSONValueReader::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

bool JSONValueReader::More() {
  skipSpace();
  return pos_ < text_.size() && text_[pos_] != ']' && text_[pos_] != '}';
}

// Finds the end of one value by its first character, then hands exactly that slice to the parser.
// For {"a":"}"}{"b":1} the first slice is the 9 characters before the second value, because the
// brace inside the string is not counted. An object or array that never closes takes the rest of
// the text.
Result<json::Json> JSONValueReader::Next() {
  skipSpace();
  if (pos_ >= text_.size()) return orvane::Error("EOF");
  size_t start = pos_;
  size_t end = start;
  char c = text_[start];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inString = false;
    for (; end < text_.size(); ++end) {
      char ch = text_[end];
      if (inString) {
        if (ch == '\\') {
          // Skips the escaped character, so an escaped quote does not end the string.
          ++end;
        } else if (ch == '"') {
          inString = false;
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        // Both bracket kinds share one counter; a mismatch such as [} is left to the parser.
        if (--depth == 0) {
          ++end;
          break;
        }
      }
    }
    // When the text stops right after a backslash, the two increments leave end at size + 1.
    if (end > text_.size()) end = text_.size();
  } else if (c == '"') {
    for (end = start + 1; end < text_.size(); ++end) {
      if (text_[end] == '\\') {
        ++end;
      } else if (text_[end] == '"') {
        ++end;
        break;
      }
    }
    if (end > text_.size()) end = text_.size();
  } else {
    static constexpr std::string_view kStops = ",:[]{}\"";
    while (end < text_.size() && !isSpace(text_[end]) && kStops.find(text_[end]) == std::string_view::npos) ++end;
    // A stray comma or colon would give an empty slice; taking one character keeps the reader
    // moving, as ParseResponse's loop needs.
    if (end == start) end = start + 1;
  }
  pos_ = end;
  return json::parse(text_.substr(start, end - start));
}

// ---- OllamaProvider

OllamaProvider::OllamaProvider(const std::string&, const std::string& model_, const HeaderMap& extraHeaders_)
    : endpoint(endpointFromEnv("OLLAMA_ENDPOINT", config::kDefaultOllamaEndpoint)),
      model(model_),
      extraHeaders(extraHeaders_),
      logger(utils::NewLogger(utils::LogLevel::Info)) {}

std::shared_ptr<Provider> NewOllamaProvider(const std::string& apiKey, const std::string& model,
                                            const HeaderMap& extraHeaders) {
  return std::make_shared<OllamaProvider>(apiKey, model, extraHeaders);
}

// The base must not end in a slash, or the path would start with two.
std::string OllamaProvider::Endpoint() { return endpoint + "/api/generate"; }
std::string OllamaProvider::Name() { return "ollama"; }
HeaderMap OllamaProvider::Headers() { return HeaderMap{{"Content-Type", "application/json"}}; }

Result<std::string> OllamaProvider::HandleFunctionCalls(const std::string& body) {
  return wire::functionCallsJSON(body);
}

Result<std::string> OllamaProvider::PrepareRequest(const std::string& prompt, ValueMap& options) {
  ValueMap body{{"model", model}, {"prompt", prompt}};
  wire::putAll(body, options);
  return types::encodeMap(body);
}

Result<std::string> OllamaProvider::PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                               ValueMap& options) {
  // A missing, non-text or empty system prompt adds no "System:" part. With "Be brief" and one
  // message "Hi" of role "user", the prompt is "System: Be brief", a blank line, "user: Hi" and a
  // closing blank line.
  std::string text;
  auto sys = options.find("system_prompt");
  if (sys != options.end() && sys->second.isText() && !sys->second.asText().empty()) {
    text += "System: " + sys->second.asText() + "\n\n";
  }
  for (const auto& m : messages) text += m.Role + ": " + m.Content + "\n\n";
  return PrepareRequest(text, options);
}

Result<std::string> OllamaProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                             const types::Value&) {
  return PrepareRequest(prompt, options);
}

Result<std::string> OllamaProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  options["stream"] = true;
  return PrepareRequest(prompt, options);
}

Result<std::string> OllamaProvider::ParseResponse(const std::string& body) {
  JSONValueReader reader(body);
  std::string answer;
  // Each pass consumes at least one byte of the body.
  while (reader.More()) {
    auto value = reader.Next();
    Result<OllamaRecord> rec = value.ok() ? readRecord(*value) : Result<OllamaRecord>(value.error());
    if (!rec.ok()) return orvane::Error("error parsing Ollama response: " + rec.error().message(), rec.error());
    // Added before the done test, so text in the last record counts: "Hel", then "lo" with done
    // set, gives "Hello", and later values are not read.
    answer += rec->response;
    if (rec->done) break;
  }
  return answer;
}

Result<std::string> OllamaProvider::ParseStreamResponse(const std::string& data) {
  auto chunk = wire::parseRecord(data, "ollama.StreamChunk");
  if (!chunk.ok()) return chunk.error();
  std::string response;
  bool done = false;
  if (auto err = wire::readText(*chunk, "response", response, "StreamChunk.response")) return err;
  // Only a field error matters here; the value of done is not passed on.
  if (auto err = wire::readBool(*chunk, "done", done, "StreamChunk.done")) return err;
  return response;
}

void OllamaProvider::SetDefaultOptions(const config::Config& config) {
  SetOption("temperature", config.Temperature);
  SetOption("num_predict", config.MaxTokens);
  if (config.Seed) SetOption("seed", *config.Seed);
  // An empty configured address keeps the current base.
  if (!config.OllamaEndpoint.empty()) endpoint = config.OllamaEndpoint;
  SetOption("top_p", config.TopP);
  SetOption("min_p", optionalValue(config.MinP));
  SetOption("repeat_penalty", optionalValue(config.RepeatPenalty));
  SetOption("repeat_last_n", optionalValue(config.RepeatLastN));
  SetOption("mirostat", optionalValue(config.Mirostat));
  SetOption("mirostat_eta", optionalValue(config.MirostatEta));
  SetOption("mirostat_tau", optionalValue(config.MirostatTau));
  SetOption("tfs_z", optionalValue(config.TfsZ));
}

void OllamaProvider::SetExtraHeaders(const HeaderMap& headers) { extraHeaders = headers; }

void OllamaProvider::SetLogger(std::shared_ptr<utils::Logger> l) { logger = std::move(l); }

void OllamaProvider::SetOption(const std::string& key, const types::Value& value) {
  options_[key] = value;
  // Values of options whose name says they hold a key never reach the log.
  bool secret = orvane::text::endsWith(orvane::text::toLower(key), "key");
  // options_ keeps the real value; only the log gets the mark. The name is lower-cased first, so
  // "apiKey" is masked too.
  logger->Debug("Setting option for Ollama", {"key", key, "value", secret ? Value(kRedactedMark) : value});
}

void OllamaProvider::SetEndpoint(const std::string& e) { endpoint = e; }

void OllamaProvider::SetDebugLevel(utils::LogLevel level) {
  if (logger) logger->SetLevel(level);
}

Result<OllamaProvider::Generation> OllamaProvider::Generate(const Context& ctx, const std::string& prompt) {
  // PrepareRequest takes a map it may change, so a copy is passed to keep the stored options as
  // they are.
  ValueMap options = options_;
  auto body = PrepareRequest(prompt, options);
  if (!body.ok()) return body.error();
  http::Request req;
  req.method = "POST";
  req.url = Endpoint();
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*body);
  auto resp = http::send(ctx, req);
  if (!resp.ok()) return resp.error();
  auto text = ParseResponse(resp->body);
  if (!text.ok()) return text.error();
  return Generation{std::move(*text), prompt};
}

}  // namespace orvane::tessel::providers
