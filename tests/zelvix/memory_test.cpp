/*
 * Exercises a key-value store with expiry times and a conversation memory that keeps its messages
 * in that store. Time comes from a hand-set fake clock, so expiry can be checked to the exact
 * second without sleeping. A conversation is saved as JSON text under "conversation:" plus the
 * session name, which lets the tests compare what the conversation memory answers with what the
 * store holds. Store and conversation calls return an error value that is true on failure, so
 * ASSERT_FALSE around a call means that it succeeded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "zelvix/memory.h"

namespace orvane::zelvix {
namespace {

// Atomic because the threaded test has several threads reading the clock through the conversation
// memory.
std::atomic<int64_t> fakeNow{1000};
int64_t fakeClock() { return fakeNow.load(); }

class MemoryTest : public ::testing::Test {
 protected:
  // The clock is a global that outlives a test, so each test has to start it again at 1000.
  void SetUp() override { fakeNow = 1000; }
  // Room for 100 entries. The pointer is shared because the conversation memories built in the
  // tests work on this same store.
  std::shared_ptr<PersistentMemoryManager> kv = std::make_shared<PersistentMemoryManager>(100, fakeClock);
};

// Takes a copy to sort, so a check on List does not depend on the order in which keys come back.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(MemoryTest, ExpiryCountsFromCreationAndEndsAfterTheBoundarySecond) {
  ASSERT_FALSE(kv->SetWithTTL("k", "v", 10));
  ASSERT_FALSE(kv->Set("forever", 1));
  fakeNow = 1010;  // the tenth second after creation: still alive
  EXPECT_EQ(*kv->Get("k"), "v");
  EXPECT_EQ(sorted(*kv->List()), (std::vector<std::string>{"forever", "k"}));
  // 1000 + 10 = 1010 was the last living second. List already hides the key here but leaves it in
  // place, which is why the first Get below can still report it as expired.
  fakeNow = 1011;
  EXPECT_EQ(*kv->List(), std::vector<std::string>{"forever"});
  EXPECT_EQ(kv->Get("k").error().message(), "key expired: k");
  EXPECT_EQ(kv->Get("k").error().message(), "key not found: k");  // removed by the read

  // A later store keeps the creation time; a store without a time to live makes it permanent.
  fakeNow = 2000;
  ASSERT_FALSE(kv->SetWithTTL("r", 1, 60));
  fakeNow = 2050;
  // The end stays at 2000 + 60 = 2060. Counting from this second store would give 2110, and the
  // read at 2061 would then succeed.
  ASSERT_FALSE(kv->SetWithTTL("r", 2, 60));
  fakeNow = 2060;
  EXPECT_EQ(*kv->Get("r"), 2);
  fakeNow = 2061;
  EXPECT_EQ(kv->Get("r").error().message(), "key expired: r");
  ASSERT_FALSE(kv->SetWithTTL("p", 1, 60));
  // With its 60 seconds, "p" would have ended after 2061 + 60 = 2121; the plain Set drops that
  // limit, so it is still there at 9999.
  ASSERT_FALSE(kv->Set("p", 3));
  fakeNow = 9999;
  EXPECT_EQ(*kv->Get("p"), 3);

  // Deleting a missing key and clearing an empty store both count as success.
  EXPECT_FALSE(kv->Delete("missing"));
  EXPECT_FALSE(kv->Clear());
  EXPECT_TRUE(kv->List()->empty());
  EXPECT_FALSE(kv->Clear());
}

TEST_F(MemoryTest, ExportImportRoundTrip) {
  ASSERT_FALSE(kv->SetWithTTL("a", Json{{"x", 1}}, 5));
  fakeNow = 1003;
  // Keeps createdAt 1000, sets updatedAt to 1003 and removes the limit of 5 seconds, so the
  // exported entry carries no time to live.
  ASSERT_FALSE(kv->Set("a", "later"));
  ASSERT_FALSE(kv->SetWithTTL("gone", 1, 1));
  fakeNow = 1100;  // "gone" expired, still exported
  auto out = kv->Export();
  ASSERT_TRUE(out.ok());
  auto parsed = json::parseOrdered(*out);
  ASSERT_TRUE(parsed.ok() && parsed->is_array());
  EXPECT_EQ(parsed->size(), 2u);
  for (const auto& e : *parsed) {
    // Entries are looked up by key because their order in the export is not part of the check.
    if (e["key"] == "a") {
      EXPECT_EQ(json::write(e), R"({"key":"a","value":"later","createdAt":1000,"updatedAt":1003})");
    }
  }

  PersistentMemoryManager copy(100, fakeClock);
  ASSERT_FALSE(copy.Set("old", 1));
  // Import replaces the whole content, so "old" disappears. Expiry travels along: "gone" was
  // created at 1003 for one second and is found expired at 1100.
  ASSERT_FALSE(copy.Import(*out));
  EXPECT_EQ(*copy.Get("a"), "later");
  EXPECT_EQ(copy.Get("gone").error().message(), "key expired: gone");
  EXPECT_EQ(copy.Get("old").error().message(), "key not found: old");

  // Bad input changes nothing; a later entry wins; null entries are skipped; [] empties.
  EXPECT_TRUE(copy.Import("{}"));
  EXPECT_TRUE(copy.Import("[1]"));
  EXPECT_TRUE(copy.Import("not json"));
  EXPECT_EQ(*copy.Get("a"), "later");
  ASSERT_FALSE(copy.Import(R"([{"key":"d","value":1},null,{"key":"d","value":2}])"));
  EXPECT_EQ(*copy.Get("d"), 2.0);
  EXPECT_EQ(*copy.List(), std::vector<std::string>{"d"});
  ASSERT_FALSE(copy.Import("[]"));
  EXPECT_TRUE(copy.List()->empty());
}

TEST_F(MemoryTest, StoreIsBounded) {
  PersistentMemoryManager small(2, fakeClock);
  ASSERT_FALSE(small.Set("a", 1));
  ASSERT_FALSE(small.Set("b", 1));
  EXPECT_EQ(small.Set("c", 1).message(), "memory store is full (2 entries)");
  EXPECT_FALSE(small.Set("a", 2));  // replacing is always possible
  // Three entries exceed the limit of two, so the import is refused as a whole and "a" keeps its
  // value 2.
  EXPECT_TRUE(small.Import(R"([{"key":"x"},{"key":"y"},{"key":"z"}])"));
  EXPECT_EQ(*small.Get("a"), 2);
}

TEST_F(MemoryTest, ConversationKeepsTheNewestThousand) {
  // At most 1000 messages for a session and at most 10 sessions.
  PersistentConversationMemory conv(kv, 1000, 10, fakeClock);
  const auto ctx = Context::background();
  // The 1001st message pushes out the oldest, leaving m2 to m1001.
  for (int i = 1; i <= 1001; ++i) ASSERT_FALSE(conv.AddUserMessage(ctx, "s", "m" + std::to_string(i)));
  auto all = conv.GetConversationHistory(ctx, "s", 0);
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front().Content, "m2");
  EXPECT_EQ(all->back().Content, "m1001");
  // The stored value is a string holding JSON text, not a JSON array, so it has to be parsed. It
  // is trimmed just like the history in memory.
  auto saved = json::parseOrdered(kv->Get("conversation:s")->get<std::string>());
  ASSERT_EQ(saved->size(), 1000u);
  EXPECT_EQ((*saved)[0]["content"], "m2");
  EXPECT_EQ(json::write((*saved)[999]), R"({"role":"user","content":"m1001","timestamp":1000})");

  // Zero, a negative limit and a limit at or above the message count each give the full history.
  for (int limit : {0, -1, 1000, 5000}) EXPECT_EQ(conv.GetConversationHistory(ctx, "s", limit)->size(), 1000u);
  auto two = conv.GetConversationHistory(ctx, "s", 2);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Content, "m1000");
  EXPECT_EQ(*conv.GetConversationSummary(ctx, "s"), "Conversation with 1000 messages, started at 1000");
  EXPECT_EQ(*conv.GetConversationSummary(ctx, "other"), "No conversation history");

  ASSERT_FALSE(conv.ClearConversation(ctx, "s"));
  EXPECT_TRUE(conv.GetConversationHistory(ctx, "s", 0)->empty());
  EXPECT_EQ(kv->Get("conversation:s").error().message(), "key not found: conversation:s");
}

TEST_F(MemoryTest, RecentMessagesFitTheTokenBudget) {
  PersistentConversationMemory conv(kv, 1000, 10, fakeClock);
  const auto ctx = Context::background();
  ASSERT_FALSE(conv.AddUserMessage(ctx, "b", std::string(4000, 'a')));
  ASSERT_FALSE(conv.AddAssistantMessage(ctx, "b", std::string(4000, 'b')));
  ASSERT_FALSE(conv.AddSystemMessage(ctx, "b", std::string(400, 'c')));
  // A message costs its bytes divided by 4. Counting from the newest, 100 + 1000 = 1100 fits, and
  // another 1000 would make 2100, over the budget of 2000. The result is still in the order of
  // writing.
  auto recent = conv.GetRecentMessages(ctx, "b", 2000);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].Role, "assistant");
  EXPECT_EQ((*recent)[1].Role, "system");

  ASSERT_FALSE(conv.AddUserMessage(ctx, "big", "abc"));  // under 4 bytes: no tokens
  // 8004 / 4 = 2001 tokens, one over the budget. The search stops at this newest message instead
  // of skipping it, so the older "abc" is not returned although it costs nothing.
  ASSERT_FALSE(conv.AddUserMessage(ctx, "big", std::string(8004, 'x')));
  EXPECT_TRUE(conv.GetRecentMessages(ctx, "big", 2000)->empty());
  ASSERT_FALSE(conv.AddUserMessage(ctx, "small", "abc"));
  EXPECT_EQ(conv.GetRecentMessages(ctx, "small", 0)->size(), 1u);
}

TEST_F(MemoryTest, SavedFormIsLoadedAndCheckedAndCancelledAddsStoreNothing) {
  PersistentConversationMemory conv(kv, 1000, 10, fakeClock);
  const auto ctx = Context::background();
  // Written straight to the store after conv was built, so the history must be loaded when the
  // session is first used.
  ASSERT_FALSE(kv->Set("conversation:loaded", R"([{"role":"user","content":"earlier","timestamp":7}])"));
  auto loaded = conv.GetConversationHistory(ctx, "loaded", 0);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].Content, "earlier");
  ASSERT_FALSE(conv.AddUserMessage(ctx, "loaded", "now"));
  EXPECT_EQ(conv.GetConversationHistory(ctx, "loaded", 0)->size(), 2u);

  // A saved value that is not text, or text that is not JSON, reads as an empty history.
  ASSERT_FALSE(kv->Set("conversation:number", 5));
  ASSERT_FALSE(kv->Set("conversation:text", "{not json"));
  EXPECT_TRUE(conv.GetConversationHistory(ctx, "number", 0)->empty());
  EXPECT_TRUE(conv.GetConversationHistory(ctx, "text", 0)->empty());

  auto [cancelled, cancel] = Context::withCancel(ctx);
  cancel();
  // The cancelled add must leave no trace in either place: the history is read with the live
  // context, the saved form directly from the store.
  EXPECT_TRUE(isError(conv.AddUserMessage(cancelled, "c", "x"), contextCanceled()));
  EXPECT_TRUE(conv.GetConversationHistory(ctx, "c", 0)->empty());
  EXPECT_EQ(kv->Get("conversation:c").error().message(), "key not found: conversation:c");
}

TEST_F(MemoryTest, ConversationTableIsBoundedAndThreadSafe) {
  // 50 messages for a session, 4 sessions: the threads below fill the table exactly, without
  // pushing one out.
  PersistentConversationMemory conv(kv, 50, 4, fakeClock);
  const auto ctx = Context::background();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads run; the
    // rest is captured by reference and lives until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(conv.AddUserMessage(ctx, "s" + std::to_string(t), std::to_string(i)));
        (void)conv.GetRecentMessages(ctx, "s" + std::to_string(t), 2000);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(conv.GetConversationHistory(ctx, "s" + std::to_string(t), 0)->size(), 50u);

  // A fifth session pushes out the one changed least recently, saved form included.
  ASSERT_FALSE(conv.AddUserMessage(ctx, "s1", "touch"));
  // The threads finish in no fixed order, so touching s1, s2 and s3 in turn is what makes s0 the
  // session changed longest ago.
  ASSERT_FALSE(conv.AddUserMessage(ctx, "s2", "touch"));
  ASSERT_FALSE(conv.AddUserMessage(ctx, "s3", "touch"));
  ASSERT_FALSE(conv.AddUserMessage(ctx, "s4", "new"));
  EXPECT_TRUE(conv.GetConversationHistory(ctx, "s0", 0)->empty());
  EXPECT_EQ(kv->Get("conversation:s0").error().message(), "key not found: conversation:s0");
  EXPECT_EQ(conv.GetConversationHistory(ctx, "s1", 0)->size(), 50u);
}

}  // namespace
}  // namespace orvane::zelvix
