// What a target's replies never show: one rule for the "config" and "connectionInfo" of every
// target record that leaves the program, and for the environment a system target lists.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/json.h"

namespace orvane::api::targets {

// A name that looks like it holds a secret: it contains "key", "secret", "token", "password",
// "passwd" or "credential", in any letter case.
bool secretLookingName(std::string_view name);

// `value` as replies show it: in objects at any depth (inside arrays too) the members with a
// secret-looking name left out, and in every text an address's password masked as
// text::maskUrlPassword does.
json::Json withoutSecrets(json::Json value);

// The secrets that a client never saw, carried from `stored` into `updated` where the update
// leaves them out: members with a secret-looking name missing from an object of the update
// (at any depth where both sides hold an object, or arrays of the same length), and
// addresses the update sends back exactly as they were shown (password masked).
void keepSecrets(const json::Json& stored, json::Json& updated);

}  // namespace orvane::api::targets
