/*
 * Reads vendor answers with strict kind checks and builds chat request bodies, holding no state
 * between calls. On the way in, parseRecord turns text into an object, member finds and checks one
 * field, and readText or readBool copies it out; the two choice readers are built from these. On
 * the way out, a builder starts from a small map, layers options over it with putAll and encodes
 * the result, so the order of the putAll calls decides which value wins. Pointers handed out by
 * member point into the parsed document and live only as long as it does.
 */
#include "tessel/providers/chat_wire.h"

#include <algorithm>

#include "tessel/utils/response_parser.h"

namespace orvane::tessel::providers::wire {

std::string kindName(const json::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_boolean()) return "bool";
  return "null";
}

orvane::Error kindError(const json::Json& v, std::string_view path, std::string_view type) {
  std::string what = kindName(v);
  // The number's text helps only where an integer was wanted: 1.5 for an "int" field reads "number
  // 1.5", while 1.5 for a "string" field reads just "number".
  if (v.is_number() && (type == "int64" || type == "int")) what = "number " + v.dump();
  return orvane::Error("json: cannot unmarshal " + what + " into Go struct field " + std::string(path) + " of type " +
                       std::string(type));
}

// Does not check that `obj` is an object; member does that before calling. The pointer refers into
// `obj`, so it must not outlive it.
const json::Json* present(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

const char* wantName(Want want) {
  switch (want) {
    case Want::Text: return "string";
    case Want::Bool: return "bool";
    case Want::Number: return "float64";
    case Want::Integer: return "int";
    case Want::List: return "array";
    case Want::Object: return "object";
  }
  return "value";
}

bool matches(const json::Json& v, Want want) {
  switch (want) {
    case Want::Text: return v.is_string();
    case Want::Bool: return v.is_boolean();
    case Want::Number: return v.is_number();
    case Want::Integer: return v.is_number_integer();
    case Want::List: return v.is_array();
    case Want::Object: return v.is_object();
  }
  return false;
}

}  // namespace

Result<json::Json> parseRecord(std::string_view text, std::string_view record) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  // A null document becomes an empty object, so later lookups find every member absent instead of
  // failing.
  if (parsed->is_null()) return json::Json::object();
  if (!parsed->is_object()) {
    return orvane::Error("json: cannot unmarshal " + kindName(*parsed) + " into Go value of type " + std::string(record));
  }
  return std::move(*parsed);
}

Result<const json::Json*> member(const json::Json& obj, std::string_view key, Want want, std::string_view path,
                                 std::string_view type) {
  // A value that is not an object counts as having no members. The choice loops below rely on this
  // when they pass a null list element straight in.
  const json::Json* v = obj.is_object() ? present(obj, key) : nullptr;
  if (v && !matches(*v, want)) return kindError(*v, path, type.empty() ? wantName(want) : type);
  return v;
}

orvane::Error readText(const json::Json& obj, std::string_view key, std::string& out, std::string_view path) {
  auto m = member(obj, key, Want::Text, path);
  if (!m.ok()) return m.error();
  // `out` is written only when the member is present, so the caller's starting value serves as the
  // default.
  if (*m) out = (*m)->get<std::string>();
  // An empty Error means success; callers test it with `if (auto err = ...)`.
  return {};
}

orvane::Error readBool(const json::Json& obj, std::string_view key, bool& out, std::string_view path) {
  auto m = member(obj, key, Want::Bool, path);
  if (!m.ok()) return m.error();
  if (*m) out = (*m)->get<bool>();
  return {};
}

Result<types::Value> rawValue(const json::Json& obj, std::string_view key) {
  if (!obj.is_object()) return orvane::Error("unexpected end of JSON input");
  // Uses find rather than present, because here a null member is a real value and must stay
  // distinct from an absent one.
  auto it = obj.find(key);
  if (it == obj.end()) return orvane::Error("unexpected end of JSON input");
  return types::Value::fromJson(*it);
}

Result<types::Value> decodeValue(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  return types::Value::fromJson(*parsed);
}

types::Value chatMessage(const std::string& role, const std::string& content) {
  return types::Value(types::ValueMap{{"content", content}, {"role", role}});
}

