/*
 * Exercises a handler that answers HTTP requests from a real folder on disk, including symbolic
 * links, a pipe and file permissions. The fixture builds a new tree for each test. The tests then
 * create a handler for a root, pass it hand-made requests through `call` with no socket involved,
 * and compare status, headers and body. Since the path goes straight into the request, odd forms
 * such as `..` or an embedded NUL reach the handler exactly as written.
 */
#include "platform/http/static_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/core/time.h"
#include "platform/os/fs.h"
#include "support/temp_dir.h"

namespace orvane::http {
namespace {

using testing::TempDir;

const std::string kIndex = "<!doctype html><title>T</title>";
const std::string kScript = "console.log('0123456789');";
const std::string kPage = "<html><body>sub</body></html>";
const std::string kSecret = "top secret";

// Fills both the split fields and `target`, so path and query agree in the request. For example,
// path "/sub" with query "a=1" gives the target "/sub?a=1", while an empty query adds no question
// mark.
ServerResponse call(const Handler& h, const std::string& path, Headers headers = {}, std::string method = "GET",
                    const std::string& query = "") {
  ServerRequest req;
  req.method = std::move(method);
  req.path = path;
  req.rawQuery = query;
  req.target = path + (query.empty() ? "" : "?" + query);
  req.headers = std::move(headers);
  return h(req);
}

// Matches the name exactly, case included, and returns the first hit. An absent header and an
// empty one both give "", which lets the tables below use "" to mean that no such header is
// expected.
std::string header(const ServerResponse& res, const std::string& name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "";
}

// site/ with files, folders and links inside and out; outside/ beside it.
class StaticDirTest : public ::testing::Test {
 protected:
  // The order matters: the regular files go first because `put` creates `site` and `outside`, and
  // the links and the pipe need `site` to exist.
  void SetUp() override {
    site = tmp.file("site");
    // A failed ASSERT returns from this lambda only, so SetUp carries on with the next call,
    // though the test is still marked as failed. The parent folders are made first so that nested
    // paths such as "bare/a.txt" can be written.
    auto put = [](const std::string& path, const std::string& data) {
      ASSERT_FALSE(fs::makeDirs(fs::dirName(path)));
      ASSERT_FALSE(fs::writeFile(path, data));
    };
    put(site + "/index.html", kIndex);
    put(site + "/app.js", kScript);
    put(site + "/sub/index.html", kPage);
    put(site + "/bare/a.txt", "words");
    put(site + "/idx/index.html/keep", "a folder named like an index page");
    put(tmp.file("outside/secret.txt"), kSecret);
    put(tmp.file("outside/index.html"), kSecret);
    // A relative link target is resolved from the folder that holds the link, so "../outside" here
    // means the sibling of `site`, wherever the temporary folder lies. The absolute link on the
    // next line reaches the same file by another route.
    ASSERT_EQ(::symlink("../outside/secret.txt", (site + "/link-out").c_str()), 0);
    ASSERT_EQ(::symlink(tmp.file("outside/secret.txt").c_str(), (site + "/link-abs").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", (site + "/dir-out").c_str()), 0);
    ASSERT_EQ(::symlink("app.js", (site + "/link-in").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (site + "/sub-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((site + "/fifo").c_str(), 0644), 0);
  }

  TempDir tmp;
  std::string site;
};

TEST_F(StaticDirTest, ServesInsideTheFolderOnly) {
  Handler h = staticDirHandler(site);
  struct Case {
    std::string path;
    int status;
    std::string location;
    std::string body;
  };
  // Redirect targets are relative to the requested URL: "sub/" from "/sub" leads to "/sub/", and
  // "../app.js" from "/app.js/" leads to "/app.js". The length 12 in the NUL case counts 7 bytes
  // of "/app.js", the NUL and 4 bytes of ".png"; without it the string would end at the NUL and
  // name the real script.
  const Case cases[] = {
      {"/", 200, "", kIndex},
      {"/app.js", 200, "", kScript},
      {"/index.html", 301, "./", ""},
      {"/sub/index.html", 301, "./", ""},
      {"/sub", 301, "sub/", ""},
      {"/sub/", 200, "", kPage},
      {"/app.js/", 301, "../app.js", ""},
      {"/bare/", 404, "", "404 page not found\n"},  // no index page: never a listing
      {"/idx/", 404, "", "404 page not found\n"},   // "index.html" is a folder there
      {"/missing", 404, "", "404 page not found\n"},
      {"/sub/../app.js", 200, "", kScript},
      // Nothing above the folder, however the path is written.
      {"/../outside/secret.txt", 404, "", "404 page not found\n"},
      {"/sub/../../outside/secret.txt", 404, "", "404 page not found\n"},
      {"//../../outside/secret.txt", 404, "", "404 page not found\n"},
      // Links are followed only while they stay inside.
      {"/link-out", 404, "", "404 page not found\n"},
      {"/link-abs", 404, "", "404 page not found\n"},
      {"/dir-out/secret.txt", 404, "", "404 page not found\n"},
      {"/dir-out/", 404, "", "404 page not found\n"},
      {"/link-in", 200, "", kScript},
      {"/sub-link/", 200, "", kPage},
      // Neither a pipe (which would block a reader) nor a name with NUL.
      {"/fifo", 404, "", "404 page not found\n"},
      {std::string("/app.js\0.png", 12), 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto res = call(h, c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(header(res, "Location"), c.location) << c.path;
    // Redirect bodies are left unchecked; the empty body in those rows is only a filler.
    if (c.status != 301) {
      EXPECT_EQ(res.body, c.body) << c.path;
    }
  }
  // Any method gets the file; the query follows a redirect.
  EXPECT_EQ(call(h, "/app.js", {}, "POST").body, kScript);
  EXPECT_EQ(header(call(h, "/sub", {}, "GET", "a=1"), "Location"), "sub/?a=1");

  auto js = call(h, "/app.js");
  EXPECT_EQ(header(js, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(js, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(call(h, "/"), "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(call(h, "/missing"), "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(StaticDirTest, TheFolderIsLookedUpAtEachRequest) {
  // A relative root is taken from the working folder; a link to the folder is followed.
  ASSERT_EQ(::symlink(site.c_str(), tmp.file("static").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working folder belongs to the whole process, so it is saved above and restored before the
  // results are checked. The relative root must be used while this folder is current, which is why
  // both calls come before the change back.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  Handler relative = staticDirHandler("./static/");
  auto viaLink = call(relative, "/app.js");
  auto viaLinkOut = call(relative, "/link-out");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(viaLink.status, 200);
  EXPECT_EQ(viaLink.body, kScript);
  // Following a link for the root itself does not loosen the rule for links below it: this one
  // still leads out of the folder.
  EXPECT_EQ(viaLinkOut.status, 404);

  // The handler is created before its folder exists. It must answer 404 until then and serve the
  // file once it appears, without being created again.
  Handler later = staticDirHandler(tmp.file("later"));
  EXPECT_EQ(call(later, "/").status, 404);
  EXPECT_EQ(call(later, "/x").status, 404);
  ASSERT_FALSE(fs::makeDirs(tmp.file("later")));
  ASSERT_FALSE(fs::writeFile(tmp.file("later/x"), "now"));
  EXPECT_EQ(call(later, "/x").body, "now");

  // A file where the folder should be serves nothing.
  Handler notDir = staticDirHandler(site + "/app.js");
  EXPECT_EQ(call(notDir, "/").status, 404);
  EXPECT_EQ(call(notDir, "/app.js").status, 404);
}

// A file that exists but can't be opened gives 403, unlike a missing one, which gives 404.
TEST_F(StaticDirTest, UnreadableFileIsForbidden) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  ASSERT_EQ(::chmod((site + "/app.js").c_str(), 0), 0);
  auto res = call(staticDirHandler(site), "/app.js");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "403 Forbidden\n");
}

TEST_F(StaticDirTest, RangesAndDateConditions) {
  const int64_t mtime = 1704164645;  // Tue, 02 Jan 2024 03:04:05 GMT
  // The first entry is the access time and the second the modification time. The extra half second
  // checks that dates are compared in whole seconds: HTTP dates carry no fraction, so a client
  // sending back Last-Modified would otherwise always seem to hold an older copy.
  timespec times[2] = {{mtime, 0}, {mtime, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (site + "/app.js").c_str(), times, 0), 0);
  const std::string lastModified = "Tue, 02 Jan 2024 03:04:05 GMT";
  const std::string before = formatHTTPDate(Time::fromUnix(mtime - 1));
  const std::string after = formatHTTPDate(Time::fromUnix(mtime + 1));
  const std::string size = std::to_string(kScript.size());
  Handler h = staticDirHandler(site);

  struct Case {
    std::string name;
    Headers headers;
    std::string method;
    int status;
    std::string body;
  };
  // Each row sends its headers for the same 26-byte script. Bytes 8-11 are "log(", both ends
  // included, hence a length of 4. A failed If-Range drops the range and yields the whole file
  // with 200, not an error. In the last row the date alone would give 304, but If-None-Match is
  // present and doesn't match, so the date is ignored.
  const Case cases[] = {
      {"plain", {}, "GET", 200, kScript},
      {"one range", {{"Range", "bytes=8-11"}}, "GET", 206, kScript.substr(8, 4)},
      {"unknown unit", {{"Range", "items=0-5"}}, "GET", 200, kScript},
      {"outside the file", {{"Range", "bytes=999-"}}, "GET", 416, "invalid range: failed to overlap\n"},
      {"not modified", {{"If-Modified-Since", lastModified}}, "GET", 304, ""},
      {"not modified, later date", {{"If-Modified-Since", after}}, "HEAD", 304, ""},
      {"modified since", {{"If-Modified-Since", before}}, "GET", 200, kScript},
      {"only reads are conditional", {{"If-Modified-Since", lastModified}}, "POST", 200, kScript},
      {"unreadable date", {{"If-Modified-Since", "yesterday"}}, "GET", 200, kScript},
      {"unmodified since", {{"If-Unmodified-Since", lastModified}}, "GET", 200, kScript},
      {"modified after", {{"If-Unmodified-Since", before}}, "GET", 412, ""},
      {"if-range date holds", {{"Range", "bytes=0-3"}, {"If-Range", lastModified}}, "GET", 206, kScript.substr(0, 4)},
      {"if-range date differs", {{"Range", "bytes=0-3"}, {"If-Range", before}}, "GET", 200, kScript},
      {"if-range tag", {{"Range", "bytes=0-3"}, {"If-Range", "\"abc\""}}, "GET", 200, kScript},
      {"no tag matches", {{"If-Match", "\"abc\""}}, "GET", 412, ""},
      {"any tag", {{"If-None-Match", "*"}}, "GET", 304, ""},
      {"any tag, write", {{"If-None-Match", "*"}}, "PUT", 412, ""},
      {"tag list wins over date", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", lastModified}}, "GET", 200,
       kScript},
  };
  for (const auto& c : cases) {
    auto res = call(h, "/app.js", c.headers, c.method);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    // Last-Modified is expected on every outcome in the table, including 304, 412 and 416.
    EXPECT_EQ(header(res, "Last-Modified"), lastModified) << c.name;
  }
  EXPECT_EQ(header(call(h, "/app.js", {{"Range", "bytes=8-11"}}), "Content-Range"), "bytes 8-11/" + size);
}

}  // namespace
}  // namespace orvane::http
