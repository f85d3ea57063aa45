/*
 * Drives a browser by JSON commands over its DevTools WebSocket. A command gets a number, its
 * caller sleeps, and the socket's callback files the reply under that number or hands an event to
 * the registered waits. Callers and callbacks meet in the client's maps and flags, guarded by one
 * mutex and one condition variable, so a woken waiter has to look at its own state again. The tab
 * steps add the session id obtained when the tab was attached and build on each other: an element
 * is found, scrolled into view and measured before the mouse goes there. An event wait has to be
 * registered before the command that sets the event off.
 */
#include "platform/devtools/devtools.h"

#include <algorithm>
#include <cmath>

namespace orvane::devtools {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollEvery = std::chrono::milliseconds(50);
constexpr auto kCleanupTimeout = std::chrono::seconds(5);
// The size open() gives a tab and the size screenshot() returns to after a capture.
constexpr int64_t kViewportWidth = 1280;
constexpr int64_t kViewportHeight = 800;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/114.0.0.0 Safari/537.36";

// The text of a thrown exception as the page reports it.
std::string exceptionText(const json::Json& details) {
  if (details.contains("exception") && details["exception"].is_object()) {
    const auto& ex = details["exception"];
    if (ex.contains("description") && ex["description"].is_string()) {
      std::string d = ex["description"];
      size_t nl = d.find('\n');  // the first line, without the stack
      return nl == std::string::npos ? d : d.substr(0, nl);
    }
    if (ex.contains("value")) return ex["value"].dump();
  }
  if (details.contains("text") && details["text"].is_string()) return details["text"];
  return "exception in page";
}

// Cuts from both ends only, so semicolons inside a function body stay: "  () => 1;\n" becomes "()
// => 1". Text made up of nothing but these characters becomes empty.
std::string trimScript(const std::string& s) {
  auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';'; };
  size_t b = 0, e = s.size();
  while (b < e && strip(s[b])) ++b;
  while (e > b && strip(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A view of `ctx` that ends after `kLongestWait` at the latest.
std::pair<Context, Context::CancelFunc> bounded(const Context& ctx) {
  // An earlier deadline of `ctx` still holds. Each user below calls the returned CancelFunc on
  // every path out, and a new early return has to do the same.
  return Context::withTimeout(ctx, kLongestWait);
}

}  // namespace

// ---- Client -------------------------------------------------------------------------

Result<std::shared_ptr<Client>> Client::connect(const Context& ctx, const std::string& webSocketUrl) {
  // The constructor is private, so std::make_shared cannot reach it. The client has to live in a
  // shared_ptr because expect() calls shared_from_this().
  std::shared_ptr<Client> c(new Client());
  http::WebSocketClientHandler h;
  // The handlers get a plain pointer: a shared_ptr held by the socket, which the client itself
  // owns, would form a cycle and the client would never be freed.
  Client* raw = c.get();
  h.onMessage = [raw](http::WebSocketMessage msg) { raw->onMessage(std::move(msg.data)); };
  h.onClose = [raw](const http::WebSocketClose& info) { raw->onClose(info.error); };
  auto ws = http::WebSocketClient::connect(ctx, webSocketUrl, std::move(h));
  if (!ws.ok()) return ws.error();
  c->ws_ = std::move(*ws);
  return c;
}

Client::~Client() {
  // The socket's thread ends first, so no callback runs into a half-destroyed client.
  ws_.reset();
}

bool Client::connected() const {
  std::lock_guard lock(mu_);
  return !closed_ && ws_ && ws_->isOpen();
}

void Client::close() {
  // Does not touch closed_ itself; that flag and the error for waiting calls are set in onClose().
  if (ws_) ws_->close();
}

void Client::onMessage(std::string data) {
  // Our own reader: the browser writes a lone surrogate half of a page's string as an escape,
  // which it takes as U+FFFD where a strict parse would lose the whole message.
  auto parsed = json::parse(data);
  // A message that cannot be read is dropped; a call waiting for it then runs on to its time-out
  // or another end.
  if (!parsed.ok() || !parsed->is_object()) return;
  json::Json msg = std::move(*parsed);
  // Taken after the parsing, so a large message, such as a screenshot, does not hold up the
  // callers while it is read.
  std::lock_guard lock(mu_);
  // A message with an integer id is a reply; one without it is treated as an event if it names a
  // method.
  if (msg.contains("id") && msg["id"].is_number_integer()) {
    auto it = pending_.find(msg["id"].get<int64_t>());
    if (it == pending_.end()) return;  // its caller has given up
    it->second.done = true;
    it->second.reply = std::move(msg);
    // All waiters share this condition variable, so waking just one could wake a caller whose
    // reply this is not.
    cv_.notify_all();
    return;
  }
  if (!msg.contains("method") || !msg["method"].is_string()) return;
  const std::string method = msg["method"];
  // An event without a session id comes from the browser itself and matches waits registered with
  // an empty session.
  const std::string session = msg.contains("sessionId") && msg["sessionId"].is_string() ? msg["sessionId"].get<std::string>() : "";
  // The list holds plain pointers. They stay valid here because a wait's destructor has to take
  // the same mutex to remove itself. Several waits may match one event, so each gets its own copy
  // of the parameters.
  for (EventWait* w : waits_) {
    if (w->method_ == method && w->sessionId_ == session) {
      w->seen_.push_back(msg.contains("params") ? msg["params"] : json::Json::object());
      cv_.notify_all();
    }
  }
}

void Client::onClose(const Error& why) {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Set under the same lock as closed_, so whoever sees the flag also finds the reason.
  closeError_ = Error("browser connection closed: " + why.message());
  cv_.notify_all();
}

// Registers an id, sends the command and sleeps until onMessage() marks the entry as done. Every
// path out after the registration erases the entry, so pending_ holds just the calls still under
// way and a late reply finds nothing.
Result<json::Json> Client::call(const Context& ctx, const std::string& method, json::Json params,
                                const std::string& sessionId, std::chrono::milliseconds timeout) {
  if (auto err = ctx.err()) return err;
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return closeError_;
    id = nextId_++;
    // Creates the entry before the command is sent: the reply may arrive on the socket's thread
    // before sendText() returns, and without an entry it would be thrown away.
    pending_[id];
  }
  json::Json req = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) req["sessionId"] = sessionId;
  if (auto err = ws_->sendText(req.dump())) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return err;
  }
  // The callback takes the mutex before it notifies; otherwise the context could end between the
  // check below and the sleep, and the wake-up would be lost. The registration is made before this
  // thread locks the mutex and, being declared first, is destroyed after the lock is released.
  auto reg = ctx.onDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  // Counted from after the send, so the time spent writing the command is not part of the
  // time-out.
  const auto until = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    auto& p = pending_[id];
    // Checked before the reasons to stop, so a reply that has already arrived is returned even if
    // the connection has closed or the time is up.
    if (p.done) {
      json::Json reply = std::move(p.reply);
      pending_.erase(id);
      if (reply.contains("error") && reply["error"].is_object()) {
        const auto& e = reply["error"];
        // With message "Invalid parameters" and data "url: string expected" the error reads
        // "Invalid parameters (url: string expected)". An error object without a text message is
        // shown as JSON.
        std::string text = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : e.dump();
        if (e.contains("data") && e["data"].is_string()) text += " (" + e["data"].get<std::string>() + ")";
        return Error(text);
      }
      return reply.contains("result") ? reply["result"] : json::Json::object();
    }
    Error stop;
    // When several reasons hold at once, the closed connection is reported before the context's
    // end, and that before the time-out.
    if (closed_) stop = closeError_;
    else if (ctx.done()) stop = ctx.err();
    else if (Clock::now() >= until) stop = Error("timed out waiting for the reply to " + method);
    if (stop) {
      pending_.erase(id);
      return stop;
    }
    // Replies to other calls and events wake this thread too; the loop then finds its own entry
    // unfinished and sleeps again until the same deadline.
    cv_.wait_until(lock, until);
  }
}

