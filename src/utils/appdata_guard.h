// Paths as the file system resolves them, and the guard that keeps paths given through the
// API out of the application-data folder (the authentication database, the document store,
// the signing secret), whatever the caller's own settings say.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane::utils {

// True when `path` is `dir` or lies inside it, whole elements compared.
bool within(const std::string& path, const std::string& dir);

// The path made absolute against the working folder, as text; nothing when the working
// folder cannot be named.
std::optional<std::string> absoluteForm(const std::string& path);

// The path as the file system resolves it: absolute, symbolic links followed (dangling ones
// too) as far as the path exists, the missing rest joined as text. Nothing for a link loop.
std::optional<std::string> realForm(const std::string& path);

// The application-data folder in its text and its resolved form; empty when it cannot be
// named (no home folder).
std::vector<std::string> appDataForms();

// True when `path`, as text (cleaned, made absolute) or as the file system resolves it,
// lies inside the application-data folder. A path that cannot be resolved counts as inside.
bool insideAppData(const std::string& path);

// The .env files the program read at start (start-up notes each one before loading it),
// each in its absolute and its resolved form. Start-up runs alone; reads come later.
void noteLoadedEnvFile(const std::string& path);
std::vector<std::string> loadedEnvFiles();

}  // namespace orvane::utils
