// Header lists of HTTP requests and replies, in the order sent; names keep their spelling.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers that many replies share: a constant list of lines that owns its wire text, made
// once. A reply refers to a block (`ServerResponse::presets`) and holds it while it is
// written, so a block lives as long as a reply that names it. `what` says what the block is,
// for the layers that ask.
class HeaderBlock {
  struct Key {
    explicit Key() = default;
  };

 public:
  static std::shared_ptr<const HeaderBlock> make(std::string what, Headers lines) {
    return std::make_shared<HeaderBlock>(Key{}, std::move(what), std::move(lines));
  }
  // The same, in memory of the allocator's.
  template <class Alloc>
  static std::shared_ptr<const HeaderBlock> make(const Alloc& alloc, std::string what, Headers lines) {
    return std::allocate_shared<HeaderBlock>(alloc, Key{}, std::move(what), std::move(lines));
  }
  HeaderBlock(Key, std::string what, Headers lines);  // through `make` only

  const std::string& what() const { return what_; }
  const Headers& lines() const { return lines_; }
  // The lines as a reply's head writes them ("Name: value\r\n" each, a line with an invalid
  // name left out, line breaks in values sent as blanks).
  const std::string& wire() const { return wire_; }
  // False when a line names a header the server writes apart (framing, Connection, Date,
  // Content-Type): the lines then go out one by one.
  bool sentWhole() const { return whole_; }
  // The value of the line of that name (any letter case), or nullptr.
  const std::string* find(std::string_view name) const;
  // True when one of `headers` has the name of a line (which then is not sent).
  bool overriddenBy(std::span<const Headers::value_type> headers) const;

  HeaderBlock(const HeaderBlock&) = delete;
  HeaderBlock& operator=(const HeaderBlock&) = delete;

 private:
  std::string what_;
  Headers lines_;
  std::string wire_;
  bool whole_ = true;
  uint64_t nameLengths_ = 0;  // bit n: a line's name has n characters (63: that many or more)
};

using HeaderBlockRef = std::shared_ptr<const HeaderBlock>;

}  // namespace orvane::http
