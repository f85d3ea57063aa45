// The browser kind against a real headless Chromium and pages served on 127.0.0.1.
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>

#include "api/targets/connection.h"
#include "platform/crypto/crypto.h"
#include "platform/devtools/browser_process.h"
#include "support/loopback_server.h"
#include "support/process_list.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::api::targets {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The home page for most tests. Its handlers change text on click and hover, so a test can see
// through get_text that the event arrived. The fields give get_text its special cases: a value, an
// empty value with a placeholder, a textarea and a multiple select. The 3000 by 1500 pixel block
// overflows a 1280 by 800 viewport both ways, which the scroll and screenshot checks rely on, so
// keep it larger than the viewport.
const char* kHome = R"(<!doctype html><html><head><title>Home</title></head><body style="margin:0">
<h1 id="h">Hello</h1>
<input id="name" value="old"><input id="empty" placeholder="Your name"><textarea id="area">notes</textarea>
<select id="sel" multiple><option selected>A</option><option>B</option><option selected>C</option></select>
<button id="btn" onclick="document.getElementById('out').textContent='clicked'">Go</button>
<div id="out"></div><div id="hov" onmouseover="this.textContent='hovered'">hover me</div>
<div style="height:3000px;width:1500px">tall</div><p id="bottom">end</p>
</body></html>)";

// Builds a browser connection from its settings without launching anything: the caller still has
// to call Connect. The check is an EXPECT because ASSERT cannot be used in a function that returns
// a value.
std::shared_ptr<TargetSystemConnection> build(json::Json config = json::Json::object()) {
  auto t = std::make_shared<TargetSystem>();
  t->type = "browser";
  t->config = std::move(config);
  auto c = createConnection(t);
  EXPECT_TRUE(c.ok());
  return *c;
}

// For operations that must succeed. On an error it records a test failure and returns null, so the
// caller goes on and its own comparison usually fails too. The error text in the message is only
// evaluated when the check fails, so r.error() is not touched on success.
json::Json run(TargetSystemConnection& c, const std::string& op, const json::Json& params = json::Json::object()) {
  auto r = c.Execute(Context::background(), op, params);
  EXPECT_TRUE(r.ok()) << op << " " << params.dump() << ": " << r.error().message();
  if (!r.ok()) return nullptr;
  EXPECT_EQ((*r)["success"], true) << r->dump();
  return *r;
}

// The opposite of run(): the operation must fail, and its message is returned for comparison. An
// unexpected success records a failure with the answer and returns an empty string.
std::string failure(TargetSystemConnection& c, const std::string& op, const json::Json& params) {
  auto r = c.Execute(Context::background(), op, params);
  EXPECT_FALSE(r.ok()) << op << " " << params.dump() << " answered " << (r.ok() ? r->dump() : "");
  return r.ok() ? "" : r.error().message();
}

// `fn` is the source of a function, not an expression: the operation calls it and hands back what
// it returns. Without a page id it works on the page named "default", the one a navigate without
// pageId uses as well.
json::Json script(TargetSystemConnection& c, const std::string& fn, const std::string& page = "default") {
  return run(c, "execute_script", {{"script", fn}, {"pageId", page}})["result"];
}

// Polls a page value until it equals `want` or the deadline passes.
json::Json waitFor(TargetSystemConnection& c, const std::string& fn, const json::Json& want, const std::string& page) {
  json::Json got;
  // Five seconds at 50 ms steps. If the value never matches, the last one read is returned, so the
  // caller must still compare it, and its failure message then shows what the page really held.
  for (auto until = Clock::now() + seconds(5); Clock::now() < until; std::this_thread::sleep_for(milliseconds(50))) {
    got = script(c, fn, page);
    if (got == want) break;
  }
  return got;
}

