/*
 * Checks a deterministic text embedding, the document store that uses it and the agent repository
 * kept in one of the store's collections. The embedding tests come first, because the later ones
 * take embed() as the reference for what the store computed from a document's content. The
 * AgentRepo fixture opens an in-memory store for its test and hands the repository the same
 * collection that the test body holds, so a test can plant or inspect documents directly. Tests of
 * persistence work in a temporary directory and open it a second time. Embedding prints to stdout
 * and deleting logs to stderr, so the order of captures and calls matters wherever output is
 * compared.
 */
#include "database/simple_domain_db.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "support/temp_dir.h"

namespace orvane::database {
namespace {

using orvane::testing::TempDir;

// Each call also prints a line to stdout, so a test that captures output must work out its wanted
// vectors before the capture starts.
std::vector<float> embed(std::string_view text) { return generateCerebrasEmbeddingProper(text); }

float squaredLength(const std::vector<float>& v) {
  // Summing in double keeps the rounding of 384 small terms well below the 1e-5 tolerance the
  // callers allow.
  double s = 0;
  for (float x : v) s += double(x) * x;
  return static_cast<float>(s);
}

// True when a[k] / b[k] is one common factor for every listed k (both vectors normalised
// from raw components that agree at those positions).
bool proportionalAt(const std::vector<float>& a, const std::vector<float>& b, const std::vector<int>& ks) {
  // The first listed position sets the reference ratio, so ks must name at least one position and
  // b must be non-zero at the listed ones. With a = {2, 4} and b = {1, 2} both ratios are 2 and
  // the vectors count as proportional.
  const double ratio = double(a[ks[0]]) / b[ks[0]];
  for (int k : ks) {
    // The tolerance is relative to the ratio, so it is equally strict whatever the two norms were:
    // a ratio of 2 allows a deviation of 2e-5. Rounding to single precision stays far below that.
    if (std::fabs(double(a[k]) / b[k] - ratio) > 1e-5 * std::fabs(ratio)) return false;
  }
  return true;
}

// Gives the indexes of one residue class modulo 4, the unit in which the components share a
// formula. The callers set `from` at or past the byte length of their texts to skip the leading
// byte terms: positions(1, 8) yields 9, 13, 17 and so on up to 381.
std::vector<int> positions(int residue, int from) {
  std::vector<int> ks;
  for (int k = from; k < kEmbeddingDimension; ++k) {
    if (k % 4 == residue) ks.push_back(k);
  }
  return ks;
}

// ---- embedding ------------------------------------------------------------------------

TEST(CerebrasEmbedding, WorkedExampleAbc) {
  // The values are compared exactly, so a change in the order or precision of the arithmetic shows
  // here even when the result is mathematically the same.
  const auto v = embed("abc");
  ASSERT_EQ(v.size(), 384u);
  // Bit for bit: each literal names one single-precision value.
  EXPECT_EQ(v[0], 0.025018049f);
  EXPECT_EQ(v[1], 0.027301608f);
  EXPECT_EQ(v[2], -0.074646398f);
  EXPECT_EQ(v[3], 0.035293747f);
  // Before normalisation the components were 0.31543919, 0.34423137, -0.94117647, 0.445
  // with a root of the sum of squares of 12.608465.
  EXPECT_NEAR(v[0] * 12.608465f, 0.31543919f, 1e-6);
  EXPECT_NEAR(v[2] * 12.608465f, -0.94117647f, 1e-6);
  EXPECT_NEAR(v[3] * 12.608465f, 0.445f, 1e-6);
  EXPECT_NEAR(squaredLength(v), 1.0f, 1e-5);
}

TEST(CerebrasEmbedding, DeterministicAndCaseSensitiveExceptForWords) {
  EXPECT_EQ(embed("Hello World"), embed("Hello World"));
  const auto lower = embed("hello world");
  const auto upper = embed("hello World");
  EXPECT_NE(lower, upper);
  // Components that depend on the words alone (k = 1 mod 4, past the byte terms) agree up
  // to the normalisation factor.
  EXPECT_TRUE(proportionalAt(lower, upper, positions(1, 11)));
  // The two texts have the same length and differ just in the case of one letter, so the mismatch
  // at residues 0 and 3 comes from terms that see the text before it is lower-cased.
  EXPECT_FALSE(proportionalAt(lower, upper, positions(0, 11)));
  EXPECT_FALSE(proportionalAt(lower, upper, positions(3, 11)));

  // Lower-casing follows Unicode: Greek capitals map to their small letters.
  EXPECT_TRUE(proportionalAt(embed("ΣΑΣ ΜΑ"), embed("σασ μα"), positions(1, 11)));
  // The expected first word ends in the ordinary small sigma, not the word-final form, so the
  // mapping has to work character by character without regard to the place in the word.
  EXPECT_TRUE(proportionalAt(embed("ΣΑΣ ΜΑ"), embed("σασ μα"), positions(2, 11)));  // same lengths
  EXPECT_TRUE(proportionalAt(embed("ÀÉÎ"), embed("àéî"), positions(1, 6)));
}

TEST(CerebrasEmbedding, WhiteSpaceSplitsWords) {
  // The longest text in this test has five bytes, such as a three-byte space between two letters,
  // so starting at 8 leaves the byte terms of each text behind.
  const auto ks = positions(1, 8);
  const auto base = embed("a b");
  // Doubled, leading and trailing spaces must not add empty words, and the last variant changes
  // the case as well. Each text comes down to the words a and b, whatever its bytes and length.
  for (const char* other : {"a  b", " a\tb\n", "a\u00a0b", "a\u2003b", "a\u3000b", "A\u2028B"}) {
    EXPECT_TRUE(proportionalAt(base, embed(other), ks)) << other;
  }
  // Not white space: zero-width space joins the word.
  EXPECT_FALSE(proportionalAt(base, embed("a\u200bb"), ks));
  EXPECT_FALSE(proportionalAt(base, embed("ab"), ks));
}

TEST(CerebrasEmbedding, EmptyTextDependsOnPositionAlone) {
  const auto v = embed("");
  std::vector<float> want(384);
  float sum = 0;
  for (int k = 0; k < 384; ++k) {
    // The multiplier follows the residue of the index. For k = 5 it is 11, so r = 55 and the raw
    // component is 55 / 5000 - 1 = -0.989. The largest product is 17 * 383 = 6511, so the modulo
    // does not wrap for these indexes.
    const int64_t mult[] = {7, 11, 13, 17};
    const int64_t r = (mult[k % 4] * k) % 10000;
    want[k] = static_cast<float>(static_cast<double>(r) / 5000.0 - 1.0);
    // The sum runs in single precision and in index order because the vectors are compared for
    // exact equality below. A double sum could give a norm that differs in its last bit.
    sum = sum + want[k] * want[k];
  }
  const float norm = std::sqrt(sum);
  // Each component is divided by the norm rather than multiplied by its reciprocal, since the two
  // can round differently.
  for (auto& x : want) x = x / norm;
  EXPECT_EQ(v, want);
}

TEST(CerebrasEmbedding, ShortTextsHaveNoWindows) {
  // h3 is 0 below three bytes: the k = 3 mod 4 components match the empty text's.
  const auto empty = embed("");
  // The list starts at 7, past the one or two bytes of these texts, so what remains depends on the
  // hash over three-byte windows and the index.
  EXPECT_TRUE(proportionalAt(embed("a"), empty, positions(3, 4)));
  EXPECT_TRUE(proportionalAt(embed("zq"), empty, positions(3, 4)));
  // Three bytes make the first window, so the hash now contributes and the components leave the
  // empty text's pattern.
  EXPECT_FALSE(proportionalAt(embed("abc"), empty, positions(3, 4)));
}

TEST(CerebrasEmbedding, LongAndInvalidTexts) {
  // A text longer than the 384 components checks that its length neither grows the vector nor
  // upsets the normalisation.
  std::string longText(1000, 'x');
  auto v = embed(longText);
  ASSERT_EQ(v.size(), 384u);
  EXPECT_NEAR(squaredLength(v), 1.0f, 1e-5);
  // Every byte counts in the hashes.
  std::string changed = longText;
  // Position 900 lies beyond the last component index, so the change cannot show through a
  // component of its own and has to arrive through the hashes.
  changed[900] = 'y';
  EXPECT_NE(embed(changed), v);

  // The inputs are two stray bytes, a two-byte and a three-byte sequence cut short, an encoded
  // surrogate and a single zero byte. The last is built with a count because a literal would end
  // at the zero and give an empty string.
  for (std::string bad : {std::string("\xff\xfe"), std::string("ab\xc3"), std::string("\xe2\x82"),
                          std::string("\xed\xa0\x80 surrogate"), std::string(1, '\0')}) {
    auto b = embed(bad);
    ASSERT_EQ(b.size(), 384u);
    for (float x : b) ASSERT_TRUE(std::isfinite(x));
    EXPECT_NEAR(squaredLength(b), 1.0f, 1e-5);
  }
  // An invalid byte counts as U+FFFD: the hashes equal those of the real character, which
  // differs only in length and bytes.
  EXPECT_NE(embed("\xff"), embed("\xef\xbf\xbd"));
}

TEST(CerebrasEmbedding, PrintsOneLine) {
  ::testing::internal::CaptureStdout();
  embed("abc");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "DEBUG: Generated deterministic Cerebras-style embedding for text: abc... (dimension: 384)\n");