std::shared_ptr<EventWait> Client::expect(const std::string& sessionId, const std::string& method) {
  auto w = std::make_shared<EventWait>();
  // The wait keeps the client alive, so its destructor can still take the client's mutex.
  w->client_ = shared_from_this();
  w->sessionId_ = sessionId;
  w->method_ = method;
  std::lock_guard lock(mu_);
  // Done last: from here on the socket's thread may compare the session and method and add events.
  waits_.push_back(w.get());
  return w;
}

void Client::dropWait(EventWait* w) {
  std::lock_guard lock(mu_);
  waits_.remove(w);
}

EventWait::~EventWait() {
  if (client_) client_->dropWait(this);
}

// `match` runs with the client's mutex held, so it must not call back into the client, which would
// lock the same mutex again. Events stay stored after a match, and a second wait() looks through
// them from the first one again.
Result<json::Json> EventWait::wait(const Context& ctx, const std::function<bool(const json::Json&)>& match,
                                   std::chrono::milliseconds timeout) {
  Client& c = *client_;
  auto reg = ctx.onDone([&c] {
    std::lock_guard l(c.mu_);
    c.cv_.notify_all();
  });
  const auto until = Clock::now() + timeout;
  std::unique_lock lock(c.mu_);
  // Remembers how far this call has looked, so each wake-up tests just the new events.
  size_t checked = 0;
  for (;;) {
    // Stored events come before the reasons to stop: one that arrived just before the connection
    // dropped still counts.
    for (; checked < seen_.size(); ++checked) {
      if (!match || match(seen_[checked])) return seen_[checked];
    }
    if (c.closed_) return c.closeError_;
    if (auto err = ctx.err()) return err;
    if (Clock::now() >= until) return Error("timed out waiting for " + method_);
    c.cv_.wait_until(lock, until);
  }
}

