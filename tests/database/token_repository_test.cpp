/*
 * Checks the repository that keeps API tokens in SQLite, where a token's value is stored as a
 * short prefix and a SHA-256 digest and a look-up by value hashes what it is given. The fixture
 * takes its database from AuthDBTest and puts a repository on top. Rows come in through create(),
 * or as hand-written SQL when a test needs contents that the repository would not produce. Expiry
 * is checked in the pure comparison, at the look-up and in the bulk delete, with times in
 * different offsets. The remaining tests fix which fields an update changes, the error texts and
 * the effect of a cancelled context.
 */
#include "database/token_repository.h"

#include <chrono>

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "platform/os/fs.h"

namespace orvane::database {
namespace {

using namespace std::chrono_literals;
using testing::AuthDBTest;
using testing::sqliteCli;

constexpr const char* kSha256OfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class TokenRepositoryTest : public AuthDBTest {
 protected:
  // The base set-up must run first, because it opens the database that the repository needs. If it
  // failed, authDB_ is null and no repository is built on it.
  void SetUp() override {
    AuthDBTest::SetUp();
    if (authDB_) tokens_ = NewTokenRepository(db());
  }
  // Returns the record as CreateToken left it, with ID and CreatedAt filled in and the plain value
  // still in Token. The check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  APIToken create(const std::string& value, std::optional<Time> expires = std::nullopt, int64_t user = 1,
                  const std::string& description = "test") {
    APIToken t;
    t.UserID = user;
    t.Token = value;
    t.Description = description;
    t.ExpiresAt = expires;
    Error e = tokens_->CreateToken(Context(), t);
    EXPECT_FALSE(e) << e.message();
    return t;
  }
  // A row written by hand with an expiry text of our choosing.
  void insertRaw(const std::string& value, const std::string& expiresText) {
    // The value is stored in its hashed form so that GetTokenByValue can find the row, while the
    // expiry text goes in untouched. The row belongs to user 1, who must exist for the foreign
    // key.
    auto r = db()->exec(Context(),
                        "INSERT INTO api_tokens (user_id, token, description, expires_at, created_at) "
                        "VALUES (1, ?, 'raw', ?, '2024-01-02 03:04:05')",
                        {StoredTokenForm(value), expiresText});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::shared_ptr<TokenRepository> tokens_;
};

// Changes the offset the time is shown in and leaves the instant alone.
Time inOffset(Time t, int32_t offset) {
  t.offset = offset;
  return t;
}

TEST(StoredTokenFormTest, PrefixColonAndHexDigest) {
  EXPECT_EQ(StoredTokenForm("abc"), std::string("abc:") + kSha256OfAbc);
  // Eight characters and the colon make 9, and the digest adds 64 hexadecimal digits, so the form
  // has 73 characters whatever the length of the value.
  const std::string form = StoredTokenForm("0123456789abcdef");
  EXPECT_EQ(form.substr(0, 9), "01234567:");
  EXPECT_EQ(form.size(), 9u + 64u);
  // The prefix counts characters, not bytes.
  EXPECT_EQ(StoredTokenForm("ééééééééé").substr(0, 17), "éééééééé:");
  // Both values begin with 01234567, so the difference in the last letter can show in the digest
  // alone.
  EXPECT_NE(StoredTokenForm("0123456789abcdef"), StoredTokenForm("0123456789abcdeF"));
}

TEST(TokenExpiredTest, ComparesInstants) {
  // The nanoseconds are set to 500 so that one step either way stays within the same second, and a
  // comparison of whole seconds would miss it.
  Time now;
  now.sec = 1704164645;
  now.nsec = 500;
  // A token is still valid at the exact instant of its expiry and expired one nanosecond later.
  // The last two cases mislead by clock reading: an hour ago shown ten hours ahead reads nine
  // hours later than now, yet has expired.
  struct Case {
    const char* name;
    std::optional<Time> expires;
    bool want;
  } cases[] = {
      {"never", std::nullopt, false},
      {"exactly now", now, false},
      {"a nanosecond before", now.add(-1ns), true},
      {"a nanosecond after", now.add(1ns), false},
      {"an hour before, shown ten hours ahead", inOffset(now.add(-1h), 36000), true},
      {"an hour after, shown ten hours behind", inOffset(now.add(1h), -36000), false},
  };
  for (const auto& c : cases) {
    APIToken t;
    t.ExpiresAt = c.expires;
    EXPECT_EQ(TokenExpired(t, now), c.want) << c.name;
  }
}

TEST_F(TokenRepositoryTest, ValueIsNeverStoredOnlyItsDigest) {
  const std::string value = "tok_7f3a9c1e5b2d8f604a1c3e5b7d9f0a2c";
  APIToken t = create(value);
  EXPECT_GT(t.ID, 0);
  EXPECT_EQ(t.Token, value);  // the creation reply can show it once
  EXPECT_FALSE(t.CreatedAt.isZero());

  // The row is read with the command-line tool, outside the repository, so it shows the column as
  // it is stored.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT token FROM api_tokens;"), StoredTokenForm(value) + "\n");
  // The database is closed before its file is read, so that the written row is in the bytes being
  // searched.
  ASSERT_FALSE(authDB_->Close());
  auto bytes = fs::readFile(dbPath());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->find(value), std::string::npos);
  // The first eight characters are stored in the clear by design, so the remainder of the value is
  // searched for on its own.
  EXPECT_EQ(bytes->find(value.substr(8)), std::string::npos);
  authDB_.reset();
}

TEST_F(TokenRepositoryTest, LookUpByValueHashesThePresentedValue) {
  const std::string value = "value-of-some-length-42";
  APIToken t = create(value);

  auto found = tokens_->GetTokenByValue(Context(), value);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->ID, t.ID);
  EXPECT_EQ(found->UserID, 1);
  EXPECT_EQ(found->Token, StoredTokenForm(value));
  EXPECT_EQ(found->Description, "test");
  EXPECT_EQ(found->CreatedAt, t.CreatedAt);

