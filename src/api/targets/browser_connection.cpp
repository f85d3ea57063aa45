// The browser kind: a local Chrome-family (or Edge) browser started headless by default with
// a fresh profile, driven over the DevTools protocol, with its tabs kept under names the
// caller chooses ("pageId"; "default" when none is named).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "api/targets/connection.h"
#include "platform/devtools/browser_process.h"
#include "platform/devtools/devtools.h"
#include "platform/os/process.h"
#include "platform/text/text.h"

namespace orvane::api::targets {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kShutdownStep = std::chrono::seconds(5);
constexpr auto kExitGrace = std::chrono::seconds(3);
constexpr int64_t kLongestTimeout = 1'000'000'000;  // seconds, about 31 years

bool runnableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string findBinary(const std::vector<std::string>& paths, const std::vector<std::string>& names,
                       const std::string& fallback) {
  for (const auto& p : paths) {
    if (runnableFile(p)) return p;
  }
  for (const auto& n : names) {
    auto found = lookPath(n);
    if (found.ok()) return *found;
  }
  return fallback;
}

Error wrap(const std::string& step, const Error& cause) { return Error::wrap(step, cause); }

json::Json ok(json::Json extra = json::Json::object()) {
  extra["success"] = true;
  return extra;
}

class BrowserConnection : public TargetSystemConnection {
 public:
  explicit BrowserConnection(std::shared_ptr<const TargetSystem> target) : target_(std::move(target)) {}

  ~BrowserConnection() override { (void)Disconnect(Context::background()); }

  Error Connect(const Context&) override {
    std::unique_lock lock(mu_);
    if (connected_) return {};
    const json::Json& config = target_->config;
    const std::string browserType = getStringFromConfig(config, "browserType", "chrome");
    const bool headless = getBoolParam(config, "headless", true);

    devtools::LaunchOptions opts;
    const std::string kind = text::toLower(browserType);
    if (kind == "chrome" || kind == "chromium") {
      opts.executable = findChromeBinary();
    } else if (kind == "edge") {
      opts.executable = findEdgeBinary();
    } else if (kind == "firefox") {
      return Error("firefox support not yet implemented");
    } else {
      return Error("unsupported browser type: " + browserType);
    }
    opts.headless = headless;
    opts.switches = {
        {"disable-blink-features", "AutomationControlled"},
        {"disable-features", "VizDisplayCompositor"},
        {"disable-dev-shm-usage", std::nullopt},
    };
    // The sandbox cannot start as root; anyone else keeps it. Web security stays on unless
    // the target asks otherwise.
    if (::geteuid() == 0) opts.switches.push_back({"no-sandbox", std::nullopt});
    if (getBoolParam(config, "disableWebSecurity", false)) opts.switches.push_back({"disable-web-security", std::nullopt});

    auto launched = devtools::BrowserProcess::launch(opts);
    if (!launched.ok()) return wrap("failed to launch browser", launched.error());
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kConnectTimeout);
    auto client = devtools::Client::connect(ctx, (*launched)->webSocketUrl());
    cancel();
    if (!client.ok()) {
      (*launched)->end(std::chrono::milliseconds(0));
      return wrap("failed to connect to browser", client.error());
    }
    launcher_ = std::move(*launched);
    browser_ = std::move(*client);
    pages_.clear();
    connected_ = true;
    startTime_ = Time::now();
    return {};
  }

  Error Disconnect(const Context&) override {
    std::unique_lock lock(mu_);
    if (!connected_) return {};
    // Clean-up runs to its end whatever the caller does; each step is bounded.
    for (auto& [id, tab] : pages_) {
      auto [ctx, cancel] = Context::withTimeout(Context::background(), kShutdownStep);
      (void)tab->close(ctx);
      cancel();
    }
    pages_.clear();
    {
      auto [ctx, cancel] = Context::withTimeout(Context::background(), kShutdownStep);
      (void)devtools::closeBrowser(ctx, *browser_);
      cancel();
    }
    browser_->close();
    launcher_->end(kExitGrace);
    launcher_.reset();
    connected_ = false;
    return {};
  }

  bool IsConnected() const override {
    std::shared_lock lock(mu_);
    return connected_;
  }

  std::string GetType() const override { return "browser"; }

