/*
 * Answers an agent's inference request with a language model and runs the tools the model asks
 * for. The plug-in's schema and capabilities, the recent conversation and the request's input are
 * joined into one text prompt, which is sent with retries and a growing pause. The answer is then
 * scanned for tool calls in the textual form the prompt itself taught the model, and each is run
 * through the same plug-in. Tool results go into the response and are not sent back to the model,
 * so a request makes one round. The helpers keep no state between requests beyond compiled
 * patterns.
 */
#include "zelvix/llm_agent_inference.h"

#include <re2/re2.h>

#include "platform/core/log.h"
#include "platform/text/text.h"

namespace orvane::zelvix {

namespace {

constexpr int kHistoryTokenBudget = 2000;
constexpr const char* kReasoning = "Generated using LLM inference service with agent context";

// Byte-wise matching: every delimiter is ASCII, and a byte that is no valid UTF-8 still
// belongs to a name or a value.
const RE2::Options& latin1() {
  static const RE2::Options opts = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }();
  return opts;
}

// Both brackets and parentheses are required, though the parentheses may be empty. The argument
// list ends at the first ")", so a value cannot contain one.
const RE2& toolCallPattern() {
  static const RE2 re(R"(TOOL_CALL\[([^\]]+)\]\(([^)]*)\))", latin1());
  return re;
}

// The name stops at the first "=" and the value at the next comma, so "a=1, b=x=y" gives a -> "1"
// and b -> "x=y". A piece without "=" or with nothing after it yields no entry.
const RE2& argumentPattern() {
  static const RE2 re(R"(([^=,]+)=([^,]+))", latin1());
  return re;
}

AnyMap parseArguments(std::string_view list) {
  AnyMap out;
  re2::StringPiece rest(list.data(), list.size());
  std::string key, value;
  // Each match advances `rest` past itself, which ends the loop; a repeated name keeps its last
  // value.
  while (RE2::FindAndConsume(&rest, argumentPattern(), &key, &value)) {
    out[text::trimSpace(key)] = text::trimSpace(value);
  }
  return out;
}

std::string instructionOf(const InferenceRequest& request) {
  auto it = request.Parameters.find("instruction");
  return it != request.Parameters.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

// Only a JSON boolean true counts; the string "true" or the number 1 leaves it off.
bool wantsCoT(const InferenceRequest& request) {
  auto it = request.Parameters.find("use_cot");
  return it != request.Parameters.end() && it->second.is_boolean() && it->second.get<bool>();
}

}  // namespace

// An absent or empty list drops its whole section, heading included, while the instructions are
// always written.
std::string buildSystemPrompt(const std::optional<AgentSchema>& schema, const std::optional<AgentCapabilities>& caps) {
  std::string p = "You are an AI agent with the following capabilities:\n\n";
  if (schema && schema->Tools && !schema->Tools->empty()) {
    p += "Available Tools:\n";
    for (const auto& t : *schema->Tools) p += "- " + t.Name + ": " + t.Description + "\n";
    p += "\n";
  }
  if (schema && schema->Resources && !schema->Resources->empty()) {
    p += "Available Resources:\n";
    for (const auto& r : *schema->Resources) p += "- " + r.Name + " (" + r.Type + "): " + r.Description + "\n";
    p += "\n";
  }
  if (caps) {
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    p += "Capabilities:\n";
    p += "- Supports streaming: " + flag(caps->SupportsStreaming) + "\n";
    p += "- Supports tool calls: " + flag(caps->SupportsToolCalls) + "\n";
    p += "- Supports reasoning: " + flag(caps->SupportsReasoning) + "\n";
    p += "- Max context length: " + std::to_string(caps->MaxContextLength) + "\n";
    p += "\n";
  }
  p += "Instructions:\n";
  p += "- Use the available tools when appropriate to help the user\n";
  p += "- Provide clear and helpful responses\n";
  // This wording is a contract with `toolCallPattern` and `argumentPattern`: change the format
  // here and there together, or calls in the answer go unrecognized.
  p += "- If you need to use a tool, format it as: TOOL_CALL[tool_name](parameter1=value1, parameter2=value2)\n";
  p += "- Be concise but thorough in your responses\n\n";
  return p;
}

std::string buildFullPrompt(const std::string& systemPrompt, const std::vector<ConversationMessage>& messages,
                            const std::string& input) {
  std::string p = systemPrompt + "\n\n";
  if (!messages.empty()) {
    p += "Conversation Context:\n";
    for (const auto& m : messages) p += m.Role + ": " + m.Content + "\n";
    p += "\n";
  }
  p += "User: " + input + "\n";
  return p;
}

std::vector<ToolCall> parseToolCalls(const std::string& text) {
  std::vector<ToolCall> calls;
  re2::StringPiece rest(text);
  std::string name, args;
  while (RE2::FindAndConsume(&rest, toolCallPattern(), &name, &args)) {
    ToolCall call;
    call.Name = name;
    // Set even for empty parentheses, which lets `processWithLLM` dereference `Input` unchecked.
    call.Input = parseArguments(args);
    call.Timestamp = unixNow();
    calls.push_back(std::move(call));
  }
  return calls;
}

Result<InferenceResponse> processWithLLM(const Context& ctx, AgentPluginInterface& plugin, const InferenceRequest& request,
                                         const std::string& agentId, const LLMInferenceSettings& settings) {
  const std::string& sessionId = request.SessionID;
  std::vector<ConversationMessage> history;
  if (settings.memory) {
    // Memory is optional and its failures only log a warning; the request then goes on, with an
    // empty history if the read failed.
    if (auto err = settings.memory->AddUserMessage(ctx, sessionId, request.Input)) {
      log::outLine("Warning: Failed to add user message to conversation memory: " + err.message());
    }
    auto recent = settings.memory->GetRecentMessages(ctx, sessionId, kHistoryTokenBudget);
    if (recent.ok()) {
      history = std::move(*recent);
    } else {
      log::outLine("Warning: Failed to get conversation history: " + recent.error().message());
    }
  }

  const std::string prompt = buildFullPrompt(buildSystemPrompt(plugin.GetSchema(), plugin.GetCapabilities()),
                                             history, request.Input);
  const std::string instruction = instructionOf(request);
  const bool cot = wantsCoT(request);

  // Stays in place when `settings.attempts` is zero or less, giving "inference failed after 0
  // attempts: no attempt made".
  Result<std::string> answer = Error("no attempt made");
  for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
    // Every attempt gets its own timeout under the caller's context, and `release` must run on
    // both paths out of the attempt.
    auto [attemptCtx, release] = Context::withTimeout(ctx, settings.attemptTimeout);
    if (auto err = attemptCtx.err()) {
      answer = err;
      release();
      continue;
    }
    // The instruction reaches the model only without chain of thought, as the other call has no
    // parameter for it.
    answer = cot ? settings.service->GenerateTextWithCoT(attemptCtx, prompt)
                 : settings.service->GenerateText(attemptCtx, prompt, instruction);
    release();
    if (answer.ok()) break;
    log::outf("Inference attempt {} failed: {}", attempt, answer.error().message());
    // The pause ends early with the caller's context; the next attempt then fails at once.
    if (attempt < settings.attempts) (void)ctx.sleepFor(std::chrono::seconds(attempt));
  }
  if (!answer.ok()) {
    return Error("inference failed after " + std::to_string(settings.attempts) + " attempts: " + answer.error().message(),
                 answer.error());
  }

  InferenceResponse response;
  response.Output = *answer;
  response.ToolCalls = parseToolCalls(*answer);
  for (auto& call : response.ToolCalls) {
    // Uses the caller's context because the attempt's has been released. A failing tool does not
    // fail the request: its error text becomes that call's output, and it still counts in
    // "tool_calls_executed".
    auto result = plugin.CallTool(ctx, call.Name, *call.Input);
    call.Output = result.ok() ? *result : Json("Error: " + result.error().message());
  }
  response.Reasoning = kReasoning;
  response.Metadata = {
      {"agent_id", agentId},
      {"session_id", sessionId},
      {"has_inference_service", true},
      {"tool_calls_executed", static_cast<int64_t>(response.ToolCalls.size())},
  };
  return response;
}

}  // namespace orvane::zelvix
