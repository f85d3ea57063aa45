/*
 * Turns agent records into store documents and back, and computes the embedding that the store's
 * collections use for text. A record becomes a sentence plus a map of metadata texts; reading
 * needs only the id and those texts, which both single lookups and owner lists pass through
 * agentFromTexts. The embedding comes from three rolling hashes, the length and the word count, so
 * equal texts give equal vectors. Each embedding function keeps its last text and vector under a
 * mutex. The owner lists separate a record that cannot be converted, which is an error, from a
 * store failure, which gives an empty answer.
 */
#include "database/simple_domain_db.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>

#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace orvane::database {

namespace {

// ---- characters -----------------------------------------------------------------------

// Simple lower-case mappings of Unicode 14 as runs: every code point from `lo` to `hi` in
// steps of `stride` maps to itself plus `delta`. Made from the Unicode character database
// (single-character lower-case forms; U+0130 maps to U+0069).
struct LowerRun {
  char32_t lo, hi;
  int32_t delta;
  uint32_t stride;
};

// The runs must stay sorted by `lo` and must not overlap, because simpleLower finds its run by
// binary search. A stride of 2 covers stretches where capital and small letters alternate.
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 0x005A, 32, 1}, {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1}, {0x0100, 0x012E, 1, 2},
    {0x0130, 0x0130, -199, 1}, {0x0132, 0x0136, 1, 2}, {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1}, {0x0179, 0x017D, 1, 2}, {0x0181, 0x0181, 210, 1}, {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1}, {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 205, 1}, {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 79, 1}, {0x018F, 0x018F, 202, 1}, {0x0190, 0x0190, 203, 1}, {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1}, {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1}, {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1}, {0x019C, 0x019C, 211, 1}, {0x019D, 0x019D, 213, 1}, {0x019F, 0x019F, 214, 1},
    {0x01A0, 0x01A4, 1, 2}, {0x01A6, 0x01A6, 218, 1}, {0x01A7, 0x01A7, 1, 1}, {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1}, {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1}, {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2}, {0x01B7, 0x01B7, 219, 1}, {0x01B8, 0x01B8, 1, 1}, {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 2, 1}, {0x01C5, 0x01C5, 1, 1}, {0x01C7, 0x01C7, 2, 1}, {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1}, {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2}, {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2}, {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1}, {0x01F8, 0x021E, 1, 2},
    {0x0220, 0x0220, -130, 1}, {0x0222, 0x0232, 1, 2}, {0x023A, 0x023A, 10795, 1}, {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1}, {0x023E, 0x023E, 10792, 1}, {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1}, {0x0245, 0x0245, 71, 1}, {0x0246, 0x024E, 1, 2}, {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1}, {0x037F, 0x037F, 116, 1}, {0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1},
    {0x038C, 0x038C, 64, 1}, {0x038E, 0x038F, 63, 1}, {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1}, {0x03D8, 0x03EE, 1, 2}, {0x03F4, 0x03F4, -60, 1}, {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, -7, 1}, {0x03FA, 0x03FA, 1, 1}, {0x03FD, 0x03FF, -130, 1}, {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1}, {0x0460, 0x0480, 1, 2}, {0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2}, {0x04D0, 0x052E, 1, 2}, {0x0531, 0x0556, 48, 1}, {0x10A0, 0x10C5, 7264, 1},
    {0x10C7, 0x10C7, 7264, 1}, {0x10CD, 0x10CD, 7264, 1}, {0x13A0, 0x13EF, 38864, 1}, {0x13F0, 0x13F5, 8, 1},
    {0x1C90, 0x1CBA, -3008, 1}, {0x1CBD, 0x1CBF, -3008, 1}, {0x1E00, 0x1E94, 1, 2}, {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2}, {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1}, {0x1F28, 0x1F2F, -8, 1},
    {0x1F38, 0x1F3F, -8, 1}, {0x1F48, 0x1F4D, -8, 1}, {0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1}, {0x1F98, 0x1F9F, -8, 1}, {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1}, {0x1FBC, 0x1FBC, -9, 1}, {0x1FC8, 0x1FCB, -86, 1}, {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1}, {0x1FDA, 0x1FDB, -100, 1}, {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1}, {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1}, {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1}, {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1}, {0x2183, 0x2183, 1, 1}, {0x24B6, 0x24CF, 26, 1}, {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1}, {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2}, {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2}, {0x2CEB, 0x2CED, 1, 2}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2}, {0xA722, 0xA72E, 1, 2}, {0xA732, 0xA76E, 1, 2}, {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2}, {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2}, {0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1}, {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1}, {0xA7D6, 0xA7D8, 1, 2}, {0xA7F5, 0xA7F5, 1, 1}, {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1}, {0x104B0, 0x104D3, 40, 1}, {0x10570, 0x1057A, 39, 1}, {0x1057C, 0x1058A, 39, 1},
    {0x1058C, 0x10592, 39, 1}, {0x10594, 0x10595, 39, 1}, {0x10C80, 0x10CB2, 64, 1}, {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1}, {0x1E900, 0x1E921, 34, 1},
};

