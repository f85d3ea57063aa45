// How values of the template data enter the rendered files of an agent plug-in.
//
// Every value a template renders with `{{name}}` passes through the escape of its target
// file, chosen by the rendered file's name, so that no name, instruction or tool text can
// leave the place the template puts it in:
//   - ".cpp" (and every other C or C++ source): the body of a string literal that means the
//     same in C++20 and in C (`"..."`); quotes, backslashes and "?" (trigraph-like "??/")
//     are escaped, "*" too (so "*/" never appears), control bytes, DEL and every byte from
//     0x80 on become three-digit octal escapes (NUL is "\000");
//   - ".json": the body of a JSON string;
//   - anything else (".env", "build.conf"): one line, with backslash, line feed, carriage
//     return and the other control bytes written as backslash escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::agent {

std::string escapeCppString(std::string_view s);
std::string escapeJsonString(std::string_view s);
std::string escapeLineValue(std::string_view s);
// The escape of a rendered file, by its name.
std::string escapeForFile(std::string_view outputName, std::string_view value);

// The template files that are rendered, in the order of the builder's table.
const std::vector<std::string>& renderedTemplates();

// The include lines of the plug-in's tool code (the same whatever the tools).
std::string generateToolImports();
// The three requirement lines of the agent's Python service.
std::string generatePythonRequirements();

}  // namespace orvane::agent
