// The agent runtime's own HTTP API served on a loopback listener of the test's own: keys,
// every route's reply and refusal texts, and the terminal stream over a WebSocket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/os/fs.h"
#include "support/empty_home.h"
#include "support/http_probe.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvix/installed_fixture.h"
#include "support/ws_probe.h"
#include "zelvix/http_api/agent_http_api.h"

namespace orvane::zelvix {
namespace {

using namespace std::chrono_literals;
using testing::HttpProbe;
using testing::ProbeReply;

// The fixture registers this key, and Served::call sends it unless told otherwise, so tests that
// leave out the authorization argument run authenticated.
constexpr const char* kKey = "k3y-for-tests";

// The API's routes on a router of their own, on a free loopback port.
class Served {
 public:
  // listen() runs here, on the constructing thread, so port() is known and a client can connect
  // once the constructor returns. A connection made before the new thread reaches serve() waits in
  // the listening socket's queue.
  explicit Served(const AgentHTTPAPI& api) {
    api.RegisterHandlers(mux);
    server = std::make_unique<http::Server>(http::ServerOptions{}, mux.handler());
    auto err = server->listen();
    EXPECT_FALSE(err) << err.message();
    thread = std::thread([this] { (void)server->serve(); });
  }
  // shutdown() has to come before join(): the thread ends only when serve() returns. Without the
  // join, destroying a thread that is still joinable would terminate the process.
  ~Served() {
    // Bounds the wait for requests still in progress to five seconds.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
    (void)server->shutdown(ctx);
    cancel();
    thread.join();
  }
  int port() const { return server->port(); }

  // Opens a new connection for each call and sends Content-Length even for an empty body. With
  // std::nullopt as `auth` no Authorization line is sent, while an empty string sends the line
  // with an empty value; the key tests need both forms.
  ProbeReply call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::optional<std::string>& auth = std::string("Bearer ") + kKey) const {
    HttpProbe probe(port());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                      "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (auth) req += "Authorization: " + *auth + "\r\n";
    probe.send(req + "\r\n" + body);
    return probe.readReply();
  }

  // Declared before the server that uses its handler, so it is destroyed after the server.
  http::Router mux;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

// Sends the process's standard error to a file while it lives (log lines of server threads
// included), so that a test can wait for a line.
class StandardErrorToFile {
 public:
  // Flushes first, so that text already buffered goes to the old destination. Descriptor 2 belongs
  // to the whole process, so output of other threads moves to the file as well, and a duplicate
  // keeps the original for the destructor.
  explicit StandardErrorToFile(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    // The close-on-exec flag stays with this descriptor: dup2 does not copy it, so a child process
    // started meanwhile still has a standard error.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // The flush must precede dup2, or buffered text meant for the file would come out on the
  // restored standard error.
  ~StandardErrorToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  // Reads the whole file anew on each call. A failed read gives an empty text, which a polling
  // caller treats as "line not there yet".
  std::string text() const { return fs::readFile(path_).valueOr(""); }

 private:
  std::string path_;
  int saved_ = -1;
};

class AgentHTTPAPITest : public ::testing::Test {
 protected:
  // The file names decide which agents exist: agent_echo_1.0.so is agent "echo", version "1.0",
  // and likewise "base" and "wasmy". The key and its provider are in place before Served registers
  // the routes and starts to answer.
  void SetUp() override {
    testing::installFixture(dir, "plugin_base.so", "agent_base_1.0.so");  // the reference base: real terminals
    testing::installFixture(dir, "plugin_good.so", "agent_echo_1.0.so");  // echoes, keeps no terminal manager
    testing::installFixture(dir, "agent_full.wasm", "agent_wasmy_1.0.wasm");
    keys->AddAPIKey(kKey, "tester");
    api.SetAuthProvider(keys);
    served = std::make_unique<Served>(api);
  }
  // Stops the server thread while the API, the inferencer and the plug-ins folder still exist, so
  // no request can run against destroyed members.
  void TearDown() override { served.reset(); }

