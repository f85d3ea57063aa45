// Small helpers shared by the chat providers: reading the records of vendor answers the way a
// strict record decoder does, and building request bodies from key/value maps.
//
// Reading: a member that is absent or null leaves the field as it was; a member of another
// kind fails with "json: cannot unmarshal <kind> into Go struct field <record>.<path> of type
// <type>". Members a record does not name are ignored.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/text/json.h"
#include "tessel/types/types.h"
#include "tessel/types/value.h"

namespace orvane::tessel::providers::wire {

// The kind name of a decoded value as decoding errors print it ("string", "number",
// "object", "array", "bool").
std::string kindName(const json::Json& v);

// "json: cannot unmarshal <kind> into Go struct field <path> of type <type>"; for an integer
// type a number is named with its text ("number 1.5").
orvane::Error kindError(const json::Json& v, std::string_view path, std::string_view type);
// The member `key` of `obj` when it is present and not null; nullptr otherwise.
const json::Json* present(const json::Json& obj, std::string_view key);

// Parses `text` as one JSON document for a record named `record`: an object, or null
// (an empty record). Anything else fails.
Result<json::Json> parseRecord(std::string_view text, std::string_view record);

enum class Want { Text, Bool, Number, Integer, List, Object };

// The member `key` of `obj` when it is present and not null; nullptr otherwise; an error
// when it has another kind. `path` names the field in error texts ("resp.choices"), `type`
// the field's type there (empty: the kind wanted, "string", "object", ...).
Result<const json::Json*> member(const json::Json& obj, std::string_view key, Want want, std::string_view path,
                                 std::string_view type = {});
// Reads a text member into `out` (absent or null: unchanged).
orvane::Error readText(const json::Json& obj, std::string_view key, std::string& out, std::string_view path);
orvane::Error readBool(const json::Json& obj, std::string_view key, bool& out, std::string_view path);
// A raw JSON member decoded as a value of any kind; an absent member is no JSON at all
// ("unexpected end of JSON input"), a null member decodes to the null value.
Result<types::Value> rawValue(const json::Json& obj, std::string_view key);
// A JSON text decoded as a value of any kind.
Result<types::Value> decodeValue(std::string_view text);

// {"content": content, "role": role}
types::Value chatMessage(const std::string& role, const std::string& content);
// Writes every entry of `from` into `body` (replacing), except the keys listed.
void putAll(types::ValueMap& body, const types::ValueMap& from, std::initializer_list<std::string_view> except = {});
// The calls as one JSON array.
Result<std::string> callsToJSON(const std::vector<types::ValueMap>& calls);
// The function calls found in an answer body as one JSON array; an empty text when there are
// none ("error extracting function calls: ..." when the body cannot be read).
Result<std::string> functionCallsJSON(const std::string& body);

// Chat-completions bodies and answers in the plain OpenAI-compatible form.

// {"messages": [{"content": prompt, "role": "user"}], "model": model}, then every provider
// option and every caller option written over it.
Result<std::string> userPromptBody(const std::string& model, const std::string& prompt,
                                   const types::ValueMap& providerOptions, const types::ValueMap& options);
// A body from a message history: a leading system message when "system_prompt" is a non-empty
// text, then every message with its role and content; the provider options except
// `providerExcept`, then the caller's except "messages", "system_prompt" and "structured_messages".
Result<std::string> messagesBody(const std::string& model, const std::vector<types::MemoryMessage>& messages,
                                 const types::ValueMap& providerOptions,
                                 std::initializer_list<std::string_view> providerExcept,
                                 const types::ValueMap& options);
// A user prompt with "response_format" {"type": "json_schema", "schema": schema}, the caller's
// options written over it; "strict": true in the format when the option "strict" is true.
Result<std::string> jsonSchemaBody(const std::string& model, const std::string& prompt,
                                   const types::ValueMap& options, const types::Value& schema);
// The "content" of the first choice's "delta" in a streamed chunk (empty without choices).
// `record` names the chunk in decoding errors ("groqStreamChunk").
Result<std::string> firstDeltaContent(const std::string& data, std::string_view record);
// The text of the first choice's message ("error parsing response: ..." when the body cannot be
// read; "empty response from API" when there is no choice or its text is empty). With
// `toolCalls`, the message's "tool_calls" are read too and each is added on a line of its own
// in the function-call form. `record` names the answer in decoding errors ("groqResponse").
Result<std::string> firstChoiceText(const std::string& body, std::string_view record, bool toolCalls);

}  // namespace orvane::tessel::providers::wire
