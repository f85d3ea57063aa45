/*
 * Encodes text into byte-pair-encoding token ids, counts them, and decodes ids back into bytes.
 * Tokenizer builds an Encoding from its rank table on first request and keeps the outcome;
 * building checks the table, fills the look-up tables and compiles the split pattern. Encoding
 * cuts the text into well-formed and invalid UTF-8 runs, splits the former with the pattern, and
 * turns each piece into tokens by look-up or by merging. Tokens go to a sink, which either
 * collects or counts them and can stop the work early. A built Encoding is only read, while the
 * scratch state for matching belongs to each thread.
 */
#include "platform/text/tokenizer.h"

#include <array>
#include <cstring>
#include <mutex>
#include <queue>

#include <fmt/format.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace orvane::bpe {
namespace {

// The highest value of the type, so "no token" loses each `<` comparison in the search for the
// lowest rank. Real ranks stay below it, because the token count itself has to fit 32 bits.
constexpr Rank kNoRank = 0xFFFFFFFFu;
// Marks the missing neighbour at either end of the linked list in mergeLarge.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Pieces up to this length are merged by scanning for the lowest pair; longer ones with a
// heap over a linked list of parts.
constexpr std::size_t kSmallPiece = 64;

// White space as the reference splitter reads `\s` (the Unicode White_Space property).
// PCRE2's `\s` in Unicode mode also takes U+180E, which is not white space there, so the
// pattern's `\s` and `\S` are spelled out.
constexpr std::string_view kWhiteSpace =
    "\\t-\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";

// Copies the pattern while tracking whether it is inside a character class. There `\s` becomes
// bare ranges, since brackets of its own would not nest: `[^\s\p{L}]` keeps its outer brackets.
// Outside a class it gets brackets, and `\S` is rewritten only there.
std::string spellOutWhiteSpace(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 256);
  bool inClass = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      // An escape is consumed as a pair, so `\[` does not open a class and the 's' after an
      // escaped backslash is not taken for white space.
      char e = pattern[++i];
      if (e == 's') {
        if (inClass) {
          out += kWhiteSpace;
        } else {
          out += '[';
          out += kWhiteSpace;
          out += ']';
        }
      } else if (e == 'S' && !inClass) {
        out += "[^";
        out += kWhiteSpace;
        out += ']';
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (!inClass && c == '[') {
      inClass = true;
      out += c;
      // A ']' directly after '[' or '[^' is a member of the class. Copying it here keeps the test
      // below from ending the class too early.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];  // literal
      continue;
    }
    if (inClass && c == ']') inClass = false;
    out += c;
  }
  return out;
}

// memcpy allows any alignment. The value depends on the byte order of the machine, which does no
// harm as such words are only compared and hashed within the running process.
template <class T>
inline T loadAs(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The bytes p[0..n) for 0 < n <= 8 folded into one word without reading past them
// (overlapping loads); together with n it tells the bytes apart.
inline std::uint64_t loadShort(const std::uint8_t* p, std::size_t n) {
  // For n = 5 the two loads cover bytes 0-3 and 1-4.
  if (n >= 4) {
    return loadAs<std::uint32_t>(p) | static_cast<std::uint64_t>(loadAs<std::uint32_t>(p + n - 4)) << 32;
  }
  // For n = 1, 2 and 3 the indexes are 0,0,0, then 0,1,1, then 0,1,2. "a" and "aa" therefore fold
  // to the same word, which is why the length has to be compared as well.
  return p[0] | static_cast<std::uint64_t>(p[n >> 1]) << 8 | static_cast<std::uint64_t>(p[n - 1]) << 16;
}

// The multiplication carries differences upwards and the shift brings them back to the low bits,
// which select the slot.
inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

// The first word of n > 0 bytes: all of them folded when n <= 8, else the first 8.
inline std::uint64_t headOf(const std::uint8_t* p, std::size_t n) {
  return n <= 8 ? loadShort(p, n) : loadAs<std::uint64_t>(p);
}

// Hash of n > 0 bytes whose headOf is `head`.
inline std::uint64_t hashBytes(const std::uint8_t* p, std::size_t n, std::uint64_t head) {
  // The length goes into the seed, so inputs that fold to the same word but differ in length still
  // start from different values.
  std::uint64_t h = mix(0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull), head);
  if (n > 8) {
    std::size_t i = 8;
    // Stops with 1 to 8 bytes left, which the last load covers by overlapping: for n = 20 the
    // loads start at 0 (the head), 8 and 12.
    for (; i + 8 < n; i += 8) h = mix(h, loadAs<std::uint64_t>(p + i));
    h = mix(h, loadAs<std::uint64_t>(p + n - 8));
  }
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 32);
}