// One browser for the tests of this program that can share it, and one page server.
class BrowserTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one browser and its pages.
  // That is why most of them name a pageId of their own. The server answers unknown paths with the
  // home page, and /echo-cookie returns the request's Cookie header as the title, so the title
  // reported by navigate tells what the browser sent.
  static void SetUpTestSuite() {
    server_ = new orvane::testing::LoopbackServer([](const orvane::testing::RecordedRequest& req, orvane::testing::Reply& reply) {
      if (req.path == "/echo-cookie") {
        std::string page = "<title>" + req.header("cookie") + "</title>";
        reply.send(200, {{"Content-Type", "text/html"}}, page);
        return;
      }
      if (req.path == "/second") {
        reply.send(200, {{"Content-Type", "text/html"}}, "<title>Second</title><p>two</p>");
        return;
      }
      reply.send(200, {{"Content-Type", "text/html"}}, kHome);
    });
    browser_ = new std::shared_ptr<TargetSystemConnection>(build());
    auto err = (*browser_)->Connect(Context::background());
    ASSERT_FALSE(err) << err.message();
  }
  static void TearDownTestSuite() {
    // The pointers are tested because this also runs after a setup that ended early. The browser
    // is disconnected while the page server still exists, and only then are both deleted.
    if (browser_ && *browser_) (void)(*browser_)->Disconnect(Context::background());
    delete browser_;
    delete server_;
  }
  // One dereference for the static pointer and one for the shared_ptr in it. Valid only between
  // suite setup and teardown.
  static TargetSystemConnection& b() { return **browser_; }
  static std::string url(const std::string& path = "/") { return server_->url() + path; }

  // Plain pointers, so that both objects end in TearDownTestSuite at a known point rather than
  // during static destruction at program exit.
  inline static orvane::testing::LoopbackServer* server_ = nullptr;
  inline static std::shared_ptr<TargetSystemConnection>* browser_ = nullptr;
};

TEST(BrowserConnectionTest, KindsCapabilitiesAndBrowserTypes) {
  // These two lines describe the machine the tests run on: Chromium is installed at this path and
  // Edge is not installed. For a browser it does not find, the lookup gives back the bare command
  // name, which is what makes the "edge" launch below fail with "executable file not found".
  EXPECT_EQ(findChromeBinary(), "/usr/bin/chromium");
  EXPECT_EQ(findEdgeBinary(), "microsoft-edge");
  auto c = build();
  EXPECT_EQ(c->GetType(), "browser");
  EXPECT_EQ(c->GetCapabilities(),
            (std::vector<std::string>{"navigate", "click", "type", "screenshot", "get_text", "get_html",
                                      "execute_script", "wait_for_element", "get_cookies", "set_cookies",
                                      "get_page_source", "scroll", "hover", "drag_and_drop", "upload_file",
                                      "download_file"}));
  EXPECT_FALSE(c->IsConnected());
  // An unconnected target refuses operations but accepts Disconnect without an error, and its
  // status leaves the browserVersion key out instead of giving it empty.
  EXPECT_EQ(c->Execute(Context::background(), "navigate", {{"url", "about:blank"}}).error().message(),
            "browser not connected");
  EXPECT_FALSE(c->Disconnect(Context::background()));
  EXPECT_EQ(c->GetStatus()["connected"], false);
  EXPECT_FALSE(c->GetStatus().contains("browserVersion"));

  struct Case {
    json::Json type;
    std::string error;
  };
  // The type is matched without regard to case, as "FireFox" shows, while the message for an
  // unknown type keeps the spelling of the setting: "Opera" stays "Opera". Each failed Connect
  // must leave the target unconnected.
  for (const Case& tc : {Case{"firefox", "firefox support not yet implemented"},
                         Case{"FireFox", "firefox support not yet implemented"},
                         Case{"Opera", "unsupported browser type: Opera"},
                         Case{"edge", "failed to launch browser: exec: \"microsoft-edge\": executable file not found in $PATH"}}) {
    auto typed = build({{"browserType", tc.type}});
    auto err = typed->Connect(Context::background());
    EXPECT_EQ(err.message(), tc.error);
    EXPECT_FALSE(typed->IsConnected());
  }
}