  std::vector<std::string> GetCapabilities() const override {
    return {"navigate",       "click",          "type",           "screenshot", "get_text", "get_html",
            "execute_script", "wait_for_element", "get_cookies",  "set_cookies", "get_page_source",
            "scroll",         "hover",          "drag_and_drop",  "upload_file", "download_file"};
  }

  json::Json GetStatus() const override {
    std::shared_lock lock(mu_);
    json::Json s = {{"connected", connected_},
                    {"type", "browser"},
                    {"pageCount", pages_.size()},
                    {"uptime", text::duration(Time::now().since(startTime_))}};
    if (!connected_) return s;
    {
      auto [ctx, cancel] = Context::withTimeout(Context::background(), kShutdownStep);
      if (auto v = devtools::browserVersion(ctx, *browser_); v.ok()) {
        s["browserVersion"] = v->product;
        s["userAgent"] = v->userAgent;
      }
      cancel();
    }
    // Each tab has a time of its own: one that does not answer leaves the others theirs.
    json::Json titles = nullptr;
    for (const auto& [id, tab] : pages_) {
      auto [ctx, cancel] = Context::withTimeout(Context::background(), kShutdownStep);
      if (auto info = tab->info(ctx); info.ok()) titles.push_back(info->title);
      cancel();
    }
    s["pageTitles"] = std::move(titles);
    return s;
  }

  Result<json::Json> Execute(const Context& ctx, const std::string& op, const json::Json& params) override {
    if (!IsConnected()) return Error("browser not connected");
    if (op == "navigate") return navigate(ctx, params);
    if (op == "click") return onElement(ctx, params, "failed to click", [](auto& c, auto& tab, auto& el) -> Result<json::Json> {
      if (auto err = tab.click(c, el)) return err;
      return ok();
    });
    if (op == "type") return type(ctx, params);
    if (op == "hover") return onElement(ctx, params, "failed to hover", [](auto& c, auto& tab, auto& el) -> Result<json::Json> {
      if (auto err = tab.hover(c, el)) return err;
      return ok();
    });
    if (op == "get_text") return onElement(ctx, params, "failed to get text", [](auto& c, auto& tab, auto& el) -> Result<json::Json> {
      auto t = tab.text(c, el);
      if (!t.ok()) return t.error();
      return ok({{"text", *t}});
    });
    if (op == "get_html") return getHtml(ctx, params);
    if (op == "get_page_source") return pageSource(ctx, params);
    if (op == "execute_script") return executeScript(ctx, params);
    if (op == "wait_for_element") return waitForElement(ctx, params);
    if (op == "scroll") return scroll(ctx, params);
    if (op == "screenshot") return screenshot(ctx, params);
    if (op == "get_cookies") return getCookies(ctx, params);
    if (op == "set_cookies") return setCookies(ctx, params);
    if (op == "new_page") return newPage(ctx, params);
    if (op == "close_page") return closePage(ctx, params);
    if (op == "list_pages") return listPages();
    return Error("unsupported operation: " + op);
  }

 private:
  using Tab = devtools::Tab;
  using TabPtr = std::shared_ptr<Tab>;

  static std::string pageId(const json::Json& params) { return getStringParam(params, "pageId", "default"); }

  // The tab under `id`; a missing one is opened (under the lock) and kept under that id.
  Result<TabPtr> getOrCreatePage(const Context& ctx, const std::string& id) {
    std::unique_lock lock(mu_);
    if (!connected_) return Error("failed to create page: browser not connected");
    auto it = pages_.find(id);
    if (it != pages_.end()) return it->second;
    auto tab = Tab::open(ctx, browser_);
    if (!tab.ok()) return wrap("failed to create page", tab.error());
    pages_[id] = *tab;
    return *tab;
  }

  template <typename Fn>
  Result<json::Json> onElement(const Context& ctx, const json::Json& params, const std::string& step, Fn fn) {
    const std::string selector = getStringParam(params, "selector", "");
    if (selector.empty()) return Error("selector parameter is required");
    auto tab = getOrCreatePage(ctx, pageId(params));
    if (!tab.ok()) return tab.error();
    auto el = (*tab)->find(ctx, selector);
    if (!el.ok()) return wrap("element not found", el.error());
    auto r = fn(ctx, **tab, *el);
    if (!r.ok()) return wrap(step, r.error());
    return r;
  }

