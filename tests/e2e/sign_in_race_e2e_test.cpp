// Black-box tests of sign-in under concurrent use: while clients keep using a token (or keep
// signing in), its password is changed, its user deleted or demoted, through the API or by
// another process writing auth.db. Once the change has returned, every request that starts
// after it must see it, in every round.
//
// The clients connect from loopback addresses of their own (127.0.0.10 and up), so each has
// its own rate-limit bucket, and keep to 1 request per 12 ms, below the limit of 100 a second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "api_e2e.h"
#include "platform/os/process.h"
#include "platform/text/json.h"
#include "platform/text/text.h"
#include "support/http_probe.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 8;
constexpr auto kPace = 12ms;

std::string clientAddress(int i) { return "127.0.0." + std::to_string(10 + i); }

// A keep-alive request of a client.
std::string requestText(const std::string& method, const std::string& path, const std::string& token,
                        const std::string& body = "") {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty()) text += "Content-Type: application/json\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

// What the clients saw of one round.
struct Outcome {
  int okBefore = 0;   // answered 200, started before the change had returned
  int after = 0;      // started after the change had returned
  std::vector<std::string> wrong;       // answers that came out otherwise than they must
  std::vector<std::string> tokens;      // tokens that sign-ins handed out (any time)
};

// `threads` clients send `request` over and over, each from its own address, until the round
// ends. `change` runs once every client has had `warmUp` answers and returns whether it took
// effect; the round goes on until every client has sent `afterwards` requests that started
// after `change` returned. An answer to such a request must have status `expected`.
Outcome raceRound(int port, int threads, const std::string& request, int warmUp, int afterwards, int expected,
                  const std::function<bool()>& change) {
  std::atomic<bool> changed{false}, stop{false};
  std::vector<std::atomic<int>> before(threads), after(threads);
  Outcome out;
  std::mutex mu;
  std::vector<std::thread> clients;
  for (int i = 0; i < threads; ++i) {
    clients.emplace_back([&, i] {
      std::unique_ptr<testing::HttpProbe> probe;
      auto next = std::chrono::steady_clock::now();
      while (!stop.load()) {
        std::this_thread::sleep_until(next);
        next += kPace;
        if (!probe || !probe->connected()) probe = std::make_unique<testing::HttpProbe>(port, 10s, clientAddress(i));
        const bool late = changed.load();  // read before the request goes out
        testing::ProbeReply reply;
        if (probe->send(request)) reply = probe->readReply();
        if (reply.status == 0 || text::equalFold(reply.header("Connection"), "close")) probe.reset();
        std::lock_guard lock(mu);
        if (reply.status == 200 && text::startsWith(reply.body, "{\"token\":")) {
          auto parsed = json::parse(reply.body);
          if (parsed.ok()) out.tokens.push_back(parsed->value("token", ""));
        }
        if (late) {
          ++out.after;
          ++after[i];
          if (reply.status != expected) out.wrong.push_back("after the change: " + std::to_string(reply.status) + " " + reply.body);
        } else {
          if (reply.status == 200) ++out.okBefore;
          ++before[i];
        }
      }
    });
  }
  auto each = [&](std::vector<std::atomic<int>>& counts, int n) {
    return eventually([&] {
      for (auto& c : counts) {
        if (c.load() < n) return false;
      }
      return true;
    });
  };
  const bool warmed = each(before, warmUp);
  EXPECT_TRUE(warmed) << "the clients got no answers";
  if (warmed && change()) {
    changed.store(true);
    EXPECT_TRUE(each(after, afterwards));
  }
  stop.store(true);
  for (auto& t : clients) t.join();
  return out;
}

// The sign-in layer's refusal of a token, and the permission layer's of a demoted user.
constexpr int kRefused = 401;
constexpr int kDenied = 403;

class SignInRaceE2E : public ApiE2E {
 protected:
  // A user made by the administrator: its id.
  int64_t createUser(const std::string& name, const std::string& password, const std::string& role) {
    auto headers = api_.csrf();
    auto res = adminCall("POST", "/api/v1/users",
                         json::write(json::Json{{"username", name},
                                                {"email", name + "@example.com"},
                                                {"password", password},
                                                {"role", role}}),
                         headers);
    EXPECT_EQ(res.status, 201) << res.body;
    return body(res)["user"].value("id", int64_t{0});
  }
  bool setRole(int64_t id, const std::string& role) {
    auto res = adminCall("PUT", "/api/v1/users/" + std::to_string(id), json::write(json::Json{{"role", role}}));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200;
  }
  std::string authDB() const { return layout_.appData() + "/data/auth.db"; }