char32_t simpleLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Finds the first run that starts after c, so the run before it is the only one that can hold c.
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.lo; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& r = *(it - 1);
  // Inside a run of stride 2 the skipped code points are already lower case. For the run 0x0100 to
  // 0x012E, 0x0102 is two steps in and becomes 0x0103, while 0x0101 is one step in and stays.
  if (c > r.hi || (c - r.lo) % r.stride != 0) return c;
  // The sum is done in signed numbers because delta can be negative: 0x0130 is 304, and 304 - 199
  // gives 105, which is 0x69.
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

// The White_Space property.
bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends at 0x200A, so the zero-width space 0x200B counts as part of a word.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// ---- numbers --------------------------------------------------------------------------

Result<int64_t> parseInt64(std::string_view s) {
  auto syntax = [&] { return Error("parsing " + json::quote(s) + ": invalid syntax"); };
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Reached by an empty text and by a lone sign, so a missing owner_id is a syntax error and not
  // zero.
  if (i == s.size()) return syntax();
  uint64_t v = 0;
  // The negative side reaches one further than the positive one: 2^63 against 2^63 - 1.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  // Overflow is only noted and the scan goes on, so a text with a bad character is reported as
  // invalid syntax even when its digits are already too many.
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return syntax();
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, so v itself cannot wrap. With v at 922337203685477580 and the
    // positive limit, the digit 7 still fits, but for the digit 8 the quotient drops to
    // 922337203685477579 and the number is out of range.
    if (v > (limit - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return Error("parsing " + json::quote(s) + ": value out of range");
  // Negates while still unsigned, so 2^63 becomes the smallest int64_t without a signed overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

// ---- embedding ------------------------------------------------------------------------

namespace {

// The embedding of a text, without the line that tells of it.
std::vector<float> cerebrasEmbedding(std::string_view text) {
  // Hashes wrap around on 64 bits; unsigned arithmetic gives exactly that.
  const uint64_t len = text.size();
  // Mixes each character with its byte offset. For "ab" this gives 97, then 97 * 31 + 98 + 1 =
  // 3106.
  uint64_t h1 = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t n = utf8::decode(text, i, c);
    h1 = h1 * 31 + c + i;
    i += n;
  }

  // Hashes the lower-cased text without its white space and adds 13 times the word's index,
  // counted from zero, at the end of each word. For "a b" it goes 97, then 97 * 37 + 98 = 3687,
  // then plus 13 = 3700, with words at 2.
  uint64_t h2 = 0, words = 0;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    i += utf8::decode(text, i, c);
    c = simpleLower(c);
    if (isWhiteSpace(c)) {
      // Only the first white space after a word closes it, so runs of spaces and leading spaces do
      // not add words.
      if (inWord) h2 += 13 * words++;
      inWord = false;
      continue;
    }
    inWord = true;
    h2 = h2 * 37 + c;
  }
  // A text that does not end in white space still has its last word open here.
  if (inWord) h2 += 13 * words++;

  uint64_t h3 = 0;
  // The windows are three bytes wide, not three characters, and overlap: "abcd" gives "abc" and
  // "bcd". Writing the bound as i + 3 keeps it from wrapping below zero for short texts, which
  // leave h3 at 0.
  for (size_t i = 0; i + 3 <= text.size(); ++i) {
    const std::string_view window = text.substr(i, 3);
    for (size_t j = 0; j < window.size();) {
      char32_t c;
      j += utf8::decode(window, j, c);
      h3 = h3 * 41 + c;
    }
  }

  std::vector<float> v(kEmbeddingDimension);
  for (uint64_t k = 0; k < kEmbeddingDimension; ++k) {
    uint64_t seed = 0;
    // Four sources take turns over the slots, and the multiple of k makes slots of the same source
    // differ. For "a b" and k = 2 the seed is 17 * 3 + 23 * 2 + 13 * 2 = 123.
    switch (k % 4) {
      case 0: seed = h1 + 7 * k; break;
      case 1: seed = h2 + 11 * k; break;
      case 2: seed = 17 * len + 23 * words + 13 * k; break;
      default: seed = h3 + 17 * k; break;
    }
    // Maps the seed to steps of 1/5000 from -1 up to 0.9998; a seed of 123 gives -0.9754.
    const uint64_t r = seed % 10000;
    float x = static_cast<float>(static_cast<double>(r) / 5000.0 - 1.0);
    // The first slots also carry the raw byte at their own position, worth at most 0.1. In "a b"
    // slot 2 gains 98 / 255 * 0.1, about 0.0384, and ends near -0.9370. Texts longer than the
    // vector add nothing here beyond its last slot.
    if (k < len) {
      const auto byte = static_cast<unsigned char>(text[k]);
      x = x + static_cast<float>(static_cast<double>(byte) / 255.0 * 0.1);
    }
    // The byte's share can lift a value above 1, so it is cut back before the length is taken.
    v[k] = std::clamp(x, -1.0f, 1.0f);
  }
  // Single precision throughout, in index order (the build does not contract a*b+c).
  float sum = 0;
  for (float x : v) {
    const float sq = x * x;
    sum = sum + sq;
  }
  const float norm = std::sqrt(sum);
  // Scales to unit length; the test keeps a vector of zeros from being divided by zero.
  if (norm > 0) {
    for (float& x : v) x = x / norm;
  }
  return v;
}

// The dots are part of the fixed format and appear after short texts too.
void logEmbedding(std::string_view text) {
  log::outLine(fmt::format(
      "DEBUG: Generated deterministic Cerebras-style embedding for text: {}... (dimension: {})",
      text::firstChars(text, 50), kEmbeddingDimension));
}

}  // namespace

// Computes anew on each call; the kept result belongs to the functions made by
// createCerebrasEmbeddingFunc.
std::vector<float> generateCerebrasEmbeddingProper(std::string_view text) {
  std::vector<float> v = cerebrasEmbedding(text);
  logEmbedding(text);
  return v;
}

EmbeddingFunc createCerebrasEmbeddingFunc() {
  // The embedding of the last text asked is kept: a query text is asked again and again (an
  // agent list asks "agent" every time). Its line is written on every call all the same.
  struct Last {
    // Guards text and embedding together, so a reader cannot pair one text with the vector of
    // another.
    std::mutex mu;
    std::string text;
    std::vector<float> embedding;
  };
  // Held by shared pointer so that copies of the returned function share one kept result, and
  // because a mutex cannot be copied.
  auto last = std::make_shared<Last>();
  return [last](std::string_view text) {
    std::vector<float> v;
    {
      std::lock_guard lk(last->mu);
      // The kept text starts out empty, so without the test on the embedding a first call with an
      // empty text would count as a hit.
      if (!last->embedding.empty() && last->text == text) v = last->embedding;
    }
    // A computed vector has 384 numbers, so an empty one can only mean a miss. The lock is not
    // held while computing: two threads may both work out a vector, and whichever stores last is
    // kept, which does no harm because the result depends on the text alone.
    if (v.empty()) {
      v = cerebrasEmbedding(text);
      std::lock_guard lk(last->mu);
      last->text.assign(text);
      last->embedding = v;
    }
    logEmbedding(text);
    return v;
  };
}

// ---- store handle ---------------------------------------------------------------------

Result<std::shared_ptr<SimpleDomainDB>> NewSimpleDomainDB(const std::string& path) {
  if (path.empty()) return std::make_shared<SimpleDomainDB>(VectorStore::openInMemory());
  auto store = VectorStore::openPersistent(path, true);
  if (!store.ok()) return Error::wrap("failed to create persistent database", store.error());
  return std::make_shared<SimpleDomainDB>(std::move(store).value());
}

Result<std::shared_ptr<VectorCollection>> SimpleDomainDB::GetOrCreateCollection(
    const std::string& name) {
  // Each call makes a function with a kept result of its own, so separate calls do not share it.
  return db_->getOrCreateCollection(name, createCerebrasEmbeddingFunc());
}

// ---- records --------------------------------------------------------------------------

json::OrderedJson toJSON(const SimpleAgent& a) {
  json::OrderedJson j;
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["collection"] = a.Collection;
  j["image_url"] = a.ImageURL;
  j["status"] = a.Status;
  // Set to an array before the loop so that an agent without capabilities still gets an empty list
  // in the JSON.
  j["capabilities"] = json::OrderedJson::array();
  for (const auto& c : a.Capabilities) j["capabilities"].push_back(c);
  j["token_id"] = a.TokenID;
  j["contract_addr"] = a.ContractAddr;
  j["owner_id"] = a.OwnerID;
  j["created_at"] = formatRFC3339Nano(a.CreatedAt);
  return j;
}

// The content is the sentence that describes the agent, for example "Ada is a Demo agent with
// capabilities for chat, code". Reading back uses only the id and the metadata, so a new field
// must be added to the metadata, to kAgentKeys and to agentFromTexts. The capabilities are joined
// there with a bare comma, the separator that agentFromTexts splits on.
Document simpleAgentToDocument(const SimpleAgent& a) {
  Document d;
  d.id = a.ID;
  d.content = a.Name + " is a " + a.Collection + " agent with capabilities for " +
              text::join(a.Capabilities, ", ");
  d.metadata = {
      {"name", a.Name},
      {"collection", a.Collection},
      {"image_url", a.ImageURL},
      {"status", a.Status},
      {"token_id", a.TokenID},
      {"contract_addr", a.ContractAddr},
      {"owner_id", std::to_string(a.OwnerID)},
      {"created_at", formatRFC3339(a.CreatedAt)},
      {"capabilities", text::join(a.Capabilities, ",")},
  };
  return d;
}

namespace {

// The metadata keys of a record's document, in the order `agentFromTexts` reads them.
constexpr std::string_view kAgentKeys[] = {"created_at", "owner_id",   "capabilities", "name",         "collection",
                                           "image_url",  "status",     "token_id",     "contract_addr"};
// agentFromTexts reads positions 0 to 8 without a bounds check, so a caller must pass one entry
// for each key, and reordering the keys means renumbering those reads.
constexpr size_t kAgentKeyCount = std::size(kAgentKeys);

// A record from its id and the texts of `kAgentKeys` (nullptr: the document lacks the key).
Result<SimpleAgent> agentFromTexts(std::string_view id, std::span<const std::string* const> texts) {
  // A missing key reads as an empty text. For the plain text fields that simply leaves them empty,
  // while owner_id then fails to parse.
  auto text = [&](size_t k) -> std::string_view { return texts[k] ? std::string_view(*texts[k]) : std::string_view(); };
  SimpleAgent a;
  a.ID = id;
  auto created = parseRFC3339(text(0));
  if (!created.ok()) return Error::wrap("invalid created_at timestamp", created.error());
  a.CreatedAt = *created;
  auto owner = parseInt64(text(1));
  if (!owner.ok()) return Error::wrap("invalid owner_id", owner.error());
  a.OwnerID = *owner;
  const std::string_view caps = text(2);
  // Leaves the list empty for an empty text, whatever split would make of it.
  if (!caps.empty()) a.Capabilities = text::split(caps, ",");
  a.Name = text(3);
  a.Collection = text(4);
  a.ImageURL = text(5);
  a.Status = text(6);
  a.TokenID = text(7);
  a.ContractAddr = text(8);
  return a;
}

}  // namespace

Result<SimpleAgent> documentToSimpleAgent(const Document& doc) {
  // Holds pointers into the document's own metadata, not copies; they are used only while doc is
  // alive, and agentFromTexts copies what it keeps.
  const std::string* texts[kAgentKeyCount];
  for (size_t k = 0; k < kAgentKeyCount; ++k) {
    auto it = doc.metadata.find(std::string(kAgentKeys[k]));
    texts[k] = it == doc.metadata.end() ? nullptr : &it->second;
  }
  return agentFromTexts(doc.id, texts);
}

// ---- repository -----------------------------------------------------------------------

Error SimpleAgentRepository::CreateAgent(const Context& ctx, SimpleAgent& agent) {
  // The id and time are written into the caller's record before the store is asked, so they remain
  // set there even if storing fails.
  if (agent.ID.empty()) agent.ID = id::newUUID();
  if (agent.CreatedAt.isZero()) agent.CreatedAt = Time::now();
  std::vector<Document> docs;
  docs.push_back(simpleAgentToDocument(agent));
  return collection_->addDocuments(ctx, std::move(docs), 1);
}

Result<SimpleAgent> SimpleAgentRepository::GetAgentByID(const Context& ctx, const std::string& id) {
  auto doc = collection_->getByID(ctx, id);
  if (!doc.ok()) return Error("agent not found: " + id);
  return documentToSimpleAgent(*doc);
}

Error SimpleAgentRepository::UpdateAgent(const Context& ctx, const SimpleAgent& agent) {
  if (!GetAgentByID(ctx, agent.ID).ok()) return Error("agent not found: " + agent.ID);
  // One replace of the existing document: a failure leaves the old record in place, and a
  // reader never finds the record missing.
  auto err = collection_->updateDocument(ctx, simpleAgentToDocument(agent));
  // The record can disappear between the check above and the replace, so the store's own answer is
  // turned into the same message.
  if (isError(err, documentNotFound())) return Error("agent not found: " + agent.ID);
  return err;
}

Error SimpleAgentRepository::DeleteAgent(const Context& ctx, const std::string& id) {
  // Looks first so that an unknown id is reported as not found before the store is asked to delete
  // anything.
  if (!GetAgentByID(ctx, id).ok()) return Error("agent not found: " + id);
  if (auto err = collection_->deleteDocuments(ctx, {id})) {
    log::logf("Error deleting agent {} from collection: {}", id, err.message());
    return Error::wrap("failed to delete agent", err);
  }
  log::logf("Successfully deleted agent {} from database", id);
  return {};
}

Result<std::vector<SimpleAgent>> SimpleAgentRepository::GetAgentsByOwner(const Context& ctx,
                                                                          int64_t ownerID) {
  // Every record of the owner, in one view of the collection, read straight from the
  // store's texts; the store's failure is an empty answer.
  std::vector<SimpleAgent> agents;
  // Keeps the conversion error apart, since the error from the query alone would not tell a record
  // that cannot be converted from a store that cannot answer.
  Error bad;
  // The filter compares texts, so the number must be written just as simpleAgentToDocument writes
  // it: owner 42 is looked up as "42".
  auto err = collection_->queryAllEach(
      ctx, "agent", {{"owner_id", std::to_string(ownerID)}}, kAgentKeys,
      [&](const VectorCollection::Match& m) -> Error {
        auto a = agentFromTexts(m.id, m.values);
        if (!a.ok()) {
          bad = a.error();
          return bad;
        }
        agents.push_back(std::move(a).value());
        return {};
      });
  // Must come before the test of err; otherwise a conversion error could be taken for a store
  // failure and end as an empty list.
  if (bad) return bad;
  // Returns a new list, so records gathered before the failure are not handed out as a complete
  // answer.
  if (err) return std::vector<SimpleAgent>{};
  return agents;
}

Result<SimpleAgentRepository::Listed> SimpleAgentRepository::ListAgentsByOwner(const Context& ctx, int64_t ownerID,
                                                                                const Form& form) {
  Error bad;
  // The callback refers to bad and form by reference, so it may only be used during this call.
  // What it writes is kept by the store for the given kind, so form.write should depend on the
  // record alone, and two different forms need different kinds.
  const VectorCollection::Form stored{
      form.kind, kAgentKeys, [&](const VectorCollection::Match& m, std::string& text) -> Error {
        auto a = agentFromTexts(m.id, m.values);
        if (!a.ok()) {
          bad = a.error();
          return bad;
        }
        form.write(text, *a);
        return {};
      }};
  auto joined = collection_->queryAllForms(ctx, "agent", {{"owner_id", std::to_string(ownerID)}}, stored, ",");
  // Same order as in GetAgentsByOwner: the conversion error first, then the store's failure.
  if (bad) return bad;
  // The text is empty but the pointer is not null, so a caller can read it without a separate
  // test.
  if (!joined.ok()) return Listed{std::make_shared<const std::string>(), 0};
  return std::move(*joined);
}

}  // namespace orvane::database