  Result<json::Json> navigate(const Context& ctx, const json::Json& params) {
    const std::string url = getStringParam(params, "url", "");
    if (url.empty()) return Error("url parameter is required");
    auto tab = getOrCreatePage(ctx, pageId(params));
    if (!tab.ok()) return tab.error();
    auto load = (*tab)->navigate(ctx, url);
    if (!load.ok()) return wrap("failed to navigate", load.error());
    if (auto err = load->wait(ctx)) return wrap("failed to wait for page load", err);
    auto title = (*tab)->title(ctx);
    return ok({{"url", url}, {"title", title.ok() ? *title : std::string()}});
  }

  Result<json::Json> type(const Context& ctx, const json::Json& params) {
    const std::string text = getStringParam(params, "text", "");
    const bool clear = getBoolParam(params, "clear", false);
    return onElement(ctx, params, "failed to type text", [&](auto& c, Tab& tab, auto& el) -> Result<json::Json> {
      if (clear) {
        auto selected = tab.selectAll(c, el);
        if (selected.ok() && *selected) (void)tab.deleteSelection(c);
      }
      if (auto err = tab.insertText(c, el, text)) return err;
      return ok();
    });
  }

  Result<json::Json> getHtml(const Context& ctx, const json::Json& params) {
    const std::string selector = getStringParam(params, "selector", "");
    auto tab = getOrCreatePage(ctx, pageId(params));
    if (!tab.ok()) return tab.error();
    if (selector.empty()) {
      auto html = (*tab)->documentHTML(ctx);
      if (!html.ok()) return wrap("failed to get page HTML", html.error());
      return ok({{"html", *html}});
    }
    auto el = (*tab)->find(ctx, selector);
    if (!el.ok()) return wrap("element not found", el.error());
    auto html = (*tab)->outerHTML(ctx, *el);
    if (!html.ok()) return wrap("failed to get element HTML", html.error());
    return ok({{"html", *html}});
  }

  Result<json::Json> pageSource(const Context& ctx, const json::Json& params) {
    auto tab = getOrCreatePage(ctx, pageId(params));
    if (!tab.ok()) return tab.error();
    auto html = (*tab)->documentHTML(ctx);
    if (!html.ok()) return wrap("failed to get page source", html.error());
    return ok({{"source", *html}});
  }

  Result<json::Json> executeScript(const Context& ctx, const json::Json& params) {
    const std::string script = getStringParam(params, "script", "");
    if (script.empty()) return Error("script parameter is required");
    auto tab = getOrCreatePage(ctx, pageId(params));
    if (!tab.ok()) return tab.error();
    auto r = (*tab)->runFunction(ctx, script);
    if (!r.ok()) return wrap("failed to execute script", r.error());
    return ok({{"result", *r}});
  }

  Result<json::Json> waitForElement(const Context& ctx, const json::Json& params) {
    const std::string selector = getStringParam(params, "selector", "");
    if (selector.empty()) return Error("selector parameter is required");
    const int64_t timeout = getIntParam(params, "timeout", 30);
    auto tab = getOrCreatePage(ctx, pageId(params));
    if (!tab.ok()) return tab.error();
    // Held below what the clock's arithmetic takes (a search ends far sooner anyway).
    const std::chrono::seconds limit(std::clamp<int64_t>(timeout, 0, kLongestTimeout));
    auto [wait, cancel] = Context::withTimeout(ctx, limit);
    auto el = (*tab)->find(wait, selector);
    cancel();
    if (!el.ok()) return wrap("element not found within timeout", el.error());
    return ok({{"found", true}});
  }

  Result<json::Json> scroll(const Context& ctx, const json::Json& params) {
    const std::string selector = getStringParam(params, "selector", "");
    const int64_t x = getIntParam(params, "x", 0);
    const int64_t y = getIntParam(params, "y", 0);
    auto tab = getOrCreatePage(ctx, pageId(params));
    if (!tab.ok()) return tab.error();
    if (!selector.empty()) {
      auto el = (*tab)->find(ctx, selector);
      if (!el.ok()) return wrap("element not found", el.error());
      if (auto err = (*tab)->scrollIntoView(ctx, *el)) return wrap("failed to scroll to element", err);
      return ok();
    }
    if (auto err = (*tab)->wheel(ctx, x, y)) return wrap("failed to scroll", err);
    return ok();
  }

