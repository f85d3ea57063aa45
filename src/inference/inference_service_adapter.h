// The agent runtime's view of the inference service: every plain and structured request names
// one fixed model (start-up gives "llama-4-scout-17b-16e-instruct", the primary Cerebras
// model), so such requests run only that model's attempt and never fall back.
// Chain-of-thought names no model. Results and errors are the service's, unchanged.
#pragma once

#include <memory>
#include <string>

#include "inference/inference_service.h"
#include "inference/inference_service_interface.h"

namespace orvane::inference {

inline constexpr const char* kAdapterDefaultModel = "llama-4-scout-17b-16e-instruct";

class InferenceServiceAdapter : public InferenceServiceInterface {
 public:
  InferenceServiceAdapter(std::shared_ptr<InferenceService> service, std::string defaultModel = kAdapterDefaultModel);

  // Plain generation of "Generate structured output for: <prompt>\nSchema: <schema>" with the
  // instruction "Generate structured JSON output"; the answer is not checked against the schema.
  Result<std::string> GenerateStructuredOutput(const Context& ctx, const std::string& prompt,
                                               const std::string& schema) override;
  Result<std::string> GenerateText(const Context& ctx, const std::string& prompt,
                                   const std::string& instruction) override;
  Result<std::string> GenerateTextWithCoT(const Context& ctx, const std::string& prompt) override;
  bool IsRunning() override;

  const std::string& defaultModel() const { return defaultModel_; }

 private:
  const std::shared_ptr<InferenceService> service_;
  const std::string defaultModel_;
};

}  // namespace orvane::inference