// ---- Tab ----------------------------------------------------------------------------

Result<std::shared_ptr<Tab>> Tab::open(const Context& ctx, const std::shared_ptr<Client>& client) {
  auto created = client->call(ctx, "Target.createTarget", {{"url", "about:blank"}});
  if (!created.ok()) return created.error();
  auto tab = std::make_shared<Tab>();
  tab->client_ = client;
  tab->targetId_ = (*created).value("targetId", "");
  // A tab that is not handed out is closed again, also when the caller's context has ended
  // (which is often why it is not handed out): its own bounded context.
  auto discard = [&tab] {
    auto [done, cancel] = Context::withTimeout(Context::background(), kCleanupTimeout);
    (void)tab->close(done);
    cancel();
  };
  // With `flatten` the tab's messages carry a sessionId on the shared socket, which is what
  // onMessage() sorts events by.
  auto attached = client->call(ctx, "Target.attachToTarget", {{"targetId", tab->targetId_}, {"flatten", true}});
  if (!attached.ok()) {
    discard();
    return attached.error();
  }
  tab->sessionId_ = (*attached).value("sessionId", "");
  // The set-up steps run in order and the first failure skips the rest, leaving one place to
  // discard the tab.
  Error err;
  if (auto r = tab->send(ctx, "Page.enable"); !r.ok()) err = r.error();
  if (!err) {
    // navigate() waits for Page.lifecycleEvent, which the browser sends only once this is switched
    // on.
    if (auto r = tab->send(ctx, "Page.setLifecycleEventsEnabled", {{"enabled", true}}); !r.ok()) err = r.error();
  }
  if (!err) err = tab->emulate(ctx, kViewportWidth, kViewportHeight);
  if (!err) {
    if (auto r = tab->send(ctx, "Emulation.setTouchEmulationEnabled", {{"enabled", false}}); !r.ok()) err = r.error();
  }
  if (!err) {
    if (auto r = tab->send(ctx, "Emulation.setUserAgentOverride", {{"userAgent", kUserAgent}, {"acceptLanguage", "en"}});
        !r.ok()) {
      err = r.error();
    }
  }
  if (err) {
    discard();
    return err;
  }
  return tab;
}

Result<json::Json> Tab::send(const Context& ctx, const std::string& method, json::Json params) {
  // Commands on the tab go through here to get its session id. The Target commands call the client
  // directly, since they address the browser and name the tab by target id.
  return client_->call(ctx, method, std::move(params), sessionId_);
}

Error Tab::emulate(const Context& ctx, int64_t width, int64_t height) {
  // A scale factor of 1 makes one CSS pixel one image pixel, so the sizes screenshot() passes are
  // also the sizes of its picture.
  auto r = send(ctx, "Emulation.setDeviceMetricsOverride",
                {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false},
                 {"screenOrientation", {{"type", "landscapePrimary"}, {"angle", 90}}}});
  return r.ok() ? Error() : r.error();
}

