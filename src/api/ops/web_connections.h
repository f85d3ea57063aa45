// Web connections: records of connections to outside web services, kept in memory, with
// routes to list, read, create, change, delete and test them (every route acts for user 1),
// the page that completes an OAuth authorisation in a pop-up window, and the local link
// token for the OAuth-link broker's widget.
//
// Credentials are write-only: create and change take them and the service keeps them, but
// no reply carries them. The callback page posts its message only to the GUI's origin.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/http/router.h"
#include "platform/text/json.h"

namespace orvane::api {

struct WebConnection {
  std::string id;
  std::string name;
  std::string provider;
  std::string status;
  std::string authType;
  json::Json credentials;  // an object, or null
  std::vector<std::string> scopes;
  Time lastConnected;
  Time createdAt;
  Time updatedAt;
  int64_t ownerId = 0;
};

// The record as replies carry it: never the credentials; "scopes" left out when empty.
json::OrderedJson toJson(const WebConnection& c);

// The origin the OAuth callback page addresses its message to: the setting
// ORVANE_GUI_ORIGIN, else "http://localhost:<guiPort>", the address start-up opens.
std::string GUIOriginSetting(int guiPort);

// The OAuth callback page for these query values: every value is written into its script
// as an escaped string literal.
std::string oauthCallbackPage(const std::string& code, const std::string& state, const std::string& guiOrigin);

class WebConnectionsService {
 public:
  explicit WebConnectionsService(std::string guiOrigin) : guiOrigin_(std::move(guiOrigin)) {}

  // "connection not found: <id>".
  Result<WebConnection> GetConnection(const std::string& id) const;
  std::vector<WebConnection> ListConnections(int64_t ownerId) const;
  // Stores the record under its id with fresh creation and change times (replacing a record
  // of that id); returns the stored record.
  WebConnection CreateConnection(WebConnection c);
  // The id must be stored; the change time becomes now. Returns the stored record.
  Result<WebConnection> UpdateConnection(WebConnection c);
  Error DeleteConnection(const std::string& id);
  // Marks the record connected now (it contacts nothing); "connection not found: <id>".
  Result<bool> TestConnection(const std::string& id);

  const std::string& guiOrigin() const { return guiOrigin_; }

  // The route handlers; the route table (routes.cpp) puts each behind its access rule.
  http::ServerResponse handleListConnections(http::ServerRequest& req);
  http::ServerResponse handleCreateConnection(http::ServerRequest& req);
  http::ServerResponse handleGetConnection(http::ServerRequest& req);
  http::ServerResponse handleUpdateConnection(http::ServerRequest& req);
  http::ServerResponse handleDeleteConnection(http::ServerRequest& req);
  http::ServerResponse handleTestConnection(http::ServerRequest& req);
  http::ServerResponse handleOAuthCallback(http::ServerRequest& req);
  http::ServerResponse handleAuthKitToken(http::ServerRequest& req);

 private:
  // The stored record of the path's id when it belongs to the routes' user, else the reply.
  Result<WebConnection> ownConnection(const http::ServerRequest& req, http::ServerResponse& refusal) const;

  const std::string guiOrigin_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, WebConnection> connections_;
};

std::shared_ptr<WebConnectionsService> NewWebConnectionsService(std::string guiOrigin);

}  // namespace orvane::api
