/*
 * Checks how two port numbers are read from a file of KEY=VALUE lines, and which problems are
 * errors. A missing file, an unknown key or an unusable value leaves the defaults, 8081 for the
 * API and 8080 for the GUI. A folder in the file's place or an overlong line fails the whole read.
 * Each test writes its own file in a temporary folder and passes the path to ReadPortConfig.
 */
#include "utils/ports.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace orvane::utils {
namespace {

using orvane::testing::TempDir;

struct PortCase {
  const char* name;
  std::string content;
  // Wide enough for values that are not ports at all: -5 and 70000 are passed on without a range
  // check.
  int64_t api;
  int64_t gui;
};

TEST(PortConfigTest, FileContents) {
  // A line counts only if its whole value is a decimal number with an optional sign. Otherwise
  // that line is skipped and an earlier value stays: 3000 followed by abc gives 3000.
  const PortCase cases[] = {
      {"empty", "", 8081, 8080},
      {"comments only", "# a\n   # b = 1\n", 8081, 8080},
      {"both keys", "API_PORT=9090\nGUI_PORT=3000\n", 9090, 3000},
      {"blanks around =", "  API_PORT  =  9090  \n", 9090, 8080},
      {"lower-case key", "api_port=9090\n", 8081, 8080},
      {"trailing comment", "GUI_PORT=3000 # dev\n", 8081, 8080},
      {"second =", "API_PORT=90=90\n", 8081, 8080},
      {"key alone", "API_PORT\nGUI_PORT=\n", 8081, 8080},
      {"later bad value keeps earlier", "GUI_PORT=3000\nGUI_PORT=abc\n", 8081, 3000},
      {"later good value wins", "GUI_PORT=3000\nGUI_PORT=4000\n", 8081, 4000},
      {"plus sign", "API_PORT=+9090\n", 9090, 8080},
      {"minus sign, no range check", "API_PORT=-5\nGUI_PORT=70000\n", -5, 70000},
      {"sign alone", "API_PORT=+\n", 8081, 8080},
      {"crlf lines", "API_PORT=9090\r\nGUI_PORT=3000\r\n", 9090, 3000},
      {"no final line end", "GUI_PORT=3000", 8081, 3000},
      {"other keys", "PORT=1\nAPI=2\n", 8081, 8080},
      {"beyond 64 bits", "API_PORT=99999999999999999999\n", 8081, 8080},
      {"hex is not decimal", "API_PORT=0x10\n", 8081, 8080},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // Binary mode writes the line ends exactly as the table has them, and the temporary stream is
    // closed before the read.
    std::ofstream(tmp.file("ports.config"), std::ios::binary) << c.content;
    auto cfg = ReadPortConfig(tmp.file("ports.config"));
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message();
    EXPECT_EQ(cfg->APIPort, c.api) << c.name;
    EXPECT_EQ(cfg->GUIPort, c.gui) << c.name;
  }
}

TEST(PortConfigTest, MissingFileGivesDefaults) {
  TempDir tmp;
  auto cfg = ReadPortConfig(tmp.file("ports.config"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->APIPort, 8081);
  EXPECT_EQ(cfg->GUIPort, 8080);
}

TEST(PortConfigTest, FolderCannotBeOpened) {
  TempDir tmp;
  // Unlike a missing file, a folder under this name must not fall back to the defaults.
  ASSERT_EQ(::mkdir(tmp.file("ports.config").c_str(), 0755), 0);
  auto cfg = ReadPortConfig(tmp.file("ports.config"));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "failed to open ports config file: open " + tmp.file("ports.config") + ": is a directory");
}

TEST(PortConfigTest, LineLengthLimit) {
  TempDir tmp;
  // 65,535 bytes before the line end is still a line.
  {
    // The inner block closes the stream, so all bytes are in the file before it is read.
    std::ofstream out(tmp.file("ok"), std::ios::binary);
    // The long line is a comment. API_PORT after it shows that reading goes on past a line of the
    // greatest length.
    out << "GUI_PORT=3000\n" << std::string(65535, '#') << "\nAPI_PORT=9\n";
  }
  auto ok = ReadPortConfig(tmp.file("ok"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->GUIPort, 3000);
  EXPECT_EQ(ok->APIPort, 9);

  // One byte more fails the whole read, valid lines before it included.
  {
    std::ofstream out(tmp.file("long"), std::ios::binary);
    out << "GUI_PORT=3000\n" << std::string(65536, 'x') << "\n";
  }
  auto bad = ReadPortConfig(tmp.file("long"));
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(bad.error().message().rfind("error reading ports config file: ", 0), 0u) << bad.error().message();

  // Also when the long line is the last, without a line end.
  {
    std::ofstream out(tmp.file("tail"), std::ios::binary);
    out << "GUI_PORT=3000\n" << std::string(70000, 'x');
  }
  EXPECT_FALSE(ReadPortConfig(tmp.file("tail")).ok());
}

}  // namespace
}  // namespace orvane::utils
