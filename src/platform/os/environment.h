// The process environment as "NAME=value" entries, and the forms of it that children
// receive.
//
// Every child starts without the program's own secrets (the signing secret, the default
// administrator's password, the agent API key and the model keys the program reads): a
// child given no environment of its own gets `environmentWithoutProgramSecrets()` (see
// process.h). Children started for agents (commands, tool runs, terminal shells) lose
// every "*_API_KEY" besides: `environmentWithoutSecrets()`. Protocol servers and other
// tools keep the user's other variables, which their packages may need.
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

// True for the program's own secrets: JWT_SECRET, DEFAULT_ADMIN_PASSWORD, AGENT_API_KEY and
// the keys of the model providers the program knows (CEREBRAS_API_KEY, GEMINI_API_KEY,
// DEEPSEEK_API_KEY, OPENAI_API_KEY, ANTHROPIC_API_KEY, CLAUDE_API_KEY, GROQ_API_KEY,
// MISTRAL_API_KEY, COHERE_API_KEY, OPENROUTER_API_KEY). Names are compared as written.
bool isProgramSecret(std::string_view name);

// True for the names an agent's child must not inherit: the program's secrets and every
// name ending in "_API_KEY".
bool isSecretVariable(std::string_view name);

// Our environment without the program's secrets: what every child gets unless its caller
// says otherwise.
std::vector<std::string> environmentWithoutProgramSecrets();

// Our environment without the secret variables: the environment of every child started
// for an agent (commands, tool runs, terminal shells). Give it as `ProcessOptions::env`.
std::vector<std::string> environmentWithoutSecrets();

// True when a variable given to a child from outside (a request, an agent's configuration)
// may be set: the name matches [A-Za-z_][A-Za-z0-9_]* and is no loader or interpreter
// setting ("LD_*" in any letter case, NODE_OPTIONS, NODE_PATH, PYTHONPATH, PYTHONHOME,
// PYTHONSTARTUP, BASH_ENV, ENV, GCONV_PATH, PATH, "npm_config_*" in any letter case).
bool isAllowedChildVariable(std::string_view name);

}  // namespace orvane
