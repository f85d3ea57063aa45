// API tokens (table api_tokens).
//
// A token's value is never stored: the token column holds its first 8 characters, ":", and
// the hex SHA-256 of the whole value (`StoredTokenForm`). `CreateToken` stores that form and
// leaves the value in the caller's record, so that the creation reply can show it once;
// `GetTokenByValue` hashes the presented value the same way to find the row. Records read
// back carry the stored form in `Token`.
//
// Expiry is compared as a time, whatever the offset the times were written with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/auth_db.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/store/kept_reads.h"

namespace orvane::database {

// "<first 8 characters>:<64 hex digits of SHA-256(value)>".
std::string StoredTokenForm(std::string_view value);

// True when `expiresAt` is present and earlier than `now`; a token that expires exactly at
// `now`, or never, has not expired.
bool TokenExpired(const APIToken& token, const Time& now);

class TokenRepository {
 public:
  explicit TokenRepository(DBHandle db) : db_(std::move(db)) {}

  // Sets CreatedAt to now, inserts the row (token column in the stored form) and writes the
  // new id into `token.ID`; `token.Token` keeps the value as given.
  Error CreateToken(const Context& ctx, APIToken& token);
  Result<APIToken> GetTokenByID(const Context& ctx, int64_t id);
  // The token whose value is `value`; "token expired" when its expiry lies before now.
  Result<APIToken> GetTokenByValue(const Context& ctx, const std::string& value);
  // Every token of the user (expired ones too), by ascending id. What was read is reused
  // until the database changes.
  Result<std::vector<APIToken>> ListTokensForUser(const Context& ctx, int64_t userID);
  // Stores description and expiry of `token.ID`.
  Error UpdateToken(const Context& ctx, const APIToken& token);
  Error DeleteToken(const Context& ctx, int64_t id);
  // Deletes the tokens whose expiry lies before now; returns how many.
  Result<int64_t> DeleteExpiredTokens(const Context& ctx);

 private:
  DBHandle db_;
  sqlite::KeptReads<int64_t, std::vector<APIToken>> lists_;
};

std::shared_ptr<TokenRepository> NewTokenRepository(DBHandle db);

}  // namespace orvane::database