  // The stored form itself, or a part of it, finds nothing.
  for (const std::string& wrong : {StoredTokenForm(value), value.substr(0, 8), value + "x", std::string()}) {
    // Whatever is presented gets hashed, so presenting the stored form hashes it a second time and
    // matches no row.
    auto miss = tokens_->GetTokenByValue(Context(), wrong);
    ASSERT_FALSE(miss.ok()) << wrong;
    EXPECT_EQ(miss.error().message(), "token not found: sql: no rows in result set");
    // The wrapped error still identifies itself as the no-rows error, so callers can test for its
    // kind without comparing texts.
    EXPECT_TRUE(isError(miss.error(), sqlite::errNoRows()));
  }
}

TEST_F(TokenRepositoryTest, ExpiryAtTheLookUp) {
  const Time now = Time::now();
  create("never-expires-token", std::nullopt);
  create("expired-an-hour-ago", now.add(-1h));
  // Kept so that the same expired row can be read by its id further down.
  APIToken recent = create("expired-a-second-ago", now.add(-1s));
  create("expires-in-an-hour", now.add(1h));

  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"never-expires-token", true},
      {"expired-an-hour-ago", false},
      {"expired-a-second-ago", false},
      {"expires-in-an-hour", true},
  };
  for (const auto& c : cases) {
    auto r = tokens_->GetTokenByValue(Context(), c.value);
    EXPECT_EQ(r.ok(), c.ok) << c.value;
    // The expired row still exists, and its message differs from the one for an unknown token.
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "token expired");
    }
  }
  // By id, an expired token is returned without complaint.
  auto byID = tokens_->GetTokenByID(Context(), recent.ID);
  ASSERT_TRUE(byID.ok()) << byID.error().message();
  ASSERT_TRUE(byID->ExpiresAt.has_value());
  EXPECT_EQ(*byID->ExpiresAt, *recent.ExpiresAt);
}

