// The error assistant of the language-model routes: the error report and chat request they
// read, the prompts they build, the fallback texts, and how a model's answer becomes the
// analysis reply, and the route group that answers the language-model and settings routes
// (llm_handlers.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/server.h"
#include "platform/text/json.h"

namespace orvane::inference {
class InferenceService;
class ConversationMemory;
}  // namespace orvane::inference

namespace orvane::api {

class AuthService;

class LLMRoutes {
 public:
  // `inferenceService` may be nullptr (the routes then answer without a model); the sign-in
  // service, when there is one, names the user whose own conversation the assistant keeps.
  explicit LLMRoutes(const std::shared_ptr<inference::InferenceService>& inferenceService,
                     std::shared_ptr<AuthService> authService = nullptr)
      : inferenceService_(inferenceService), authService_(std::move(authService)) {}

  http::ServerResponse handleAPIKeys(http::ServerRequest& req) const;
  http::ServerResponse handleInferenceModels(http::ServerRequest& req) const;
  http::ServerResponse handleMOASettings(http::ServerRequest& req) const;
  http::ServerResponse handleAnalyzeError(http::ServerRequest& req) const;
  http::ServerResponse handleChatError(http::ServerRequest& req) const;

 private:
  std::shared_ptr<inference::InferenceService> inferenceService_;
  std::shared_ptr<AuthService> authService_;
  // The error assistant's conversations at the model, one per signed-in user.
  mutable std::map<int64_t, std::shared_ptr<inference::ConversationMemory>> assistantConversations_;
  mutable std::mutex assistantConversationsMutex_;
};

// The body of the analysis route: {"prompt", "error_context": {...}}. "code" may be a text
// or a number (written as its JSON number text, "404"); "details" may be anything and is
// not used; "systemInfo" and "context" are free-form objects.
struct ErrorReport {
  std::string type;
  std::string severity;
  std::string code;
  std::string message;
  std::string stackTrace;
  json::Json systemInfo = json::Json::object();
  json::Json context = json::Json::object();
  std::vector<std::string> symptoms;
};
// Fails when a listed member has another kind (the route answers 400 "Invalid JSON").
Result<ErrorReport> readErrorReport(const http::ServerRequest& req);
std::string buildErrorAnalysisPrompt(const ErrorReport& report);
// The canned analysis for an error type (compared exactly) and message.
std::string generateFallbackErrorAnalysis(const std::string& type, const std::string& message);

// The analysis reply; `suggestedFixes` absent is written as null.
struct ErrorAnalysis {
  std::string analysis;
  std::optional<std::vector<std::string>> suggestedFixes;
  double confidence = 0.7;
  std::string category;
  std::string estimatedResolutionTime = "5-15 minutes";
  bool requiresUserAction = true;
  bool automatedFixAvailable = false;
};
// Takes a model's answer: the whole text becomes the analysis; when it reads as one JSON
// object, each member of the expected kind replaces its start value. Returns the reader's
// error when it is no object (the start values then stay).
Error applyModelAnswer(ErrorAnalysis& out, const std::string& answer);
// An empty analysis gets the fallback text and the three standard fixes.
void applyFallback(ErrorAnalysis& out, const ErrorReport& report);
json::OrderedJson toJson(const ErrorAnalysis& a);

struct ChatEntry {
  std::string type;  // who spoke: user, assistant, system
  std::string content;
  std::string timestamp;  // as sent
};
// The body of the chat route.
struct ChatRequest {
  std::string errorID;
  std::string message;
  json::Json errorDetails = json::Json::object();
  std::vector<ChatEntry> history;
};
Result<ChatRequest> readChatRequest(const http::ServerRequest& req);
std::string buildConversationHistory(const std::vector<ChatEntry>& history);
std::string buildChatPrompt(const ChatRequest& chat);

}  // namespace orvane::api
