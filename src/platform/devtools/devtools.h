// A client of the Chrome DevTools protocol over one WebSocket to a browser's endpoint, and
// the tab-level steps built on it (navigation, element searches, input, screenshots,
// cookies).
//
//   auto client = devtools::Client::connect(ctx, browser->webSocketUrl());
//   auto tab = devtools::Tab::open(ctx, *client);
//   auto loaded = (*tab)->navigate(ctx, "http://127.0.0.1:8000/");
//   if (loaded.ok()) err = loaded->wait(ctx);
//
// One reader (the WebSocket's I/O thread) hands each reply to the call that waits for its
// id and each event to the waiters of its session; writes go out one at a time. Every call
// ends at its time-out, when its context ends or when the connection drops, whichever
// comes first. Tabs are attached as flat sessions, so all traffic shares the one socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/websocket_client.h"
#include "platform/text/json.h"

namespace orvane::devtools {

inline constexpr std::chrono::milliseconds kCallTimeout{60000};
// The longest an element search or a wait for an event lasts, whatever the context allows.
inline constexpr std::chrono::milliseconds kLongestWait{60000};

class Client;

// One awaited event, registered before the command that causes it.
class EventWait {
 public:
  // The parameters of the first such event (since the registration) that `match` accepts;
  // the context's error, "timed out waiting for <method>", or the connection's end.
  Result<json::Json> wait(const Context& ctx, const std::function<bool(const json::Json&)>& match = {},
                          std::chrono::milliseconds timeout = kLongestWait);
  ~EventWait();

 private:
  friend class Client;
  std::shared_ptr<Client> client_;
  std::string sessionId_, method_;
  std::vector<json::Json> seen_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> connect(const Context& ctx, const std::string& webSocketUrl);
  ~Client();

  // One command (on the browser, or on a tab's session); the reply's "result" object, or
  // the protocol's error message, or why the wait ended.
  Result<json::Json> call(const Context& ctx, const std::string& method, json::Json params = json::Json::object(),
                          const std::string& sessionId = {}, std::chrono::milliseconds timeout = kCallTimeout);
  std::shared_ptr<EventWait> expect(const std::string& sessionId, const std::string& method);
  bool connected() const;
  // Ends the connection; calls under way fail.
  void close();

 private:
  friend class EventWait;
  Client() = default;
  void onMessage(std::string data);
  void onClose(const Error& why);
  void dropWait(EventWait* w);

  std::unique_ptr<http::WebSocketClient> ws_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t nextId_ = 1;
  struct Pending {
    bool done = false;
    json::Json reply;
  };
  std::map<int64_t, Pending> pending_;
  std::list<EventWait*> waits_;
  bool closed_ = false;
  Error closeError_;
};

struct Element {
  std::string objectId;
};

struct TabInfo {
  std::string title;
  std::string url;
};

struct Cookie {
  std::string name, value, domain, path;
};

class Tab {
 public:
  // A new blank tab, attached, with the laptop emulation (1280x800 at ratio 1, no touch,
  // a fixed user agent, accept-language "en").
  static Result<std::shared_ptr<Tab>> open(const Context& ctx, const std::shared_ptr<Client>& client);

  const std::string& targetId() const { return targetId_; }

  // Starts a navigation (stopping a load under way first; a tab that cannot stop navigates
  // all the same); the wait ends at the page's load event. A navigation the browser reports
  // as failed is an error.
  class Load {
   public:
    Error wait(const Context& ctx);

   private:
    friend class Tab;
    std::shared_ptr<EventWait> event_;
    std::string loaderId_;
  };
  Result<Load> navigate(const Context& ctx, const std::string& url);
  Result<TabInfo> info(const Context& ctx);
  Result<std::string> title(const Context& ctx);

  // The first element matching a CSS selector, searched again until one matches, the
  // context ends or `kLongestWait` passes.
  Result<Element> find(const Context& ctx, const std::string& selector);
  // Calls a function on the element (`this`), its value returned by value.
  Result<json::Json> callOn(const Context& ctx, const Element& el, const std::string& function);

  Error click(const Context& ctx, const Element& el);
  Error hover(const Context& ctx, const Element& el);
  Error scrollIntoView(const Context& ctx, const Element& el);
  // Selects all text of the element; false when it holds no text to select.
  Result<bool> selectAll(const Context& ctx, const Element& el);
  Error deleteSelection(const Context& ctx);
  // Focuses the element, waits until it is enabled and writable, then inserts the text.
  Error insertText(const Context& ctx, const Element& el, const std::string& text);
  Result<std::string> text(const Context& ctx, const Element& el);
  Result<std::string> outerHTML(const Context& ctx, const Element& el);
  Result<std::string> documentHTML(const Context& ctx);
  // Evaluates a function expression: trimmed of white space and semicolons, called without
  // arguments, a promise awaited; the value (null for nothing).
  Result<json::Json> runFunction(const Context& ctx, const std::string& function);
  Error wheel(const Context& ctx, int64_t dx, int64_t dy);
  // A PNG of the whole page (base64), the viewport widened to the content for the capture.
  Result<std::string> screenshot(const Context& ctx);
  Result<json::Json> cookies(const Context& ctx);
  Error setCookies(const Context& ctx, const std::vector<Cookie>& cookies);
  Error clearCookies(const Context& ctx);
  Error close(const Context& ctx);

 private:
  Result<json::Json> send(const Context& ctx, const std::string& method, json::Json params = json::Json::object());
  Result<json::Json> evaluate(const Context& ctx, const std::string& expression, bool awaitPromise);
  Result<std::pair<double, double>> center(const Context& ctx, const Element& el);
  Error emulate(const Context& ctx, int64_t width, int64_t height);

  std::shared_ptr<Client> client_;
  std::string targetId_, sessionId_;
};

struct BrowserVersion {
  std::string product, userAgent;
};
Result<BrowserVersion> browserVersion(const Context& ctx, Client& client);
// Asks the browser to close itself.
Error closeBrowser(const Context& ctx, Client& client);

}  // namespace orvane::devtools
