// A reader of ".env" files.
//
//   # comment (a line whose first non-blank character is "#")
//   NAME=value            surrounding blanks removed
//   export NAME=value     the "export" prefix is allowed
//   NAME=value # note     a blank and "#" start a comment on an unquoted value
//   NAME='single'         taken as written
//   NAME="a\nb \"q\""     escapes: \n \r \t \\ \" \$ (others keep their backslash)
//
// Lines end with a line feed; a carriage return before it is dropped; blank lines are skipped.
// A quoted value may run over several lines and must be closed; after the closing quote
// only blanks or a comment may follow. No variable expansion is done.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace orvane::dotenv {

// Assignments in file order (a later assignment of the same name follows the earlier one).
using Entries = std::vector<std::pair<std::string, std::string>>;

// The variables a file holding `text` sets, or "line N: <problem>".
Result<Entries> parse(std::string_view text);

// Reads and parses the file, then sets each variable that is absent from the process
// environment (a variable present with an empty value keeps it). Errors: the file cannot be
// opened or read ("open <path>: ...", "read <path>: is a directory"), or does not parse.
// Nothing is set when the file does not parse.
Error load(const std::string& path);

}  // namespace orvane::dotenv
