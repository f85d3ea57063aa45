// The tokenizer against the published implementation (the npm package's compiled encoder,
// run under node), plus the cases no reference covers: invalid UTF-8, huge pieces, loading.
#include "platform/text/tokenizer.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/context.h"
#include "platform/os/process.h"
#include "support/tokenizer_tables.h"

namespace orvane::bpe {
namespace {

namespace stdfs = std::filesystem;

// ORVANE_SOURCE_DIR is a macro the build has to define; the bench corpus and the npm folder are
// found through it and not through paths relative to the working directory.
stdfs::path repoRoot() { return stdfs::path(ORVANE_SOURCE_DIR); }

// Aborts when the encoding can't be loaded, because there is no object left to refer to. The
// returned reference outlives the local e, so it relies on the shared tokenizer keeping what it
// has loaded. Tests invoke the skip macro before their first call of this.
const Encoding& enc(std::string_view name) {
  auto e = Tokenizer::shared().getEncoding(name);
  if (!e.ok()) {
    ADD_FAILURE() << e.error().message() << " (scripts/install-deps installs the tables)";
    std::abort();
  }
  return **e;
}

std::string readText(const stdfs::path& p) {
  // Binary mode keeps "\r\n" as two bytes on every platform. A file that can't be opened yields an
  // empty string and no error, so the caller checks that it exists first.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Token ids of every text under both encodings, from the published encoder.
nlohmann::json referenceIds(const std::vector<std::string>& texts) {
  // The script reads all of stdin before it parses, then writes one object: encoding name to a
  // list of id lists, in the order of the input texts. encode_ordinary treats "<|endoftext|>" as
  // plain text, which is the behaviour the tokenizer is compared with.
  static constexpr const char* kScript = R"JS(
const { get_encoding } = require(process.argv[1] + '/node_modules/tiktoken');
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', d => { input += d; });
process.stdin.on('end', () => {
  const texts = JSON.parse(input);
  const out = {};
  for (const name of ['cl100k_base', 'o200k_base']) {
    const enc = get_encoding(name);
    out[name] = texts.map(t => Array.from(enc.encode_ordinary(t)));
    enc.free();
  }
  process.stdout.write(JSON.stringify(out));
});
)JS";
  ProcessOptions opts;
  // With -e there is no script file in process.argv, so the folder given after the script arrives
  // as process.argv[1].
  opts.argv = {"node", "-e", kScript, (repoRoot() / "tools" / "npm").string()};
  // dump() throws on a string that isn't valid UTF-8, so each text passed here must be valid;
  // broken input has its own test below.
  opts.stdinData = nlohmann::json(texts).dump();
  auto res = runProcess(Context::background(), opts);
  // Two failures are told apart: node could not be run at all, or it ran and ended badly, in which
  // case its stderr is shown. Both return a null json, which the caller tests for.
  if (!res.ok()) {
    ADD_FAILURE() << "node: " << res.error().message();
    return {};
  }
  if (!res->success()) {
    ADD_FAILURE() << "node " << res->statusText() << ": " << res->err;
    return {};
  }
  return nlohmann::json::parse(res->out);
}

std::string escaped(std::string_view s) {
  std::string out;
  // Only the first 120 bytes are shown. The cut may fall inside a character, which does no harm
  // because each byte outside printable ASCII is written by itself: "é" becomes \xc3\xa9. The
  // unsigned type matters, since a negative char would print as \xffffffff.
  for (unsigned char c : s.substr(0, 120)) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Random strings from a pool of characters that stress the split pattern: cases,
// apostrophes, digit runs, every kind of white space, marks, CJK and emoji.
std::vector<std::string> randomTexts() {
  // Entries that appear more than once, such as the space and the apostrophe, are drawn more
  // often.
  static const std::vector<std::string> pool = {
      "a", "b", "z", "A", "Q", "é", "É", "ß", "ſ", "ǅ", "ʰ", "\u0301", "\u0308", "'", "'", "s", "S",
      "t", "ll", "LL", "ve", "re", "d", "m", "0", "7", "12", "٣", "Ⅻ", "½", " ", " ", " ", "  ",
      "\t", "\n", "\r\n", "\r", "\u00a0", "\u2003", "\u3000", "\u2028", "\u0085", "\u180e", "\u200b",
      ".", ",", "!", "?", "-", "_", "^", "/", "//", "(", ")", "{", "}", "<|endoftext|>", "$", "€",
      "中", "文", "日本", "한", "ア", "ไทย", "Ж", "ω", "ا", "😀", "👍🏽", "\u200d", "🇩🇪", "✓"};
  // The seed is fixed and the raw generator output is used with a modulo, because the standard
  // fixes mt19937's numbers but not those of its distributions. A mismatch at some text index can
  // therefore be reproduced.
  std::mt19937 rng(20240611);
  std::vector<std::string> out;
  for (int i = 0; i < 300; ++i) {
    std::string s;
    // Lengths run from 0 to 79 pieces, so an empty text can occur.
    int len = static_cast<int>(rng() % 80);
    for (int k = 0; k < len; ++k) {
      const std::string& piece = pool[rng() % pool.size()];
      int repeat = rng() % 12 == 0 ? static_cast<int>(rng() % 90) + 1 : 1;  // long runs now and then
      for (int r = 0; r < repeat; ++r) s += piece;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// All texts go to node in a single run, and the answers are then compared text by text for both
// encodings.
TEST(Tokenizer, MatchesPublishedEncoderOnCorpus) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  std::vector<std::string> texts = {
      "",
      "hello world",
      "The quick brown fox jumps over the lazy dog. It's 5 o'clock somewhere!",
      "I'm sure they'll say it's fine; we've done what you'd do. DON'T SHOUT! She'S HERE, it'ſ odd.",
      "Numbers: 1234567890 3.14159 12,345,678 007 0x1F ١٢٣٤٥ १२३४ ½ Ⅻ 1st 2nd",
      "line one\r\nline two\r\n\r\n  indented\r\n\ttab\r\rCR only\n",
      "a    b\t\t\tc\n\n\n   \n d   ",
      "     ",
      "\n\n\n",
      " \t \n",
      "x                                        y",
      "trailing spaces   \n   leading",
      "price:\u00a0100\u00a0€ and\u00a0\u00a0two",
      "全角\u3000スペース\u3000\u3000です",
      "em\u2003space, line\u2028sep, next\u0085line, mongolian\u180evowel, zero\u200bwidth",
      "我们今天去公园散步，天气很好。东京都は日本の首都です。カタカナとひらがな。",
      "안녕하세요 세계! 한국어 텍스트입니다.",
      "👋🌍 🎉🎉🎉 👨‍👩‍👧‍👦 flags 🇫🇷🇯🇵 ❤️ 👍🏽",
      "Ελληνικά κείμενα και Русский текст, العربية والعبرية עברית, हिन्दी, ภาษาไทย",
      "HelloWorld camelCase XMLHttpRequest iPhone McDonald's ÉCOLE Ñandú ǅemal",
      "e\u0301te\u0301 Z̤͔ͧ̑̓ä͖̭̈̇lͮ̒ͫǵ̴̐o",
      "<|endoftext|> and <|fim_prefix|><|fim_middle|><|endofprompt|> stay text",
      "int main(int argc, char** argv) {\n  for (int i = 0; i < argc; ++i) {\n    printf(\"%s\\n\", "
      "argv[i]);\n  }\n  return 0;\n}\n",
      "def f(x):\n    return [y ** 2 for y in range(x) if y % 3 == 0]  # squares\n\n\nclass A:\n    "
      "pass\n",
      "{\"key\": [1, 2.5, -3e10, true, null], \"nested\": {\"a\": \"b\"}}",
      "https://example.com/path/to/page?query=value&other=123#fragment //comment /* block */",
      "path/to/file.txt ../up/one ./here ~/home /usr/local/bin",
      std::string(500, '^'),
      std::string(300, '_'),
      std::string(300, 'a'),
      std::string(200, ' ') + "x",
      std::string(150, '1'),
      [] {
        // Two characters alternate here, 400 bytes in all, which the repeating string constructor
        // can't build.
        std::string s;
        for (int i = 0; i < 200; ++i) s += "ab";
        return s;
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "=-";
        return s;
      }(),
  };
  for (const char* f : {"prose.txt", "code.txt"}) {
    auto p = repoRoot() / "bench" / "data" / f;
    // Without this check a missing file would be read as an empty text, and both encoders would
    // agree on it.
    ASSERT_TRUE(stdfs::exists(p)) << p;
    texts.push_back(readText(p));
  }
  for (auto& t : randomTexts()) texts.push_back(std::move(t));

  nlohmann::json ref = referenceIds(texts);
  // referenceIds has already reported the cause; stopping here avoids a second wave of misleading
  // failures.
  ASSERT_FALSE(ref.is_null());
  for (std::string name : {"cl100k_base", "o200k_base"}) {
    const Encoding& e = enc(name);
    // One id list per text is required before the loop indexes both by the same i.
    ASSERT_EQ(ref[name].size(), texts.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto want = ref[name][i].get<std::vector<Rank>>();
      auto got = e.encode(texts[i]);
      // The counter rises on every mismatch, but only the first five are printed. With 8
      // mismatches there are five messages, and the check after the loop reports 8.
      if (got != want && ++mismatches <= 5) {
        ADD_FAILURE() << name << " text " << i << " \"" << escaped(texts[i]) << "\": " << got.size()
                      << " ids, reference " << want.size();
      }
      EXPECT_EQ(e.count(texts[i]), want.size()) << name << " text " << i;
    }
    EXPECT_EQ(mismatches, 0) << name;
  }
}

TEST(Tokenizer, KnownIds) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  // These ids are written out, so this test needs the tables but no node process.
  EXPECT_EQ(enc("cl100k_base").encode("hello world"), (std::vector<Rank>{15339, 1917}));
  EXPECT_EQ(enc("o200k_base").encode("hello world"), (std::vector<Rank>{24912, 2375}));
  EXPECT_EQ(enc("cl100k_base").size(), 100256u);
  EXPECT_EQ(enc("o200k_base").size(), 199998u);
  EXPECT_TRUE(enc("cl100k_base").encode("").empty());
}

// No reference is available for broken input, so the test relies on the round trip: decoding the
// ids must give back exactly the bytes that went in.
TEST(Tokenizer, InvalidUtf8EncodesEveryByte) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  // The last case states its length of 12, because the constructor without a length would stop at
  // the NUL after four characters.
  const std::vector<std::string> cases = {
      "\xff",
      "\x80\x80\x80",
      "ok \xff\xfe ok",
      "truncated \xe2\x82",
      "\xe2\x82 at start",
      "overlong \xc0\xaf slash",
      "surrogate \xed\xa0\x80 half",
      "too high \xf4\x90\x80\x80 end",
      "mixed \xe4\xb8\xad\xff\xe6\x96\x87 cjk",
      "lonely continuation \xbf after ascii",
      std::string(1000, '\xff'),
      std::string("nul \0 inside", 12),
  };
  for (std::string name : {"cl100k_base", "o200k_base"}) {
    const Encoding& e = enc(name);
    for (const auto& text : cases) {
      auto ids = e.encode(text);
      // An encoder that skipped bytes it can't decode would return no ids for "\xff".
      EXPECT_FALSE(ids.empty()) << escaped(text);
      EXPECT_EQ(e.count(text), ids.size()) << escaped(text);
      auto back = e.decode(ids);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, text) << name << ": " << escaped(text);
    }
    // The valid text around an invalid run is split as if the run ended and began a text.
    auto joined = e.encode("ok ");
    // The three parts are encoded separately and their ids strung together, which must equal the
    // ids of the whole eight-byte text.
    for (Rank r : e.encode("\xff\xfe")) joined.push_back(r);
    for (Rank r : e.encode(" ok")) joined.push_back(r);
    EXPECT_EQ(e.encode("ok \xff\xfe ok"), joined);
  }
}

TEST(Tokenizer, HugePiecesStayFast) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  // A run of one character gives the split pattern no place to cut, so the merge has to handle up
  // to a million bytes as one piece.
  const std::vector<std::string> cases = {std::string(100000, 'a'), std::string(1000000, '^'),
                                          std::string(50000, '_')};
  for (std::string name : {"cl100k_base", "o200k_base"}) {
    const Encoding& e = enc(name);
    for (const auto& text : cases) {
      auto start = std::chrono::steady_clock::now();
      auto ids = e.encode(text);
      // The time is taken before decoding, so only encode counts against the limit.
      auto took = std::chrono::steady_clock::now() - start;
      // Linear work takes well under a second; a quadratic merge would take many minutes.
      EXPECT_LT(took, std::chrono::seconds(10)) << name << " " << text.size() << " x " << text[0];
      auto back = e.decode(ids);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, text);
      // One id per byte would also survive the round trip. This bound rules that out: 100000
      // letters must come to fewer than 50000 ids.
      EXPECT_LT(ids.size(), text.size() / 2) << "pieces were merged";
    }
  }
}