TEST(BrowserConnectionTest, LaunchSwitchesReplaceDefaultsOfTheirName) {
  devtools::LaunchOptions opts;
  // A switch with a value becomes --name=value, and one with nullopt becomes a bare --name.
  opts.switches = {{"disable-features", "VizDisplayCompositor"}, {"disable-web-security", std::nullopt}};
  auto args = devtools::BrowserProcess::arguments(opts, "/tmp/p");
  // Captures `args` by reference, so after the list is built again for headless = false the same
  // helper searches the new list.
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("--headless"));
  EXPECT_TRUE(has("--disable-features=VizDisplayCompositor"));
  // Counts by prefix, so a default --disable-features with another value would be counted as well.
  // Exactly one means that the caller's switch took the default's place and was not merely added
  // behind it.
  EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::string& a) { return a.rfind("--disable-features", 0) == 0; }), 1);
  EXPECT_TRUE(has("--disable-web-security"));
  EXPECT_TRUE(has("--user-data-dir=/tmp/p"));
  EXPECT_TRUE(has("--remote-debugging-port=0"));
  opts.headless = false;
  args = devtools::BrowserProcess::arguments(opts, "/tmp/p");
  EXPECT_FALSE(has("--headless"));
}

TEST_F(BrowserTest, NavigateClickTypeHoverAndReadText) {
  auto nav = run(b(), "navigate", {{"url", url()}});
  EXPECT_EQ(nav, (json::Json{{"success", true}, {"url", url()}, {"title", "Home"}}));

  EXPECT_EQ(run(b(), "click", {{"selector", "#btn"}}), (json::Json{{"success", true}}));
  EXPECT_EQ(run(b(), "get_text", {{"selector", "#out"}})["text"], "clicked");

  // Typing goes to the end of the existing value: "old" and "-new" give "old-new". With clear set,
  // the old value is dropped first, so "fresh" stands alone. The steps build on each other and
  // must stay in this order.
  run(b(), "type", {{"selector", "#name"}, {"text", "-new"}});
  EXPECT_EQ(run(b(), "get_text", {{"selector", "#name"}})["text"], "old-new");
  run(b(), "type", {{"selector", "#name"}, {"text", "fresh"}, {"clear", true}});
  EXPECT_EQ(run(b(), "get_text", {{"selector", "#name"}})["text"], "fresh");
  run(b(), "type", {{"selector", "#area"}, {"text", "X"}, {"clear", true}});
  EXPECT_EQ(run(b(), "get_text", {{"selector", "#area"}})["text"], "X");

  run(b(), "hover", {{"selector", "#hov"}});
  EXPECT_EQ(run(b(), "get_text", {{"selector", "#hov"}})["text"], "hovered");

  struct Case {
    std::string selector, text;
  };
  // get_text picks its source by element: the text of a heading, the placeholder of an input whose
  // value is empty, and the selected options of a multiple select joined by commas, here A and C
  // without B.
  for (const Case& tc : {Case{"#h", "Hello"}, Case{"#empty", "Your name"}, Case{"#sel", "A,C"}}) {
    EXPECT_EQ(run(b(), "get_text", {{"selector", tc.selector}})["text"], tc.text) << tc.selector;
  }

  // Required parameters: a value of another kind counts as missing.
  EXPECT_EQ(failure(b(), "navigate", {{"url", 5}}), "url parameter is required");
  for (const char* op : {"click", "type", "hover", "get_text", "wait_for_element"}) {
    EXPECT_EQ(failure(b(), op, {{"selector", ""}}), "selector parameter is required") << op;
  }
  EXPECT_EQ(failure(b(), "execute_script", json::Json::object()), "script parameter is required");
  EXPECT_EQ(failure(b(), "drag_and_drop", {{"selector", "#h"}}), "unsupported operation: drag_and_drop");
  // Only the start of the message is compared: rfind with position 0 finds the text at the very
  // beginning or not at all. The network error name after it is left open.
  EXPECT_EQ(failure(b(), "navigate", {{"url", "http://127.0.0.1:1/"}}).rfind("failed to navigate: net::ERR_", 0), 0u);
}