TEST_F(TokenRepositoryTest, ExpiryComparesTimesNotTexts) {
  const Time now = Time::now();
  // Text order and time order disagree for both rows.
  insertRaw("future-far-west", sqlite::formatTime(inOffset(now.add(1h), -36000)));
  // Taking now as 12:00 UTC, the first row expires at 13:00 but is written as 03:00-10:00, which
  // sorts before now. This one expired at 11:00 but is written as 21:00+10:00, which sorts after
  // it.
  insertRaw("past-far-east", sqlite::formatTime(inOffset(now.add(-1h), 36000)));

  EXPECT_TRUE(tokens_->GetTokenByValue(Context(), "future-far-west").ok());
  EXPECT_EQ(tokens_->GetTokenByValue(Context(), "past-far-east").error().message(), "token expired");

  // The bulk delete must follow the same rule as the look-up. Afterwards the message for the
  // deleted row changes from expired to not found.
  auto deleted = tokens_->DeleteExpiredTokens(Context());
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(deleted.value(), 1);
  EXPECT_TRUE(tokens_->GetTokenByValue(Context(), "future-far-west").ok());
  EXPECT_EQ(tokens_->GetTokenByValue(Context(), "past-far-east").error().message(),
            "token not found: sql: no rows in result set");
}

TEST_F(TokenRepositoryTest, DeleteExpiredTokensLeavesTheRest) {
  const Time now = Time::now();
  create("a-never", std::nullopt);
  create("b-past-1", now.add(-2h));
  create("c-past-2", now.add(-1s));
  create("d-future", now.add(1h));
  auto n = tokens_->DeleteExpiredTokens(Context());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 2);
  auto left = tokens_->ListTokensForUser(Context(), 1);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].Token, StoredTokenForm("a-never"));
  EXPECT_EQ((*left)[1].Token, StoredTokenForm("d-future"));
  // The fallback of -1 keeps a failed call from passing as a count of zero.
  EXPECT_EQ(tokens_->DeleteExpiredTokens(Context()).valueOr(-1), 0);
}

TEST_F(TokenRepositoryTest, NoExpiryReadsBackAbsentAndLeavesTheJsonKeyOut) {
  APIToken t = create("no-expiry-token-value");
  // An absent expiry is stored as SQL NULL, not as an empty text. In the JSON the key is then
  // missing altogether.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT typeof(expires_at) FROM api_tokens;"), "null\n");
  auto back = tokens_->GetTokenByID(Context(), t.ID);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->ExpiresAt.has_value());
  std::string written;
  json::Writer w(written);
  writeJson(w, back.value());
  EXPECT_EQ(written.find("expires_at"), std::string::npos) << written;
}

TEST_F(TokenRepositoryTest, ListUpdateAndDelete) {
  auto none = tokens_->ListTokensForUser(Context(), 1);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  APIToken a = create("first-token-value", Time::now().add(-1h), 1, "old");
  // The empty description must come back as an empty text, which is distinct from the NULL that
  // cannot be read.
  APIToken b = create("second-token-value", std::nullopt, 1, "");
  auto list = tokens_->ListTokensForUser(Context(), 1);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);  // the expired one too
  EXPECT_EQ((*list)[0].ID, a.ID);
  EXPECT_EQ((*list)[1].ID, b.ID);
  EXPECT_EQ((*list)[1].Description, "");

  const Time later = Time::now().add(48h);
  a.Description = "renewed";
  a.ExpiresAt = later;
  // UpdateToken writes the description and the expiry and ignores the value. Otherwise the token
  // already handed out would stop working.
  a.Token = "ignored-by-update";
  ASSERT_FALSE(tokens_->UpdateToken(Context(), a));
  auto back = tokens_->GetTokenByID(Context(), a.ID);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Description, "renewed");
  EXPECT_EQ(back->ExpiresAt, std::optional<Time>(later));
  EXPECT_EQ(back->Token, StoredTokenForm("first-token-value"));
  EXPECT_EQ(back->CreatedAt, (*list)[0].CreatedAt);
  // The token had expired an hour ago, so this look-up succeeds only because the update moved its
  // expiry 48 hours ahead.
  EXPECT_TRUE(tokens_->GetTokenByValue(Context(), "first-token-value").ok());

  // Clearing the expiry must write NULL over the old time, not leave that time in place.
  a.ExpiresAt.reset();
  ASSERT_FALSE(tokens_->UpdateToken(Context(), a));
  EXPECT_FALSE(tokens_->GetTokenByID(Context(), a.ID)->ExpiresAt.has_value());

  ASSERT_FALSE(tokens_->DeleteToken(Context(), a.ID));
  EXPECT_FALSE(tokens_->DeleteToken(Context(), 12345));  // no such row: still success
  EXPECT_EQ(tokens_->GetTokenByID(Context(), a.ID).error().message(),
            "token not found: sql: no rows in result set");
  EXPECT_EQ(count("api_tokens"), 1);
}

