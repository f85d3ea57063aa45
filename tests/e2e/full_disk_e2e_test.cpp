// Black-box tests of the program on a full disk: its configuration folder on a small tmpfs
// of its own (mounting needs the superuser; without it the tests are skipped), filled to the
// last byte.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "api_e2e.h"

namespace orvane::e2e {
namespace {

class FullDiskE2E : public ApiE2E {
 protected:
  void SetUp() override {
    ApiE2E::SetUp();
    std::filesystem::create_directories(layout_.config());
    if (::mount("tmpfs", layout_.config().c_str(), "tmpfs", 0, "size=32m") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    prog_.reset();
    if (mounted_) ::umount2(layout_.config().c_str(), MNT_DETACH);
  }
  // Fills the configuration folder's disk to its last byte.
  void fill() {
    std::ofstream blocks(layout_.config() + "/filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (blocks.write(block.data(), block.size())) {
    }
    blocks.close();
    std::ofstream bytes(layout_.config() + "/filler-rest", std::ios::binary);
    while (bytes.put('x')) bytes.flush();
  }
  std::string dataDir() const { return layout_.appData() + "/data"; }

  bool mounted_ = false;
};

// On a full disk the program cannot open its stores; its last line says that the disk is
// full and which folder it holds: at a first start, and at a start after an earlier run.
TEST_F(FullDiskE2E, AtStartUpTheLineSaysTheDiskIsFullAndWhere) {
  for (bool earlierRun : {false, true}) {
    SCOPED_TRACE(earlierRun ? "after an earlier run" : "first start");
    if (earlierRun) {
      std::filesystem::remove(layout_.config() + "/filler");
      std::filesystem::remove(layout_.config() + "/filler-rest");
      std::filesystem::remove_all(layout_.appData());
      start();
      stop();
    }
    fill();
    prog_ = layout_.start({"-production"}, env_);
    ASSERT_TRUE(prog_);
    auto status = prog_->waitExit(kWait);
    ASSERT_TRUE(exitedWith(status, 1)) << prog_->text();
    const auto lines = prog_->lines();
    ASSERT_FALSE(lines.empty());
    const std::string last = lines.back();
    EXPECT_NE(last.find("Failed to initialize "), std::string::npos) << prog_->text();
    EXPECT_NE(last.find("; the disk holding " + dataDir() + " is full ("), std::string::npos) << prog_->text();
  }
}

// Agent and user creation refused for lack of space answer their fixed texts, and the log
// gives the store's own error with each refusal.
TEST_F(FullDiskE2E, CreationRefusedForLackOfSpaceLogsTheStoresError) {
  start();
  const std::string token = signIn("admin", kAdminPassword);
  fill();

  auto agent = signedCall("POST", "/api/v1/agents", token,
                          R"({"name":"full","type":"standard","config":"{}","description":"d"})");
  EXPECT_EQ(agent.status, 500);
  EXPECT_EQ(agent.body, "Failed to create agent\n");
  auto agentLine = prog_->waitForLine("Error creating agent: ", kWait);
  ASSERT_TRUE(agentLine) << prog_->text();
  EXPECT_NE(agentLine->find("no space left on device"), std::string::npos) << *agentLine;

  auto registered = call("POST", "/api/v1/auth/register",
                         R"({"username":"carol","email":"carol@example.com","password":"carol-password"})");
  EXPECT_EQ(registered.status, 500) << registered.body;
  EXPECT_EQ(registered.body, "{\"error\":\"Failed to create user\"}\n");
  auto made = api_.signedCall("POST", "/api/v1/users", token,
                              R"({"username":"dave","email":"dave@example.com","password":"dave-password"})", api_.csrf());
  EXPECT_EQ(made.status, 500) << made.body;
  EXPECT_EQ(made.body, "{\"error\":\"Failed to create user\"}\n");
  // The two refusals' lines, once the reader of the program's log has taken both in.
  std::vector<std::string> userLines;
  for (auto until = std::chrono::steady_clock::now() + kWait;;) {
    userLines.clear();
    for (const auto& line : prog_->lines()) {
      if (line.find("Error creating user: ") != std::string::npos) userLines.push_back(line);
    }
    if (userLines.size() >= 2 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(userLines.size(), 2u) << prog_->text();
  for (const auto& line : userLines) EXPECT_NE(line.find("full"), std::string::npos) << line;
  stop();
}

}  // namespace
}  // namespace orvane::e2e