// A navigation right after a failed one loads its page: the error page that the browser is
// still putting up does not stop it.
TEST_F(BrowserTest, NavigationRightAfterAFailedOneLoads) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(orvane::testing::freePort()) + "/";  // nothing listens
  const std::string unsafe = "http://127.0.0.1:1/";  // a port the browser never dials
  for (int i = 0; i < 4; ++i) {
    const std::string page = "after-failure-" + std::to_string(i);
    // Even rounds use the port the browser refuses by itself and odd rounds the one where nobody
    // listens, so both kinds of failure run twice, each round on a page of its own.
    const std::string failing = i % 2 ? refused : unsafe;
    EXPECT_EQ(failure(b(), "navigate", {{"url", failing}, {"pageId", page}}).rfind("failed to navigate: net::ERR_", 0), 0u);
    // Calls Execute directly instead of run(), so that a failure stops the test at once and names
    // the address that failed just before.
    auto r = b().Execute(Context::background(), "navigate", {{"url", url("/second")}, {"pageId", page}});
    ASSERT_TRUE(r.ok()) << failing << ": " << r.error().message();
    EXPECT_EQ((*r)["title"], "Second") << failing;
    // Asks the document itself where it is. A correct title in the answer would not prove that the
    // error page did not replace the new page afterwards.
    EXPECT_EQ(script(b(), "() => location.href", page), url("/second")) << failing;
  }
}