Error Tab::Load::wait(const Context& ctx) {
  // navigate() leaves no event for a move within the document, and waiting for one would last
  // until the time-out.
  if (!event_) return {};
  auto r = event_->wait(ctx, [this](const json::Json& e) {
    // The loader id ties the event to this navigation, so the load of a blank page or of an
    // earlier address is passed over.
    return e.value("name", "") == "load" && e.value("loaderId", "") == loaderId_;
  });
  return r.ok() ? Error() : r.error();
}

Result<Tab::Load> Tab::navigate(const Context& ctx, const std::string& url) {
  // Stopping a load under way only clears the way: a tab that cannot stop (one still putting
  // up the error page of a failed navigation is "Not attached to an active page") navigates
  // all the same. Only the caller's end ends the navigation here.
  if (auto r = send(ctx, "Page.stopLoading"); !r.ok() && ctx.done()) return ctx.err();
  Load load;
  // Registered before the command, as a fast page may fire its load event before the reply to
  // Page.navigate is read. On an error return `load` is destroyed, which takes the wait off the
  // client's list.
  load.event_ = client_->expect(sessionId_, "Page.lifecycleEvent");
  auto r = send(ctx, "Page.navigate", {{"url", url}});
  if (!r.ok()) return r.error();
  // A failed navigation, such as a refused connection, still gets an ordinary reply; the failure
  // shows only in this text.
  if (r->contains("errorText") && (*r)["errorText"].is_string() && !(*r)["errorText"].get<std::string>().empty()) {
    return Error((*r)["errorText"].get<std::string>());
  }
  // A move within the same document fires no load event.
  if (!r->contains("loaderId") || !(*r)["loaderId"].is_string()) load.event_.reset();
  else load.loaderId_ = (*r)["loaderId"].get<std::string>();
  return load;
}

Result<TabInfo> Tab::info(const Context& ctx) {
  // The page's own view is current; the browser's record of the tab may lag behind a
  // title just set.
  auto page = evaluate(ctx, "[document.title, location.href]", false);
  // The shape is checked because the page can shadow document.title with something that is no
  // string; the browser's record is then used instead.
  if (page.ok() && page->is_array() && page->size() == 2 && (*page)[0].is_string() && (*page)[1].is_string()) {
    return TabInfo{(*page)[0].get<std::string>(), (*page)[1].get<std::string>()};
  }
  // With the context ended the second attempt could not succeed either, so its error is returned
  // directly.
  if (auto err = ctx.err()) return err;
  auto r = client_->call(ctx, "Target.getTargetInfo", {{"targetId", targetId_}});
  if (!r.ok()) return r.error();
  const auto& ti = (*r)["targetInfo"];
  if (!ti.is_object()) return Error("no target information");
  return TabInfo{ti.value("title", ""), ti.value("url", "")};
}

Result<std::string> Tab::title(const Context& ctx) {
  auto r = evaluate(ctx, "document.title", false);
  if (!r.ok()) return r.error();
  return r->is_string() ? r->get<std::string>() : std::string();
}

// An exception in the page comes in a successful reply, so both the call and exceptionDetails have
// to be checked. `userGesture` lets the script do what a page may do only after a user's action.
Result<json::Json> Tab::evaluate(const Context& ctx, const std::string& expression, bool awaitPromise) {
  auto r = send(ctx, "Runtime.evaluate",
                {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", awaitPromise},
                 {"userGesture", true}});
  if (!r.ok()) return r.error();
  if (r->contains("exceptionDetails")) return Error(exceptionText((*r)["exceptionDetails"]));
  const auto& res = (*r)["result"];
  if (res.contains("value")) return res["value"];
  return json::Json(nullptr);  // undefined, or a value that has no JSON form
}

Result<json::Json> Tab::runFunction(const Context& ctx, const std::string& function) {
  // The parentheses make an arrow function callable: "() => 1;" is run as "(() => 1)()". A
  // semicolon left at the end would be a syntax error inside them.
  return evaluate(ctx, "(" + trimScript(function) + ")()", true);
}

