// A plug-in built against the agent SDK opens real terminals through the SDK's terminal
// manager, which the runtime reaches through the interface's accessor.
#include <gtest/gtest.h>

#include <thread>

#include "platform/os/fs.h"
#include "support/empty_home.h"
#include "support/temp_dir.h"
#include "zelvix/loader/agent_plugin_loader.h"
#include "zelvix/terminal/terminal.h"

namespace orvane::zelvix {
namespace {

using namespace std::chrono_literals;

TEST(TerminalPluginTest, ShellThroughThePluginInterface) {
  // Locals are destroyed in reverse order, so both directories outlive the loader and the agent.
  testing::EmptyHome home;
  testing::TempDir dir;
  auto bytes = fs::readFile(ZELVIX_FIXTURES "/plugin_terminals.so");
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  // The file name carries the plug-in's name and version, "term" and "1.0", as LoadPlugin is asked
  // for them below.
  ASSERT_FALSE(fs::writeFile(dir.file("agent_term_1.0.so"), *bytes, 0755));
  AgentPluginLoader loader(dir.path());
  auto agent = loader.LoadPlugin("term", "1.0");
  ASSERT_TRUE(agent.ok()) << agent.error().message();

  auto id = (*agent)->CreateTerminal(24, 80);
  ASSERT_TRUE(id.ok()) << id.error().message();
  TerminalManager* terminals = (*agent)->terminalManager();
  ASSERT_NE(terminals, nullptr);
  EXPECT_EQ(terminals->ListTerminalSessions(), std::vector<std::string>{*id});

  // The terminal echoes the typed line with the sum unexpanded, so "from-42" can come only from
  // the shell's own evaluation.
  ASSERT_FALSE((*agent)->WriteToTerminal(*id, "echo from-$((6*7))\n"));
  std::string out;
  // Output arrives in pieces, so reads are joined before searching, for up to 1000 rounds of 10
  // ms, about 10 s.
  for (int i = 0; i < 1000 && out.find("from-42") == std::string::npos; ++i) {
    out += (*agent)->ReadFromTerminal(*id).valueOr("");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(out.find("from-42"), std::string::npos) << out;
  ASSERT_FALSE((*agent)->CloseTerminal(*id));
  EXPECT_EQ((*agent)->CloseTerminal(*id).message(), "terminal session not found: " + *id);
}

}  // namespace
}  // namespace orvane::zelvix