  // An administrator's token lists the users while `demote` takes the role away, round after
  // round (the role given back before each).
  void expectEveryDemotionHolds(const std::function<bool(int64_t id)>& demote) {
    start();
    const int64_t id = createUser("chief", "chief-password", "admin");
    const std::string token = signIn("chief", "chief-password");
    expectEveryRoundHolds([&](int) {
      EXPECT_TRUE(setRole(id, "admin"));
      return raceRound(apiPort_, 8, requestText("GET", "/api/v1/users", token), 5, 15, kDenied,
                       [&] { return demote(id); });
    });
    stop();
  }

  // Runs the rounds of one race and reports, per round, the answers that came too late.
  void expectEveryRoundHolds(const std::function<Outcome(int round)>& round) {
    for (int r = 0; r < kRounds; ++r) {
      Outcome o = round(r);
      EXPECT_GT(o.okBefore, 0) << "round " << r << ": the token never worked";
      EXPECT_GT(o.after, 0) << "round " << r;
      EXPECT_TRUE(o.wrong.empty()) << "round " << r << ": " << o.wrong.size() << " wrong answers (" << o.after
                                   << " requests started after the change), first: " << o.wrong.front();
    }
  }
};

TEST_F(SignInRaceE2E, APasswordChangeEndsATokenInUseForEveryLaterRequest) {
  start();
  createUser("racer", "password-0", "user");
  expectEveryRoundHolds([&](int r) {
    const std::string password = "password-" + std::to_string(r);
    const std::string token = signIn("racer", password);
    const std::string own = signIn("racer", password);
    const std::string next = "password-" + std::to_string(r + 1);
    return raceRound(apiPort_, 8, requestText("GET", "/api/v1/users/profile", token), 5, 15, kRefused, [&] {
      auto res = signedCall("PUT", "/api/v1/users/profile/password", own,
                            json::write(json::Json{{"current_password", password}, {"new_password", next}}));
      EXPECT_EQ(res.status, 200) << res.body;
      return res.status == 200;
    });
  });
  stop();
}

TEST_F(SignInRaceE2E, DeletingAUserEndsItsTokenInUseForEveryLaterRequest) {
  start();
  expectEveryRoundHolds([&](int r) {
    const std::string name = "doomed" + std::to_string(r);
    const int64_t id = createUser(name, "doomed-password", "user");
    const std::string token = signIn(name, "doomed-password");
    return raceRound(apiPort_, 8, requestText("GET", "/api/v1/users/profile", token), 5, 15, kRefused, [&] {
      auto res = adminCall("DELETE", "/api/v1/users/" + std::to_string(id));
      EXPECT_EQ(res.status, 200) << res.body;
      return res.status == 200;
    });
  });
  stop();
}

TEST_F(SignInRaceE2E, ADemotionThroughTheAPIHoldsForEveryLaterRequest) {
  expectEveryDemotionHolds([&](int64_t id) { return setRole(id, "user"); });
}

TEST_F(SignInRaceE2E, ADemotionWrittenByAnotherProcessHoldsForEveryLaterRequest) {
  expectEveryDemotionHolds([&](int64_t id) {
    ProcessOptions opts;
    opts.argv = {"sqlite3", "-cmd", ".timeout 5000", authDB(),
                 "UPDATE users SET role = 'user' WHERE id = " + std::to_string(id)};
    auto ran = runProcess(Context::background(), opts);
    EXPECT_TRUE(ran.ok() && ran->success()) << (ran.ok() ? ran->err : ran.error().message());
    return ran.ok() && ran->success();
  });
}

// Sign-ins with the old password that overlap a change: none of the tokens they hand out is
// valid once the change has returned, and none that starts after it succeeds.
TEST_F(SignInRaceE2E, SignInsAcrossAPasswordChangeGiveNoTokenThatOutlivesIt) {
  start();
  createUser("hurried", "hurried-0", "user");
  expectEveryRoundHolds([&](int r) {
    const std::string password = "hurried-" + std::to_string(r);
    const std::string next = "hurried-" + std::to_string(r + 1);
    const std::string own = signIn("hurried", password);
    const std::string login = json::write(json::Json{{"username", "hurried"}, {"password", password}});
    Outcome o = raceRound(apiPort_, 6, requestText("POST", "/api/v1/auth/login", "", login), 1, 1, kRefused, [&] {
      auto res = signedCall("PUT", "/api/v1/users/profile/password", own,
                            json::write(json::Json{{"current_password", password}, {"new_password", next}}));
      EXPECT_EQ(res.status, 200) << res.body;
      return res.status == 200;
    });
    for (const auto& token : o.tokens) {
      auto res = signedCall("GET", "/api/v1/users/profile", token);
      if (res.status != kRefused) o.wrong.push_back("a token of the old password: " + std::to_string(res.status));
    }
    return o;
  });
  stop();
}

}  // namespace
}  // namespace orvane::e2e