  std::string sixty;
  // The letter takes two bytes in UTF-8, so 60 of them are 120 bytes. The expected line keeps 50
  // letters, or 100 bytes, which shows that the cut counts characters and never splits one.
  for (int i = 0; i < 60; ++i) sixty += "é";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "é";
  ::testing::internal::CaptureStdout();
  embed(sixty);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "DEBUG: Generated deterministic Cerebras-style embedding for text: " + fifty +
                     "... (dimension: 384)\n");
}

// The store's embedding function gives what the embedding gives and prints its line on every
// call, a text asked again included, also between other texts and from several threads.
TEST(CerebrasEmbedding, TheStoresFunctionEmbedsAndPrintsOnEveryCall) {
  const EmbeddingFunc f = createCerebrasEmbeddingFunc();
  // The list repeats a text directly, repeats it after another one and includes the empty text, so
  // a result remembered from an earlier call would be noticed if it suppressed the printed line or
  // answered for the wrong text.
  const std::vector<std::string> texts = {"agent", "agent", "other text", "agent", "", "other text", "other text"};
  std::vector<std::vector<float>> want;
  // This loop prints the same lines as the function under test, so it has to finish before the
  // capture begins.
  for (const auto& t : texts) want.push_back(embed(t));
  ::testing::internal::CaptureStdout();
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(f(texts[i]), want[i]) << i;
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The texts are shorter than the 50-character cut, so each appears whole in its line, and the
  // lines must come in call order.
  std::string lines;
  for (const auto& t : texts) {
    lines += "DEBUG: Generated deterministic Cerebras-style embedding for text: " + t + "... (dimension: 384)\n";
  }
  EXPECT_EQ(out, lines);

  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread starts one text further on, so different texts are asked for at the same
        // time. Thread 3 at i = 5 takes index 8 % 7 = 1.
        const size_t k = static_cast<size_t>(t + i) % texts.size();
        // Mismatches are counted in an atomic and checked after the join, which keeps the loop
        // short and leaves one clear result.
        if (f(texts[k]) != want[k]) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string many = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrong.load(), 0);
  // Four threads of 200 calls give 800 line ends. Counting them checks that no line is lost,
  // without fixing the order in which the threads print.
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 800);
}