Result<Element> Tab::find(const Context& ctx, const std::string& selector) {
  auto [wait, cancel] = bounded(ctx);
  // The JSON form serves as a JavaScript string literal: a[href="x"] becomes "a[href=\"x\"]", so
  // quotes in a selector cannot end the string early.
  const std::string expr = "document.querySelector(" + json::Json(selector).dump() + ")";
  for (;;) {
    // Asked for by reference, not by value, because the later steps need a handle to the live
    // node.
    auto r = send(wait, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", false}});
    if (!r.ok()) {
      cancel();
      return r.error();
    }
    if (r->contains("exceptionDetails")) {
      cancel();
      return Error(exceptionText((*r)["exceptionDetails"]));  // e.g. a selector that is no selector
    }
    const auto& res = (*r)["result"];
    // No match gives null, which has no objectId, so the search goes on after a pause.
    if (res.contains("objectId") && res["objectId"].is_string()) {
      cancel();
      return Element{res["objectId"].get<std::string>()};
    }
    if (auto err = wait.sleepFor(kPollEvery)) {
      cancel();
      return Error("waiting for selector " + json::Json(selector).dump() + ": " + err.message(), err);
    }
  }
}

// The handle belongs to the document it was found in; after a navigation to a new document the
// element has to be searched for again.
Result<json::Json> Tab::callOn(const Context& ctx, const Element& el, const std::string& function) {
  auto r = send(ctx, "Runtime.callFunctionOn",
                {{"objectId", el.objectId}, {"functionDeclaration", function}, {"returnByValue", true},
                 {"awaitPromise", true}, {"userGesture", true}});
  if (!r.ok()) return r.error();
  if (r->contains("exceptionDetails")) return Error(exceptionText((*r)["exceptionDetails"]));
  const auto& res = (*r)["result"];
  return res.contains("value") ? res["value"] : json::Json(nullptr);
}

Error Tab::scrollIntoView(const Context& ctx, const Element& el) {
  // The detached check turns a removed node into an error, which also ends the loop in center().
  // Instant scrolling keeps a smooth animation from moving the element while it is measured.
  auto r = callOn(ctx, el,
                  "function(){ if (!this.isConnected) throw new Error('node is detached from document');"
                  " this.scrollIntoView({block:'center', inline:'center', behavior:'instant'}); return true; }");
  return r.ok() ? Error() : r.error();
}

// The centre of the element in the viewport once it is in view and has a size, searched
// again until then.
Result<std::pair<double, double>> Tab::center(const Context& ctx, const Element& el) {
  auto [wait, cancel] = bounded(ctx);
  for (;;) {
    // Repeated in each round, as the layout may shift while the element has no size yet.
    if (auto err = scrollIntoView(wait, el)) {
      cancel();
      return err;
    }
    auto r = callOn(wait, el,
                    "function(){ const r = this.getBoundingClientRect();"
                    " return [r.left + r.width / 2, r.top + r.height / 2, r.width, r.height]; }");
    if (!r.ok()) {
      cancel();
      return r.error();
    }
    // The page computes these values and may have replaced the function that gives them.
    const bool numbers = r->is_array() && r->size() == 4 &&
                         std::all_of(r->begin(), r->end(), [](const auto& v) { return v.is_number(); });
    // A hidden element measures 0 by 0 and is tried again. One at left 100, top 40, 80 wide and 20
    // high gives the point (140, 50), in the viewport coordinates that mouse events use.
    if (numbers && (*r)[2].get<double>() > 0 && (*r)[3].get<double>() > 0) {
      cancel();
      return std::make_pair((*r)[0].get<double>(), (*r)[1].get<double>());
    }
    if (auto err = wait.sleepFor(kPollEvery)) {
      cancel();
      return Error("waiting for the element to be visible: " + err.message(), err);
    }
  }
}

Error Tab::click(const Context& ctx, const Element& el) {
  auto c = center(ctx, el);
  if (!c.ok()) return c.error();
  const auto [x, y] = *c;
  // The move comes first so the page sees the pointer arrive and can react to the hover before the
  // press. All three events use the one measured point; it is not measured again in between.
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    json::Json p = {{"type", type}, {"x", x}, {"y", y}};
    if (std::string(type) != "mouseMoved") {
      p["button"] = "left";
      p["clickCount"] = 1;
    }
    if (auto r = send(ctx, "Input.dispatchMouseEvent", p); !r.ok()) return r.error();
  }
  return {};
}