TEST_F(BrowserTest, ScriptsHtmlScrollAndScreenshots) {
  run(b(), "navigate", {{"url", url()}, {"pageId", "shots"}});
  auto on = [](json::Json p) {
    p["pageId"] = "shots";
    return p;
  };
  // Blanks around the function and trailing semicolons are accepted. The next calls show that a
  // promise is awaited (41 + 1 comes back as 42 after 50 ms) and that a function returning
  // undefined gives null.
  EXPECT_EQ(script(b(), " () => document.title ;; ", "shots"), "Home");
  EXPECT_EQ(script(b(), "async () => { await new Promise(r => setTimeout(r, 50)); return {n: 41 + 1}; }", "shots"),
            (json::Json{{"n", 42}}));
  EXPECT_TRUE(script(b(), "() => {}", "shots").is_null());
  // document.title is an expression that yields a string, and calling a string as a function is
  // what raises the TypeError.
  EXPECT_EQ(failure(b(), "execute_script", on({{"script", "document.title"}})).rfind("failed to execute script: TypeError", 0), 0u);

  auto html = run(b(), "get_html", on({{"selector", "#h"}}));
  EXPECT_EQ(html["html"], "<h1 id=\"h\">Hello</h1>");
  // Without a selector get_html returns the whole document, the same text as get_page_source.
  auto whole = run(b(), "get_html", on({}))["html"];
  EXPECT_EQ(whole, run(b(), "get_page_source", on({}))["source"]);
  EXPECT_NE(whole.get<std::string>().find("<title>Home</title>"), std::string::npos);

  // A wheel step of 10.7 across and 400 down scrolls 10 and 400.
  run(b(), "scroll", on({{"x", 10.7}, {"y", 400}}));
  // The position is polled because a wheel event is handled by the page in its own time and may
  // not have taken effect when scroll answers.
  EXPECT_EQ(waitFor(b(), "() => [window.scrollX, window.scrollY]", json::Json::array({10, 400}), "shots"),
            json::Json::array({10, 400}));
  run(b(), "scroll", on({{"selector", "#bottom"}}));
  // #bottom lies below the 3000 pixel block, so to show it in a viewport 800 high the page has to
  // scroll by about 2200 or more. The limit of 2000 leaves some room.
  EXPECT_GT(script(b(), "() => window.scrollY", "shots").get<double>(), 2000);

  auto shot = run(b(), "screenshot", on({}));
  EXPECT_EQ(shot["format"], "png");
  auto png = crypto::base64Decode(shot["data"].get<std::string>());
  ASSERT_TRUE(png.ok());
  // A PNG starts with 8 signature bytes, then the 4-byte length and 4-byte type of its first
  // chunk, so the width is at bytes 16 to 19 and the height at 20 to 23. This check makes those
  // reads valid.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Reads a big-endian number: the bytes 00 00 0C 80 give 12 * 256 + 128 = 3200. The cast to
  // uint8_t comes first because a plain char may be signed, and 0x80 would then widen to
  // 0xFFFFFF80.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t((*png)[at])) << 24) | (uint32_t(uint8_t((*png)[at + 1])) << 16) |
           (uint32_t(uint8_t((*png)[at + 2])) << 8) | uint32_t(uint8_t((*png)[at + 3]));
  };
  auto size = script(b(), "() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]", "shots");
  // The picture covers the whole document and not just the viewport, with one image pixel for each
  // CSS pixel, so its size equals the scroll size of the root element.
  EXPECT_EQ(be32(16), size[0].get<uint32_t>());
  EXPECT_EQ(be32(20), size[1].get<uint32_t>());
  EXPECT_GT(be32(20), 3000u);
  // The viewport is the laptop's again afterwards.
  EXPECT_EQ(script(b(), "() => [window.innerWidth, window.innerHeight]", "shots"), json::Json::array({1280, 800}));
  EXPECT_EQ(script(b(), "() => navigator.userAgent", "shots"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/114.0.0.0 Safari/537.36");
}

TEST_F(BrowserTest, CookiesAreSetReadSentAndCleared) {
  run(b(), "navigate", {{"url", url("/echo-cookie")}, {"pageId", "c"}});
  EXPECT_EQ(failure(b(), "set_cookies", {{"pageId", "c"}}), "cookies parameter is required");
  // The 7 in the list is not an object; it is passed over without failing the call, and the
  // cookies on either side of it are still set.
  run(b(), "set_cookies", {{"pageId", "c"},
                           {"cookies", json::Json::array({{{"name", "a"}, {"value", "1"}}, 7,
                                                          {{"name", "b"}, {"value", "2"}, {"path", "/"}}})}});
  auto cookies = run(b(), "get_cookies", {{"pageId", "c"}})["cookies"];
  ASSERT_TRUE(cookies.is_array());
  std::map<std::string, std::string> byName;
  // Collected by name, so the comparison does not depend on the order in which the browser lists
  // cookies.
  for (const auto& c : cookies) byName[c["name"]] = c["value"];
  EXPECT_EQ(byName, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // Neither cookie named a domain, so it comes from the page. This is why the page has to be on
  // the server before set_cookies is called.
  EXPECT_EQ(cookies[0]["domain"], "127.0.0.1");
  // The page server sees them on the next visit.
  auto title = run(b(), "navigate", {{"url", url("/echo-cookie")}, {"pageId", "c"}})["title"].get<std::string>();
  EXPECT_NE(title.find("a=1"), std::string::npos) << title;
  EXPECT_NE(title.find("b=2"), std::string::npos) << title;

  // An empty list removes the cookies that are there, whereas leaving the parameter out is an
  // error, as checked above. With none left, get_cookies answers an empty array, not null.
  run(b(), "set_cookies", {{"pageId", "c"}, {"cookies", json::Json::array()}});
  EXPECT_EQ(run(b(), "get_cookies", {{"pageId", "c"}})["cookies"], json::Json::array());
}

TEST_F(BrowserTest, PagesAreOpenedListedAndClosedAndStatusNamesTheBrowser) {
  auto made = run(b(), "new_page", json::Json::object());
  EXPECT_TRUE(std::regex_match(made["pageId"].get<std::string>(), std::regex("page_[0-9]+"))) << made.dump();
  EXPECT_EQ(run(b(), "new_page", {{"pageId", "p2"}})["pageId"], "p2");
  run(b(), "navigate", {{"url", url("/second")}, {"pageId", "p2"}});

  auto pages = run(b(), "list_pages")["pages"];
  ASSERT_TRUE(pages.is_array());
  bool seen = false;
  // The browser is shared, so pages of other tests may be listed too. The loop looks for p2 and
  // does not expect an exact list.
  for (const auto& p : pages) {
    if (p["pageId"] == "p2") {
      seen = true;
      EXPECT_EQ(p["title"], "Second");
      EXPECT_EQ(p["url"], url("/second"));
    }
  }
  EXPECT_TRUE(seen) << pages.dump();

  auto status = b().GetStatus();
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["type"], "browser");
  EXPECT_EQ(status["pageCount"], pages.size());
  // Pins the major version of the installed Chromium, so it has to change when that browser does.
  // Status reports the browser's own user agent, not the Chrome/114 one that pages see, and the
  // check on Chrome/114 below keeps the two apart.
  EXPECT_NE(status["browserVersion"].get<std::string>().find("Chrome/156"), std::string::npos) << status.dump();
  EXPECT_NE(status["userAgent"].get<std::string>().find("Chrome/"), std::string::npos);
  EXPECT_EQ(status["userAgent"].get<std::string>().find("Chrome/114"), std::string::npos);
  auto titles = status["pageTitles"];
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Second"), titles.end()) << titles.dump();

  run(b(), "close_page", {{"pageId", "p2"}});
  EXPECT_EQ(failure(b(), "close_page", {{"pageId", "p2"}}), "page not found: p2");
  EXPECT_EQ(b().GetStatus()["pageCount"], pages.size() - 1);
}

TEST_F(BrowserTest, ElementSearchesEndWithTheRequestOrTheirTimeout) {
  run(b(), "navigate", {{"url", url()}, {"pageId", "w"}});
  EXPECT_EQ(run(b(), "wait_for_element", {{"selector", "#h"}, {"pageId", "w"}})["found"], true);

  // A cancelled request ends the search.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancels from a second thread, since Execute blocks this one. The init-capture gives the thread
  // its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(300));
    cancel();
  });
  auto start = Clock::now();
  auto r = b().Execute(ctx, "click", {{"selector", "#missing"}, {"pageId", "w"}});
  // Joined before any ASSERT: an ASSERT that fails returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("element not found: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(isError(r.error(), contextCanceled())) << r.error().message();
  EXPECT_LT(Clock::now() - start, seconds(5));

  // A fractional time-out is cut to whole seconds; zero ends at once.
  start = Clock::now();
  auto timed = failure(b(), "wait_for_element", {{"selector", "#missing"}, {"timeout", 1.9}, {"pageId", "w"}});
  auto took = Clock::now() - start;
  EXPECT_EQ(timed.rfind("element not found within timeout: ", 0), 0u) << timed;
  // 1.9 is cut to 1 second. The lower bound allows a little timer slack, and the upper one is
  // where a wait of the full 1.9 seconds would end.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(1900));
  start = Clock::now();
  failure(b(), "wait_for_element", {{"selector", "#missing"}, {"timeout", 0}, {"pageId", "w"}});
  EXPECT_LT(Clock::now() - start, milliseconds(500));

  // An element added later is found by a search under way.
  script(b(), "() => { setTimeout(() => { const d = document.createElement('div'); d.id = 'late'; document.body.append(d); }, 300); }", "w");
  EXPECT_EQ(run(b(), "wait_for_element", {{"selector", "#late"}, {"timeout", 10}, {"pageId", "w"}})["found"], true);

  // A page that answers the element's box with text: the click keeps looking for a size and
  // ends as a failure of its own when the request ends.
  script(b(), "() => { Element.prototype.getBoundingClientRect = () => ({left: 'a', top: {}, width: '1', height: 2}); }", "w");
  // The element exists, so the search succeeds and only the box is unusable. The 400 ms limit is
  // what ends the click. The patched prototype stays on this page, so steps that need a real box
  // have to come before it.
  auto [boxCtx, boxCancel] = Context::withTimeout(Context::background(), milliseconds(400));
  auto odd = b().Execute(boxCtx, "click", {{"selector", "#late"}, {"pageId", "w"}});
  boxCancel();
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message().rfind("failed to click: ", 0), 0u) << odd.error().message();
}

