// The agent runtime's own HTTP interface: fourteen exact-path routes under "/v1" over one
// `AgentInferencer` (agents, activation, inference, schema, capabilities, memory, the
// execution environment's description and terminals, with a terminal stream over a
// WebSocket), every one behind bearer API-key authentication.
//
//   auto api = NewAgentHTTPAPI(inferencer);   // the key of the setting AGENT_API_KEY
//   http::Router mux;
//   api->RegisterHandlers(mux);               // served by whoever owns a listener
//
// The handlers check the method themselves (405 "Method not allowed"); their failures are
// plain text (message and a line feed), their successes one JSON object. Every inferencer
// call gets a deadline derived from the request's context.
//
// Keys are kept as SHA-256 digests and a presented key is compared against every entry in
// constant time, so neither the table nor the time of a refusal tells anything about a key.
// No key is ever logged.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "zelvix/agent_inferencer.h"
#include "zelvix/terminal/terminal.h"

namespace orvane::zelvix {

// The setting that holds the agent API key (no default; empty registers no key).
inline constexpr const char* kAgentAPIKeySetting = "AGENT_API_KEY";
// The user id of that key.
inline constexpr const char* kAgentAPIKeyUser = "test-user";

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // The caller's user id, or why the request is not authenticated.
  virtual Result<std::string> Authenticate(const http::ServerRequest& req) = 0;
  // None when the user may use the path with the method.
  virtual Error Authorize(const std::string& userId, const std::string& path, const std::string& method) = 0;
};

// Bearer API keys mapped to user ids; every authenticated user may use every route.
class APIKeyAuthProvider : public AuthProvider {
 public:
  // Sets the key's entry (a later call for the same key replaces the user id).
  void AddAPIKey(const std::string& key, const std::string& userId);
  // Removes the key's entry; an absent key is no error.
  void RemoveAPIKey(const std::string& key);

  // "missing Authorization header", "invalid Authorization header format" (anything but
  // "Bearer " in this spelling) or "invalid API key". The key is everything after "Bearer ",
  // not trimmed.
  Result<std::string> Authenticate(const http::ServerRequest& req) override;
  Error Authorize(const std::string& userId, const std::string& path, const std::string& method) override;

 private:
  std::map<std::string, std::string> apiKeys_;  // SHA-256 of the key -> user id
  std::shared_mutex mu_;
};

// Authenticates and authorizes every request before the handler it wraps (401
// "Authentication failed: %v", 403 "Authorization failed: %v"); the path "/status" passes
// unauthenticated. The handler finds the user id with `authenticatedUser`.
class AuthMiddleware {
 public:
  explicit AuthMiddleware(std::shared_ptr<AuthProvider> provider) : provider_(std::move(provider)) {}
  http::Handler Middleware(http::Handler next) const;

 private:
  std::shared_ptr<AuthProvider> provider_;
};

// The user id the authentication layer put into a request's context.
std::optional<std::string> authenticatedUser(const Context& ctx);

class AgentHTTPAPI {
 public:
  // No key registered: use `NewAgentHTTPAPI` for the configured one.
  explicit AgentHTTPAPI(std::shared_ptr<AgentInferencer> inferencer);

  // A new middleware over `provider`; routes registered afterwards use it.
  void SetAuthProvider(std::shared_ptr<AuthProvider> provider);
  // The fourteen routes, exact paths, each wrapped by the current middleware. The API must
  // outlive the router.
  void RegisterHandlers(http::Router& mux) const;

 private:
  http::ServerResponse handleAgents(http::ServerRequest& req) const;
  http::ServerResponse handleActivate(http::ServerRequest& req) const;
  http::ServerResponse handleDeactivate(http::ServerRequest& req) const;
  http::ServerResponse handleInference(http::ServerRequest& req) const;
  http::ServerResponse handleSchema(http::ServerRequest& req) const;
  http::ServerResponse handleCapabilities(http::ServerRequest& req) const;
  http::ServerResponse handleMemory(http::ServerRequest& req) const;
  http::ServerResponse handleTEE(http::ServerRequest& req) const;
  http::ServerResponse handleTerminalCreate(http::ServerRequest& req) const;
  http::ServerResponse handleTerminalResize(http::ServerRequest& req) const;
  http::ServerResponse handleTerminalWrite(http::ServerRequest& req) const;
  http::ServerResponse handleTerminalRead(http::ServerRequest& req) const;
  http::ServerResponse handleTerminalClose(http::ServerRequest& req) const;
  http::ServerResponse handleTerminalWebSocket(http::ServerRequest& req) const;

  // The output channel of a terminal of the session's plug-in, from the plug-in's terminal
  // manager ("agent does not support terminal operations" for a plug-in that keeps none).
  Result<std::shared_ptr<ChunkChannel>> getTerminalOutputChannel(const Context& ctx, const std::string& sessionId,
                                                                 const std::string& terminalId) const;

  const std::shared_ptr<AgentInferencer> inferencer_;
  std::shared_ptr<AuthMiddleware> authMiddleware_;
};

// The API over `inferencer` with the key of the setting AGENT_API_KEY registered for the
// user "test-user" (none when the setting is empty).
std::shared_ptr<AgentHTTPAPI> NewAgentHTTPAPI(std::shared_ptr<AgentInferencer> inferencer);

}  // namespace orvane::zelvix
