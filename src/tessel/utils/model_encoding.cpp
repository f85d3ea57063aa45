/*
 * Maps a model name to an encoding name through two small constant tables, then asks the tokenizer
 * for that encoding. An unlisted name ends in an error before the tokenizer is called.
 */
#include "tessel/utils/model_encoding.h"

#include <fmt/format.h>

namespace orvane::tessel::utils {

Result<std::string> encodingNameForModel(std::string_view model) {
  struct Entry {
    std::string_view key, encoding;
  };
  static constexpr Entry kExact[] = {
      {"gpt-4o", "o200k_base"}, {"gpt-4", "cl100k_base"}, {"gpt-3.5-turbo", "cl100k_base"}};
  static constexpr Entry kPrefix[] = {
      {"gpt-4o-", "o200k_base"}, {"gpt-4-", "cl100k_base"}, {"gpt-3.5-turbo-", "cl100k_base"}};
  for (const auto& e : kExact) {
    if (model == e.key) return std::string(e.encoding);
  }
  // The dash at the end of each key keeps the families apart: "gpt-4o-mini" does not start with
  // "gpt-4-", so it gets o200k_base.
  for (const auto& e : kPrefix) {
    if (model.starts_with(e.key)) return std::string(e.encoding);
  }
  return Error(fmt::format("no encoding for model {}", model));
}

Result<const bpe::Encoding*> encodingForModel(std::string_view model, const bpe::Tokenizer& tokenizer) {
  auto name = encodingNameForModel(model);
  if (!name.ok()) return name.error();
  return tokenizer.getEncoding(*name);
}

}  // namespace orvane::tessel::utils
