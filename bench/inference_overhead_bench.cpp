// What one `GenerateText` of the inference service adds over a bare HTTP request to the same
// model peer: a loopback server answering in the Cerebras chat-completions form, reached once
// directly with the HTTP client (a POST with a body and headers of the same size) and once
// through a fresh, started service with a short prompt (the history window, token counts,
// request building, the library's core, the answer's parsing and the history's update). The
// two kinds of calls alternate (in alternating order), so both see the same machine state; the median and 99th
// percentile of each are taken over every sample and their differences printed:
//   overhead_median_ms: X ms
//   overhead_p99_ms: Y ms
//
// The service and its providers write their log lines to standard error; while the samples
// run, standard error goes to /dev/null (the writes still happen and are timed).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "inference/inference_service.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "support/model_peers.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 4000;
constexpr int kWarmup = 50;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A started service, as each sample gets one.
std::shared_ptr<inference::InferenceService> freshService() {
  auto service = *inference::NewInferenceService(nullptr);
  if (auto err = service->Start()) {
    std::fprintf(stdout, "service did not start: %s\n", err.message().c_str());
    std::exit(1);
  }
  return service;
}

// A bare POST of the body the service would send, with the headers the provider adds. A
// service is built and stopped around it as around the service's own samples, so that both
// kinds of samples follow the same work.
double bareRequest(const std::string& url, const std::string& body) {
  auto service = freshService();
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.timeout = std::chrono::seconds(30);
  req.headers = {{"Authorization", std::string("Bearer ") + testing::kFakeCerebrasKey},
                 {"Content-Type", "application/json"},
                 {"User-Agent", "Pellin/1.0 (via Tessel Provider)"}};
  auto start = Clock::now();
  auto res = http::send(Context::background(), req);
  auto took = Clock::now() - start;
  if (!res.ok() || res->status != 200) {
    std::fprintf(stdout, "bare request failed\n");
    std::exit(1);
  }
  service->Stop();
  return ms(took);
}

// One GenerateText on a fresh, started service (built outside the timing).
double serviceRequest() {
  auto service = freshService();
  auto start = Clock::now();
  auto text = service->GenerateText(Context::background(), "", "Hello", "");
  auto took = Clock::now() - start;
  if (!text.ok()) {
    std::fprintf(stdout, "generation failed: %s\n", text.error().message().c_str());
    std::exit(1);
  }
  service->Stop();
  return ms(took);
}

}  // namespace

int main() {
  testing::ModelPeers peers;
  peers.cerebras.answer("Hello back");
  setenv("CEREBRAS_BASE_URL", peers.cerebrasAddress().c_str(), 1);
  setenv("DEEPSEEK_BASE_URL", peers.deepseekAddress().c_str(), 1);
  setenv("GEMINI_API_ENDPOINT", peers.geminiBase().c_str(), 1);
  setenv("CEREBRAS_API_KEY", testing::kFakeCerebrasKey, 1);
  setenv("GEMINI_API_KEY", testing::kFakeGeminiKey, 1);
  setenv("DEEPSEEK_API_KEY", testing::kFakeDeepseekKey, 1);
  setenv("LLM_MAX_RETRIES", "0", 1);
  inference::registerInferenceProviders();

  const std::string body =
      R"({"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":"[user]: Hello\nMessages:\nuser: [user]: Hello\n"}],"max_tokens":4000,"temperature":0.7})";

  std::fflush(stderr);
  const int savedErr = dup(2);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 2);

  std::vector<double> bare, service;
  for (int i = 0; i < kWarmup; ++i) {
    bareRequest(peers.cerebrasAddress(), body);
    serviceRequest();
  }
  for (int i = 0; i < kSamples; ++i) {
    // The order within a pair alternates, so neither kind always follows the other.
    if (i % 2) {
      bare.push_back(bareRequest(peers.cerebrasAddress(), body));
      service.push_back(serviceRequest());
    } else {
      service.push_back(serviceRequest());
      bare.push_back(bareRequest(peers.cerebrasAddress(), body));
    }
  }

  std::fflush(stderr);
  dup2(savedErr, 2);
  close(devnull);
  close(savedErr);

  const double bareMedian = percentile(bare, 0.5), bareP99 = percentile(bare, 0.99);
  const double serviceMedian = percentile(service, 0.5), serviceP99 = percentile(service, 0.99);
  std::printf("samples: %d of each\n", kSamples);
  std::printf("bare_median_ms: %.3f ms\n", bareMedian);
  std::printf("bare_p99_ms: %.3f ms\n", bareP99);
  std::printf("generate_median_ms: %.3f ms\n", serviceMedian);
  std::printf("generate_p99_ms: %.3f ms\n", serviceP99);
  std::printf("overhead_median_ms: %.3f ms\n", serviceMedian - bareMedian);
  std::printf("overhead_p99_ms: %.3f ms\n", serviceP99 - bareP99);
  return 0;
}