// A time-out too long for the clock waits like one that is merely long: the element that is
// there is found.
TEST_F(BrowserTest, AVeryLongElementTimeoutStillFindsTheElement) {
  run(b(), "navigate", {{"url", url()}, {"pageId", "long"}});
  // In seconds, 1e12 fits a 64-bit integer but not once turned into nanoseconds (1e21 against
  // about 9.2e18). The second is the largest 64-bit integer, and 1e300 fits no 64-bit integer at
  // all.
  for (const json::Json& timeout : {json::Json(1e12), json::Json(int64_t{9223372036854775807}), json::Json(1e300)}) {
    auto r = b().Execute(Context::background(), "wait_for_element", {{"selector", "#h"}, {"timeout", timeout}, {"pageId", "long"}});
    ASSERT_TRUE(r.ok()) << timeout.dump() << ": " << r.error().message();
    EXPECT_EQ((*r)["found"], true);
  }
}

// A page that never gives its main thread back cannot say its title; the other tabs still
// can, and are listed with theirs.
TEST_F(BrowserTest, AHungPageDoesNotBlankTheOtherTabs) {
  // The ids are chosen so that "a-hung" sorts before "z-fine": a listing that goes by id meets the
  // stuck page first and must still get to the other.
  run(b(), "navigate", {{"url", url("/second")}, {"pageId", "z-fine"}});
  run(b(), "navigate", {{"url", url()}, {"pageId", "a-hung"}});
  // The endless loop starts from a timer, so the function itself can return and execute_script
  // gets its answer before the page hangs.
  script(b(), "() => { setTimeout(() => { for (;;) {} }, 0); }", "a-hung");
  const json::Json pages = run(b(), "list_pages")["pages"];
  bool listed = false;
  for (const auto& p : pages) {
    if (p["pageId"] != "z-fine") continue;
    listed = true;
    EXPECT_EQ(p["title"], "Second") << pages.dump();
    EXPECT_EQ(p["url"], url("/second")) << pages.dump();
  }
  EXPECT_TRUE(listed) << pages.dump();
  const json::Json status = b().GetStatus();
  bool titled = false;
  for (const auto& t : status["pageTitles"]) titled = titled || t == "Second";
  EXPECT_TRUE(titled) << status.dump();
  // The browser is shared with the other tests, so the hung page must not stay open. It also shows
  // that a page can be closed while its main thread is busy.
  run(b(), "close_page", {{"pageId", "a-hung"}});
}