  ProbeReply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return served->call(method, target, body);
  }
  // Pastes both arguments into the JSON unescaped, so they must hold no quotes or backslashes. A
  // failing ASSERT here leaves only this helper; the calling test goes on.
  void activate(const std::string& agentId, const std::string& session) {
    auto r = call("POST", "/v1/agents/activate",
                  R"({"agentId":")" + agentId + R"(","version":"1.0","sessionId":")" + session + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Uses EXPECT because ASSERT needs a function that returns void. Any failure gives an empty id,
  // which callers check before they build further requests from it.
  std::string createTerminal(const std::string& session) {
    auto r = call("POST", "/v1/terminal/create", R"({"sessionId":")" + session + R"(","rows":30,"cols":100})");
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    return j.ok() && j->contains("terminalId") ? (*j)["terminalId"].get<std::string>() : "";
  }

  testing::EmptyHome home;  // the shells of the terminal routes read no start-up files
  // Must precede `inferencer`, whose initialiser takes this folder's path: members are initialised
  // in the order of their declaration.
  testing::TempDir dir;
  std::shared_ptr<AgentInferencer> inferencer = NewAgentInferencer(dir.path());
  // Shared with the API, so a key that a test adds or removes here counts for the running server's
  // next request.
  std::shared_ptr<APIKeyAuthProvider> keys = std::make_shared<APIKeyAuthProvider>();
  AgentHTTPAPI api{inferencer};
  std::unique_ptr<Served> served;
};

TEST_F(AgentHTTPAPITest, BearerKeysAreChecked) {
  keys->AddAPIKey("", "nobody-should-match-blank");  // a key made of nothing is still a key
  // After these three calls the key from SetUp is the only one left, so the refusals below cannot
  // be due to an empty key store.
  keys->RemoveAPIKey("");
  keys->RemoveAPIKey("never-added");  // no error
  struct Case {
    std::optional<std::string> header;
    std::string cause;
  };
  // The checks run in this order: header present and not empty, then the exact prefix "Bearer "
  // with its capital letter, then the key as a whole. With two blanks the prefix matches and the
  // key looked up is " k3y-for-tests". One character too few or too many is refused as well.
  const std::vector<Case> cases = {
      {std::nullopt, "missing Authorization header"},
      {std::string(""), "missing Authorization header"},
      {"bearer " + std::string(kKey), "invalid Authorization header format"},
      {"Basic " + std::string(kKey), "invalid Authorization header format"},
      {std::string("Bearer"), "invalid Authorization header format"},
      {"Bearer  " + std::string(kKey), "invalid API key"},  // the key would begin with a blank
      {std::string("Bearer k3y-for-test"), "invalid API key"},
      {"Bearer " + std::string(kKey) + "x", "invalid API key"},
      // Blanks at the end of a header line are not part of its value.
      {std::string("Bearer "), "invalid Authorization header format"},
  };
  for (const auto& c : cases) {
    // The route would bind the session: a refused request must not reach it.
    auto r = served->call("POST", "/v1/agents/activate", R"({"agentId":"echo","version":"1.0","sessionId":"s"})",
                          c.header);
    EXPECT_EQ(r.status, 401) << c.header.value_or("<none>");
    EXPECT_EQ(r.body, "Authentication failed: " + c.cause + "\n") << c.header.value_or("<none>");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Each of the nine requests asked to bind session "s". That no agent is found for it shows that
  // none of them got past the key check.
  EXPECT_FALSE(inferencer->GetTEEInfo(Context(), "s").ok());

  // A second key for another user works; removing the first leaves only the second.
  keys->AddAPIKey("other", "second-user");
  EXPECT_EQ(served->call("GET", "/v1/agents", "", std::string("Bearer other")).status, 200);
  // Takes effect on the running server: the default key that call() sends is refused from the next
  // request on.
  keys->RemoveAPIKey(kKey);
  EXPECT_EQ(call("GET", "/v1/agents").body, "Authentication failed: invalid API key\n");
}

TEST(AgentHTTPAPIAuth, KeyFromTheSettingAndTheMiddleware) {
  testing::TempDir dir;
  auto inferencer = NewAgentInferencer(dir.path());
  {
    testing::ScopedEnv env;
    // Set before NewAgentHTTPAPI is called, because the key has to be registered by the time the
    // API is built; no provider is set by hand here.
    env.set(kAgentAPIKeySetting, "from-the-setting");
    auto api = NewAgentHTTPAPI(inferencer);
    Served served(*api);
    auto ok = served.call("GET", "/v1/agents", "", std::string("Bearer from-the-setting"));
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, "{\"agents\":null}\n");  // no agent file at all
    EXPECT_EQ(ok.header("Content-Type"), "application/json");
  }
  {
    testing::ScopedEnv env;
    env.set(kAgentAPIKeySetting, "");  // no key at all
    auto api = NewAgentHTTPAPI(inferencer);
    Served served(*api);
    auto r = served.call("GET", "/v1/agents", "", std::string("Bearer from-the-setting"));
    // The token that was accepted above is now refused: an API without a key closes its routes
    // instead of opening them to everyone.
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Authentication failed: invalid API key\n");
  }
  // An empty key registers nothing: "Bearer " and nothing after it is no key.
  APIKeyAuthProvider none;
  // Built by hand, because over a connection the blank at the end of the header line would be
  // dropped and the format check would answer first. Here the prefix is complete and the key after
  // it is empty.
  http::ServerRequest blank;
  blank.headers = {{"Authorization", "Bearer "}};
  EXPECT_EQ(none.Authenticate(blank).error().message(), "invalid API key");

  // "/status" passes without a key; everything else carries the user id to the handler.
  auto provider = std::make_shared<APIKeyAuthProvider>();
  provider->AddAPIKey("abc", "user-7");
  AuthMiddleware auth(provider);
  // The handler stores what it finds in the request's context: std::nullopt means that no user was
  // attached, and `calls` tells a request that was passed on from one answered by the middleware.
  std::optional<std::string> seen;
  int calls = 0;
  auto handler = auth.Middleware([&](http::ServerRequest& req) {
    ++calls;
    seen = authenticatedUser(req.context);
    return http::ServerResponse{};
  });
  http::ServerRequest status;
  status.path = "/status";
  EXPECT_EQ(handler(status).status, 200);
  EXPECT_EQ(seen, std::nullopt);
  http::ServerRequest keyed;
  keyed.path = "/v1/agents";
  // The header name is in lower case on purpose: the look-up must not depend on the case of a
  // name.
  keyed.headers = {{"authorization", "Bearer abc"}};
  EXPECT_EQ(handler(keyed).status, 200);
  EXPECT_EQ(seen, "user-7");
  http::ServerRequest refused;
  refused.path = "/v1/agents";
  EXPECT_EQ(handler(refused).status, 401);
  // Three requests were made and two reached the handler, "/status" and the one with a key. The
  // refused one was answered before it.
  EXPECT_EQ(calls, 2);

  // A provider that authenticates but refuses gets the 403 text.
  class Refusing : public APIKeyAuthProvider {
   public:
    // Only authorization is replaced. The key "abc" still resolves to "user-7" through the base
    // class, and this error's message ends up behind "Authorization failed: ".
    Error Authorize(const std::string& user, const std::string& path, const std::string& method) override {
      return Error(user + " may not " + method + " " + path);
    }
  };
  auto refusing = std::make_shared<Refusing>();
  refusing->AddAPIKey("abc", "user-7");
  // The AuthMiddleware is a temporary that is gone after this statement, so the returned handler
  // has to own whatever it uses later.
  auto denied = AuthMiddleware(refusing).Middleware([](http::ServerRequest&) { return http::ServerResponse{}; });
  // The request from above is used again with its path and key. The method is filled in because
  // the refusal text quotes it.
  keyed.method = "GET";
  auto r = denied(keyed);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Authorization failed: user-7 may not GET /v1/agents\n");
}

TEST_F(AgentHTTPAPITest, AgentRoutesAnswerWithTheirReplies) {
  // Each entry is a file name without "agent_" and its ending, so agent_wasmy_1.0.wasm is listed
  // as "wasmy_1.0" next to the shared objects, in alphabetical order.
  EXPECT_EQ(call("GET", "/v1/agents").body, "{\"agents\":[\"base_1.0\",\"echo_1.0\",\"wasmy_1.0\"]}\n");

  // The unknown member "extra" must not make the body invalid; only known members are read.
  auto r = call("POST", "/v1/agents/activate",
                R"({"agentId":"echo","version":"1.0","sessionId":"s1","config":{"colour":"blue","n":2},"extra":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"agentId\":\"echo\",\"sessionId\":\"s1\",\"status\":\"activated\"}\n");
  // The configuration reached the plug-in (with the loader's own entries).
  r = call("GET", "/v1/tee?sessionId=s1");
  ASSERT_EQ(r.status, 200) << r.body;
  auto tee = json::parse(r.body);
  ASSERT_TRUE(tee.ok());
  EXPECT_EQ((*tee)["config"]["colour"], "blue");
  EXPECT_EQ((*tee)["config"]["agentID"], "echo");
  // Activation started the plug-in exactly once.
  EXPECT_EQ((*tee)["starts"], 1);

  r = call("POST", "/v1/inference",
           R"({"sessionId":"s1","input":"hello","history":[{"role":"user","content":"before"}],"parameters":{"p":1}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The plug-in appends the parameters to its output as JSON and counts the history entries, so
  // this one reply shows that input, parameters, history and session id all arrived. The line end
  // is a separate literal because a raw string would keep the backslash.
  EXPECT_EQ(r.body, R"({"output":"echo: hello {\"p\":1}","metadata":{"history":1,"session":"s1"}})" "\n");

  // A plug-in without a schema or capabilities is no error: the reply is a JSON null with its line
  // end.
  EXPECT_EQ(call("GET", "/v1/schema?sessionId=s1").body, "null\n");
  EXPECT_EQ(call("GET", "/v1/capabilities?sessionId=s1").body, "null\n");

  r = call("POST", "/v1/memory?sessionId=s1&key=colour", R"({"value":{"shade":"dark","level":3}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"key\":\"colour\",\"status\":\"success\"}\n");
  // The value is compared as it is written out again, with its members sorted: "level" now comes
  // before "shade", although it was stored after it.
  EXPECT_EQ(call("GET", "/v1/memory?sessionId=s1&key=colour").body,
            "{\"key\":\"colour\",\"value\":{\"level\":3,\"shade\":\"dark\"}}\n");

  // A WebAssembly agent answers capability queries but has no schema.
  activate("wasmy", "w1");
  EXPECT_EQ(call("GET", "/v1/capabilities?sessionId=w1").status, 200);
  r = call("GET", "/v1/schema?sessionId=w1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "agent wasmy not found\n");

  r = call("POST", "/v1/agents/deactivate", R"({"sessionId":"s1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"sessionId\":\"s1\",\"status\":\"deactivated\"}\n");
  // Inference on the deactivated session fails as an inferencer error, status 500, with the
  // message as plain text instead of JSON.
  r = call("POST", "/v1/inference", R"({"sessionId":"s1","input":"again"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "no agent active for session s1\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");

  // An agent file that is not there, and an id that may not become a path.
  r = call("POST", "/v1/agents/activate", R"({"agentId":"../../etc/x","version":"1.0","sessionId":"s2"})");
  EXPECT_EQ(r.status, 500);
  // Only this part is compared, since the loader's own reason is also in the text.
  EXPECT_NE(r.body.find("failed to load agent"), std::string::npos) << r.body;
}

TEST_F(AgentHTTPAPITest, MethodsParametersAndBodiesAreCheckedInOrder) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  // Each row passes the checks that come before the one it is about. PUT on the memory route shows
  // the order: without parameters it gets 400 for sessionId, with a session 400 for key, and only
  // with both 405 for the method.
  const std::vector<Case> cases = {
      {"GET", "/v1/agents/activate", "", 405, "Method not allowed\n"},
      {"POST", "/v1/agents", "", 405, "Method not allowed\n"},
      {"GET", "/v1/agents/", "", 404, "404 page not found\n"},
      {"GET", "/v1/agents/extra", "", 404, "404 page not found\n"},
      {"GET", "/v1/inference", "", 405, "Method not allowed\n"},
      {"POST", "/v1/schema", "", 405, "Method not allowed\n"},
      {"GET", "/v1/schema", "", 400, "Missing sessionId parameter\n"},
      {"GET", "/v1/capabilities", "", 400, "Missing sessionId parameter\n"},
      {"GET", "/v1/tee", "", 400, "Missing sessionId parameter\n"},
      // The memory route reads its parameters before it looks at the method.
      {"PUT", "/v1/memory", "", 400, "Missing sessionId parameter\n"},
      {"PUT", "/v1/memory?sessionId=s", "", 400, "Missing key parameter\n"},
      {"PUT", "/v1/memory?sessionId=s&key=k", "", 405, "Method not allowed\n"},
      {"DELETE", "/v1/memory?key=k", "", 400, "Missing sessionId parameter\n"},
      {"POST", "/v1/terminal/read", "", 405, "Method not allowed\n"},
      {"GET", "/v1/terminal/read?terminalId=t", "", 400, "Missing sessionId parameter\n"},
      {"GET", "/v1/terminal/read?sessionId=s", "", 400, "Missing terminalId parameter\n"},
      {"GET", "/v1/terminal/ws?terminalId=t", "", 400, "Missing sessionId parameter\n"},
      {"GET", "/v1/terminal/ws?sessionId=s", "", 400, "Missing terminalId parameter\n"},
      {"POST", "/v1/terminal/ws?sessionId=s&terminalId=t", "", 405, ""},  // the WebSocket layer's refusal
      // Bodies that cannot be read get the reader's own text.
      {"POST", "/v1/agents/activate", "", 400, "EOF\n"},
      {"POST", "/v1/agents/deactivate", "{\"sessionId\":", 400, "unexpected EOF\n"},
      {"POST", "/v1/inference", "[1]", 400, "json: cannot unmarshal array into Go value of type zelvix.InferenceRequest\n"},
      {"POST", "/v1/terminal/create", R"({"sessionId":"s","rows":"24"})", 400,
       "json: cannot unmarshal string into field rows of type int\n"},
      {"POST", "/v1/agents/activate", R"({"agentId":"a","config":[1]})", 400,
       "json: cannot unmarshal array into field config of type map[string]interface {}\n"},
      {"POST", "/v1/memory?sessionId=s&key=k", "x", 400, "invalid character 'x' looking for beginning of value\n"},
      // A call that reaches the inferencer and fails there.
      {"GET", "/v1/terminal/read?sessionId=s&terminalId=t", "", 500, "no agent active for session s\n"},
      {"POST", "/v1/terminal/write", R"({"sessionId":"s","terminalId":"t","data":"x"})", 500,
       "no agent active for session s\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    // An empty `reply` means that only the status is compared.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
    }
  }
}

TEST_F(AgentHTTPAPITest, TerminalRoutesDriveARealShell) {
  activate("base", "t1");
  const std::string id = createTerminal("t1");
  ASSERT_FALSE(id.empty());

  // JSON decoding turns the doubled backslash into one and \n into a line end, which makes the
  // shell run the line. printf then writes octal 377, the single byte 0xFF. The sum matters too:
  // the terminal's echo of the input shows "out-$((6*7))", so "out-42" can only come from the
  // shell having run it.
  auto r = call("POST", "/v1/terminal/write", R"({"sessionId":"t1","terminalId":")" + id +
                                                  R"(","data":"echo out-$((6*7)); printf '\\377'\n"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"written\",\"terminalId\":\"" + id + "\"}\n");

  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && seen.find("\\ufffd") == std::string::npos;) {
    r = call("GET", "/v1/terminal/read?sessionId=t1&terminalId=" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    ASSERT_TRUE(j.ok()) << r.body;
    EXPECT_EQ((*j)["terminalId"], id);
    seen += r.body;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(seen.find("out-42"), std::string::npos) << seen;
  // The shell's byte 0xFF is no UTF-8: it reads as the replacement character.
  EXPECT_NE(seen.find("\\ufffd"), std::string::npos) << seen;

  r = call("POST", "/v1/terminal/resize", R"({"sessionId":"t1","terminalId":")" + id + R"(","rows":40,"cols":120})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"cols\":120,\"rows\":40,\"status\":\"resized\",\"terminalId\":\"" + id + "\"}\n");

  r = call("POST", "/v1/terminal/close", R"({"sessionId":"t1","terminalId":")" + id + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"closed\",\"terminalId\":\"" + id + "\"}\n");
  // The first close removed the terminal, so closing it again is an error and not a second
  // success.
  r = call("POST", "/v1/terminal/close", R"({"sessionId":"t1","terminalId":")" + id + R"("})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "terminal session not found: " + id + "\n");
}

TEST_F(AgentHTTPAPITest, TerminalStreamEchoesTheShell) {
  activate("base", "ws1");
  const std::string id = createTerminal("ws1");
  ASSERT_FALSE(id.empty());
  const std::string target = "/v1/terminal/ws?sessionId=ws1&terminalId=" + id;
  const std::string auth = std::string("Authorization: Bearer ") + kKey;

  // Without a key, and from another site's page, nothing opens.
  EXPECT_EQ(testing::WebSocketProbe(served->port(), target).status(), 401);
  // The key is valid here, so the 403 comes from the Origin header alone: its host is not the one
  // the request is addressed to.
  testing::WebSocketProbe foreign(served->port(), target, {auth, "Origin: http://evil.example"});
  EXPECT_EQ(foreign.status(), 403);

  // A page of the same host may open it.
  testing::WebSocketProbe ws(served->port(), target,
                             {auth, "Origin: http://127.0.0.1:" + std::to_string(served->port())});
  ASSERT_EQ(ws.status(), 101) << ws.refusalBody();
  // Text and binary frames are both taken as shell input. The sums 42 and 56 appear only in the
  // shell's output, not in the terminal's echo of what was sent.
  ASSERT_TRUE(ws.sendText("echo text-$((6*7))\n"));
  ASSERT_TRUE(ws.sendBinary("echo binary-$((7*8))\n"));
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until &&
       (seen.find("text-42") == std::string::npos || seen.find("binary-56") == std::string::npos);) {
    // Output may come in any number of frames, so they are joined before the search. A wait that
    // runs out only leads to the next round.
    if (auto msg = ws.receive(500ms)) seen += *msg;
  }
  EXPECT_NE(seen.find("text-42"), std::string::npos) << seen;
  EXPECT_NE(seen.find("binary-56"), std::string::npos) << seen;

  // Deactivating the session ends its terminal. Input that cannot be written then ends
  // nothing on the stream: it is refused and logged, first for want of an agent, then, with
  // the session back, for want of the terminal, which is gone for good.
  ASSERT_EQ(call("POST", "/v1/agents/deactivate", R"({"sessionId":"ws1"})").status, 200);
  {
    // Set up after the deactivation and before the first lost input, so the file is certain to get
    // the lines that follow from it.
    StandardErrorToFile log(dir.file("stderr.log"));
    // The line is written by a server thread at some time after sendText returns, so the file is
    // read again every 10 ms, for at most ten seconds.
    auto logged = [&](const std::string& line) {
      for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (log.text().find(line) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    ASSERT_TRUE(ws.sendText("echo lost-$((1+1))\n"));
    // This wait has to end before the session is activated again. Otherwise the first input could
    // be handled with the agent already back, and would be logged with the second message instead.
    ASSERT_TRUE(logged("Failed to write to terminal: no agent active for session ws1\n")) << log.text();
    activate("base", "ws1");
    ASSERT_TRUE(ws.sendText("echo lost-$((2+2))\n"));
    // The new activation gives the session an agent again but not its old terminal, so the same id
    // is now unknown. That this input could be sent shows the stream was still open.
    ASSERT_TRUE(logged("Failed to write to terminal: terminal session not found: " + id + "\n")) << log.text();
  }
  // Empties what is still queued until nothing comes for 100 ms. Searching for the bare "lost-"
  // covers both a shell's result and a terminal's echo of the input.
  seen.clear();
  while (auto msg = ws.receive(100ms)) seen += *msg;
  EXPECT_EQ(seen.find("lost-"), std::string::npos) << seen;
  ws.close();
}

TEST_F(AgentHTTPAPITest, TerminalStreamWithoutATerminalSendsOneErrorFrame) {
  activate("base", "b");
  activate("echo", "e");
  activate("wasmy", "w");
  const std::string auth = std::string("Authorization: Bearer ") + kKey;
  struct Case {
    std::string session, terminal, frame;
  };
  // One row for each way the look-up can fail: no agent for the session, a plug-in that keeps no
  // terminals, a WebAssembly agent, and a working terminal agent asked for an unknown id.
  const std::vector<Case> cases = {
      {"nobody", "t", "Error: no agent active for session nobody"},
      {"e", "t", "Error: agent does not support terminal operations"},
      {"w", "t", "Error: agent wasmy not found"},
      {"b", "no-such-terminal", "Error: terminal session not found: no-such-terminal"},
  };
  for (const auto& c : cases) {
    testing::WebSocketProbe ws(served->port(), "/v1/terminal/ws?sessionId=" + c.session + "&terminalId=" + c.terminal,
                               {auth});
    // The upgrade succeeds even though there is no terminal: the look-up comes after it, so the
    // error can no longer be an HTTP status and is sent as a frame.
    ASSERT_EQ(ws.status(), 101) << ws.refusalBody();
    EXPECT_EQ(ws.receive(5s), c.frame);
    EXPECT_EQ(ws.receive(5s), std::nullopt) << "the stream ends after the error";
  }
}

TEST_F(AgentHTTPAPITest, StreamLookUpStopsForAnEndedContext) {
  // Cancelled before the call. Session "any" has no agent either, so the expected text also shows
  // that the context is checked before the session is looked up.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto plugin = inferencer->SessionPlugin(ctx, "any");
  ASSERT_FALSE(plugin.ok());
  EXPECT_EQ(plugin.error().message(), "context canceled");
}

}  // namespace
}  // namespace orvane::zelvix
