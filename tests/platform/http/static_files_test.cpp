/*
 * Checks a set of files held in memory and the HTTP responses made from it. Sample byte arrays
 * become a `FileSet`, whose lookups are tested directly; the serving tests then take its "site"
 * sub-tree and pass requests to `serveFiles`. Content types, redirects and byte ranges are
 * compared with exact values, and the type detection functions are also called on their own.
 */
#include "platform/http/static_files.h"
#include "platform/http/content_type.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

const unsigned char kIndex[] = "<!doctype html><title>T</title>";
const unsigned char kScript[] = "console.log('0123456789');";
// Unlike the string literals around them, this array and the next have no terminating NUL, so they
// are passed with their full `sizeof` and must not be turned into a string by pointer alone.
const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
const unsigned char kBinary[] = {0x00, 0x01, 0x02, 0x03};
const unsigned char kText[] = "just words";
const unsigned char kPage[] = "<html><body>sub</body></html>";

// Only files are listed; folders such as "site/sub" exist because a file name runs through them.
// The `- 1` leaves out the NUL that ends a string literal, which would otherwise be served as a
// byte of content.
FileSet sampleSet() {
  return FileSet({
      {"site/index.html", kIndex, sizeof kIndex - 1},
      {"site/app.js", kScript, sizeof kScript - 1},
      {"site/logo.PNG", kPng, sizeof kPng},
      {"site/blob", kBinary, sizeof kBinary},
      {"site/notes", kText, sizeof kText - 1},
      {"site/sub/index.html", kPage, sizeof kPage - 1},
      {"site/bare/a.txt", kText, sizeof kText - 1},
  });
}

// Passes the set along with each request, so no handler object is kept between calls. The path
// keeps its leading slash, although names in the set have none.
http::ServerResponse get(const FileSet& files, const std::string& path, http::Headers headers = {},
                         const std::string& query = "") {
  http::ServerRequest req;
  req.method = "GET";
  req.path = path;
  req.rawQuery = query;
  req.target = path + (query.empty() ? "" : "?" + query);
  req.headers = std::move(headers);
  return serveFiles(files, req);
}