// ---- store handle ---------------------------------------------------------------------

TEST(SimpleDomainDB, InMemoryAndPersistentHandles) {
  auto mem = NewSimpleDomainDB("");
  ASSERT_TRUE(mem.ok());
  auto a1 = (*mem)->GetOrCreateCollection("agents");
  auto a2 = (*mem)->GetOrCreateCollection("agents");
  ASSERT_TRUE(a1.ok());
  ASSERT_TRUE(a2.ok());
  // Asking twice for one name must give the same object, not an equal copy, otherwise a document
  // added through one handle would be missing from the other.
  EXPECT_EQ(a1->get(), a2->get());
  // Calls that return an Error test true when they failed, so ASSERT_FALSE means that the call
  // must succeed. The document's embedding is left empty, and the check below shows that the store
  // fills it from the content.
  ASSERT_FALSE((*a1)->addDocument(Context(), Document{"x", {}, {}, "some text"}));
  auto found = (*a2)->getByID(Context(), "x");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->embedding, embed("some text"));
  EXPECT_FALSE((*mem)->GetOrCreateCollection("").ok());
  EXPECT_TRUE((*mem)->GetDB()->path().empty());
  EXPECT_FALSE((*mem)->Close());

  TempDir tmp;
  // A plain file stands where the store needs a directory, which makes opening fail in a way that
  // does not depend on permissions.
  ASSERT_FALSE(fs::writeFile(tmp.file("file"), "x"));
  auto bad = NewSimpleDomainDB(tmp.file("file"));
  ASSERT_FALSE(bad.ok());
  // rfind with start position 0 can match at the beginning alone, so this is a test for a prefix.
  // The rest of the message comes from the underlying error and is left open.
  EXPECT_EQ(bad.error().message().rfind("failed to create persistent database: ", 0), 0u)
      << bad.error().message();
  EXPECT_TRUE(bad.error().cause()) << "the store's error is kept as the cause";

  const std::string dir = tmp.file("domain.db");
  {
    // The block closes and releases the first handle before the directory is opened again, so what
    // the second handle finds must have come from disk.
    auto db = NewSimpleDomainDB(dir);
    ASSERT_TRUE(db.ok());
    EXPECT_TRUE((*db)->GetDB()->compressed());
    auto c = (*db)->GetOrCreateCollection("agents");
    ASSERT_FALSE((*c)->addDocument(Context(), Document{"x", {{"k", "v"}}, {}, "persisted text"}));
    EXPECT_FALSE((*db)->Close());
  }
  auto db = NewSimpleDomainDB(dir);
  ASSERT_TRUE(db.ok());
  auto c = (*db)->GetOrCreateCollection("agents");
  auto d = (*c)->getByID(Context(), "x");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->embedding, embed("persisted text"));
  // The query text equals the stored content, so both embeddings are the same unit vector and the
  // similarity is 1 up to rounding. The metadata filter has to match as well.
  auto q = (*c)->query(Context(), "persisted text", 1, {{"k", "v"}});
  ASSERT_TRUE(q.ok());
  EXPECT_NEAR((*q)[0].similarity, 1.0, 1e-6);
}

// ---- agent records --------------------------------------------------------------------

class AgentRepo : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use repo_ and
  // collection_ without checking them for null.
  void SetUp() override {
    auto db = NewSimpleDomainDB("");
    ASSERT_TRUE(db.ok());
    db_ = *db;
    auto c = db_->GetOrCreateCollection("agents");
    ASSERT_TRUE(c.ok());
    collection_ = *c;
    repo_ = NewSimpleAgentRepository(collection_);
  }

  // ID and CreatedAt stay unset, so CreateAgent has to fill them in and write them back into the
  // caller's object. Tests that need fixed values set them afterwards.
  SimpleAgent agent(std::string name, int64_t owner, std::vector<std::string> caps = {"web_scraping"}) {
    SimpleAgent a;
    a.Name = std::move(name);
    a.Collection = "Genesis";
    a.ImageURL = "https://example.invalid/a.png";
    a.Status = "active";
    a.Capabilities = std::move(caps);
    a.TokenID = "1";
    a.ContractAddr = "0x123...";
    a.OwnerID = owner;
    return a;
  }

  Context ctx_;
  std::shared_ptr<SimpleDomainDB> db_;
  std::shared_ptr<VectorCollection> collection_;
  std::shared_ptr<SimpleAgentRepository> repo_;
};

