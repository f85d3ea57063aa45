/*
 * Passes the agent runtime's requests on to the shared inference service, adding the stored model
 * name to plain and structured ones. The forwarding calls dereference the service pointer
 * unchecked, so the constructor must be given a non-null one.
 */
#include "inference/inference_service_adapter.h"

namespace orvane::inference {

InferenceServiceAdapter::InferenceServiceAdapter(std::shared_ptr<InferenceService> service, std::string defaultModel)
    : service_(std::move(service)), defaultModel_(std::move(defaultModel)) {}

Result<std::string> InferenceServiceAdapter::GenerateStructuredOutput(const Context& ctx, const std::string& prompt,
                                                                      const std::string& schema) {
  // Prompt and schema are joined unescaped, so the schema guides the model only as text.
  return service_->GenerateText(ctx, defaultModel_, "Generate structured output for: " + prompt + "\nSchema: " + schema,
                                "Generate structured JSON output");
}

Result<std::string> InferenceServiceAdapter::GenerateText(const Context& ctx, const std::string& prompt,
                                                          const std::string& instruction) {
  return service_->GenerateText(ctx, defaultModel_, prompt, instruction);
}

Result<std::string> InferenceServiceAdapter::GenerateTextWithCoT(const Context& ctx, const std::string& prompt) {
  // defaultModel_ is not passed, so changing it leaves this path as it was.
  return service_->GenerateTextWithCoT(ctx, prompt);
}

bool InferenceServiceAdapter::IsRunning() { return service_->IsRunning(); }

}  // namespace orvane::inference