Error Tab::hover(const Context& ctx, const Element& el) {
  auto c = center(ctx, el);
  if (!c.ok()) return c.error();
  auto r = send(ctx, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", c->first}, {"y", c->second}});
  return r.ok() ? Error() : r.error();
}

// Fields with a select() method and a value use that; editable elements get a range over their
// contents; other elements give false. The element also receives the focus, which
// deleteSelection() relies on.
Result<bool> Tab::selectAll(const Context& ctx, const Element& el) {
  auto r = callOn(ctx, el,
                  "function(){ this.focus();"
                  " if (typeof this.select === 'function' && 'value' in this) { this.select(); return this.value.length > 0; }"
                  " if (this.isContentEditable) { const range = document.createRange(); range.selectNodeContents(this);"
                  "   const s = window.getSelection(); s.removeAllRanges(); s.addRange(range); return !s.isCollapsed; }"
                  " return false; }");
  if (!r.ok()) return r.error();
  return r->is_boolean() && r->get<bool>();
}

// The key goes to whatever has the focus. With nothing selected, Backspace removes the character
// before the caret, so the result of selectAll() should be checked first.
Error Tab::deleteSelection(const Context& ctx) {
  for (const char* type : {"rawKeyDown", "keyUp"}) {
    auto r = send(ctx, "Input.dispatchKeyEvent",
                  {{"type", type}, {"key", "Backspace"}, {"code", "Backspace"}, {"windowsVirtualKeyCode", 8},
                   {"nativeVirtualKeyCode", 8}});
    if (!r.ok()) return r.error();
  }
  return {};
}

// An element that already had the focus keeps its caret. Otherwise the caret goes to the end, for
// "ab" to position 2; input types that do not support a selection throw there, which is caught.
// Elements without `disabled` and `readOnly` count as ready at once.
Error Tab::insertText(const Context& ctx, const Element& el, const std::string& text) {
  auto [wait, cancel] = bounded(ctx);
  for (;;) {
    // A field that gets the focus now takes the text at its end, as after a click behind it.
    auto r = callOn(wait, el,
                    "function(){ const was = document.activeElement === this; this.focus();"
                    " if (!was && typeof this.setSelectionRange === 'function' && typeof this.value === 'string') {"
                    "   try { this.setSelectionRange(this.value.length, this.value.length); } catch (e) {} }"
                    " return !this.disabled && !this.readOnly; }");
    if (!r.ok()) {
      cancel();
      return r.error();
    }
    if (r->is_boolean() && r->get<bool>()) break;
    if (auto err = wait.sleepFor(kPollEvery)) {
      cancel();
      return Error("waiting for the element to be enabled: " + err.message(), err);
    }
  }
  cancel();
  // Even without text the element has been focused and found writable by now.
  if (text.empty()) return {};
  // Names no element: the text goes to the one focused above.
  auto r = send(ctx, "Input.insertText", {{"text", text}});
  return r.ok() ? Error() : r.error();
}

// An empty field gives its placeholder, so the result does not tell a typed text from a hint. A
// select with Red and Blue chosen gives "Red,Blue"; a node that is no element gives its
// textContent.
Result<std::string> Tab::text(const Context& ctx, const Element& el) {
  auto r = callOn(ctx, el,
                  "function(){ const e = this;"
                  " if (!e.tagName) return e.textContent || '';"
                  " const t = e.tagName.toLowerCase();"
                  " if (t === 'input' || t === 'textarea') return e.value || e.placeholder || '';"
                  " if (t === 'select') return Array.from(e.selectedOptions).map(o => o.text).join(',');"
                  " return e.innerText; }");
  if (!r.ok()) return r.error();
  return r->is_string() ? r->get<std::string>() : std::string();
}

Result<std::string> Tab::outerHTML(const Context& ctx, const Element& el) {
  auto r = callOn(ctx, el, "function(){ return this.outerHTML; }");
  if (!r.ok()) return r.error();
  return r->is_string() ? r->get<std::string>() : std::string();
}

Result<std::string> Tab::documentHTML(const Context& ctx) {
  auto r = evaluate(ctx, "document.documentElement ? document.documentElement.outerHTML : ''", false);
  if (!r.ok()) return r.error();
  return r->is_string() ? r->get<std::string>() : std::string();
}

Error Tab::wheel(const Context& ctx, int64_t dx, int64_t dy) {
  // The pointer position is the viewport's top left corner, so what scrolls is whatever lies
  // there. A positive `dy` scrolls down.
  auto r = send(ctx, "Input.dispatchMouseEvent",
                {{"type", "mouseWheel"}, {"x", 0}, {"y", 0}, {"deltaX", dx}, {"deltaY", dy}});
  return r.ok() ? Error() : r.error();
}

Result<std::string> Tab::screenshot(const Context& ctx) {
  auto metrics = send(ctx, "Page.getLayoutMetrics");
  if (!metrics.ok()) return metrics.error();
  const auto& size = (*metrics).contains("cssContentSize") ? (*metrics)["cssContentSize"] : (*metrics)["contentSize"];
  if (!size.is_object()) return Error("no content size");
  // Rounded up so that a part of a pixel at the edge is not cut off: a height of 2345.2 gives
  // 2346.
  const auto width = static_cast<int64_t>(std::ceil(size.value("width", 0.0)));
  const auto height = static_cast<int64_t>(std::ceil(size.value("height", 0.0)));
  if (auto err = emulate(ctx, width, height)) return err;
  auto shot = send(ctx, "Page.captureScreenshot", {{"format", "png"}, {"fromSurface", true}});
  // Runs before the capture's result is looked at, so a failed capture also leads to the attempt
  // to restore the size. If both fail, the capture's error is the one returned.
  Error restored = emulate(ctx, kViewportWidth, kViewportHeight);
  if (!shot.ok()) return shot.error();
  if (restored) return restored;
  if (!(*shot)["data"].is_string()) return Error("no image data");
  return (*shot)["data"].get<std::string>();
}

Result<json::Json> Tab::cookies(const Context& ctx) {
  auto where = info(ctx);
  if (!where.ok()) return where.error();
  // Passing the current address limits the answer to cookies that would be sent there.
  auto r = send(ctx, "Network.getCookies", {{"urls", json::Json::array({where->url})}});
  if (!r.ok()) return r.error();
  return r->contains("cookies") ? (*r)["cookies"] : json::Json::array();
}

// Reads the address once and sends all cookies in one command. A cookie with a domain is filed
// under that; an empty path is left out rather than sent as an empty string.
Error Tab::setCookies(const Context& ctx, const std::vector<Cookie>& cookies) {
  auto where = info(ctx);
  if (!where.ok()) return where.error();
  json::Json list = json::Json::array();
  for (const auto& c : cookies) {
    json::Json o = {{"name", c.name}, {"value", c.value}};
    if (!c.domain.empty()) o["domain"] = c.domain;
    else o["url"] = where->url;  // the browser needs an address or a domain to file a cookie under
    if (!c.path.empty()) o["path"] = c.path;
    list.push_back(std::move(o));
  }
  auto r = send(ctx, "Network.setCookies", {{"cookies", std::move(list)}});
  return r.ok() ? Error() : r.error();
}

Error Tab::clearCookies(const Context& ctx) {
  // Not limited to the current address, unlike cookies(): the browser's cookies for other sites go
  // too.
  auto r = send(ctx, "Network.clearBrowserCookies");
  return r.ok() ? Error() : r.error();
}

Error Tab::close(const Context& ctx) {
  // Needs just the target id, so open() can also use it for a tab whose attaching failed and which
  // has no session yet.
  auto r = client_->call(ctx, "Target.closeTarget", {{"targetId", targetId_}});
  return r.ok() ? Error() : r.error();
}

Result<BrowserVersion> browserVersion(const Context& ctx, Client& client) {
  auto r = client.call(ctx, "Browser.getVersion");
  if (!r.ok()) return r.error();
  return BrowserVersion{r->value("product", ""), r->value("userAgent", "")};
}

Error closeBrowser(const Context& ctx, Client& client) {
  // A closing browser may drop the connection before it replies, and call() then returns the
  // connection's error; an error here therefore does not prove that the browser is still running.
  // The short limit replaces the usual minute.
  auto r = client.call(ctx, "Browser.close", json::Json::object(), {}, std::chrono::seconds(5));
  return r.ok() ? Error() : r.error();
}

}  // namespace orvane::devtools
