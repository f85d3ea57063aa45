// The process environment as "NAME=value" entries, and the form of it that children
// started on behalf of others receive.
//
// The environment is read, never changed, once threads run: `setenv` belongs to start-up's
// settings step only. Code that takes settings later keeps them in its own state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Our whole environment, in its order.
std::vector<std::string> currentEnvironment();

// True for the names a child must not inherit: JWT_SECRET, DEFAULT_ADMIN_PASSWORD and
// every name ending in "_API_KEY".
bool isSecretVariable(std::string_view name);

// Our environment without the secret variables: the environment of every child started
// for an agent (commands, tool runs, terminal shells). Give it as `ProcessOptions::env`.
std::vector<std::string> environmentWithoutSecrets();

}  // namespace orvane
