// Terminals opened through the runtime for a signed-in user: that user's alone, at most 32
// at a time.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "support/temp_dir.h"
#include "zelvix/agent_inferencer.h"
#include "zelvix/fixtures/fixture_agent.h"
#include "zelvix/terminal/terminal_owners.h"

namespace orvane::zelvix {
namespace {

// Terminals that are names only: "t1", "t2", ... and what was written to each; one of no
// rows fails to start.
class NamedTerminals : public FixtureAgent {
 public:
  Result<std::string> CreateTerminal(int rows, int) override {
    if (rows == 0) return Error("failed to start PTY: refused");
    std::lock_guard lock(mu_);
    const std::string id = "t" + std::to_string(++made_);
    written_[id];
    return id;
  }
  Error CloseTerminal(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (written_.erase(id) == 0) return Error("terminal session not found: " + id);
    return Error();
  }
  Result<std::string> ReadFromTerminal(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = written_.find(id);
    if (it == written_.end()) return Error("terminal session not found: " + id);
    return it->second;
  }
  Error ResizeTerminal(const std::string& id, int, int) override { return ReadFromTerminal(id).error(); }
  Error WriteToTerminal(const std::string& id, const std::string& data) override {
    std::lock_guard lock(mu_);
    auto it = written_.find(id);
    if (it == written_.end()) return Error("terminal session not found: " + id);
    it->second += data;
    return Error();
  }
  Result<Json> CallTool(const Context&, const std::string&, const AnyMap&) override { return Json(); }
  std::optional<AgentCapabilities> GetCapabilities() override { return std::nullopt; }
  std::optional<AgentSchema> GetSchema() override { return std::nullopt; }
  Result<AnyMap> GetTEEInfo() override { return AnyMap{}; }
  Error Initialize(const AnyMap&) override { return Error(); }
  Result<InferenceResponse> ProcessInference(const Context&, const InferenceRequest&) override {
    return InferenceResponse{};
  }
  Error Stop() override { return Error(); }
  // The terminals open now.
  std::vector<std::string> open() {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, _] : written_) ids.push_back(id);
    return ids;
  }

 private:
  std::mutex mu_;
  int made_ = 0;
  std::map<std::string, std::string> written_;
};

class TerminalOwnersTest : public ::testing::Test {
 protected:
  void SetUp() override { inferencer->SetActiveAgent("s", "named", agent); }
  std::shared_ptr<NamedTerminals> agent = std::make_shared<NamedTerminals>();
  const Context alice = withTerminalOwner(Context::background(), 1);
  const Context bob = withTerminalOwner(Context::background(), 2);
  testing::TempDir dir;
  std::shared_ptr<AgentInferencer> inferencer = NewAgentInferencer(dir.path());
};

TEST_F(TerminalOwnersTest, AnotherUsersTerminalIsNotFound) {
  auto id = inferencer->CreateTerminal(alice, "s", 24, 80);
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_FALSE(inferencer->WriteToTerminal(alice, "s", *id, "mine"));
  const std::string notFound = "terminal session not found: " + *id;
  EXPECT_EQ(inferencer->WriteToTerminal(bob, "s", *id, "theirs").message(), notFound);
  EXPECT_EQ(inferencer->ReadFromTerminal(bob, "s", *id).error().message(), notFound);
  EXPECT_EQ(inferencer->ResizeTerminal(bob, "s", *id, 1, 1).message(), notFound);
  EXPECT_EQ(inferencer->CloseTerminal(bob, "s", *id).message(), notFound);
  EXPECT_EQ(inferencer->CheckTerminalOwner(bob, "s", *id).message(), notFound);
  EXPECT_FALSE(inferencer->CheckTerminalOwner(alice, "s", *id));
  // Bob's attempts left the terminal as Alice had it.
  EXPECT_EQ(inferencer->ReadFromTerminal(alice, "s", *id).valueOr(""), "mine");
  // A caller that names no owner (the runtime's own API) is not asked.
  EXPECT_EQ(inferencer->ReadFromTerminal(Context::background(), "s", *id).valueOr(""), "mine");
  EXPECT_FALSE(inferencer->CloseTerminal(alice, "s", *id));
  EXPECT_EQ(inferencer->CloseTerminal(alice, "s", *id).message(), notFound);
}