// Gives "" when the header is absent, which the tables use to expect no Location or Content-Range.
std::string header(const http::ServerResponse& res, const std::string& name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(FileSetTest, NamesFoldersAndSubTrees) {
  FileSet all = sampleSet();
  EXPECT_TRUE(all.exists("."));
  EXPECT_TRUE(all.exists("site"));
  EXPECT_TRUE(all.isDir("site/sub"));
  EXPECT_TRUE(all.exists("site/app.js"));
  EXPECT_FALSE(all.isDir("site/app.js"));
  // Each name must have one spelling only: an empty name, a leading, trailing or doubled slash,
  // and "." or ".." as a part are all refused. A lone "." is valid and names the root.
  for (const char* bad : {"", "/site", "site/", "site//app.js", "site/./app.js", "site/../site", ".."}) {
    EXPECT_FALSE(FileSet::validPath(bad)) << bad;
    EXPECT_FALSE(all.exists(bad)) << bad;
  }
  EXPECT_EQ(all.readFile("site/nope").error().message(), "open site/nope: file does not exist");
  EXPECT_EQ(all.readFile("site").error().message(), "read site: is a directory");
  // The listing is sorted, holds direct children only and shows folders without a trailing slash,
  // so "sub" appears once and its index page not at all.
  EXPECT_EQ(*all.readDir("site"), (std::vector<std::string>{"app.js", "bare", "blob", "index.html", "logo.PNG", "notes", "sub"}));

  // Names in a sub-tree start below its root: "site/app.js" becomes "app.js", and "site" itself is
  // no longer found. Taking a sub-tree of a file or of an unknown name fails.
  auto site = all.sub("site");
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(*site->readFile("app.js"), std::string_view(reinterpret_cast<const char*>(kScript), sizeof kScript - 1));
  EXPECT_TRUE(site->isDir("sub"));
  EXPECT_FALSE(site->exists("site"));
  EXPECT_FALSE(all.sub("site/app.js").ok());
  EXPECT_FALSE(all.sub("nothing").ok());
}

TEST(StaticFilesTest, ContentTypes) {
  // The parent set is a temporary that is gone after this line, so the sub-tree has to stay usable
  // without it.
  auto site = *sampleSet().sub("site");
  // A known extension decides first, in either case, as "logo.PNG" shows. "blob" and "notes" have
  // none, so their bytes decide: the zero byte makes the first binary, and the plain words make
  // the second text.
  const std::pair<const char*, const char*> cases[] = {
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/logo.PNG", "image/png"},
      {"/blob", "application/octet-stream"},
      {"/notes", "text/plain; charset=utf-8"},
      {"/", "text/html; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) {
    auto res = get(site, path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(header(res, "Content-Type"), type) << path;
    EXPECT_EQ(header(res, "Accept-Ranges"), "bytes") << path;
  }
  EXPECT_EQ(http::contentTypeByExtension("a/b.CSS"), "text/css; charset=utf-8");
  // A dot in a folder name is no extension; only the last path element counts.
  EXPECT_EQ(http::contentTypeByExtension("a.b/c"), "");
}

TEST(StaticFilesTest, RedirectsAndFolders) {
  auto site = *sampleSet().sub("site");
  struct Case {
    const char* path;
    const char* query;
    int status;
    const char* location;
  };
  // The query survives a redirect, and relative locations keep working if the files are served
  // under a longer URL prefix.
  const Case cases[] = {
      {"/index.html", "", 301, "./"},
      {"/sub/index.html", "a=1", 301, "./?a=1"},
      {"/sub", "", 301, "sub/"},
      {"/sub/", "", 200, ""},
      {"/app.js/", "", 301, "../app.js"},
      {"/bare/", "", 404, ""},  // no index page: never a listing
      {"/missing", "", 404, ""},
      {"/sub/../app.js", "", 200, ""},
  };
  for (const auto& c : cases) {
    auto res = get(site, c.path, {}, c.query);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(header(res, "Location"), c.location) << c.path;
  }
  EXPECT_EQ(get(site, "/sub/").body, std::string(reinterpret_cast<const char*>(kPage)));
  EXPECT_EQ(get(site, "/bare/").body, "404 page not found\n");
}

TEST(StaticFilesTest, Ranges) {
  auto site = *sampleSet().sub("site");
  const std::string script(reinterpret_cast<const char*>(kScript));
  const std::string size = std::to_string(script.size());
  struct Case {
    const char* range;
    int status;
    std::string contentRange;
    std::string body;
  };
  // The script has 26 bytes, so "20-" yields 20-25, "-3" means the last three, 23-25, and an end
  // of 100000 is cut to 25. A well-formed range past the end gets 416 with the size in
  // Content-Range, while a backwards one such as 5-2 gets 416 without that header. Three full
  // copies would add up to 78 bytes, more than the file, so it is sent once with 200.
  const Case cases[] = {
      {"bytes=0-6", 206, "bytes 0-6/" + size, script.substr(0, 7)},
      {"bytes=20-", 206, "bytes 20-" + std::to_string(script.size() - 1) + "/" + size, script.substr(20)},
      {"bytes=-3", 206, "bytes " + std::to_string(script.size() - 3) + "-" + std::to_string(script.size() - 1) + "/" + size,
       script.substr(script.size() - 3)},
      {"bytes=5-100000", 206, "bytes 5-" + std::to_string(script.size() - 1) + "/" + size, script.substr(5)},
      {"bytes=1000-", 416, "bytes */" + size, "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"items=0-1", 200, "", script},  // another unit: ignored
      {"Bytes=0-1", 206, "bytes 0-1/" + size, script.substr(0, 2)},
      {"bytes=0-,0-,0-", 200, "", script},  // more than the file: sent whole
  };
  for (const auto& c : cases) {
    auto res = get(site, "/app.js", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(header(res, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(res.body, c.body) << c.range;
  }

  // Two ranges come as a multipart body, each part with its own range and type.
  auto multi = get(site, "/app.js", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(multi.status, 206);
  std::string type = header(multi, "Content-Type");
  // The boundary is read from the response instead of being fixed here. This must be an ASSERT,
  // since the expected body below is built from what follows the equals sign.
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  // No line break precedes the first delimiter, each later one starts with CRLF, and the last ends
  // with two extra dashes.
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-1/" + size +
                     "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" + script.substr(0, 2) + "\r\n--" +
                     boundary + "\r\nContent-Range: bytes 4-5/" + size +
                     "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" + script.substr(4, 2) + "\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(multi.body, want);

  // Without a validator an If-Range never matches: the whole file.
  auto ifRange = get(site, "/app.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(ifRange.status, 200);
  EXPECT_EQ(ifRange.body, script);
}

TEST(StaticFilesTest, SniffsUnknownTypes) {
  EXPECT_EQ(http::detectContentType(""), "text/plain; charset=utf-8");
  // Leading spaces are skipped and the tag is matched in upper case too.
  EXPECT_EQ(http::detectContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(http::detectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  EXPECT_EQ(http::detectContentType(std::string("\xFF\xD8\xFF\xE0", 4)), "image/jpeg");
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would be just "ab" and count as text.
  EXPECT_EQ(http::detectContentType(std::string("ab\0c", 4)), "application/octet-stream");
}

}  // namespace
}  // namespace orvane