// a[0..n) == b[0..n) for n > 0, reading no byte past either.
inline bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (n <= 8) return loadShort(a, n) == loadShort(b, n);
  std::size_t i = 0;
  for (; i + 8 < n; i += 8) {
    if (loadAs<std::uint64_t>(a + i) != loadAs<std::uint64_t>(b + i)) return false;
  }
  return loadAs<std::uint64_t>(a + n - 8) == loadAs<std::uint64_t>(b + n - 8);
}

// Length of the well-formed UTF-8 sequence at p (0 when none starts there).
inline std::size_t sequenceLength(const std::uint8_t* p, std::size_t avail) {
  // Needs avail >= 1. The narrowed second-byte ranges shut out overlong forms (after E0 and F0),
  // surrogates (after ED) and values above U+10FFFF (after F4); C0 and C1 could only begin
  // overlong forms. A sequence cut off by the end counts as malformed.
  std::uint8_t b = p[0];
  if (b < 0x80) return 1;
  auto cont = [&](std::size_t k, std::uint8_t lo, std::uint8_t hi) {
    return k < avail && p[k] >= lo && p[k] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    std::uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
    std::uint8_t hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    std::uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
    std::uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Length of the longest prefix made of whole well-formed sequences.
std::size_t validPrefix(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Eight bytes without a high bit are eight ASCII characters and are skipped together. The i +
    // 8 <= n test keeps the load inside the text.
    if (i + 8 <= n && (loadAs<std::uint64_t>(p + i) & 0x8080808080808080ull) == 0) {
      i += 8;
      continue;
    }
    std::size_t len = sequenceLength(p + i, n - i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

// Number of bytes from p at which no well-formed sequence starts.
std::size_t invalidRun(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && sequenceLength(p + i, n - i) == 0) ++i;
  return i;
}

// Per-thread PCRE2 match state: one match block and one JIT stack serve every pattern.
struct MatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchState() {
    // One pair of offsets is enough, as only the bounds of the whole match are read. If the
    // pattern has groups the match then returns 0, so success has to be tested as rc >= 0, not rc
    // > 0.
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
    // With no callback, PCRE2 takes the last argument as the stack itself. It must be used by one
    // thread at a time, like the match block.
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchState() {
    if (stack) pcre2_jit_stack_free(stack);
    if (context) pcre2_match_context_free(context);
    if (data) pcre2_match_data_free(data);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

MatchState& matchState() {
  // One state per thread lets several threads encode with the same Encoding at once.
  thread_local MatchState state;
  return state;
}

}  // namespace

struct Encoding::Impl {
  std::string name;
  std::uint32_t n = 0;
  // Points into the table given to fromTable; nothing is copied or freed here, so that memory must
  // outlive the Encoding.
  const std::uint8_t* bytes = nullptr;
  // Token r occupies bytes offsets[r] up to offsets[r + 1]; the extra last entry gives the final
  // token an end.
  std::vector<std::uint32_t> offsets;  // n + 1
  // Open addressing with linear probing. A slot holds the token's first bytes, so most
  // look-ups touch one cache line and no other table.
  struct Slot {
    std::uint64_t head;   // loadShort of a token of up to 8 bytes, else its first 8 bytes
    std::uint32_t rank1;  // rank + 1; 0: empty
    std::uint16_t tag;    // more bits of the hash
    std::uint16_t len;
  };
  std::vector<Slot> slots;
  // Slot count minus one. The count is a power of two, so `h & mask` is the hash modulo the count.
  std::uint64_t mask = 0;
  // Every entry is filled once fromTable succeeds, so merging can start from single bytes without
  // checking for kNoRank.
  std::array<Rank, 256> byteRank{};
  std::vector<Rank> pairRank;  // two-byte tokens by (first byte << 8 | second byte)
  std::size_t maxLen = 0;
  pcre2_code* re = nullptr;
  bool jit = false;

  ~Impl() {
    if (re) pcre2_code_free(re);
  }

  // Returns the rank of exactly these bytes, or kNoRank; len must be at least 1. Pairs are read
  // straight from their own table, because merging asks for one at nearly every byte of a piece.
  Rank lookup(const std::uint8_t* p, std::size_t len) const {
    if (len == 2) return pairRank[static_cast<std::size_t>(p[0]) << 8 | p[1]];
    if (len > maxLen) return kNoRank;
    std::uint64_t head = headOf(p, len);
    std::uint64_t h = hashBytes(p, len, head);
    auto tag = static_cast<std::uint16_t>(h >> 48);
    for (std::uint64_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      // An empty slot ends the probe. At least half of the slots are empty, so the loop finishes.
      if (s.rank1 == 0) return kNoRank;
      if (s.head != head || s.tag != tag || s.len != len) continue;
      Rank r = s.rank1 - 1;
      // Up to 8 bytes, equal head and length already prove equality. Longer tokens share only
      // their first 8 bytes with the head, so the rest is compared from byte 8 on.
      if (len <= 8 || sameBytes(bytes + offsets[r] + 8, p + 8, len - 8)) return r;
    }
  }

  // Starts with one part per byte and keeps joining the neighbours whose union has the lowest
  // rank, until no union is a token. If "ab" has rank 300 and "bc" rank 260, "abc" becomes "a" and
  // "bc", and then "abc" is looked up. Each round scans the parts, which stays cheap only because
  // len is at most kSmallPiece.
  template <class Sink>
  void mergeSmall(const std::uint8_t* p, std::size_t len, Sink& sink) const {
    struct Part {
      std::uint32_t start;
      Rank pair;  // rank of this part joined with the next
      Rank tok;   // rank of this part
    };
    Part parts[kSmallPiece + 1];
    std::size_t m = len;  // parts in use; parts[m] is the end sentinel
    for (std::size_t i = 0; i < len; ++i) {
      parts[i].start = static_cast<std::uint32_t>(i);
      parts[i].tok = byteRank[p[i]];
      parts[i].pair = i + 1 < len ? lookup(p + i, 2) : kNoRank;
    }
    parts[len].start = static_cast<std::uint32_t>(len);
    auto pairOf = [&](std::size_t i) {
      // The last part has no partner. For the others parts[i + 2] exists, if only as the sentinel,
      // and its start is the end of the joined bytes.
      if (i + 1 >= m) return kNoRank;
      return lookup(p + parts[i].start, parts[i + 2].start - parts[i].start);
    };
    for (;;) {
      Rank best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < m; ++i) {
        // The strict comparison keeps the leftmost of equal ranks; mergeLarge must resolve ties
        // the same way.
        if (parts[i].pair < best) {
          best = parts[i].pair;
          at = i;
        }
      }
      if (best == kNoRank) break;
      parts[at].tok = best;
      // Removes the right-hand part and moves the sentinel along: with m = 5 and at = 1, three
      // entries (3, 4 and the sentinel 5) move down by one.
      std::memmove(&parts[at + 1], &parts[at + 2], (m - at - 1) * sizeof(Part));
      --m;
      // The joined part is longer now, so its union with the right neighbour and the left
      // neighbour's union with it both have to be looked up again.
      parts[at].pair = pairOf(at);
      if (at > 0) parts[at - 1].pair = pairOf(at - 1);
    }
    for (std::size_t i = 0; i < m; ++i) sink(parts[i].tok);
  }

  // Gives the same tokens as mergeSmall without scanning the parts for each merge. Outdated heap
  // entries are not removed when a pair changes; they are recognised and dropped when they
  // surface.
  template <class Sink>
  void mergeLarge(const std::uint8_t* p, std::size_t len, Sink& sink) const {
    // Node i is the part that starts at byte i; dead nodes have been merged into the one
    // before them.
    struct Node {
      std::uint32_t prev;
      std::uint32_t next;
      Rank pair;
      Rank tok;
      bool dead;
    };
    std::vector<Node> nodes(len);
    std::vector<std::uint64_t> heapStore;
    heapStore.reserve(len);
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> heap(
        std::greater<>{}, std::move(heapStore));
    auto endOf = [&](std::uint32_t i) {
      return nodes[i].next == kNone ? static_cast<std::uint32_t>(len) : nodes[i].next;
    };
    for (std::size_t i = 0; i < len; ++i) {
      Node& nd = nodes[i];
      nd.prev = i == 0 ? kNone : static_cast<std::uint32_t>(i - 1);
      nd.next = i + 1 < len ? static_cast<std::uint32_t>(i + 1) : kNone;
      nd.tok = byteRank[p[i]];
      nd.dead = false;
      nd.pair = i + 1 < len ? lookup(p + i, 2) : kNoRank;
      // Rank in the high half and position in the low half make the smallest key the lowest rank,
      // and the leftmost one among equals.
      if (nd.pair != kNoRank) heap.push(static_cast<std::uint64_t>(nd.pair) << 32 | i);
    }
    while (!heap.empty()) {
      std::uint64_t key = heap.top();
      heap.pop();
      Rank rank = static_cast<Rank>(key >> 32);
      auto i = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
      Node& nd = nodes[i];
      if (nd.dead || nd.pair != rank) continue;  // stale entry
      // A next node exists here: only real ranks enter the heap, and the last node's pair is
      // kNoRank.
      std::uint32_t j = nd.next;
      nd.tok = rank;
      nodes[j].dead = true;
      nd.next = nodes[j].next;
      if (nd.next != kNone) nodes[nd.next].prev = i;
      nd.pair = nd.next == kNone ? kNoRank : lookup(p + i, endOf(nd.next) - i);
      if (nd.pair != kNoRank) heap.push(static_cast<std::uint64_t>(nd.pair) << 32 | i);
      if (nd.prev != kNone) {
        std::uint32_t q = nd.prev;
        // The left neighbour's union now reaches to the new end of node i. Its older entry goes
        // stale through this change of rank.
        nodes[q].pair = lookup(p + q, endOf(i) - q);
        if (nodes[q].pair != kNoRank) heap.push(static_cast<std::uint64_t>(nodes[q].pair) << 32 | q);
      }
    }
    // A merge kills the right-hand node, so node 0 survives and the walk can begin there.
    for (std::uint32_t i = 0; i != kNone; i = nodes[i].next) sink(nodes[i].tok);
  }

  // A piece that is itself a token is emitted directly, without merging.
  template <class Sink>
  void encodePiece(const std::uint8_t* p, std::size_t len, Sink& sink) const {
    if (len == 0) return;
    if (len == 1) {
      sink(byteRank[p[0]]);
      return;
    }
    Rank whole = lookup(p, len);
    if (whole != kNoRank) {
      sink(whole);
      return;
    }
    if (len <= kSmallPiece) {
      mergeSmall(p, len, sink);
    } else {
      mergeLarge(p, len, sink);
    }
  }

  // Splits well-formed UTF-8 with the pattern and encodes every piece.
  template <class Sink>
  void encodeValid(const std::uint8_t* p, std::size_t len, Sink& sink) const {
    MatchState& ms = matchState();
    std::size_t pos = 0;
    while (pos < len) {
      int rc;
      if (jit) {
        // The whole text is passed with a start offset, rather than a pointer to pos, so that
        // look-behind in a pattern can see what came before. The JIT entry point does not check
        // the UTF-8; the caller has to pass only well-formed text.
        rc = pcre2_jit_match(re, p, len, pos, 0, ms.data, ms.context);
      } else {
        // Any error other than "no match" leads to the interpreter below.
        rc = PCRE2_ERROR_JIT_BADOPTION;
      }
      if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
        // The interpreter when JIT is off or ran out of its stack.
        rc = pcre2_match(re, p, len, pos, PCRE2_NO_UTF_CHECK, ms.data, ms.context);
      }
      // The search is not anchored at pos, so this means the pattern matches nowhere in the rest,
      // which is then encoded as one piece.
      if (rc == PCRE2_ERROR_NOMATCH) {
        encodePiece(p + pos, len - pos, sink);
        return;
      }
      if (rc < 0) {
        // A match limit: give the next character a piece of its own and go on.
        std::size_t c = sequenceLength(p + pos, len - pos);
        encodePiece(p + pos, c, sink);
        pos += c;
        continue;
      }
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ms.data);
      std::size_t start = ov[0], end = ov[1];
      if (start > pos) encodePiece(p + pos, start - pos, sink);  // text the pattern skipped
      if (end <= start) {
        // An empty match (no published pattern has one): step over one character.
        std::size_t c = sequenceLength(p + start, len - start);
        encodePiece(p + start, c, sink);
        end = start + c;
      } else {
        encodePiece(p + start, end - start, sink);
      }
      pos = end;
      // Tested after a whole match, so a sink may receive more tokens than its limit before the
      // work stops.
      if (sink.full()) return;
    }
  }

  // Alternates between well-formed runs and runs of invalid bytes: 'a' FF FE 'b' is handled as
  // 'a', then FF FE as one piece, then 'b'. The invalid bytes are encoded as they are, and the
  // pattern sees neither them nor the text beyond them. Each round moves forward, because where no
  // valid prefix starts an invalid run does.
  template <class Sink>
  void encodeText(std::string_view text, Sink& sink) const {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
      std::size_t good = validPrefix(s + i, n - i);
      if (good > 0) {
        encodeValid(s + i, good, sink);
        i += good;
      }
      std::size_t bad = invalidRun(s + i, n - i);
      if (bad > 0) {
        encodePiece(s + i, bad, sink);
        i += bad;
      }
      if (sink.full()) return;
    }
  }
};