TEST_F(AgentRepo, CreateFillsIdAndTimeAndRoundTrips) {
  SimpleAgent a = agent("Alpha Agent", 1, {"web_scraping", "data_analysis"});
  const Time before = Time::now();
  ASSERT_FALSE(repo_->CreateAgent(ctx_, a));
  // The id has the usual text form of a UUID, 36 characters in groups of 8-4-4-4-12. Index 14 = 8
  // + 1 + 4 + 1 is the first digit of the third group, which holds the version.
  EXPECT_EQ(a.ID.size(), 36u);
  EXPECT_EQ(a.ID[14], '4');
  EXPECT_FALSE(a.CreatedAt.isZero());
  EXPECT_GE(a.CreatedAt.unix(), before.unix());

  auto doc = collection_->getByID(ctx_, a.ID);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->content, "Alpha Agent is a Genesis agent with capabilities for web_scraping, data_analysis");
  // An agent has ten fields but the metadata nine entries, because the ID serves as the id of the
  // document itself.
  EXPECT_EQ(doc->metadata.size(), 9u);
  EXPECT_EQ(doc->embedding, embed(doc->content));

  auto got = repo_->GetAgentByID(ctx_, a.ID);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ID, a.ID);
  EXPECT_EQ(got->Name, "Alpha Agent");
  EXPECT_EQ(got->Collection, "Genesis");
  EXPECT_EQ(got->ImageURL, a.ImageURL);
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->Capabilities, (std::vector<std::string>{"web_scraping", "data_analysis"}));
  EXPECT_EQ(got->TokenID, "1");
  EXPECT_EQ(got->ContractAddr, "0x123...");
  EXPECT_EQ(got->OwnerID, 1);
  EXPECT_EQ(got->CreatedAt.unix(), a.CreatedAt.unix());
  EXPECT_EQ(got->CreatedAt.nsec, 0) << "cut to the whole second";

  // An existing id is replaced, the given time kept.
  SimpleAgent b = agent("Renamed", 2);
  b.ID = a.ID;
  b.CreatedAt = Time::fromUnix(1700000000);
  ASSERT_FALSE(repo_->CreateAgent(ctx_, b));
  // The count stays at one, since creating under an id that is already there overwrites that
  // document instead of adding a second.
  EXPECT_EQ(collection_->count(), 1u);
  EXPECT_EQ(repo_->GetAgentByID(ctx_, a.ID)->Name, "Renamed");
  EXPECT_EQ(repo_->GetAgentByID(ctx_, a.ID)->CreatedAt.unix(), 1700000000);
}

TEST_F(AgentRepo, MetadataTextForms) {
  struct Case {
    const char* what;
    std::vector<std::string> caps;
    int64_t owner;
    Time created;
    std::string capsText, ownerText, createdText;
    std::vector<std::string> capsBack;
  };
  Time plus2 = Time::fromUnix(1704164645, 999999999);  // 2024-01-02T03:04:05.999999999Z
  // An offset changes how the instant is written, not the instant: 03:04:05Z becomes
  // 05:04:05+02:00. The 999999999 nanoseconds are dropped in the stored text, not rounded up to
  // the next second.
  plus2.offset = 2 * 3600;
  Time minus = Time::fromUnix(1704164645);
  // The offset is -19800 seconds, so 03:04:05Z is written as 21:34:05 on the day before.
  minus.offset = -(5 * 3600 + 30 * 60);
  // Capabilities are stored as one comma-joined text, which cannot tell some lists apart. An empty
  // list and a list with one empty string both become an empty text and read back as no
  // capabilities, and {"x,y", "z"} returns as three entries. Blanks around an entry survive, and
  // the owner numbers reach both ends of the 64-bit range.
  const std::vector<Case> cases = {
      {"two", {"a", "b"}, 7, Time::fromUnix(0), "a,b", "7", "1970-01-01T00:00:00Z", {"a", "b"}},
      {"none", {}, 0, plus2, "", "0", "2024-01-02T05:04:05+02:00", {}},
      {"one empty", {""}, -42, minus, "", "-42", "2024-01-01T21:34:05-05:30", {}},
      {"comma inside", {"x,y", "z"}, INT64_MAX, plus2, "x,y,z", "9223372036854775807",
       "2024-01-02T05:04:05+02:00", {"x", "y", "z"}},
      {"blank kept", {" padded", "b "}, INT64_MIN, minus, " padded,b ", "-9223372036854775808",
       "2024-01-01T21:34:05-05:30", {" padded", "b "}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    SimpleAgent a = agent(tc.what, tc.owner, tc.caps);
    // The first case uses the Unix epoch, which is a given time and differs from the zero time of
    // year one, so CreateAgent must keep it instead of filling in the present.
    a.CreatedAt = tc.created;
    const Document d = simpleAgentToDocument(a);
    EXPECT_EQ(d.metadata.at("capabilities"), tc.capsText);
    EXPECT_EQ(d.metadata.at("owner_id"), tc.ownerText);
    EXPECT_EQ(d.metadata.at("created_at"), tc.createdText);
    ASSERT_FALSE(repo_->CreateAgent(ctx_, a));
    auto back = repo_->GetAgentByID(ctx_, a.ID);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->Capabilities, tc.capsBack);
    EXPECT_EQ(back->OwnerID, tc.owner);
    EXPECT_EQ(back->CreatedAt.unix(), tc.created.unix());
    EXPECT_EQ(back->CreatedAt.offset, tc.created.offset) << "read back in the offset it was written with";
    EXPECT_EQ(formatRFC3339(back->CreatedAt), tc.createdText);
  }
  // No capabilities: "for" ends the content.
  EXPECT_EQ(simpleAgentToDocument(agent("N", 1, {})).content, "N is a Genesis agent with capabilities for ");
}