TEST_F(TokenRepositoryTest, CreateFailures) {
  create("duplicate-token-value");
  // Equal values give equal stored forms, so the unique constraint on the column catches a
  // repeated token although the value itself is not stored. The expected texts carry SQLite's own
  // message after the repository's prefix.
  struct Case {
    std::string value;
    int64_t user;
    const char* want;
  } cases[] = {
      {"duplicate-token-value", 1, "failed to create token: UNIQUE constraint failed: api_tokens.token"},
      {"unknown-user-token", 999, "failed to create token: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    APIToken t;
    t.UserID = c.user;
    t.Token = c.value;
    EXPECT_EQ(tokens_->CreateToken(Context(), t).message(), c.want);
  }
  EXPECT_EQ(count("api_tokens"), 1);
}

TEST_F(TokenRepositoryTest, NullDescriptionCannotBeRead) {
  // Leaving the description out makes it NULL. The row is the first in its table, so it gets id 1
  // and can be read by id although its token is not in the hashed form.
  ASSERT_TRUE(db()->exec(Context(), "INSERT INTO api_tokens (user_id, token) VALUES (1, 'legacy')").ok());
  const std::string scanErr =
      "sql: Scan error on column index 3, name \"description\": converting NULL to string is unsupported";
  EXPECT_EQ(tokens_->GetTokenByID(Context(), 1).error().message(), "failed to get token: " + scanErr);
  // One unreadable row fails the whole list, with a different prefix from the single read.
  EXPECT_EQ(tokens_->ListTokensForUser(Context(), 1).error().message(), "failed to scan token: " + scanErr);
}

TEST_F(TokenRepositoryTest, EveryOperationHonoursItsContext) {
  APIToken t = create("context-token-value");
  // The context is cancelled before the first call, so each operation has to refuse its work. The
  // final count shows that no delete removed the row and that the create added none.
  auto [ctx, cancel] = Context::withCancel(Context());
  cancel();
  EXPECT_EQ(tokens_->GetTokenByID(ctx, t.ID).error().message(), "failed to get token: context canceled");
  EXPECT_EQ(tokens_->ListTokensForUser(ctx, 1).error().message(), "failed to query tokens: context canceled");
  EXPECT_EQ(tokens_->DeleteToken(ctx, t.ID).message(), "failed to delete token: context canceled");
  EXPECT_EQ(tokens_->DeleteExpiredTokens(ctx).error().message(), "failed to delete expired tokens: context canceled");
  EXPECT_EQ(tokens_->UpdateToken(ctx, t).message(), "failed to update token: context canceled");
  APIToken n;
  n.UserID = 1;
  n.Token = "never-written";
  EXPECT_TRUE(isError(tokens_->CreateToken(ctx, n), contextCanceled()));
  EXPECT_EQ(count("api_tokens"), 1);
}

}  // namespace
}  // namespace orvane::database