Encoding::Encoding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
Encoding::~Encoding() = default;

// Reads a 20-byte header (tag, version, token count, pattern length, body length), then the
// pattern, one length byte per token and the token bytes, numbers in little-endian order. A
// token's position is its rank. With 256 tokens, a 10-byte pattern and a 256-byte body the size
// must be exactly 20 + 10 + 256 + 256 = 542. The table must stay in memory as long as the
// Encoding.
Result<std::unique_ptr<Encoding>> Encoding::fromTable(std::string name, std::string_view table) {
  auto fail = [&](const std::string& why) { return Error(fmt::format("encoding {}: {}", name, why)); };
  const auto* t = reinterpret_cast<const std::uint8_t*>(table.data());
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(t[at]) | static_cast<std::uint32_t>(t[at + 1]) << 8 |
           static_cast<std::uint32_t>(t[at + 2]) << 16 | static_cast<std::uint32_t>(t[at + 3]) << 24;
  };
  constexpr std::size_t kHeader = 20;
  if (table.size() < kHeader || table.substr(0, 4) != "OBPE") return fail("not a rank table");
  if (u32(4) != 1) return fail("unknown rank table version");
  // Held in 64 bits so that the sum in the size check cannot wrap.
  std::uint64_t n = u32(8), patLen = u32(12), bodyLen = u32(16);
  if (n == 0 || table.size() != kHeader + patLen + n + bodyLen) return fail("truncated rank table");

  auto impl = std::make_unique<Impl>();
  impl->name = name;
  impl->n = static_cast<std::uint32_t>(n);
  std::string_view pattern = table.substr(kHeader, patLen);
  const std::uint8_t* lengths = t + kHeader + patLen;
  impl->bytes = lengths + n;
  impl->offsets.resize(n + 1);
  std::uint64_t off = 0;
  for (std::uint64_t r = 0; r < n; ++r) {
    impl->offsets[r] = static_cast<std::uint32_t>(off);
    if (lengths[r] == 0) return fail("empty token in rank table");
    off += lengths[r];
    // maxLen must be complete before the tables are filled, since the duplicate check below calls
    // lookup, which rejects anything longer.
    impl->maxLen = std::max<std::size_t>(impl->maxLen, lengths[r]);
  }
  // Equal sums put each token inside the body, so this check has to come before the loop that
  // reads the token bytes. It also shows that the 32-bit offsets did not wrap.
  if (off != bodyLen) return fail("rank table lengths do not add up");
  impl->offsets[n] = static_cast<std::uint32_t>(off);

  // The smallest power of two that is at least 2n: 100000 tokens get 262144 slots. This keeps the
  // table at most half full.
  std::uint64_t size = 1;
  while (size < 2 * n) size <<= 1;
  impl->slots.assign(size, Impl::Slot{0, 0, 0, 0});
  impl->mask = size - 1;
  impl->byteRank.fill(kNoRank);
  impl->pairRank.assign(65536, kNoRank);
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::uint8_t* p = impl->bytes + impl->offsets[r];
    std::size_t len = lengths[r];
    // Checked before insertion, or the token would find itself. Two-byte tokens are checked
    // through their pairRank entry below.
    if (len != 2 && impl->lookup(p, len) != kNoRank) return fail("token appears twice in rank table");
    std::uint64_t head = headOf(p, len);
    std::uint64_t h = hashBytes(p, len, head);
    std::uint64_t i = h & impl->mask;
    while (impl->slots[i].rank1 != 0) i = (i + 1) & impl->mask;
    // Slot, tag and head must be derived exactly as in lookup, or the token would not be found.
    impl->slots[i] = Impl::Slot{head, static_cast<std::uint32_t>(r + 1), static_cast<std::uint16_t>(h >> 48),
                                static_cast<std::uint16_t>(len)};
    if (len == 1) impl->byteRank[p[0]] = static_cast<Rank>(r);
    if (len == 2) {
      Rank& slot = impl->pairRank[static_cast<std::size_t>(p[0]) << 8 | p[1]];
      if (slot != kNoRank) return fail("token appears twice in rank table");
      slot = static_cast<Rank>(r);
    }
  }
  for (Rank r : impl->byteRank) {
    if (r == kNoRank) return fail("rank table lacks a single-byte token");
  }

  std::string pat = spellOutWhiteSpace(pattern);
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  impl->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(), PCRE2_UTF | PCRE2_UCP,
                           &errorCode, &errorOffset, nullptr);
  if (!impl->re) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(errorCode, buf, sizeof buf);
    return fail(fmt::format("split pattern does not compile at {}: {}", errorOffset,
                            reinterpret_cast<const char*>(buf)));
  }
  // A failed JIT compilation is no error; encodeValid then uses the interpreter.
  impl->jit = pcre2_jit_compile(impl->re, PCRE2_JIT_COMPLETE) == 0;
  return std::unique_ptr<Encoding>(new Encoding(std::move(impl)));
}

