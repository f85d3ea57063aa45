/*
 * Stores API tokens in one table and reads them back as records. Single look-ups go through
 * getToken, which turns the first row into a record or a look-up error, while the list runs its
 * own row loop inside a kept read. A value is put into its stored form on insert and again on
 * look-up by value, so both must keep using the same function.
 */
#include "database/token_repository.h"

#include "database/lookup.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace orvane::database {

namespace {

// The token columns; each look-up below appends its condition as one literal, so that its
// statement text is fixed at compile time.
#define TOKEN_SELECT "SELECT id, user_id, token, description, expires_at, created_at FROM api_tokens "

// Targets are filled by position, so their order must follow the columns of TOKEN_SELECT.
Error scanToken(sqlite::Rows& rows, APIToken& t) {
  return rows.scan(t.ID, t.UserID, t.Token, t.Description, t.ExpiresAt, t.CreatedAt);
}

Result<APIToken> getToken(const DBHandle& db, const Context& ctx, const std::string& sql, sqlite::Value key) {
  auto rows = db->query(ctx, sql, {std::move(key)});
  APIToken t;
  if (Error err = scanFirst(rows, t, scanToken)) return lookupError(err, "token");
  return t;
}

// A token without expiry is stored as null, which DeleteExpiredTokens passes over.
sqlite::Value expiryValue(const APIToken& t) {
  if (!t.ExpiresAt) return nullptr;
  return storedTime(*t.ExpiresAt);
}

}  // namespace

// The digest covers the whole value, the prefix included: "abcdefghij" gives "abcdefgh:" and 64
// hex digits. Changing this form makes rows already stored unfindable by value.
std::string StoredTokenForm(std::string_view value) {
  return text::firstChars(value, 8) + ":" + crypto::sha256Hex(value);
}

bool TokenExpired(const APIToken& token, const Time& now) { return token.ExpiresAt && *token.ExpiresAt < now; }

std::shared_ptr<TokenRepository> NewTokenRepository(DBHandle db) {
  return std::make_shared<TokenRepository>(std::move(db));
}

Error TokenRepository::CreateToken(const Context& ctx, APIToken& token) {
  // Set before the insert, so the caller's record changes even when the insert fails.
  token.CreatedAt = Time::now();
  auto r = db_->exec(ctx,
                     "INSERT INTO api_tokens (user_id, token, description, expires_at, created_at) "
                     "VALUES (?, ?, ?, ?, ?)",
                     {token.UserID, StoredTokenForm(token.Token), token.Description, expiryValue(token),
                      storedTime(token.CreatedAt)});
  if (!r.ok()) return Error::wrap("failed to create token", r.error());
  if (r->lastInsertId <= 0) return Error("failed to get token ID: no row id after the insert");
  token.ID = r->lastInsertId;
  return Error();
}

// Expiry is not checked here; an expired token is returned like another.
Result<APIToken> TokenRepository::GetTokenByID(const Context& ctx, int64_t id) {
  return getToken(db_, ctx, TOKEN_SELECT "WHERE id = ?", id);
}

Result<APIToken> TokenRepository::GetTokenByValue(const Context& ctx, const std::string& value) {
  auto t = getToken(db_, ctx, TOKEN_SELECT "WHERE token = ?", StoredTokenForm(value));
  if (!t.ok()) return t;
  // Checked after the row is found, so an unknown value gives the look-up error and an expired one
  // gives this message.
  if (TokenExpired(t.value(), Time::now())) return Error("token expired");
  return t;
}

Result<std::vector<APIToken>> TokenRepository::ListTokensForUser(const Context& ctx, int64_t userID) {
  return lists_.read(*db_, ctx, userID, [&]() -> Result<std::vector<APIToken>> {
    auto rows = db_->query(ctx, TOKEN_SELECT "WHERE user_id = ?", {userID});
    if (rows.err()) return Error::wrap("failed to query tokens", rows.err());
    std::vector<APIToken> tokens;
    while (rows.next()) {
      APIToken t;
      if (auto e = scanToken(rows, t)) return Error::wrap("failed to scan token", e);
      tokens.push_back(std::move(t));
    }
    // The loop also ends when reading fails, so without this check a partial list would pass as
    // complete.
    if (rows.err()) return Error::wrap("error iterating token rows", rows.err());
    return tokens;
  });
}

Error TokenRepository::UpdateToken(const Context& ctx, const APIToken& token) {
  // The token column is left alone, so a record read back can be passed in. An id that matches no
  // row still succeeds.
  auto r = db_->exec(ctx, "UPDATE api_tokens SET description = ?, expires_at = ? WHERE id = ?",
                     {token.Description, expiryValue(token), token.ID});
  if (!r.ok()) return Error::wrap("failed to update token", r.error());
  return Error();
}

Error TokenRepository::DeleteToken(const Context& ctx, int64_t id) {
  auto r = db_->exec(ctx, "DELETE FROM api_tokens WHERE id = ?", {id});
  if (!r.ok()) return Error::wrap("failed to delete token", r.error());
  return Error();
}

Result<int64_t> TokenRepository::DeleteExpiredTokens(const Context& ctx) {
  // Compared as instants: julianday reads the stored text with its offset, so rows written
  // with different offsets still order correctly.
  auto r = db_->exec(ctx,
                     "DELETE FROM api_tokens WHERE expires_at IS NOT NULL AND julianday(expires_at) < julianday(?)",
                     {storedTime(Time::now())});
  if (!r.ok()) return Error::wrap("failed to delete expired tokens", r.error());
  return r->rowsAffected;
}

}  // namespace orvane::database