TEST_F(AgentRepo, UpdateOfZeroTimeStoresYearOne) {
  SimpleAgent a = agent("A", 1);
  ASSERT_FALSE(repo_->CreateAgent(ctx_, a));
  SimpleAgent changed = a;
  // CreateAgent replaces a zero time with the present, but UpdateAgent takes the record as it
  // stands. The zero time therefore goes through its text form and has to come back as zero.
  changed.CreatedAt = Time::zero();
  changed.Status = "stopped";
  ASSERT_FALSE(repo_->UpdateAgent(ctx_, changed));
  EXPECT_TRUE(changed.CreatedAt.isZero()) << "nothing is filled in";
  EXPECT_EQ(collection_->getByID(ctx_, a.ID)->metadata.at("created_at"), "0001-01-01T00:00:00Z");
  auto back = repo_->GetAgentByID(ctx_, a.ID);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->CreatedAt.isZero());
  EXPECT_EQ(back->CreatedAt.offset, 0);
  EXPECT_EQ(back->Status, "stopped");
}

TEST_F(AgentRepo, NotFoundAndConversionErrors) {
  auto empty = repo_->GetAgentByID(ctx_, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "agent not found: ");
  auto missing = repo_->GetAgentByID(ctx_, "nope");
  EXPECT_EQ(missing.error().message(), "agent not found: nope");

  SimpleAgent ghost = agent("Ghost", 1);
  ghost.ID = "ghost-id";
  // An update requires an existing record. The count below checks that a failed one has not left
  // the new record behind.
  EXPECT_EQ(repo_->UpdateAgent(ctx_, ghost).message(), "agent not found: ghost-id");
  EXPECT_EQ(collection_->count(), 0u) << "an update never creates";

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(repo_->DeleteAgent(ctx_, "ghost-id").message(), "agent not found: ghost-id");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "logs nothing";

  struct Case {
    Metadata meta;
    std::string prefix;
  };
  // A missing key fails with the same message as an unreadable value. The twenty-digit owner does
  // not fit into 64 bits and must be refused, not wrapped or clamped. When both fields are bad,
  // the time is the one reported.
  const std::vector<Case> cases = {
      {{{"created_at", "yesterday"}, {"owner_id", "1"}}, "invalid created_at timestamp: "},
      {{{"owner_id", "1"}}, "invalid created_at timestamp: "},
      {{{"created_at", "2024-01-02T03:04:05Z"}, {"owner_id", "x1"}}, "invalid owner_id: "},
      {{{"created_at", "2024-01-02T03:04:05Z"}, {"owner_id", "99999999999999999999"}}, "invalid owner_id: "},
      {{{"created_at", "2024-01-02T03:04:05Z"}}, "invalid owner_id: "},
      {{{"created_at", "bad"}, {"owner_id", "bad"}}, "invalid created_at timestamp: "},  // parsed first
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "broken" + std::to_string(i);
    // The documents go straight into the collection, because the repository writes these two
    // fields itself in a form that converts.
    ASSERT_FALSE(collection_->addDocument(ctx_, Document{id, cases[i].meta, {}, "text"}));
    auto r = repo_->GetAgentByID(ctx_, id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(cases[i].prefix, 0), 0u) << r.error().message();
    EXPECT_TRUE(r.error().cause()) << "the parse error is kept";
  }
  // A record with the owner_id "+5" and missing text fields converts.
  ASSERT_FALSE(collection_->addDocument(ctx_, Document{"sparse", {{"created_at", "2024-01-02T03:04:05Z"}, {"owner_id", "+5"}}, {}, "t"}));
  auto sparse = repo_->GetAgentByID(ctx_, "sparse");
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse->OwnerID, 5);
  EXPECT_EQ(sparse->Name, "");
  EXPECT_TRUE(sparse->Capabilities.empty());
}

TEST_F(AgentRepo, DeleteRemovesAndLogs) {
  SimpleAgent a = agent("Doomed", 3);
  ASSERT_FALSE(repo_->CreateAgent(ctx_, a));
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(repo_->DeleteAgent(ctx_, a.ID));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The search starts at the blank before the message, so whatever the log puts in front of it is
  // left open, while the line end fixes that nothing follows.
  EXPECT_NE(err.find(" Successfully deleted agent " + a.ID + " from database\n"), std::string::npos) << err;
  EXPECT_FALSE(repo_->GetAgentByID(ctx_, a.ID).ok());
  EXPECT_EQ(collection_->count(), 0u);
}