// The page decides what its strings hold: one with a lone surrogate half (which the browser
// writes as an escape of its own) still comes back, with U+FFFD in its place, and at once.
TEST_F(BrowserTest, PageStringsWithALoneSurrogateStillComeBack) {
  run(b(), "navigate", {{"url", url()}, {"pageId", "odd"}});
  // Bounds the call, so an answer that cannot be read shows up as a failed request after ten
  // seconds instead of a test that never ends.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), seconds(10));
  // The doubled backslash leaves the escape for the page's JavaScript to read, so the lone halves
  // arise in the page and not in the request. One goes into the title and one into the result, to
  // cover list_pages as well as execute_script.
  auto r = b().Execute(ctx, "execute_script",
                       {{"script", "() => { document.title = 'T\\uD800'; return 'a\\uDC00b'; }"}, {"pageId", "odd"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["result"], "a\uFFFDb");
  bool listed = false;
  const json::Json pages = run(b(), "list_pages")["pages"];
  for (const auto& p : pages) {
    if (p["pageId"] == "odd") {
      listed = true;
      EXPECT_EQ(p["title"], "T\uFFFD");
    }
  }
  EXPECT_TRUE(listed) << pages.dump();
  cancel();
}

// The profile folders of our own launches below `dir`.
std::vector<std::string> profiles(const std::string& dir) { return orvane::testing::entriesStartingWith(dir, "browser-profile-"); }

// The command line of the browser that uses `profile` (its main process).
std::string browserCommandLine(const std::string& profile) {
  // Helper processes of the browser can name the same profile. The debugging port switch is used
  // to pick out the main process, and an empty string means that none was found.
  for (pid_t pid : orvane::testing::processesNaming(profile)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // /proc separates the arguments with NUL bytes. Blanks make the line readable in failure
    // messages.
    for (char& c : line) c = c == '\0' ? ' ' : c;
    if (line.find("--remote-debugging-port=0") != std::string::npos) return line;
  }
  return "";
}

TEST(BrowserConnectionTest, DisconnectEndsTheBrowserAndRemovesItsProfile) {
  orvane::testing::TempDir tmp;
  orvane::testing::ScopedEnv env;
  // Set before Connect, because the profile folder is made below the temporary directory. A
  // private one lets the test count the folders of its own launches.
  env.set("TMPDIR", tmp.path());
  // A page on one port and data on another that sends no cross-origin headers.
  orvane::testing::LoopbackServer pages(orvane::testing::LoopbackServer::fixed(200, "<title>A</title>", {{"Content-Type", "text/html"}}));
  orvane::testing::LoopbackServer data(orvane::testing::LoopbackServer::fixed(200, "data", {{"Content-Type", "text/plain"}}));
  // Another port is another origin, so the browser withholds the answer and the script returns
  // "blocked". The same fetch gives "data" once web security is off.
  const std::string fetchData = "async () => { try { return await (await fetch('" + data.url() +
                                "/d')).text(); } catch (e) { return 'blocked'; } }";
  // Made by hand instead of with build(), because the test keeps the record and changes its
  // settings before the second Connect.
  auto record = std::make_shared<TargetSystem>();
  record->type = "browser";
  record->config = json::Json::object();
  auto made = createConnection(record);
  ASSERT_TRUE(made.ok());
  auto c = std::move(*made);
  ASSERT_FALSE(c->Connect(Context::background()));
  ASSERT_FALSE(c->Connect(Context::background()));  // already connected: nothing new
  auto dirs = profiles(tmp.path());
  ASSERT_EQ(dirs.size(), 1u);
  const std::string args = browserCommandLine(dirs[0]);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.find("--disable-web-security"), std::string::npos) << args;
  // The sandbox is switched off exactly when the tests run as root.
  EXPECT_EQ(args.find("--no-sandbox") != std::string::npos, ::geteuid() == 0) << args;
  EXPECT_NE(args.find("--disable-blink-features=AutomationControlled"), std::string::npos) << args;
  run(*c, "navigate", {{"url", pages.url() + "/"}});
  EXPECT_EQ(script(*c, fetchData), "blocked");
  EXPECT_EQ(run(*c, "list_pages")["pages"].size(), 1u);

  ASSERT_FALSE(c->Disconnect(Context::background()));
  EXPECT_FALSE(c->IsConnected());
  // Disconnect returns only after the clean-up: the folder and the processes are checked at once,
  // without polling.
  EXPECT_TRUE(profiles(tmp.path()).empty());
  EXPECT_TRUE(orvane::testing::processesNaming(dirs[0]).empty());
  EXPECT_EQ(c->Execute(Context::background(), "list_pages", {}).error().message(), "browser not connected");

  // A new connect reads the settings anew and starts a new browser with an empty page table;
  // web security is off only where the target asks for it.
  record->config["disableWebSecurity"] = true;
  ASSERT_FALSE(c->Connect(Context::background()));
  // An empty page table is listed as null, not as an empty array.
  EXPECT_TRUE(run(*c, "list_pages")["pages"].is_null());
  auto second = profiles(tmp.path());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], dirs[0]);
  EXPECT_NE(browserCommandLine(second[0]).find("--disable-web-security"), std::string::npos);
  run(*c, "navigate", {{"url", pages.url() + "/"}});
  EXPECT_EQ(script(*c, fetchData), "data");
  // The test holds the only reference, since the connection was moved out of `made`, so the reset
  // destroys it right here without a Disconnect.
  c.reset();  // dropping the connection ends its browser too
  EXPECT_TRUE(profiles(tmp.path()).empty());
  EXPECT_TRUE(orvane::testing::processesNaming(second[0]).empty());
}

}  // namespace
}  // namespace orvane::api::targets
