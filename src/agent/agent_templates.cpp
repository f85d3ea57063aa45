// The agent builder's templates: discovery, validation, the data map and rendering.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include <kainjow/mustache.hpp>

#include "agent/agent_builder.h"
#include "agent/template_text.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"

namespace orvane::agent {

namespace mustache = kainjow::mustache;

// ---- escapes ----

std::string escapeCppString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // The loop variable is unsigned so that bytes from 0x80 up compare as large values and print as
  // 128 to 255, not as negative numbers. The question mark is escaped so that two of them in a
  // value cannot start a trigraph.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '?': out += "\\?"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // An asterisk goes out as \052, so a value placed inside a block comment cannot close it.
    // Bytes outside printable ASCII are written one by one: the two UTF-8 bytes C3 A9 become
    // \303\251. An octal escape ends after three digits, so a digit that follows in the value is
    // not drawn into it, as it would be with a hexadecimal escape.
    if (c < 0x20 || c == '*' || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string escapeJsonString(std::string_view s) {
  // The quoted form carries its own pair of quotation marks. They are cut off because the template
  // supplies the marks around the value.
  std::string quoted = json::quote(s);
  return quoted.substr(1, quoted.size() - 2);
}

std::string escapeLineValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Keeps a value on one line of a plain text file, so a line break inside it cannot start a new
  // setting. Quotation marks pass unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Bytes from 0x80 up are left alone here, so UTF-8 text stays readable in the file. An escape
    // character, 0x1b, becomes the four characters \x1b.
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string escapeForFile(std::string_view outputName, std::string_view value) {
  // The choice rests on the name of the output file, without ".template": main.cpp gets C++
  // escapes, agent_prompt.json gets JSON escapes, and build.conf or config.env fall through to the
  // line form.
  for (const char* ending : {".cpp", ".cc", ".c", ".h", ".hpp"}) {
    if (text::endsWith(outputName, ending)) return escapeCppString(value);
  }
  if (text::endsWith(outputName, ".json")) return escapeJsonString(value);
  return escapeLineValue(value);
}

const std::vector<std::string>& renderedTemplates() {
  // processTemplateFiles renders nothing outside this list. A new template file must be named here
  // too, or it is validated but produces no output.
  static const std::vector<std::string> names{
      "main.cpp.template",          "build.conf.template",       "config.env.template",
      "resources.cpp.template",     "tee.cpp.template",          "llm_inference.cpp.template",
      "subagent_manager.cpp.template", "agent_monitoring.cpp.template", "deterministic_embeddings.cpp.template",
      "test.cpp.template",          "agent_prompt.json.template"};
  return names;
}

std::string generateToolImports() {
  // The result holds real line breaks. A double-brace tag in a .cpp template would pass it through
  // escapeCppString and turn them into \n, so it needs an unescaped tag to come out as separate
  // include lines.
  return text::join({"#include \"platform/core/context.h\"", "#include \"platform/text/json.h\"",
                     "#include <cstdio>", "#include <string>"},
                    "\n");
}

std::string generatePythonRequirements() { return "flask>=2.0.0\nrequests>=2.25.0\ntyping-extensions>=4.0.0"; }

namespace {

constexpr std::string_view kTemplateEnding = ".template";
constexpr const char* kServiceScriptTemplate = "agent_service.py.template";

// Base names of the folder's "*.template" entries, sorted (none for a missing folder).
std::vector<std::string> templateNames(const std::string& folder) {
  std::vector<std::string> names;
  auto entries = fs::listDir(folder);
  // Any listing error, not just a missing folder, ends up as an empty list. Callers that need at
  // least one template have to test for that themselves, as processTemplateFiles does.
  if (!entries.ok()) return names;
  for (const auto& name : *entries) {
    if (text::endsWith(name, kTemplateEnding)) names.push_back(name);
  }
  return names;
}

// A template of the data map's engine, or the parser's complaint.
Result<std::shared_ptr<mustache::mustache>> parseTemplate(const std::string& name, const std::string& source) {
  auto tmpl = std::make_shared<mustache::mustache>(source);
  // The source was parsed in the constructor, so a syntax error is already known here. The name
  // serves only to label the message.
  if (!tmpl->is_valid()) return Error("template: " + name + ": " + tmpl->error_message());
  return tmpl;
}

// The data map as the engine reads it: objects and lists as such, strings unchanged,
// numbers in their JSON form, booleans as booleans (a section opens on true), null as false.
mustache::data toMustache(const json::Json& v) {
  // Works through the tree by recursion, so nested objects and lists keep their shape and a
  // template can open a section within a section.
  switch (v.type()) {
    case json::Json::value_t::object: {
      mustache::data obj{mustache::data::type::object};
      for (const auto& [key, item] : v.items()) obj.set(key, toMustache(item));
      return obj;
    }
    case json::Json::value_t::array: {
      mustache::data list{mustache::data::type::list};
      for (const auto& item : v) list.push_back(toMustache(item));
      return list;
    }
    case json::Json::value_t::string: return mustache::data(v.get<std::string>());
    case json::Json::value_t::boolean: return mustache::data(v.get<bool>());
    case json::Json::value_t::null:
    case json::Json::value_t::discarded: return mustache::data(false);
    // What remains is mainly numbers, which are handed over as text: 512 becomes "512".
    default: return mustache::data(json::write(v));
  }
}

// Content checks by template name; plain substring tests on the raw text.
Error checkTemplateContent(const std::string& name, const std::string& content) {
  auto has = [&](std::string_view needle) { return content.find(needle) != std::string::npos; };
  if (name == "main.cpp.template") {
    // The opening parenthesis is part of the search text, so a bare mention of the macro's name
    // does not count as its use.
    if (!has("ORVANE_AGENT_PLUGIN(")) {
      return Error("C++ template must contain 'ORVANE_AGENT_PLUGIN' declaration");
    }
    if (!has("class AgentPlugin")) return Error("C++ template must contain 'AgentPlugin' class definition");
    for (const char* method : {"AgentPlugin::Initialize", "AgentPlugin::ProcessInference", "AgentPlugin::CallTool",
                               "AgentPlugin::Terminate"}) {
      if (!has(method)) return Error(std::string("C++ template missing required method: ") + method);
    }
    return {};
  }
  if (name == "build.conf.template") {
    // The trailing space asks for the keyword as a separate word: "module agent" passes, while
    // "modules" alone does not.
    if (!has("module ")) return Error("build.conf template must contain module declaration");
    if (!has("std ")) return Error("build.conf template must specify C++ standard");
    return {};
  }
  if (name == "config.env.template") {
    int64_t number = 0;
    for (const auto& raw : text::split(content, "\n")) {
      ++number;
      const std::string line = text::trimSpace(raw);
      if (line.empty() || line[0] == '#') continue;
      if (line.find('=') == std::string::npos) {
        return Error("invalid config format at line " + std::to_string(number) + ": " + line);
      }
    }
    return {};
  }
  // Counts matches that do not overlap, since the search resumes after the whole needle. The tag
  // {{{x}}} therefore counts as one opening and one closing pair and stays balanced.
  auto count = [&](std::string_view needle) {
    int64_t n = 0;
    for (size_t at = content.find(needle); at != std::string::npos; at = content.find(needle, at + needle.size())) ++n;
    return n;
  };
  const int64_t open = count("{{"), close = count("}}");
  if (open != close) {
    return Error("unmatched template braces: " + std::to_string(open) + " open, " + std::to_string(close) + " close");
  }
  return {};
}

// A whole number from a JSON number: integers unchanged, other numbers truncated toward
// zero (clamped to the 64-bit range); nothing for any other kind.
std::optional<int64_t> wholeNumber(const json::Json& v) {
  // The integer test is also true for unsigned values, so those above the signed maximum are
  // caught before the conversion, which would otherwise change their value.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::numeric_limits<int64_t>::max();
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    // The range is tested before the cast because casting a double outside the 64-bit range is
    // undefined. The bound is 2^63, one more than the largest int64_t, hence the "greater or
    // equal". NaN fails both comparisons and so needs its own test. 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The pointer leads into the map itself and holds only as long as that entry does. A key stored
// with JSON null gives a valid pointer to null, not nullptr.
const json::Json* member(const AnyMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

const json::Json* member(const json::Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Takes the pointer that member returns, so a missing key and a value of another kind both end in
// the fallback.
std::string stringOr(const json::Json* v, std::string fallback) {
  return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

// Removes a folder with everything in it when it goes out of scope.
struct FolderRemover {
  std::string path;
  ~FolderRemover() {
    // An empty path means there is nothing to remove.
    if (!path.empty()) fs::removeAll(path);
  }
};

}  // namespace

std::string shippedTemplatesDir() {
  // A templates folder under the working directory wins over the one beside the executable. When
  // neither exists the relative path is returned all the same, so later errors can name it.
  const std::string working = "agent/templates";
  if (fs::isDir(working)) return working;
  if (auto exe = fs::executablePath(); exe.ok()) {
    std::string beside = fs::join(fs::dirName(*exe), working);
    if (fs::isDir(beside)) return beside;
  }
  return working;
}

// ---- AgentBuilder ----

Result<std::vector<std::string>> AgentBuilder::DiscoverTemplates() const { return templateNames(templatesPath_); }

// The steps run from cheap to specific: existence, reading, template syntax, then the content
// rules for that file name. The first one that fails decides the message.
Error AgentBuilder::ValidateTemplate(const std::string& templatePath) const {
  if (!fs::exists(templatePath)) return Error("template file does not exist: " + templatePath);
  auto content = fs::readFile(templatePath);
  if (!content.ok()) return Error::wrap("failed to read template file", content.error());
  const std::string name = fs::baseName(templatePath);
  auto tmpl = parseTemplate(name, *content);
  if (!tmpl.ok()) return Error::wrap("template syntax error", tmpl.error());
  if (auto err = checkTemplateContent(name, *content)) return Error::wrap("template content validation failed", err);
  return {};
}

// Collects the problems of all templates instead of stopping at the first, and joins them with ";
// ". A folder without templates has no problems to report and passes.
Error AgentBuilder::validateAllTemplates() const {
  auto names = DiscoverTemplates();
  if (!names.ok()) return Error::wrap("failed to discover templates", names.error());
  std::vector<std::string> problems;
  for (const auto& name : *names) {
    if (auto err = ValidateTemplate(fs::join(templatesPath_, name))) problems.push_back(name + ": " + err.message());
  }
  if (problems.empty()) return {};
  return Error("template validation errors: " + text::join(problems, "; "));
}

json::Json AgentBuilder::createTemplateData(const AgentConfig& config) const {
  const AnyMap& extra = config.ExtraParams;
  json::Json tee = json::Json::object();
  // A "tee" parameter that is not an object is ignored, which leaves the empty object and so the
  // defaults below.
  if (const json::Json* t = member(extra, "tee"); t && t->is_object()) tee = *t;
  // A number is cut to a whole one, and anything else gives the fallback: a memoryLimit of 256.7
  // becomes 256, while the text "256" gives 512.
  auto teeNumber = [&](const char* key, int64_t fallback) {
    const json::Json* v = member(tee, key);
    return v ? wholeNumber(*v).value_or(fallback) : fallback;
  };
  // Only a JSON boolean is taken over; a missing key or another kind of value gives true.
  auto teeBool = [&](const char* key) {
    const json::Json* v = member(tee, key);
    return v && v->is_boolean() ? v->get<bool>() : true;
  };

  json::Json tools = json::Json::array();
  for (const auto& tool : config.CustomTools) {
    // A tool without parameters carries null, which toMustache turns into false, so a template
    // section on it stays closed.
    json::Json parameters = nullptr;
    if (tool.Parameters) parameters = json::Json(*tool.Parameters);
    tools.push_back(json::Json{{"name", tool.Name},
                               {"description", tool.Description},
                               {"endpoint", tool.Endpoint},
                               {"parameters", std::move(parameters)}});
  }

  // The five API keys: from the "api_keys" object when there is one, else from the five
  // top-level parameters. They are data for the templates, which never write them into a
  // rendered file (plug-ins read their keys from their environment).
  static const std::pair<const char*, const char*> kKeys[] = {{"openai", "openai_api_key"},
                                                              {"claude", "claude_api_key"},
                                                              {"gemini", "gemini_api_key"},
                                                              {"deepseek", "deepseek_api_key"},
                                                              {"cerebras", "cerebras_api_key"}};
  json::Json apiKeys = json::Json::object();
  const json::Json* keyObject = member(extra, "api_keys");
  for (const auto& [name, param] : kKeys) {
    // The two sources are not mixed. Once "api_keys" is an object, a name missing from it gives an
    // empty text even if the top-level parameter is set.
    apiKeys[name] = keyObject && keyObject->is_object() ? stringOr(member(*keyObject, name), "")
                                                        : stringOr(member(extra, param), "");
  }

  std::string script;
  // The service script is optional: if it cannot be read, the template data holds an empty text
  // and the build goes on.
  if (auto text = fs::readFile(fs::join(templatesPath_, kServiceScriptTemplate)); text.ok()) script = *text;

  std::string version = stringOr(member(extra, "version"), "");
  if (version.empty()) version = "1.0";
  int64_t ttl = 3600;
  if (const json::Json* v = member(extra, "ttl")) ttl = wholeNumber(*v).value_or(3600);

  // The member names below are the ones the templates refer to. Mustache renders an unknown name
  // as nothing, so renaming a member here without changing the templates loses its value silently.
  json::Json data = json::Json::object();
  data["agentId"] = config.AgentID;
  data["agentName"] = config.Name;
  data["agentDescription"] = config.Description;
  data["agentVersion"] = version;
  data["agentType"] = config.AgentType;
  data["model"] = config.Model;
  data["instruction"] = config.Instruction;
  data["useSearch"] = config.UseSearch;
  data["useCodeExecution"] = config.UseCodeExecution;
  data["useVertexSearch"] = config.UseVertexSearch;
  data["vertexDatastoreId"] = config.VertexDatastoreID;
  data["maxIterations"] = config.MaxIterations;
  data["factsUrl"] = stringOr(member(extra, "factsUrl"), "");
  data["privateFactsUrl"] = stringOr(member(extra, "privateFactsUrl"), "");
  data["adaptiveRouterUrl"] = stringOr(member(extra, "adaptiveRouterUrl"), "");
  data["ttl"] = ttl;
  data["signature"] = stringOr(member(extra, "signature"), "");
  data["isolationLevel"] = stringOr(member(tee, "isolationLevel"), "container");
  data["memoryLimit"] = teeNumber("memoryLimit", 512);
  data["cpuCores"] = teeNumber("cpuCores", 1);
  data["timeoutSec"] = teeNumber("timeoutSec", 300);
  data["networkAccess"] = teeBool("networkAccess");
  data["fileSystemAccess"] = teeBool("fileSystemAccess");
  data["toolImports"] = generateToolImports();
  data["customTools"] = std::move(tools);
  data["subAgents"] = config.SubAgents;
  data["buildTarget"] = config.BuildTarget.empty() ? "plugin" : config.BuildTarget;
  data["apiKeys"] = std::move(apiKeys);
  // Null instead of an empty object, so that a section on it stays closed when there are no extra
  // parameters.
  data["extraParams"] = extra.empty() ? json::Json(nullptr) : json::Json(extra);
  data["pythonAgentServiceScript"] = std::move(script);
  data["pythonRequirements"] = generatePythonRequirements();
  return data;
}

Result<std::string> AgentBuilder::buildPluginFromTemplates(const AgentConfig& config, const Context& ctx) {
  const json::Json data = createTemplateData(config);
  // The id becomes part of the folder's name, so it is checked before anything is created on disk.
  if (!fs::isSafeIdentifier(config.AgentID)) {
    return Error("failed to create temp directory: invalid agent id: " + json::quote(config.AgentID));
  }
  auto dir = fs::makeTempDir(std::string(kBuildFolderPrefix) + config.AgentID);
  if (!dir.ok()) return Error::wrap("failed to create temp directory", dir.error());
  // Declared as soon as the folder exists, so each return below removes it, success included. The
  // path that compilePluginWithConfig gives back must therefore not lie inside this folder.
  FolderRemover remover{*dir};
  // Names the plug-ins folder the build belongs to, so that a later start of the same
  // program can tell a folder a killed build left from the builds of other programs.
  if (auto err = fs::writeFile(fs::join(*dir, kBuildFolderMark), outputPath_ + "\n", 0600)) {
    return Error::wrap("failed to create temp directory", err);
  }
  if (auto err = processTemplateFiles(data, *dir)) return Error::wrap("failed to process template files", err);
  auto plugin = compilePluginWithConfig(*dir, config, ctx);
  if (!plugin.ok()) return Error::wrap("failed to compile plugin", plugin.error());
  return *plugin;
}

Error AgentBuilder::processTemplateFiles(const json::Json& data, const std::string& outputDir) const {
  const auto names = templateNames(templatesPath_);
  if (names.empty()) return Error("no template files found in " + templatesPath_);
  const auto& rendered = renderedTemplates();
  for (const auto& name : names) {
    // Templates outside the list are passed over without an error; agent_service.py.template, for
    // one, reaches the output only as data.
    if (std::find(rendered.begin(), rendered.end(), name) == rendered.end()) continue;
    const std::string path = fs::join(templatesPath_, name);
    if (auto err = processTemplateFile(path, data, outputDir)) {
      return Error::wrap("failed to process template " + path, err);
    }
  }
  return {};
}

Error AgentBuilder::processTemplateFile(const std::string& templatePath, const json::Json& data,
                                        const std::string& outputDir) const {
  // Reading and parsing come before the output file is opened, so a broken template leaves no
  // empty file behind.
  auto source = fs::readFile(templatePath);
  if (!source.ok()) return Error::wrap("failed to read template file", source.error());
  const std::string name = fs::baseName(templatePath);
  auto tmpl = parseTemplate(name, *source);
  if (!tmpl.ok()) return Error::wrap("failed to parse template", tmpl.error());

  // "main.cpp.template" gives "main.cpp", the name that also selects the escape rules. A name
  // without the ending is kept whole.
  const std::string outputName =
      text::endsWith(name, kTemplateEnding) ? name.substr(0, name.size() - kTemplateEnding.size()) : name;
  const std::string outputPath = fs::join(outputDir, outputName);
  const int fd = ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error("failed to create output file: " + text::osError("open", outputPath, errno));

  (*tmpl)->set_custom_escape([&outputName](const std::string& value) { return escapeForFile(outputName, value); });
  // The first failure is kept and carried to the end instead of returning at once, so that the
  // descriptor is closed on every path after the open.
  Error failure;
  std::string chunk;
  // A write may take only part of the data, so the loop goes on with the rest, and an interrupted
  // call is repeated. After a failure the loop no longer runs, but the chunk is still cleared, so
  // the remaining output is dropped without piling up in memory.
  auto flush = [&]() {
    for (std::string_view rest = chunk; !rest.empty() && !failure;) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = Error(text::osError("write", outputPath, errno));
      else rest.remove_prefix(static_cast<size_t>(n));
    }
    chunk.clear();
  };
  (*tmpl)->render(toMustache(data), [&](const std::string& piece) {
    // The engine hands over many small pieces. They are gathered to 64 KiB to save system calls,
    // and the flush after rendering writes what is left.
    chunk += piece;
    if (chunk.size() >= 65536) flush();
  });
  flush();
  // Rendering can fail after a successful parse, so the state is asked again. An earlier write
  // error takes precedence.
  if (!failure && !(*tmpl)->is_valid()) failure = Error("template: " + name + ": " + (*tmpl)->error_message());
  ::close(fd);
  if (failure) return Error::wrap("failed to execute template", failure);
  return {};
}

}  // namespace orvane::agent