TEST_F(AgentRepo, OwnerQueriesReturnEveryRecordRanked) {
  auto none = repo_->GetAgentsByOwner(ctx_, 1);
  ASSERT_TRUE(none.ok()) << "an empty collection answers an empty list";
  EXPECT_TRUE(none->empty());

  for (int i = 0; i < 12; ++i) {
    SimpleAgent a = agent("Agent number " + std::to_string(i), 1, {"cap" + std::to_string(i)});
    ASSERT_FALSE(repo_->CreateAgent(ctx_, a));
  }
  // These records share the collection and have similar content, so the owner filter alone keeps
  // them out of the first owner's list.
  for (int i = 0; i < 3; ++i) {
    SimpleAgent a = agent("Other " + std::to_string(i), 2);
    ASSERT_FALSE(repo_->CreateAgent(ctx_, a));
  }
  auto mine = repo_->GetAgentsByOwner(ctx_, 1);
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(mine->size(), 12u) << "every record, not at most 10";
  // A set drops repeated names, so twelve names from twelve records show that none was listed
  // twice in place of another.
  std::set<std::string> names;
  for (const auto& a : *mine) {
    EXPECT_EQ(a.OwnerID, 1);
    names.insert(a.Name);
  }
  EXPECT_EQ(names.size(), 12u);
  // Each listed record is the one read by its id, field for field, a sparse one included.
  ASSERT_FALSE(collection_->addDocument(ctx_, Document{"sparse", {{"created_at", "2024-01-02T03:04:05.25+01:00"}, {"owner_id", "3"}, {"capabilities", "a,,b"}}, {}, "t"}));
  auto sparse = repo_->GetAgentsByOwner(ctx_, 3);
  ASSERT_TRUE(sparse.ok());
  ASSERT_EQ(sparse->size(), 1u);
  // An empty part between two commas is kept as an entry. It is the wholly empty text that reads
  // back as no capabilities.
  EXPECT_EQ(sparse->front().Capabilities, (std::vector<std::string>{"a", "", "b"}));
  std::vector<SimpleAgent> listed = *mine;
  listed.push_back(sparse->front());
  for (const auto& a : listed) {
    auto one = repo_->GetAgentByID(ctx_, a.ID);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(json::write(toJSON(a)), json::write(toJSON(*one)));
    EXPECT_EQ(a.CreatedAt.offset, one->CreatedAt.offset);
  }
  // Ranked by similarity of the content embedding to that of "agent", highest first.
  const auto q = embed("agent");
  // Recomputes the ranking independently of the store. Both vectors have unit length, so their dot
  // product is the cosine similarity.
  auto sim = [&](const SimpleAgent& a) {
    const auto v = embed(simpleAgentToDocument(a).content);
    double s = 0;
    for (int k = 0; k < 384; ++k) s += double(q[k]) * v[k];
    return s;
  };
  // Neighbours may be out of order by up to 1e-6, since the store may round its similarities
  // differently from this sum and nearly equal records could fall either way.
  for (size_t i = 1; i < mine->size(); ++i) {
    EXPECT_GE(sim((*mine)[i - 1]) + 1e-6, sim((*mine)[i])) << i;
  }

  auto theirs = repo_->GetAgentsByOwner(ctx_, 2);
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(theirs->size(), 3u);
  auto nobody = repo_->GetAgentsByOwner(ctx_, 99);
  ASSERT_TRUE(nobody.ok());
  EXPECT_TRUE(nobody->empty());
  auto negative = repo_->GetAgentsByOwner(ctx_, -1);
  ASSERT_TRUE(negative.ok());
  EXPECT_TRUE(negative->empty());

  // A record of the owner that does not convert fails the whole answer.
  ASSERT_FALSE(collection_->addDocument(ctx_, Document{"broken", {{"owner_id", "2"}, {"created_at", "bad"}}, {}, "agent"}));
  auto broken = repo_->GetAgentsByOwner(ctx_, 2);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("invalid created_at timestamp: ", 0), 0u);
}

// The written form of a record in these tests, and how often it was written.
int formWrites = 0;
// Appends to the text without clearing it, because several forms are joined into one list.
// Capabilities are joined with a plus sign, which leaves the comma as the separator between
// records: an agent with capabilities one and two ends in "/active/one+two".
void writeTestForm(std::string& out, const SimpleAgent& a) {
  ++formWrites;
  out += a.ID + "=" + a.Name + "/" + a.Status + "/" + text::join(a.Capabilities, "+");
}