void putAll(types::ValueMap& body, const types::ValueMap& from, std::initializer_list<std::string_view> except) {
  for (const auto& [k, v] : from) {
    if (std::find(except.begin(), except.end(), std::string_view(k)) != except.end()) continue;
    // Replaces an existing entry, so of two calls on the same body the later one wins.
    body[k] = v;
  }
}

Result<std::string> callsToJSON(const std::vector<types::ValueMap>& calls) {
  types::ValueList list;
  list.reserve(calls.size());
  for (const auto& c : calls) list.emplace_back(c);
  auto j = types::Value(std::move(list)).toJson();
  if (!j.ok()) return j.error();
  return json::write(*j);
}

Result<std::string> functionCallsJSON(const std::string& body) {
  auto calls = utils::ExtractFunctionCalls(body);
  if (!calls.ok()) return orvane::Error("error extracting function calls: " + calls.error().message(), calls.error());
  // No calls gives an empty text, not "[]", so callers can test the result with empty().
  if (calls->empty()) return std::string();
  return callsToJSON(*calls);
}

Result<std::string> userPromptBody(const std::string& model, const std::string& prompt,
                                   const types::ValueMap& providerOptions, const types::ValueMap& options) {
  types::ValueMap body{{"model", model}, {"messages", types::ValueList{chatMessage("user", prompt)}}};
  putAll(body, providerOptions);
  // Caller options go last and beat provider options: temperature 0.7 from the provider and 0.2
  // from the caller sends 0.2. Nothing is excepted, so even "model" and "messages" can be
  // replaced.
  putAll(body, options);
  return types::encodeMap(body);
}

Result<std::string> messagesBody(const std::string& model, const std::vector<types::MemoryMessage>& messages,
                                 const types::ValueMap& providerOptions,
                                 std::initializer_list<std::string_view> providerExcept,
                                 const types::ValueMap& options) {
  types::ValueList list;
  auto sys = options.find("system_prompt");
  // The system message comes from the caller's options only; a value that is not text, or is
  // empty, adds none.
  if (sys != options.end() && sys->second.isText() && !sys->second.asText().empty()) {
    list.push_back(chatMessage("system", sys->second.asText()));
  }
  for (const auto& m : messages) list.push_back(chatMessage(m.Role, m.Content));
  types::ValueMap body{{"model", model}, {"messages", std::move(list)}};
  // Provider options may replace the message list just built unless `providerExcept` names
  // "messages".
  putAll(body, providerOptions, providerExcept);
  // "messages" is held back so that it cannot overwrite the built history, and "system_prompt"
  // because it already went in as the first message.
  putAll(body, options, {"messages", "system_prompt", "structured_messages"});
  return types::encodeMap(body);
}

Result<std::string> jsonSchemaBody(const std::string& model, const std::string& prompt,
                                   const types::ValueMap& options, const types::Value& schema) {
  types::ValueMap body{{"model", model},
                       {"messages", types::ValueList{chatMessage("user", prompt)}},
                       {"response_format", types::ValueMap{{"type", "json_schema"}, {"schema", schema}}}};
  putAll(body, options);
  auto strict = options.find("strict");
  // Looked up again after the options were written, since an option may have replaced
  // "response_format". If the replacement is not a map, there is nowhere to put "strict" and the
  // step is skipped.
  auto format = body.find("response_format");
  if (strict != options.end() && strict->second.isBool() && strict->second.asBool() && format != body.end() &&
      format->second.is(types::Value::Kind::Map)) {
    // The map is copied, changed and stored back as a new value.
    types::ValueMap inner = format->second.asMap();
    inner["strict"] = true;
    format->second = types::Value(std::move(inner));
  }
  return types::encodeMap(body);
}

