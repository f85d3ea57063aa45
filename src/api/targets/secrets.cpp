/*
 * Strips secrets from JSON that is shown to a client and puts them back when the client returns an
 * edited copy. Both walks are recursive and share secretLookingName and text::maskUrlPassword: a
 * value can be restored only if it is recognised by the same rule that hid it.
 */
#include "api/targets/secrets.h"

#include "platform/text/text.h"

namespace orvane::api::targets {

bool secretLookingName(std::string_view name) {
  const std::string lower = text::toLower(std::string(name));
  for (const char* word : {"key", "secret", "token", "password", "passwd", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

json::Json withoutSecrets(json::Json value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (secretLookingName(it.key())) {
        // erase returns the following member's iterator, so only the other branch advances.
        it = value.erase(it);
      } else {
        *it = withoutSecrets(std::move(*it));
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) element = withoutSecrets(std::move(element));
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::string masked = text::maskUrlPassword(s);
    if (masked != s) value = std::move(masked);
  }
  return value;
}

void keepSecrets(const json::Json& stored, json::Json& updated) {
  if (stored.is_object() && updated.is_object()) {
    for (const auto& [key, value] : stored.items()) {
      auto it = updated.find(key);
      if (it == updated.end()) {
        if (secretLookingName(key)) updated[key] = value;
      } else {
        keepSecrets(value, *it);
      }
    }
  } else if (stored.is_array() && updated.is_array() && stored.size() == updated.size()) {
    // Elements are paired by position, which is why the lengths must match.
    for (size_t i = 0; i < stored.size(); ++i) keepSecrets(stored[i], updated[i]);
  } else if (stored.is_string() && updated.is_string()) {
    const std::string& was = stored.get_ref<const std::string&>();
    const std::string shown = text::maskUrlPassword(was);
    // Text equal to its masked form is an untouched echo; different text is the client's new value
    // and stays.
    if (shown != was && updated.get_ref<const std::string&>() == shown) updated = was;
  }
}

}  // namespace orvane::api::targets