TEST_F(TerminalOwnersTest, AUserHoldsAtMost32) {
  std::vector<std::string> held;
  for (size_t i = 0; i < TerminalOwners::kMaxPerOwner; ++i) {
    auto id = inferencer->CreateTerminal(alice, "s", 24, 80);
    ASSERT_TRUE(id.ok()) << i << ": " << id.error().message();
    held.push_back(*id);
  }
  auto beyond = inferencer->CreateTerminal(alice, "s", 24, 80);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), "terminal limit reached: a user holds at most 32 terminals");
  // Others are not held back by Alice's terminals.
  EXPECT_TRUE(inferencer->CreateTerminal(bob, "s", 24, 80).ok());
  // A close gives the place back, and a start that fails takes none.
  ASSERT_FALSE(inferencer->CloseTerminal(alice, "s", held.back()));
  EXPECT_EQ(inferencer->CreateTerminal(alice, "nobody", 24, 80).error().message(), "no agent active for session nobody");
  EXPECT_EQ(inferencer->CreateTerminal(alice, "s", 0, 80).error().message(), "failed to start PTY: refused");
  EXPECT_TRUE(inferencer->CreateTerminal(alice, "s", 24, 80).ok());
  EXPECT_FALSE(inferencer->CreateTerminal(alice, "s", 24, 80).ok());
}

// Releasing a session closes the terminals opened through it, whoever opened them, and
// frees their places; the terminals of another session of the same agent stay.
TEST_F(TerminalOwnersTest, ReleasingASessionEndsItsTerminals) {
  inferencer->SetActiveAgent("other", "named", agent);
  std::vector<std::string> alices;
  for (size_t i = 1; i < TerminalOwners::kMaxPerOwner; ++i) alices.push_back(*inferencer->CreateTerminal(alice, "s", 24, 80));
  const std::string bobs = *inferencer->CreateTerminal(bob, "s", 24, 80);
  const std::string unowned = *inferencer->CreateTerminal(Context::background(), "s", 24, 80);
  const std::string kept = *inferencer->CreateTerminal(alice, "other", 24, 80);
  ASSERT_FALSE(inferencer->CreateTerminal(alice, "other", 24, 80).ok()) << "Alice holds 32";
  ASSERT_EQ(agent->open().size(), 34u);

  ASSERT_FALSE(inferencer->DeactivateAgent(Context::background(), "s"));
  EXPECT_EQ(agent->open(), std::vector<std::string>{kept});
  for (const auto& id : {alices.front(), bobs, unowned}) {
    EXPECT_EQ(inferencer->CloseTerminal(Context::background(), "s", id).message(), "no agent active for session s");
  }
  // Alice's places are free again, but for the terminal she keeps.
  for (size_t i = 1; i < TerminalOwners::kMaxPerOwner; ++i) {
    ASSERT_TRUE(inferencer->CreateTerminal(alice, "other", 24, 80).ok()) << i;
  }
  EXPECT_FALSE(inferencer->CreateTerminal(alice, "other", 24, 80).ok());
  EXPECT_EQ(inferencer->ReadFromTerminal(alice, "other", kept).valueOr("gone"), "");

  // A session bound to another agent lets its terminals go as well.
  inferencer->SetActiveAgent("other", "elsewhere", std::make_shared<NamedTerminals>());
  EXPECT_TRUE(agent->open().empty());
  EXPECT_TRUE(inferencer->CreateTerminal(alice, "other", 24, 80).ok());
}

}  // namespace
}  // namespace orvane::zelvix
