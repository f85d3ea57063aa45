// Token counts on which every size decision of the inference service rests.
//
// Counting never fails: when no encoding can be had, the count is the text's length in
// bytes divided by 4, plus 5. Every function looks the encoding up anew on each call and
// writes its warning lines on each call. The tokenizer argument exists for tests; callers
// use the process's tokenizer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/text/tokenizer.h"
#include "tessel/utils/model_encoding.h"
#include "tessel/types/types.h"

namespace orvane::inference {

using tessel::types::MemoryMessage;

// Names holding "gpt-4" or "gpt-3.5": the model table (tessel/utils/model_encoding.h)
// decides (its error comes back unchanged). Names holding "cerebras" or "gemini": the encoding of "gpt-4". Any other
// name: cl100k_base, with the warning "Warning: Unsupported model '<name>' for token
// estimation, using cl100k_base encoding."; when that fails, the error
// "unsupported model and failed to get default encoding: <name>".
Result<const bpe::Encoding*> getEncodingForModel(std::string_view model,
                                                 const bpe::Tokenizer& tokenizer = bpe::Tokenizer::shared());

// The ordinary token count of the text (special-token markers count as text), or the
// fallback estimate with the line "Warning: Using character-based fallback for token
// estimation (model: <name>)".
int estimateTokens(std::string_view text, std::string_view model,
                   const bpe::Tokenizer& tokenizer = bpe::Tokenizer::shared());

// `estimateTokens` when that is at most `limit`; otherwise some count above `limit`, found
// without encoding the whole text. Same lines as `estimateTokens`.
int estimateTokensUpTo(std::string_view text, std::string_view model, int limit,
                       const bpe::Tokenizer& tokenizer = bpe::Tokenizer::shared());

// The sum of the contents' counts plus 3 per message (roles are not counted).
int estimateTotalTokens(const std::vector<MemoryMessage>& messages, std::string_view model,
                        const bpe::Tokenizer& tokenizer = bpe::Tokenizer::shared());

// "[role]: content" lines joined by "\n" (one closing newline removed).
std::string formatMessagesToPrompt(const std::vector<MemoryMessage>& messages);

}  // namespace orvane::inference