TEST(Tokenizer, CountUpToStopsEarlyAndIsExactBelowTheLimit) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  const Encoding& e = enc("cl100k_base");
  const std::string texts[] = {"", "hello world", "Some prose, with 123 numbers.\n\nAnd \xff bytes.",
                               std::string(5000, 'x') + " tail"};
  for (const auto& t : texts) {
    std::size_t full = e.count(t);
    // A limit equal to the total has not been passed, so the count must be exact here as well as
    // with room to spare.
    EXPECT_EQ(e.countUpTo(t, full), full);
    EXPECT_EQ(e.countUpTo(t, full + 10), full);
    // For the empty text full - 1 would wrap round to the largest size_t.
    if (full > 0) {
      std::size_t bounded = e.countUpTo(t, full - 1);
      // Past the limit the result need only lie above it and not exceed the true total. "hello
      // world" has 2 ids, so a limit of 1 must give 2.
      EXPECT_GT(bounded, full - 1);
      EXPECT_LE(bounded, full);
    }
  }
  std::string huge;
  for (int i = 0; i < 200000; ++i) huge += " word";
  EXPECT_EQ(e.countUpTo(huge, 10), 11u) << "counting stops after the piece that passes the limit";
}

TEST(Tokenizer, LoadingErrors) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  EXPECT_EQ(Tokenizer::shared().getEncoding("p50k_base").error().message(), "unknown encoding: p50k_base");

  int asked = 0;
  // The tokenizer gets its tables from this function; the counter shows how often it is asked.
  Tokenizer empty([&](std::string_view) -> std::optional<std::string_view> {
    ++asked;
    return std::nullopt;
  });
  for (int i = 0; i < 3; ++i) {
    auto e = empty.getEncoding("cl100k_base");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "encoding cl100k_base: rank table not available");
  }
  EXPECT_EQ(asked, 1) << "the outcome of a load is kept";
  // Another encoding has a load of its own. This comes after the check of asked, since it may call
  // the source again.
  EXPECT_FALSE(empty.getEncoding("o200k_base").ok());

  struct Case {
    std::string table;
    const char* error;
  };
  auto real = detail::embeddedTable("o200k_base");
  ASSERT_TRUE(real.has_value());
  // The second table keeps the real beginning and loses only its last byte, so it gets past the
  // check that refuses the first one and fails for its length.
  const Case cases[] = {
      {"OBPE garbage", "encoding o200k_base: not a rank table"},
      {std::string(real->substr(0, real->size() - 1)), "encoding o200k_base: truncated rank table"},
  };
  for (const auto& c : cases) {
    // Each case needs a new tokenizer because a load's outcome is kept. The view returned points
    // into the case's own string, which outlives the tokenizer.
    Tokenizer broken([&](std::string_view) -> std::optional<std::string_view> { return c.table; });
    auto e = broken.getEncoding("o200k_base");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), c.error);
  }
}

TEST(Tokenizer, ConcurrentLoadAndEncode) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  const std::string text =
      "Concurrent callers share one encoding: 12345 tokens, \u00a0spaces\u3000and 😀 emoji.\r\n";
  auto want = enc("o200k_base").encode(text);
  Tokenizer fresh;  // loads on first use, from many threads at once
  std::vector<std::thread> threads;
  // Each thread counts in its own int, so the threads need no lock between them; the counts are
  // read only after the joins.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the other captures are references to
    // locals that live until the threads are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto e = fresh.getEncoding("o200k_base");
        if (e.ok() && (*e)->encode(text) == want) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 200) << "thread " << t;
}

}  // namespace
}  // namespace orvane::bpe