const std::string& Encoding::name() const { return impl_->name; }
std::size_t Encoding::size() const { return impl_->n; }

namespace {
struct ListSink {
  std::vector<Rank>& out;
  void operator()(Rank r) { out.push_back(r); }
  bool full() const { return false; }
};
// With the default limit full() stays false and the count is complete.
struct CountSink {
  std::size_t total = 0;
  std::size_t limit = SIZE_MAX;
  void operator()(Rank) { ++total; }
  bool full() const { return total > limit; }
};
}  // namespace

std::vector<Rank> Encoding::encode(std::string_view text) const {
  std::vector<Rank> out;
  out.reserve(text.size() / 3 + 4);
  ListSink sink{out};
  impl_->encodeText(text, sink);
  return out;
}

std::size_t Encoding::count(std::string_view text) const {
  CountSink sink;
  impl_->encodeText(text, sink);
  return sink.total;
}

// Exact when the result is at most `limit`. A larger result only says that the limit is exceeded,
// because encoding stopped there.
std::size_t Encoding::countUpTo(std::string_view text, std::size_t limit) const {
  CountSink sink;
  sink.limit = limit;
  impl_->encodeText(text, sink);
  return sink.total;
}

// The first unknown id makes the whole call fail, and the bytes gathered so far are dropped. A
// token may end in the middle of a character, so the result need not be valid UTF-8.
Result<std::string> Encoding::decode(std::span<const Rank> ids) const {
  std::string out;
  for (Rank r : ids) {
    if (r >= impl_->n) return Error(fmt::format("invalid token id {}", r));
    out.append(reinterpret_cast<const char*>(impl_->bytes + impl_->offsets[r]),
               impl_->offsets[r + 1] - impl_->offsets[r]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------

namespace {
// The index of a name here is also the index of its slot in Tokenizer::Slots.
constexpr std::array<std::string_view, 2> kEncodings = {"cl100k_base", "o200k_base"};
}

// Each encoding has its own flag, so loading one does not hold up requests for the other. After
// loading, either `encoding` is set or `error` tells why not.
struct Tokenizer::Slots {
  struct Slot {
    std::once_flag once;
    std::unique_ptr<Encoding> encoding;
    Error error;
  };
  std::array<Slot, kEncodings.size()> slots;
};

Tokenizer::Tokenizer() : Tokenizer(TableSource(&detail::embeddedTable)) {}
Tokenizer::Tokenizer(TableSource source) : source_(std::move(source)), slots_(std::make_unique<Slots>()) {}
Tokenizer::~Tokenizer() = default;

Tokenizer& Tokenizer::shared() {
  // Deliberately not deleted, so it remains usable by code that runs while static objects are
  // destroyed at exit.
  static Tokenizer* instance = new Tokenizer();
  return *instance;
}

Result<const Encoding*> Tokenizer::getEncoding(std::string_view name) const {
  for (std::size_t k = 0; k < kEncodings.size(); ++k) {
    if (kEncodings[k] != name) continue;
    auto& slot = slots_->slots[k];
    // Concurrent first requests wait for a single load. A failure returned here is remembered and
    // given to later calls without another try, whereas an exception leaves the flag unset and the
    // next call tries again.
    std::call_once(slot.once, [&] {
      std::optional<std::string_view> table = source_ ? source_(name) : std::nullopt;
      if (!table) {
        slot.error = Error(fmt::format("encoding {}: rank table not available", name));
        return;
      }
      auto enc = Encoding::fromTable(std::string(name), *table);
      if (!enc.ok()) {
        slot.error = enc.error();
        return;
      }
      slot.encoding = std::move(enc).value();
    });
    if (!slot.encoding) return slot.error;
    // The Tokenizer keeps ownership, so the pointer is valid only while the Tokenizer lives.
    return static_cast<const Encoding*>(slot.encoding.get());
  }
  return Error(fmt::format("unknown encoding: {}", name));
}

}  // namespace orvane::bpe
