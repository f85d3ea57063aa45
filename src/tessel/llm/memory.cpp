/*
 * Keeps a conversation within a token budget and puts it in front of another model's calls. A
 * wrapped call first stores the user's turn, then sends the stored history as a message list or as
 * one text, and stores the answer only on success. Messages enter through `append`, which updates
 * the running total and drops the oldest entries once it exceeds the budget. The list and its
 * total change together under `mutex`, so the total stays the sum of the stored counts.
 */
#include "tessel/llm/memory.h"

#include "tessel/llm/stream.h"
#include "tessel/utils/model_encoding.h"

namespace orvane::tessel::llm {

// ---- Memory

Memory::Memory(int maxTokens, const bpe::Encoding* enc, std::shared_ptr<utils::Logger> log)
    : maxTokens_(maxTokens), encoding(enc), logger(std::move(log)) {}

Result<std::shared_ptr<Memory>> NewMemory(int maxTokens, const std::string& model,
                                          std::shared_ptr<utils::Logger> logger, const bpe::Tokenizer& tokenizer) {
  auto enc = utils::encodingForModel(model, tokenizer);
  if (!enc.ok()) {
    if (logger) {
      logger->Warn("Failed to get encoding for model, defaulting to gpt-4o", {"model", model, "error", enc.error()});
    }
    // A model without an encoding is not an error: its messages are counted with the gpt-4o
    // encoding, which makes the totals an estimate. Only a failure of this second lookup is
    // returned.
    enc = utils::encodingForModel("gpt-4o", tokenizer);
    if (!enc.ok()) return orvane::Error("failed to get default encoding: " + enc.error().message(), enc.error());
  }
  return std::make_shared<Memory>(maxTokens, *enc, std::move(logger));
}

void Memory::append(types::MemoryMessage message, bool structured) {
  std::lock_guard<std::mutex> lk(mutex);
  // Copied out first because the message is moved into the list before the log lines need these
  // values.
  const std::string role = message.Role;
  const std::string cacheControl = message.CacheControl;
  const int tokens = message.Tokens;
  messages.push_back(std::move(message));
  totalTokens_ += tokens;
  // Runs after the new message is counted, so the total logged below already reflects any
  // removals.
  truncateIfNeeded();
  if (!logger) return;
  if (structured) {
    logger->Debug("Added structured message",
                  {"role", role, "tokens", tokens, "cache_control", cacheControl, "total_tokens", totalTokens_});
  } else {
    logger->Debug("Added message", {"role", role, "tokens", tokens, "total_tokens", totalTokens_});
  }
}

void Memory::Add(const std::string& role, const std::string& content) {
  types::MemoryMessage m;
  m.Role = role;
  m.Content = content;
  // Only the content is counted, before the lock is taken. The role names and separators that
  // `GetPrompt` adds don't enter the budget.
  m.Tokens = static_cast<int>(encoding->count(content));
  append(std::move(m), false);
}

void Memory::AddStructured(types::MemoryMessage message) {
  // A nonzero count supplied with the message is kept as it is; 0 with some content asks for
  // counting here.
  if (message.Tokens == 0 && !message.Content.empty()) message.Tokens = static_cast<int>(encoding->count(message.Content));
  append(std::move(message), true);
}

void Memory::truncateIfNeeded() {
  // The caller must hold `mutex`, which is not recursive. With a budget of 100 and counts of 40,
  // 50 and 30, the total of 120 drops the 40 and stops at 80. The newest message stays even when
  // it alone exceeds the budget.
  while (totalTokens_ > maxTokens_ && messages.size() > 1) {
    types::MemoryMessage oldest = std::move(messages.front());
    messages.erase(messages.begin());
    totalTokens_ -= oldest.Tokens;
    if (logger) {
      logger->Debug("Removed message from memory",
                    {"role", oldest.Role, "tokens", oldest.Tokens, "total_tokens", totalTokens_});
    }
  }
}

std::vector<types::MemoryMessage> Memory::GetMessages() const {
  std::lock_guard<std::mutex> lk(mutex);
  return messages;
}

std::string Memory::GetPrompt() const {
  std::lock_guard<std::mutex> lk(mutex);
  std::string out;
  for (const auto& m : messages) out += m.Role + ": " + m.Content + "\n";
  return out;
}

void Memory::Clear() {
  std::lock_guard<std::mutex> lk(mutex);
  messages.clear();
  totalTokens_ = 0;
  if (logger) logger->Debug("Cleared memory");
}

int Memory::totalTokens() const {
  std::lock_guard<std::mutex> lk(mutex);
  return totalTokens_;
}

// ---- LLMWithMemory

Result<std::shared_ptr<LLM>> NewLLMWithMemory(std::shared_ptr<LLM> inner, int maxTokens, const std::string& model) {
  // The logger is fetched here, before `inner` is moved into the wrapper.
  auto memory = NewMemory(maxTokens, model, inner->GetLogger());
  if (!memory.ok()) return memory.error();
  return std::shared_ptr<LLM>(std::make_shared<LLMWithMemory>(std::move(inner), std::move(*memory)));
}

LLMWithMemory::LLMWithMemory(std::shared_ptr<llm::LLM> inner, std::shared_ptr<Memory> mem)
    : LLM_(std::move(inner)), memory(std::move(mem)) {}

void LLMWithMemory::AddStructuredMessage(const std::string& role, const std::string& content,
                                         const std::string& cacheControl) {
  types::MemoryMessage m;
  m.Role = role;
  m.Content = content;
  m.CacheControl = cacheControl;
  memory->AddStructured(std::move(m));
}

Result<std::string> LLMWithMemory::Generate(const Context& ctx, const Prompt& prompt,
                                            const std::vector<GenerateOption>& options) {
  // Stored first so that the history sent below ends with this turn.
  memory->Add("user", prompt.Input);
  // `Input` stays empty on the structured path, because the message list already holds the user's
  // turn.
  Prompt next;
  next.SystemPrompt = prompt.SystemPrompt;
  next.Tools = prompt.Tools;
  next.ToolChoice = prompt.ToolChoice;

  Result<std::string> text = std::string();
  if (useStructuredMessages) {
    // The conversation travels with this call alone, so that calls side by side never send
    // each other's history; afterwards the model's option is left as it always was.
    std::vector<GenerateOption> withList = options;
    // Added last, so it overrides a message list set by the caller's own options.
    withList.push_back(withMessages(memory->GetMessages()));
    text = LLM_->Generate(ctx, next, withList);
    LLM_->SetOption("structured_messages", types::Value());
  } else {
    next.Input = memory->GetPrompt();
    text = LLM_->Generate(ctx, next, options);
  }
  if (!text.ok()) return text.error();
  memory->Add("assistant", *text);
  return text;
}

Result<std::string> LLMWithMemory::GenerateWithSchema(const Context& ctx, const Prompt& prompt,
                                                      const types::Value& schema,
                                                      const std::vector<GenerateOption>& options) {
  memory->Add("user", prompt.Input);
  Prompt next;
  // The history goes out as flat text here whatever `useStructuredMessages` says.
  next.Input = memory->GetPrompt();
  auto text = LLM_->GenerateWithSchema(ctx, next, schema, options);
  if (!text.ok()) return text.error();
  memory->Add("assistant", *text);
  return text;
}

}  // namespace orvane::tessel::llm