// The owner's listing in a written form: the records of `GetAgentsByOwner`, in its order,
// each written once and then kept until it changes.
TEST_F(AgentRepo, ListedFormsFollowEveryChangeOfTheRecords) {
  const SimpleAgentRepository::Form form{writeTestForm};
  // Builds the reference text from freshly read records. It calls writeTestForm itself and so
  // raises formWrites, which is why the counter is set to zero again before each listing whose
  // writes are counted.
  auto expected = [&](int64_t owner) {
    std::string out = "[";
    auto records = repo_->GetAgentsByOwner(ctx_, owner);
    EXPECT_TRUE(records.ok());
    for (size_t i = 0; records.ok() && i < records->size(); ++i) {
      if (i) out += ',';
      writeTestForm(out, (*records)[i]);
    }
    return out;
  };
  std::shared_ptr<const std::string> last;  // the text of the last list
  // Puts the opening bracket in front so that the result compares directly with expected(), and
  // leaves the shared text in `last` for the checks on identity and lifetime.
  auto listed = [&](int64_t owner, size_t count) {
    auto n = repo_->ListAgentsByOwner(ctx_, owner, form);
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return std::string();
    EXPECT_EQ(n->count, count);
    last = n->text;
    return "[" + *n->text;
  };

  std::vector<SimpleAgent> mine;
  for (int i = 0; i < 6; ++i) {
    mine.push_back(agent("Listed " + std::to_string(i), 1, {"c" + std::to_string(i), "x"}));
    ASSERT_FALSE(repo_->CreateAgent(ctx_, mine.back()));
  }
  SimpleAgent theirs = agent("Theirs", 2);
  ASSERT_FALSE(repo_->CreateAgent(ctx_, theirs));

  formWrites = 0;
  const std::string first = listed(1, 6);
  EXPECT_EQ(formWrites, 6);
  EXPECT_EQ(first, expected(1));
  formWrites = 0;
  EXPECT_EQ(listed(1, 6), first);
  EXPECT_EQ(formWrites, 0) << "a repeated list joins the kept forms";
  // Comparing the pointers, not the characters, shows that the whole joined text is reused while
  // no write comes between two listings.
  const auto repeated = last;
  EXPECT_EQ(listed(1, 6), first);
  EXPECT_EQ(last, repeated) << "asked again with no write between, a list is the same text";
  EXPECT_EQ(listed(2, 1), "[" + theirs.ID + "=Theirs/active/web_scraping");
  EXPECT_EQ(listed(99, 0), "[");

  // Changed, stopped, deleted and added again: each listed from its present texts.
  mine[2].Name = "Renamed";
  mine[2].Capabilities = {};
  ASSERT_FALSE(repo_->UpdateAgent(ctx_, mine[2]));
  mine[3].Status = "idle";
  ASSERT_FALSE(repo_->UpdateAgent(ctx_, mine[3]));
  ASSERT_FALSE(repo_->DeleteAgent(ctx_, mine[0].ID));
  // Since the last listing two records were updated and one deleted. Five remain, and just the two
  // updated ones need writing: a delete costs no write, and the other three keep their forms.
  formWrites = 0;
  std::string now = listed(1, 5);
  EXPECT_EQ(formWrites, 2);
  EXPECT_EQ(now, expected(1));
  EXPECT_NE(now.find(mine[2].ID + "=Renamed/active/"), std::string::npos) << now;
  EXPECT_NE(now.find(mine[3].ID + "=Listed 3/idle/c3+x"), std::string::npos) << now;
  EXPECT_EQ(now.find(mine[0].ID), std::string::npos) << now;
  // The deleted id comes back with another name, so a form kept from before the delete must not
  // reappear.
  mine[0].Name = "Back again";
  ASSERT_FALSE(repo_->CreateAgent(ctx_, mine[0]));
  now = listed(1, 6);
  EXPECT_EQ(now, expected(1));
  EXPECT_NE(now.find(mine[0].ID + "=Back again/active/c0+x"), std::string::npos) << now;
  // Moved to another owner: gone from this list, in the other's.
  mine[1].OwnerID = 2;
  ASSERT_FALSE(repo_->UpdateAgent(ctx_, mine[1]));
  // Six records less the one moved leaves five here, and the other owner goes from one to two.
  // Both lists must notice the single update.
  EXPECT_EQ(listed(1, 5), expected(1));
  EXPECT_EQ(listed(2, 2), expected(2));

  // The text a reply holds stays as it was while the records change under it.
  const auto held = last;
  // A separate copy of the characters is taken because the shared text is the thing under test: if
  // a write altered it in place, comparing it with itself would show nothing.
  const std::string heldText = *held;
  mine[4].Name = "Changed while sent";
  ASSERT_FALSE(repo_->UpdateAgent(ctx_, mine[4]));
  EXPECT_EQ(*held, heldText);
  EXPECT_NE(listed(1, 5), "[" + heldText);

  // A record that does not convert fails the list; a store that cannot answer lists nothing.
  ASSERT_FALSE(collection_->addDocument(ctx_, Document{"broken", {{"owner_id", "1"}, {"created_at", "bad"}}, {}, "agent"}));
  auto broken = repo_->ListAgentsByOwner(ctx_, 1, form);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("invalid created_at timestamp: ", 0), 0u);
  // The cancelled listing asks for owner 2, who has two convertible records, so the empty answer
  // comes from the cancellation and not from missing data or the broken record. It is a success
  // with a count of zero and a non-null, empty text.
  auto [cancelled, cancel] = Context::withCancel(ctx_);
  cancel();
  auto none = repo_->ListAgentsByOwner(cancelled, 2, form);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->count, 0u);
  ASSERT_TRUE(none->text);
  EXPECT_EQ(*none->text, "");
}

TEST_F(AgentRepo, SmallCollectionYieldsAllOfTheOwnersRecords) {
  for (int i = 0; i < 5; ++i) {
    // Records 0 to 2 go to owner 7 and records 3 and 4 to owner 8, so the owner's share is smaller
    // than the collection.
    SimpleAgent a = agent("R" + std::to_string(i), i < 3 ? 7 : 8);
    ASSERT_FALSE(repo_->CreateAgent(ctx_, a));
  }
  auto r = repo_->GetAgentsByOwner(ctx_, 7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 3u);
}

