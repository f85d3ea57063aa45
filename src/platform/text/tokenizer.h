// Byte-pair-encoding tokenizer with the published encodings cl100k_base and o200k_base.
//
// An `Encoding` splits a text with its published split pattern (PCRE2, Unicode mode, JIT)
// and turns every piece into token ids with the rank table: the adjacent pair whose join
// has the lowest rank is merged first, the leftmost of equal ranks first, until no join is
// a token. Encoding is ordinary: special-token markers such as "<|endoftext|>" are plain
// text. Long pieces are merged with a heap, so no input takes quadratic time.
//
// Input bytes that are not valid UTF-8 are never dropped: each run of them is one piece of
// its own (merged at byte level), and the text around it is split as if the run were the
// end or the start of the text. So the ids of any input decode back to its very bytes.
//
// The rank tables are laid into the program at build time; a `Tokenizer` loads each
// encoding once, on first use, and keeps it for its lifetime. Encodings are immutable:
// any number of threads may load and encode at once.
//
//   auto enc = bpe::Tokenizer::shared().getEncoding("o200k_base");
//   if (enc.ok()) n = (*enc)->count(text);
//
// Which encoding a model's texts use is not the tokenizer's business: the model table lives
// with the token counting of the model library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace orvane::bpe {

using Rank = std::uint32_t;

class Encoding {
 public:
  // Builds an encoding from a compact rank table (as the build writes it). The bytes must
  // outlive the encoding. Errors: a malformed table, or a split pattern PCRE2 refuses.
  static Result<std::unique_ptr<Encoding>> fromTable(std::string name, std::string_view table);
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  const std::string& name() const;
  // Number of ordinary tokens in the table (ids are 0 .. size()-1).
  std::size_t size() const;

  // The token ids of the text, special-token markers counted as text.
  std::vector<Rank> encode(std::string_view text) const;
  // The number of ids `encode` gives, without building the list.
  std::size_t count(std::string_view text) const;
  // `count` when it is at most `limit`; otherwise some number above `limit`, found without
  // encoding the rest of the text (for size checks on long texts).
  std::size_t countUpTo(std::string_view text, std::size_t limit) const;
  // The bytes of the ids joined; an id outside the table is an error.
  Result<std::string> decode(std::span<const Rank> ids) const;

 private:
  struct Impl;
  explicit Encoding(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Gives the compact rank table of an encoding by name, or nothing when it is not at hand.
using TableSource = std::function<std::optional<std::string_view>(std::string_view name)>;

class Tokenizer {
 public:
  // The tables built into the program.
  Tokenizer();
  // Tables from elsewhere (the views must outlive the tokenizer).
  explicit Tokenizer(TableSource source);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The process's tokenizer over the built-in tables; never destroyed.
  static Tokenizer& shared();

  // "cl100k_base" or "o200k_base", loaded on first use. Errors: "unknown encoding: NAME";
  // "encoding NAME: rank table not available" when the program carries no table for it;
  // "encoding NAME: ..." for a table that does not load. An error is kept: every later
  // call gives the same one.
  Result<const Encoding*> getEncoding(std::string_view name) const;

 private:
  struct Slots;
  TableSource source_;
  std::unique_ptr<Slots> slots_;
};

namespace detail {
// The tables laid into the program (generated at build time).
std::optional<std::string_view> embeddedTable(std::string_view name);
}  // namespace detail

}  // namespace orvane::bpe
