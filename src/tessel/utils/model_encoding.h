// Which byte-pair encoding counts the tokens of a model's texts: the published model table.
//
// An exact name first ("gpt-4o" -> o200k_base, "gpt-4" and "gpt-3.5-turbo" -> cl100k_base),
// else a prefix ("gpt-4o-" -> o200k_base, "gpt-4-" and "gpt-3.5-turbo-" -> cl100k_base).
// Any other name: "no encoding for model NAME". The conversation memory of the library and
// the token estimation of the inference service both count through it.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/text/tokenizer.h"

namespace orvane::tessel::utils {

// The name of the model's encoding under the table.
Result<std::string> encodingNameForModel(std::string_view model);
// That encoding, loaded by the tokenizer (its loading errors come back unchanged).
Result<const bpe::Encoding*> encodingForModel(std::string_view model,
                                              const bpe::Tokenizer& tokenizer = bpe::Tokenizer::shared());

}  // namespace orvane::tessel::utils
