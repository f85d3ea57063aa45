/*
 * Turns a `Prompt` into flat text, a JSON record, or the type description from which its JSON
 * schema is reflected. `NewPrompt` fills a prompt and then runs the option closures on it one
 * after another, so a later option sees, and can overwrite, what an earlier one set. The JSON
 * writer and the type description each spell the member names by hand, so a member added to one
 * has to be added to the other. Text building cannot report an error, while the JSON form fails
 * when a tool, tool call or tool choice does not convert.
 */
#include "tessel/llm/prompt.h"

#include "tessel/llm/validate.h"

namespace orvane::tessel::llm {

void Prompt::Apply(const std::vector<PromptOption>& options) {
  for (const auto& opt : options) {
    // An empty `std::function` is passed over, since calling one throws `std::bad_function_call`.
    if (opt) opt(*this);
  }
}

// Sections come in a fixed order, each left out when empty. `NewPrompt("Hi")` with the system
// prompt "Be brief" and cache type "ephemeral" gives "System: Be brief (Cache:
// ephemeral)\n\nHi\nMessages:\nuser: Hi\n"; the input shows twice because it is held both in
// `Input` and as the first message.
std::string Prompt::String() const {
  std::string s;
  if (!SystemPrompt.empty()) {
    s += "System: " + SystemPrompt;
    // The cache mark hangs on the system prompt: set without one, it is missing from the text,
    // though `toJson` still writes it.
    if (!SystemCacheType.empty()) s += " (Cache: " + SystemCacheType + ")";
    s += "\n\n";
  }
  if (!Context.empty()) s += "Context: " + Context + "\n\n";
  if (!Directives.empty()) {
    s += "Directives:\n";
    for (const auto& d : Directives) s += "- " + d + "\n";
    s += "\n";
  }
  s += Input;
  // Sections before the input end with a blank line and those after it begin with one, so an input
  // standing alone gets no padding.
  if (!Output.empty()) s += "\n\nExpected Output Format:\n" + Output;
  if (!Examples.empty()) {
    s += "\n\nExamples:\n";
    for (const auto& e : Examples) s += "- " + e + "\n";
  }
  if (MaxLength > 0) {
    s += "\n\nPlease limit your response to approximately " + std::to_string(MaxLength) + " words.";
  }
  // Only role, content and cache type reach the text; a message's name, tool calls and tool call
  // ID appear in the JSON form alone.
  if (!Messages.empty()) {
    s += "\nMessages:\n";
    for (const auto& m : Messages) {
      s += m.Role + ": " + m.Content + "\n";
      if (!m.CacheType.empty()) s += "(Cache: " + m.CacheType + ")\n";
    }
  }
  return s;
}

orvane::Error Prompt::Validate() const { return ValidatePrompt(*this); }

Prompt NewPrompt(const std::string& input, const std::vector<PromptOption>& options) {
  Prompt p;
  p.Input = input;
  // The message gets its own copy of the text before the options run, so an option that changes
  // `Input` must change this message too if the two are to agree.
  p.Messages.push_back(PromptMessage{"user", input, {}, {}, {}, {}});
  p.Apply(options);
  return p;
}

PromptOption WithSystemPrompt(std::string systemPrompt, CacheType cacheType) {
  // The closure owns both strings and copies them out on each run, so one option can be applied to
  // several prompts. With the default cache type it also clears a type set earlier.
  return [systemPrompt = std::move(systemPrompt), cacheType = std::move(cacheType)](Prompt& p) {
    p.SystemPrompt = systemPrompt;
    p.SystemCacheType = cacheType;
  };
}

Result<json::OrderedJson> toJson(const Prompt& p) {
  json::OrderedJson o = json::OrderedJson::object();
  // Written even when empty, unlike the members below.
  o["input"] = p.Input;
  if (!p.Output.empty()) o["output"] = p.Output;
  if (!p.Directives.empty()) o["directives"] = p.Directives;
  if (!p.Context.empty()) o["context"] = p.Context;
  // Tests for non-zero where `String` tests for above zero, so a length of -5 shows up here but
  // adds no sentence to the text.
  if (p.MaxLength != 0) o["maxLength"] = p.MaxLength;
  if (!p.Examples.empty()) o["examples"] = p.Examples;
  if (!p.SystemPrompt.empty()) o["systemPrompt"] = p.SystemPrompt;
  if (!p.SystemCacheType.empty()) o["systemCacheType"] = p.SystemCacheType;
  if (!p.Messages.empty()) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& m : p.Messages) {
      json::OrderedJson mj = json::OrderedJson::object();
      mj["role"] = m.Role;
      mj["content"] = m.Content;
      if (!m.CacheType.empty()) mj["cache_type"] = m.CacheType;
      if (!m.Name.empty()) mj["name"] = m.Name;
      if (!m.ToolCalls.empty()) {
        json::OrderedJson calls = json::OrderedJson::array();
        for (const auto& c : m.ToolCalls) {
          auto cj = utils::toJson(c);
          // The first failed conversion ends the whole call, so no caller gets a partly filled
          // object.
          if (!cj.ok()) return cj.error();
          calls.push_back(std::move(*cj));
        }
        mj["tool_calls"] = std::move(calls);
      }
      if (!m.ToolCallID.empty()) mj["tool_call_id"] = m.ToolCallID;
      list.push_back(std::move(mj));
    }
    o["messages"] = std::move(list);
  }
  if (!p.Tools.empty()) {
    json::OrderedJson tools = json::OrderedJson::array();
    for (const auto& t : p.Tools) {
      auto tj = utils::toJson(t);
      if (!tj.ok()) return tj.error();
      tools.push_back(std::move(*tj));
    }
    o["tools"] = std::move(tools);
  }
  if (!p.ToolChoice.empty()) {
    auto tc = types::mapToJson(p.ToolChoice);
    if (!tc.ok()) return tc.error();
    o["tool_choice"] = std::move(*tc);
  }
  return o;
}