Result<std::string> firstDeltaContent(const std::string& data, std::string_view record) {
  const std::string name(record);
  auto chunk = parseRecord(data, name);
  if (!chunk.ok()) return chunk.error();
  auto choices = member(*chunk, "choices", Want::List, name + ".choices");
  if (!choices.ok()) return choices.error();
  std::string first;
  bool haveFirst = false;
  if (*choices) {
    // Every choice is decoded although only the first is returned, so a malformed second choice
    // fails the whole chunk.
    for (const auto& choice : **choices) {
      if (!choice.is_object() && !choice.is_null()) {
        return kindError(choice, name + ".choices", "object");
      }
      auto delta = member(choice, "delta", Want::Object, name + ".choices.delta");
      if (!delta.ok()) return delta.error();
      std::string content;
      if (*delta) {
        if (auto err = readText(**delta, "content", content, name + ".choices.delta.content")) return err;
      }
      // A flag rather than a test for empty text, because the first choice may have none: [null,
      // {"delta": {"content": "x"}}] gives an empty text, not "x".
      if (!haveFirst) {
        first = content;
        haveFirst = true;
      }
    }
  }
  return first;
}

// Works in two passes: the loop checks every choice and keeps the text and calls of the first,
// then the calls are formatted after the text. Text "Hi" with two calls gives three parts: "Hi", a
// newline and the first call, a newline and the second.
Result<std::string> firstChoiceText(const std::string& body, std::string_view record, bool toolCalls) {
  auto fail = [](const orvane::Error& e) { return orvane::Error("error parsing response: " + e.message(), e); };
  const std::string name(record);
  auto resp = parseRecord(body, name);
  if (!resp.ok()) return fail(resp.error());
  auto choices = member(*resp, "choices", Want::List, name + ".choices");
  if (!choices.ok()) return fail(choices.error());

  struct Call {
    std::string name;
    // Points into `resp`, which therefore has to stay alive and unchanged until the calls are
    // formatted at the end.
    const json::Json* function = nullptr;
  };
  std::string content;
  std::vector<Call> calls;
  bool haveFirst = false;
  if (*choices) {
    for (const auto& choice : **choices) {
      if (!choice.is_object() && !choice.is_null()) {
        return fail(kindError(choice, name + ".choices", "object"));
      }
      auto message = member(choice, "message", Want::Object, name + ".choices.message");
      if (!message.ok()) return fail(message.error());
      std::string text;
      std::vector<Call> found;
      if (*message) {
        if (auto err = readText(**message, "content", text, name + ".choices.message.content")) return fail(err);
        const std::string callsPath = name + ".choices.message.tool_calls";
        // Without `toolCalls` the member is not looked at, so a "tool_calls" of the wrong kind
        // causes no error then.
        auto list = toolCalls ? member(**message, "tool_calls", Want::List, callsPath)
                              : Result<const json::Json*>(static_cast<const json::Json*>(nullptr));
        if (!list.ok()) return fail(list.error());
        if (*list) {
          for (const auto& call : **list) {
            if (!call.is_object() && !call.is_null()) {
              return fail(kindError(call, callsPath, "object"));
            }
            auto function = member(call, "function", Want::Object, callsPath + ".function");
            if (!function.ok()) return fail(function.error());
            Call c;
            c.function = *function;
            if (*function) {
              if (auto err = readText(**function, "name", c.name, callsPath + ".function.name")) return fail(err);
            }
            // A null call, or one without "function", is kept too; it is reported as an argument
            // error further down if it belongs to the first choice.
            found.push_back(std::move(c));
          }
        }
      }
      if (!haveFirst) {
        content = text;
        calls = std::move(found);
        haveFirst = true;
      }
    }
  }
  if (!haveFirst || content.empty()) return orvane::Error("empty response from API");
  std::string result = content;
  for (const auto& c : calls) {
    // A call without a function is treated like one without "arguments", so both end in the same
    // error text.
    auto args = c.function ? rawValue(*c.function, "arguments")
                           : Result<types::Value>(orvane::Error("unexpected end of JSON input"));
    if (!args.ok()) return orvane::Error("error parsing function arguments: " + args.error().message(), args.error());
    auto text = utils::FormatFunctionCall(c.name, *args);
    if (!text.ok()) return orvane::Error("error formatting function call: " + text.error().message(), text.error());
    result += "\n" + *text;
  }
  return result;
}

}  // namespace orvane::tessel::providers::wire
