/*
 * Exercises the embedding function and the registry through their public calls, checking returned
 * values as well as text printed to stdout. The embedding tests compare vector components with
 * hash values worked out by hand or recomputed in the test. The registry tests share a fixture
 * that opens a registry in a temporary folder. Some then open a second registry on that folder, so
 * that what they read back doesn't rest on the first object's memory.
 */
#include "agent/agent_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace orvane::agent {
namespace {

using orvane::testing::TempDir;

TEST(RegistryEmbeddingTest, KnownTextsGiveTheirComponents) {
  ::testing::internal::CaptureStdout();
  auto abc = generateRegistryEmbedding("abc");
  auto empty = generateRegistryEmbedding("");
  // Fetching the text also ends the capture. It comes before ASSERT_EQ, which returns from the
  // test on failure and would otherwise leave the capture running.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(abc.size(), 384u);
  // The hash of "abc" is (97 * 31 + 98) * 31 + 99 = 96354. Component i is (hash + i) % 1000 /
  // 1000, so index 0 gives 0.354 and index 383 gives 96737 % 1000, or 0.737. Empty text starts
  // from hash 0.
  EXPECT_FLOAT_EQ(abc.front(), 0.354f);
  EXPECT_FLOAT_EQ(abc[1], 0.355f);
  EXPECT_FLOAT_EQ(abc.back(), 0.737f);
  EXPECT_FLOAT_EQ(empty.front(), 0.0f);
  EXPECT_FLOAT_EQ(empty.back(), 0.383f);
  EXPECT_NE(out.find("DEBUG: Generated deterministic embedding for agent registry text: abc...\n"),
            std::string::npos);
}

TEST(RegistryEmbeddingTest, WrappedHashGivesNegativeComponentsAndCountsCharacters) {
  // 14 times "z" wraps the hash to a negative value; every component then lies in (-1, 0].
  ::testing::internal::CaptureStdout();
  std::string wrapped(14, 'z');
  auto v = generateRegistryEmbedding(wrapped);
  // Sixty two-byte characters: the line shows the first fifty whole characters.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xc3\xa9";
  generateRegistryEmbedding(wide);
  // An invalid byte counts as U+FFFD: same vector as the real character.
  EXPECT_EQ(generateRegistryEmbedding("\xff"), generateRegistryEmbedding("\xef\xbf\xbd"));
  std::string out = ::testing::internal::GetCapturedStdout();

  // h for 14 "z": computed here with the same wrap rules.
  uint64_t h = 0;
  // Unsigned arithmetic wraps modulo 2^64, whereas overflow in a signed type would be undefined.
  for (int i = 0; i < 14; ++i) h = h * 31 + 'z';
  // Adding the largest index, 383, must still leave a negative sum, or the sign checks below would
  // not hold for the whole vector.
  ASSERT_LT(static_cast<int64_t>(h), -383);
  for (float c : v) {
    EXPECT_LE(c, 0.0f);
    EXPECT_GT(c, -1.0f);
  }
  EXPECT_FLOAT_EQ(v[0], static_cast<float>(static_cast<int64_t>(h) % 1000) / 1000.0f);
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "\xc3\xa9";
  EXPECT_NE(out.find("text: " + fifty + "...\n"), std::string::npos);
}

class AgentRegistryTest : public orvane::testing::StdoutCapturingTest {
 protected:
  void SetUp() override {
    StdoutCapturingTest::SetUp();
    auto r = NewAgentRegistry(dir.path() + "/reg");
    ASSERT_TRUE(r.ok()) << r.error().message();
    registry = *r;
  }
  // Members are destroyed in reverse order, so the fixture drops its registry pointer before the
  // folder object goes away.
  TempDir dir;
  std::shared_ptr<AgentRegistry> registry;
};

TEST_F(AgentRegistryTest, RegisterReplacesAndRecordsSurviveReopen) {
  auto ids = registry->ListAgents();
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());

  // The returned value is an error that tests false on success, the opposite sense to ok().
  ASSERT_FALSE(registry->RegisterAgent("a1", {{"name", "first"}, {"max_iterations", 10}}));
  ASSERT_FALSE(registry->RegisterAgent("a1", {{"name", "second"}, {"agent_type", "llm"}, {"max_iterations", 10}}));
  ASSERT_FALSE(registry->RegisterAgent("a2", {{"name", 7}}));  // no string name: stored all the same
  ASSERT_FALSE(registry->RegisterAgent("a3", {{"nested", {{"k", {1, 2}}}}}));

  ids = registry->ListAgents();
  ASSERT_TRUE(ids.ok());
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"a1", "a2", "a3"}));

  auto reopened = NewAgentRegistry(dir.path() + "/reg");
  ASSERT_TRUE(reopened.ok());
  auto rec = (*reopened)->GetAgent("a1");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->at("name"), "second");
  EXPECT_TRUE(rec->at("max_iterations").is_number());
  // Reading as double accepts the number whether it comes back as an integer or a float.
  EXPECT_EQ(rec->at("max_iterations").get<double>(), 10.0);
  EXPECT_EQ((*reopened)->GetAgent("a3")->at("nested"), Json({{"k", {1, 2}}}));
}

TEST_F(AgentRegistryTest, UnknownIdsAndDeletion) {
  auto missing = registry->GetAgent("nope");
  ASSERT_FALSE(missing.ok());
  // With start position 0, rfind can match only at the beginning, so this is a prefix test that
  // leaves the rest of the message open.
  EXPECT_EQ(missing.error().message().rfind("failed to retrieve agent: ", 0), 0u);

  output();
  // Deleting an unknown id counts as success and is reported only in the output.
  EXPECT_FALSE(registry->DeleteAgent("nope"));
  EXPECT_NE(output().find("Agent nope not found in registry, nothing to delete\n"), std::string::npos);

  ASSERT_FALSE(registry->RegisterAgent("x", {{"name", "x"}}));
  output();
  EXPECT_FALSE(registry->DeleteAgent("x"));
  EXPECT_NE(output().find("Successfully deleted agent x from registry\n"), std::string::npos);
  EXPECT_FALSE(registry->GetAgent("x").ok());
  EXPECT_TRUE(registry->ListAgents()->empty());
  // The removal reached the folder too.
  auto reopened = NewAgentRegistry(dir.path() + "/reg");
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE((*reopened)->ListAgents()->empty());
}

TEST_F(AgentRegistryTest, OpeningOnAFileFails) {
  std::string file = dir.file("plain");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  auto r = NewAgentRegistry(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("failed to create vector database: ", 0), 0u);
}

}  // namespace
}  // namespace orvane::agent