utils::SchemaTypePtr promptSchemaType() {
  using utils::SchemaType;
  // Built on the first call and shared by later ones; C++ makes this initialisation run once even
  // when threads race for it. The nested types come first because the outer ones refer to them.
  static const utils::SchemaTypePtr type = [] {
    auto toolCallFunction = SchemaType::object(
        "ToolCallFunction", {{"name", SchemaType::string(), "", false, {}},
                             {"arguments", SchemaType::any(), "", false, {}}});
    auto toolCall = SchemaType::object("ToolCall", {{"id", SchemaType::string(), "", false, {}},
                                                    {"type", SchemaType::string(), "", false, {}},
                                                    {"function", toolCallFunction, "", false, {}}});
    auto message = SchemaType::object(
        "PromptMessage", {{"role", SchemaType::string(), "", false, {}},
                          {"content", SchemaType::string(), "", false, {}},
                          {"cache_type", SchemaType::string(), "", false, {}},
                          {"name", SchemaType::string(), "", false, {}},
                          {"tool_calls", SchemaType::array(toolCall), "", false, {}},
                          {"tool_call_id", SchemaType::string(), "", false, {}}});
    auto function = SchemaType::object(
        "Function", {{"name", SchemaType::string(), "", false, {}},
                     {"description", SchemaType::string(), "", false, {}},
                     {"parameters", SchemaType::map(SchemaType::any()), "", false, {}}});
    auto tool = SchemaType::object("Tool", {{"type", SchemaType::string(), "", false, {}},
                                            {"function", function, "", false, {}}});
    // These names have to equal the keys `toJson` writes, including the mixed spelling of
    // "maxLength" and "tool_choice".
    return SchemaType::object(
        "Prompt",
        {{"input", SchemaType::string(), "The main input text for the LLM", true, {}},
         {"output", SchemaType::string(), "Specification for the expected output format", false, {}},
         {"directives", SchemaType::array(SchemaType::string()), "List of directives to guide the LLM", false, {}},
         {"context", SchemaType::string(), "Additional context for the LLM", false, {}},
         {"maxLength", SchemaType::integer(), "Maximum length of the response in words", false, 1.0},
         {"examples", SchemaType::array(SchemaType::string()), "List of examples to guide the LLM", false, {}},
         {"systemPrompt", SchemaType::string(), "System prompt for the LLM", false, {}},
         {"systemCacheType", SchemaType::string(), "Cache type for the system prompt", false, {}},
         {"messages", SchemaType::array(message), "List of messages for the conversation", false, {}},
         {"tools", SchemaType::array(tool), "Available tools for the LLM to use", false, {}},
         {"tool_choice", SchemaType::map(SchemaType::any()), "Configuration for tool selection behavior", false,
          {}}});
  }();
  return type;
}

Result<std::string> GenerateJSONSchema(const std::vector<SchemaOption>& options) {
  // The generator lives for this call only, so what the options change on it does not carry over
  // to the next schema.
  utils::SchemaGenerator gen;
  for (const auto& opt : options) {
    if (opt) opt(gen);
  }
  return gen.Reflect(*promptSchemaType()).bytes();
}

}  // namespace orvane::tessel::llm