  Result<json::Json> screenshot(const Context& ctx, const json::Json& params) {
    auto tab = getOrCreatePage(ctx, pageId(params));
    if (!tab.ok()) return tab.error();
    auto data = (*tab)->screenshot(ctx);
    if (!data.ok()) return wrap("failed to take screenshot", data.error());
    return ok({{"data", *data}, {"format", "png"}});
  }

  Result<json::Json> getCookies(const Context& ctx, const json::Json& params) {
    auto tab = getOrCreatePage(ctx, pageId(params));
    if (!tab.ok()) return tab.error();
    auto cookies = (*tab)->cookies(ctx);
    if (!cookies.ok()) return wrap("failed to get cookies", cookies.error());
    return ok({{"cookies", *cookies}});
  }

  Result<json::Json> setCookies(const Context& ctx, const json::Json& params) {
    auto tab = getOrCreatePage(ctx, pageId(params));
    if (!tab.ok()) return tab.error();
    if (!params.is_object() || !params.contains("cookies")) return Error("cookies parameter is required");
    std::vector<devtools::Cookie> set;
    const auto& list = params["cookies"];
    if (list.is_array()) {
      for (const auto& c : list) {
        if (!c.is_object()) continue;
        set.push_back({getStringParam(c, "name", ""), getStringParam(c, "value", ""), getStringParam(c, "domain", ""),
                       getStringParam(c, "path", "")});
      }
    }
    Error err = set.empty() ? (*tab)->clearCookies(ctx) : (*tab)->setCookies(ctx, set);
    if (err) return wrap("failed to set cookies", err);
    return ok();
  }

  Result<json::Json> newPage(const Context& ctx, const json::Json& params) {
    const std::string id = getStringParam(params, "pageId", "page_" + std::to_string(Time::now().unixNano()));
    std::shared_ptr<devtools::Client> client;
    {
      std::shared_lock lock(mu_);
      if (!connected_) return Error("failed to create page: browser not connected");
      client = browser_;
    }
    auto tab = Tab::open(ctx, client);
    if (!tab.ok()) return wrap("failed to create page", tab.error());
    {
      std::unique_lock lock(mu_);
      pages_[id] = *tab;
    }
    return ok({{"pageId", id}});
  }

  Result<json::Json> closePage(const Context& ctx, const json::Json& params) {
    const std::string id = pageId(params);
    TabPtr tab;
    {
      std::unique_lock lock(mu_);
      auto it = pages_.find(id);
      if (it == pages_.end()) return Error("page not found: " + id);
      tab = it->second;
      pages_.erase(it);
    }
    if (auto err = tab->close(ctx)) return wrap("failed to close page", err);
    return ok();
  }

  Result<json::Json> listPages() {
    std::shared_lock lock(mu_);
    json::Json pages = nullptr;
    // Each tab has a time of its own: one that does not answer leaves the others theirs.
    for (const auto& [id, tab] : pages_) {
      auto [ctx, cancel] = Context::withTimeout(Context::background(), kShutdownStep);
      auto info = tab->info(ctx);
      cancel();
      pages.push_back({{"pageId", id},
                       {"title", info.ok() ? info->title : std::string()},
                       {"url", info.ok() ? info->url : std::string()}});
    }
    return ok({{"pages", std::move(pages)}});
  }

  std::shared_ptr<const TargetSystem> target_;
  std::shared_ptr<devtools::Client> browser_;
  std::unique_ptr<devtools::BrowserProcess> launcher_;
  std::map<std::string, TabPtr> pages_;
  mutable std::shared_mutex mu_;
  bool connected_ = false;
  Time startTime_;
};

}  // namespace

std::string findChromeBinary() {
  return findBinary({"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/chromium",
                     "/usr/bin/chromium-browser", "/snap/bin/chromium",
                     "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                     "/Applications/Chromium.app/Contents/MacOS/Chromium",
                     "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                     "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"},
                    {"google-chrome", "chromium", "chromium-browser"}, "google-chrome");
}

std::string findEdgeBinary() {
  return findBinary({"/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable",
                     "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                     "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                     "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"},
                    {"microsoft-edge"}, "microsoft-edge");
}

std::shared_ptr<TargetSystemConnection> NewBrowserConnection(std::shared_ptr<const TargetSystem> target) {
  return std::make_shared<BrowserConnection>(std::move(target));
}

}  // namespace orvane::api::targets
