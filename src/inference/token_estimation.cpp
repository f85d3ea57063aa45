/*
 * Picks a tokenizer encoding from the model's name and counts text with it, falling back to a
 * byte-length estimate when the lookup fails. Both single-text counters share that lookup, and the
 * message total is built on estimateTokens.
 */
#include "inference/token_estimation.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "tessel/utils/model_encoding.h"

namespace orvane::inference {

Result<const bpe::Encoding*> getEncodingForModel(std::string_view model, const bpe::Tokenizer& tokenizer) {
  auto has = [&](std::string_view part) { return model.find(part) != std::string_view::npos; };
  // Tested first, so a name holding both "cerebras" and "gpt-4" goes to the model table under its
  // own name.
  if (has("gpt-4") || has("gpt-3.5")) return tessel::utils::encodingForModel(model, tokenizer);
  if (has("cerebras") || has("gemini")) return tessel::utils::encodingForModel("gpt-4", tokenizer);
  auto enc = tokenizer.getEncoding("cl100k_base");
  if (!enc.ok()) return Error(fmt::format("unsupported model and failed to get default encoding: {}", model));
  log::logf("Warning: Unsupported model '{}' for token estimation, using cl100k_base encoding.", model);
  return enc;
}

int estimateTokens(std::string_view text, std::string_view model, const bpe::Tokenizer& tokenizer) {
  auto enc = getEncodingForModel(model, tokenizer);
  if (!enc.ok()) {
    log::logf("Warning: Using character-based fallback for token estimation (model: {})", model);
    // Integer division: 10 bytes give 2 + 5 = 7, and empty text gives 5.
    return static_cast<int>(text.size() / 4 + 5);
  }
  return static_cast<int>((*enc)->count(text));
}

int estimateTokensUpTo(std::string_view text, std::string_view model, int limit,
                       const bpe::Tokenizer& tokenizer) {
  auto enc = getEncodingForModel(model, tokenizer);
  if (!enc.ok()) {
    log::logf("Warning: Using character-based fallback for token estimation (model: {})", model);
    return static_cast<int>(text.size() / 4 + 5);
  }
  // A negative limit becomes 0 first; cast directly, -1 would turn into a huge unsigned limit.
  return static_cast<int>((*enc)->countUpTo(text, static_cast<std::size_t>(std::max(limit, 0))));
}

int estimateTotalTokens(const std::vector<MemoryMessage>& messages, std::string_view model,
                        const bpe::Tokenizer& tokenizer) {
  int total = 0;
  for (const auto& m : messages) total += estimateTokens(m.Content, model, tokenizer) + 3;
  return total;
}

std::string formatMessagesToPrompt(const std::vector<MemoryMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += '[';
    out += m.Role;
    out += "]: ";
    out += m.Content;
    out += '\n';
  }
  // Only the last separator goes: a final content ending in a newline keeps its own. No messages
  // give an empty string.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace orvane::inference