// A failed write leaves the old record: the update replaces in one step, it never deletes
// first.
TEST(AgentRepoOnDisk, FailedUpdateKeepsOldRecordAndRecordsPersist) {
  TempDir tmp;
  const std::string dir = tmp.file("domain.db");
  SimpleAgent a;
  {
    auto db = NewSimpleDomainDB(dir);
    ASSERT_TRUE(db.ok());
    auto repo = NewSimpleAgentRepository(*(*db)->GetOrCreateCollection("agents"));
    a.Name = "Keeper";
    a.Collection = "Genesis";
    a.Capabilities = {"one", "two"};
    a.OwnerID = 4;
    ASSERT_FALSE(repo->CreateAgent(Context(), a));

    // Replace the collection's folder with a file: every write and delete now fails.
    auto names = fs::listDir(dir);
    // The folder's name is taken from the listing instead of being assumed. The single entry shows
    // that it belongs to the one collection created above.
    ASSERT_TRUE(names.ok());
    ASSERT_EQ(names->size(), 1u);
    const std::string colDir = fs::join(dir, (*names)[0]);
    const std::string aside = tmp.file("aside");
    // The folder is moved aside, not deleted, so that the stored record can be put back and loaded
    // again at the end.
    ASSERT_EQ(::rename(colDir.c_str(), aside.c_str()), 0);
    ASSERT_FALSE(fs::writeFile(colDir, "in the way"));

    SimpleAgent changed = a;
    changed.Name = "Changed";
    // An error is expected here, so the test is for true.
    EXPECT_TRUE(repo->UpdateAgent(Context(), changed));
    // The read succeeds with the folder out of the way and returns the old name, so the failed
    // write has not touched the record that reads are served from.
    auto still = repo->GetAgentByID(Context(), a.ID);
    ASSERT_TRUE(still.ok());
    EXPECT_EQ(still->Name, "Keeper");

    ::testing::internal::CaptureStderr();
    auto del = repo->DeleteAgent(Context(), a.ID);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // A delete that fails on disk is reported with its cause and logged, unlike one for an unknown
    // id, which logs nothing. The record must stay readable afterwards.
    EXPECT_EQ(del.message().rfind("failed to delete agent: ", 0), 0u) << del.message();
    EXPECT_TRUE(del.cause());
    EXPECT_NE(log.find(" Error deleting agent " + a.ID + " from collection: "), std::string::npos) << log;
    EXPECT_TRUE(repo->GetAgentByID(Context(), a.ID).ok());

    // The file has to go first, because a directory cannot be renamed onto an existing plain file.
    ASSERT_EQ(::unlink(colDir.c_str()), 0);
    ASSERT_EQ(::rename(aside.c_str(), colDir.c_str()), 0);
  }
  // A new handle loads the record from the restored folder. Finding the old name here shows that
  // the failed update and delete left no trace on disk either.
  auto db = NewSimpleDomainDB(dir);
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto repo = NewSimpleAgentRepository(*(*db)->GetOrCreateCollection("agents"));
  auto back = repo->GetAgentByID(Context(), a.ID);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Name, "Keeper");
  EXPECT_EQ(back->Capabilities, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(back->OwnerID, 4);
  EXPECT_EQ(back->CreatedAt.unix(), a.CreatedAt.unix());
}

TEST_F(AgentRepo, ConcurrentReadersAndWriters) {
  // Records updated over and over stay readable the whole time.
  std::vector<SimpleAgent> stable;
  for (int i = 0; i < 4; ++i) {
    SimpleAgent a = agent("Stable " + std::to_string(i), 1);
    ASSERT_FALSE(repo_->CreateAgent(ctx_, a));
    stable.push_back(a);
  }
  // The worker threads count failures, and the verdict comes after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        // The writers walk through the four records one step apart and change a local copy, so the
        // shared vector is only read. The owner stays 1, so these updates must never take a record
        // out of the list.
        SimpleAgent s = stable[(w + i) % stable.size()];
        s.Status = "round " + std::to_string(i);
        if (repo_->UpdateAgent(ctx_, s)) ++failures;
        SimpleAgent t = agent("Temp " + std::to_string(w) + "-" + std::to_string(i), 1);
        if (repo_->CreateAgent(ctx_, t)) ++failures;
        // Each writer creates 40 temporary records and deletes those with an even i, which leaves
        // 20 per writer.
        if (i % 2 == 0 && repo_->DeleteAgent(ctx_, t.ID)) ++failures;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < 60; ++i) {
        auto g = repo_->GetAgentByID(ctx_, stable[(r + i) % stable.size()].ID);
        if (!g.ok()) ++failures;
        auto mine = repo_->GetAgentsByOwner(ctx_, 1);
        // The list may also hold temporary records, so the four stable ones are a lower bound. An
        // update that deleted before it added would let a reader see fewer.
        if (!mine.ok() || mine->size() < stable.size()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto mine = repo_->GetAgentsByOwner(ctx_, 1);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->size(), stable.size() + 40u);  // 80 temporary records, half deleted
}

TEST(SimpleAgentJSON, EveryKeyInOrder) {
  SimpleAgent a;
  a.ID = "id1";
  a.Name = "N";
  a.OwnerID = 3;
  // The JSON form keeps the half second as .5, where the stored metadata text drops fractions.
  // Fields left unset still appear, with an empty array for the capabilities.
  a.CreatedAt = Time::fromUnix(1704164645, 500000000);
  EXPECT_EQ(json::write(toJSON(a)),
            R"({"id":"id1","name":"N","collection":"","image_url":"","status":"","capabilities":[],)"
            R"("token_id":"","contract_addr":"","owner_id":3,"created_at":"2024-01-02T03:04:05.5Z"})");
}

}  // namespace
}  // namespace orvane::database
