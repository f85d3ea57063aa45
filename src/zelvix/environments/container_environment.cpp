// The container environment: one long-running container made with the `docker` command
// from the configured image, the working folder mounted at "/workspace"; each command runs
// inside it through "docker exec".
#include <charconv>

#include "platform/core/log.h"
#include "platform/text/text.h"
#include "zelvix/environments/tee_common.h"

namespace orvane::zelvix {

namespace {

const char* const kStatsFormat = "{{.MemUsage}},{{.CPUPerc}},{{.NetIO}},{{.BlockIO}},{{.PIDs}}";

ExecResult docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  return tee::runCommand(Context::background(), tee::commandOptions(std::move(args), "", {}));
}

// A decimal number directly followed by a unit word ("1.5GiB"); no number reads as 0.
std::pair<double, std::string> numberAndUnit(std::string_view s) {
  size_t n = 0;
  if (n < s.size() && (s[n] == '-' || s[n] == '+')) ++n;
  while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
  double v = 0;
  std::string_view number = s.substr(0, n);
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || p != number.data() + number.size()) v = 0;
  return {v, std::string(s.substr(n))};
}

// The memory figure's rule: terabytes and unknown units count 0.
double memoryMB(std::string_view s) {
  auto [v, unit] = numberAndUnit(s);
  if (unit == "B") return v / tee::kMB;
  if (unit == "KB" || unit == "KiB") return v / 1024;
  if (unit == "MB" || unit == "MiB") return v;
  if (unit == "GB" || unit == "GiB") return v * 1024;
  return 0;
}

// Megabytes of a size text; an unknown unit leaves the number unchanged.
double parseSize(std::string_view s) {
  auto [v, unit] = numberAndUnit(s);
  if (unit == "B") return v / tee::kMB;
  if (unit == "KB" || unit == "KiB") return v / 1024;
  if (unit == "MB" || unit == "MiB") return v;
  if (unit == "GB" || unit == "GiB") return v * 1024;
  if (unit == "TB" || unit == "TiB") return v * tee::kMB;
  return v;
}

template <class T>
bool parseWhole(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "in / out" pairs (network, block input and output): the sum of both, 0 without a pair.
double pairMB(const std::string& field) {
  auto pieces = text::split(field, " / ");
  return pieces.size() >= 2 ? parseSize(pieces[0]) + parseSize(pieces[1]) : 0;
}

// The image reference the tool is given: an image that names a digest ("img@sha256:...") or
// a tag ("img:1.2") already is one; any other gets ":" and the tag. A colon before the last
// "/" belongs to a registry's port ("host:5000/img" has no tag).
std::string imageReference(const std::string& image, const std::string& tag) {
  if (image.find('@') != std::string::npos) return image;
  const size_t slash = image.rfind('/');
  const size_t colon = image.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) return image;
  return image + ":" + tag;
}

class ContainerTEE : public tee::IdentifiedTEE {
 public:
  explicit ContainerTEE(TEEConfig config)
      : IdentifiedTEE(std::move(config),
                      {"container", "container not started", &tee::containerRules(), {1024, 2, 10240, 50}}) {}

  Error Start() override {
    std::lock_guard lock(mu_);
    if (!config_.WorkingDir.empty()) {
      if (Error err = tee::ensureWorkingDir(config_.WorkingDir)) return err;
    }
    const std::string image = imageReference(config_.Image, config_.Tag);
    if (auto r = docker({"pull", image}); r.Err) return Error::wrap("failed to pull container image", tee::toolError(r));
    std::vector<std::string> create = {"create", "--rm", "-v", config_.WorkingDir + ":/workspace"};
    for (const auto& [name, value] : config_.Env) {
      create.push_back("-e");
      create.push_back(name + "=" + value);
    }
    create.insert(create.end(), {image, "tail", "-f", "/dev/null"});
    auto created = docker(std::move(create));
    if (created.Err) return Error::wrap("failed to create container", tee::toolError(created));
    id_ = text::trimSpace(created.Stdout);
    if (auto r = docker({"start", id_}); r.Err) return Error::wrap("failed to start container", tee::toolError(r));
    return Error();
  }

  Error Stop() override {
    std::lock_guard lock(mu_);
    if (id_.empty()) return Error();
    if (auto r = docker({"stop", id_}); r.Err) return Error::wrap("failed to stop container", tee::toolError(r));
    id_.clear();
    return Error();
  }

  ExecResult Execute(const std::string& command, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    if (auto no = refusal(command)) return *no;
    std::vector<std::string> argv = {"exec", "-w", "/workspace", id_, command};
    argv.insert(argv.end(), args.begin(), args.end());
    return docker(std::move(argv));
  }

  // The context is not consulted: the run has neither deadline nor cancellation.
  ExecResult ExecuteWithContext(const Context&, const std::string& command,
                                const std::vector<std::string>& args) override {
    return Execute(command, args);
  }

  AnyMap GetInfo() override {
    std::lock_guard lock(mu_);
    return AnyMap{{"type", "container"},        {"image", config_.Image},
                  {"tag", config_.Tag},          {"containerID", id_},
                  {"workingDir", config_.WorkingDir}, {"env", tee::envJson(config_.Env)}};
  }

  Error GetResourceUsage(ResourceUsage& u) override {
    std::lock_guard lock(mu_);
    if (tee::demoMode()) {
      u = tee::fixedUsage(256, 30, 50, 5, 3);
      return Error();
    }
    u = ResourceUsage{};
    u.Timestamp = Time::now();
    if (id_.empty()) return Error("container not running");
    auto r = docker({"stats", "--no-stream", "--format", kStatsFormat, id_});
    if (r.Err) return Error::wrap("failed to get container stats", tee::toolError(r));
    if (r.Stdout.empty()) return Error("empty stats output for container " + id_);
    auto fields = text::split(text::trimSpace(r.Stdout), ",");
    if (fields.size() < 5) return Error("invalid stats output format: " + r.Stdout);

    u.MemoryMB = memoryMB(text::split(fields[0], " / ")[0]);
    if (!fields[1].empty()) {
      double cpu = 0;
      u.CPUPercent = parseWhole(std::string_view(fields[1]).substr(0, fields[1].size() - 1), cpu) ? cpu : 0;
    }
    u.NetworkMB = pairMB(fields[2]);
    u.DiskUsageMB = pairMB(fields[3]);
    int64_t pids = 0;
    u.Processes = parseWhole(fields[4], pids) ? pids : 0;
    return Error();
  }
};

}  // namespace

std::unique_ptr<TEE> NewContainerTEE(TEEConfig config) { return std::make_unique<ContainerTEE>(std::move(config)); }

}  // namespace orvane::zelvix
