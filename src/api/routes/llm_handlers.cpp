// The language-model and settings routes: the model list, the acknowledgements of a provider
// key and of a mixture-of-agents model choice, and the error assistant's analysis and chat,
// which ask the process's inference service (no model named: its own attempt order).
// Unreadable bodies get the plain-text 400 "Invalid JSON"; a failed generation is logged and
// answered with the canned texts, never with an error status.
#include "api/routes/llm_handlers.h"

#include "api/accounts/auth_service.h"
#include "api/utils.h"
#include "platform/core/log.h"
#include "platform/core/time.h"
#include "platform/text/text.h"
#include "inference/conversation_memory.h"
#include "inference/delegator_service.h"
#include "inference/inference_service.h"

namespace orvane::api {

namespace {

// The two instructions go to GenerateText as its last argument, beside the prompt that carries the
// details of the request.
const char* const kAnalysisInstruction = "Analyze this error and provide structured suggestions for resolution.";
const char* const kChatInstruction = "Provide a helpful response to the user's question about the error.";
// The chat reply when the routes hold no inference service at all; kChatApology is the one for a
// service that was asked and failed.
const char* const kChatWithoutService =
    "I understand your question about the error. Based on the context, I recommend checking the system logs and "
    "verifying your configuration settings.";
const char* const kChatApology =
    "I apologize, but I'm having trouble processing your request right now. Please try again or check the system logs "
    "for more information.";

// A free-form object member: absent or null leaves `out`, an object replaces it.
Error readObject(const json::Json& obj, std::string_view key, json::Json& out) {
  // Read into a local value first, so that `out` changes only once the member is known to be an
  // object; an error leaves it as it was.
  json::Json v;
  if (auto err = json::readField(obj, key, v)) return err;
  if (v.is_null()) return Error();
  if (!v.is_object()) return json::fieldTypeError(v, key, "map[string]interface {}");
  out = std::move(v);
  return Error();
}

// A nested record member: absent or null gives an empty object.
Result<json::Json> readRecord(const json::Json& v, std::string_view key, std::string_view type) {
  // Unlike readObject, this takes a value already read from its parent. The empty object in place
  // of null lets the caller read members from it without a special case.
  if (v.is_null()) return json::Json::object();
  if (!v.is_object()) return json::fieldTypeError(v, key, type);
  return v;
}

// "code": a text, or a number written as its JSON number text.
Error readCode(const json::Json& obj, std::string& out) {
  // A code may come as text or as a number: 404 and "404" both end up as the text 404. Null or
  // absent leaves `out` alone, and a boolean, list or object is an error.
  json::Json v;
  if (auto err = json::readField(obj, "code", v)) return err;
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_number()) {
    out = json::write(v);
  } else if (!v.is_null()) {
    return json::fieldTypeError(v, "code", "string");
  }
  return Error();
}

}  // namespace

// Reads the outer body first, then the members of its "error_context". The first member of a wrong
// kind ends the reading, so a caller gets a whole report or an error, never a half-filled report.
Result<ErrorReport> readErrorReport(const http::ServerRequest& req) {
  std::string prompt;  // read for its kind only: the route builds its own prompt
  // Stays null when the body has no "error_context"; readRecord then makes it an empty object, and
  // the report keeps its default values instead of being refused.
  json::Json contextValue;
  if (auto err = readBody(req, {{"prompt", &prompt}, {"error_context", &contextValue}})) return err;
  auto ctx = readRecord(contextValue, "error_context", "ErrorContext");
  if (!ctx.ok()) return ctx.error();
  ErrorReport r;
  // Only the first pair spells out its type, which fixes the element type for the bare braces
  // after it. Each pointer leads into `r`, so a value read lands directly in the report.
  for (auto [key, out] : {std::pair{"type", &r.type}, {"severity", &r.severity}, {"message", &r.message},
                          {"stackTrace", &r.stackTrace}}) {
    if (auto err = json::readField(*ctx, key, *out)) return err;
  }
  // Not part of the loop above, because a code may also be a number, which a plain text member may
  // not.
  if (auto err = readCode(*ctx, r.code)) return err;
  if (auto err = readObject(*ctx, "systemInfo", r.systemInfo)) return err;
  if (auto err = readObject(*ctx, "context", r.context)) return err;
  if (auto err = json::readField(*ctx, "symptoms", r.symptoms)) return err;
  return r;
}

// The member names in the JSON template at the end of this prompt are the ones applyModelAnswer
// looks up. Rename one here and it must be renamed there too, or the model's value is passed over
// and the default stays without an error.
std::string buildErrorAnalysisPrompt(const ErrorReport& r) {
  // The separator carries the dash for every item but the first, which gets its own: "slow" and
  // "timeout" become "- slow", a line break, "- timeout".
  const std::string symptoms = r.symptoms.empty() ? "None provided" : "- " + text::join(r.symptoms, "\n- ");
  // Each element is one line of the prompt, and an empty string makes a blank line between
  // sections.
  return text::join({
      "You are an AI error analysis assistant for the Orvane application. Analyze the following error and provide "
      "helpful suggestions:",
      "",
      "ERROR DETAILS:",
      "- Type: " + r.type,
      "- Severity: " + r.severity,
      "- Message: " + r.message,
      "- Code: " + r.code,
      "",
      "SYMPTOMS:",
      symptoms,
      "",
      "SYSTEM CONTEXT:",
      json::dump(r.systemInfo),
      "",
      "STACK TRACE:",
      r.stackTrace,
      "",
      "ADDITIONAL CONTEXT:",
      json::dump(r.context),
      "",
      "INSTRUCTIONS:",
      "1. The server has provided you with RELEVANT TROUBLESHOOTING INFORMATION from our knowledge base",
      "2. Use this information to identify if this is a known issue with documented solutions",
      "3. If it matches a known issue, adapt the troubleshooting steps to this specific error",
      "4. If it doesn't match any known issue, provide your best analysis based on the error details",
      "5. Be specific and actionable in your recommendations",
      "",
      "Please provide:",
      "1. A clear analysis of what went wrong",
      "2. 3-5 specific, actionable steps to fix this error",
      "3. Your confidence level (0-1) in the solution",
      "4. Whether this requires user action or can be automated",
      "5. Estimated time to resolve",
      "6. Error category classification",
      "",
      "Format your response as JSON with the following structure:",
      "{",
      "  \"analysis\": \"Clear explanation of the error\",",
      "  \"suggested_fixes\": [\"Step 1\", \"Step 2\", \"Step 3\"],",
      "  \"confidence\": 0.8,",
      "  \"category\": \"configuration|code|network|permissions|data\",",
      "  \"estimated_resolution_time\": \"5 minutes\",",
      "  \"requires_user_action\": true,",
      "  \"automated_fix_available\": false",
      "}",
  }, "\n");
}

// Compares the type exactly, so an unknown, empty or differently capitalised type such as
// "Network" gets the general text at the end. The reported message goes into the sentence
// unchanged.
std::string generateFallbackErrorAnalysis(const std::string& type, const std::string& message) {
  if (type == "server") {
    return "Server error: " + message +
           ". This indicates an issue on the server side. The problem may be temporary - try again in a few moments. "
           "If it persists, check server logs.";
  }
  if (type == "network") {
    return "Network error detected: " + message +
           ". This typically indicates connectivity issues. Check your internet connection, firewall settings, and "
           "ensure the target server is accessible.";
  }
  if (type == "validation") {
    return "Validation error: " + message +
           ". This means the data provided doesn't meet the required format or constraints. Review the input data and "
           "ensure it matches the expected format.";
  }
  if (type == "authentication") {
    return "Authentication error: " + message +
           ". This suggests invalid credentials or expired tokens. Verify your login credentials and check if your "
           "session has expired.";
  }
  return "Error detected: " + message +
         ". This appears to be a general system error. Check the application logs for more details and try refreshing "
         "the page or restarting the operation.";
}

// Lays the model's answer over the values already in `out`, member by member. An error means only
// that the answer was not a JSON object; `out` is still usable then, with the raw answer as its
// analysis.
Error applyModelAnswer(ErrorAnalysis& out, const std::string& answer) {
  // Set before parsing, so that a plain prose answer still reaches the user when the parse below
  // fails.
  out.analysis = answer;
  auto parsed = json::parse(answer);
  if (!parsed.ok()) return parsed.error();
  // The answer "null" is valid JSON without members: it counts as success, and the raw text stays
  // as the analysis.
  if (parsed->is_null()) return Error();
  if (!parsed->is_object()) return json::valueTypeError(*parsed, "map[string]interface {}");
  const json::Json& v = *parsed;
  // The value already held is passed as the default. For an answer such as {"confidence": 0.9}
  // that is the whole raw text, set above.
  out.analysis = getStringFromMap(v, "analysis", out.analysis);
  // Anything but an array leaves the list as it was. Elements that are not text are dropped, so
  // ["Restart", 3] gives just "Restart", and an array without any text gives an empty list, which
  // differs from an unset one in the reply.
  if (auto it = v.find("suggested_fixes"); it != v.end() && it->is_array()) {
    std::vector<std::string> fixes;
    for (const auto& f : *it) {
      if (f.is_string()) fixes.push_back(f.get<std::string>());
    }
    out.suggestedFixes = std::move(fixes);
  }
  // A whole number such as 1 is taken as well as 0.8; the text "0.8" is not a number here and
  // leaves the value unchanged.
  if (auto it = v.find("confidence"); it != v.end() && it->is_number()) out.confidence = it->get<double>();
  out.category = getStringFromMap(v, "category", out.category);
  out.estimatedResolutionTime = getStringFromMap(v, "estimated_resolution_time", out.estimatedResolutionTime);
  out.requiresUserAction = getBoolFromMap(v, "requires_user_action", out.requiresUserAction);
  out.automatedFixAvailable = getBoolFromMap(v, "automated_fix_available", out.automatedFixAvailable);
  return Error();
}

// Replaces only the analysis and the suggested fixes. Category, confidence and the other members
// keep what they hold, so the category set by handleAnalyzeError from the report survives.
void applyFallback(ErrorAnalysis& out, const ErrorReport& report) {
  out.analysis = generateFallbackErrorAnalysis(report.type, report.message);
  out.suggestedFixes = std::vector<std::string>{"Check network connectivity and retry the operation",
                                                "Verify authentication credentials and permissions",
                                                "Review system logs for additional error details"};
}

json::OrderedJson toJson(const ErrorAnalysis& a) {
  json::OrderedJson out;
  out["analysis"] = a.analysis;
  // An unset list goes out as null and a set but empty one as an empty array, so a client can tell
  // "no list given" from "no fixes".
  out["suggested_fixes"] = a.suggestedFixes ? json::OrderedJson(*a.suggestedFixes) : json::OrderedJson();
  out["confidence"] = a.confidence;
  out["category"] = a.category;
  out["estimated_resolution_time"] = a.estimatedResolutionTime;
  out["requires_user_action"] = a.requiresUserAction;
  out["automated_fix_available"] = a.automatedFixAvailable;
  return out;
}

// All of the request must have the right kinds: one bad member, even in a single history entry,
// refuses the whole of it. Absent details or history are accepted.
Result<ChatRequest> readChatRequest(const http::ServerRequest& req) {
  ChatRequest chat;
  json::Json details, history;
  if (auto err = readBody(req, {{"error_id", &chat.errorID},
                                {"message", &chat.message},
                                {"error_details", &details},
                                {"conversation_history", &history}})) {
    return err;
  }
  // Null or absent details leave the default in place, and buildChatPrompt then leaves the details
  // section out.
  if (!details.is_null()) {
    if (!details.is_object()) return json::fieldTypeError(details, "error_details", "map[string]interface {}");
    chat.errorDetails = std::move(details);
  }
  // Without a history the request is complete here, and its empty list later becomes "No previous
  // conversation."
  if (history.is_null()) return chat;
  if (!history.is_array()) return json::fieldTypeError(history, "conversation_history", "[]ConversationEntry");
  for (const auto& value : history) {
    // A null entry is read as an empty object, so it stays in the history as an entry with default
    // members and is not skipped.
    auto entry = readRecord(value, "conversation_history", "ConversationEntry");
    if (!entry.ok()) return entry.error();
    ChatEntry e;
    for (auto [key, out] : {std::pair{"type", &e.type}, {"content", &e.content}, {"timestamp", &e.timestamp}}) {
      if (auto err = json::readField(*entry, key, *out)) return err;
    }
    chat.history.push_back(std::move(e));
  }
  return chat;
}

// Gives one line per entry, in the order received: timestamp "10:00", type "user" and content
// "Why?" become "[10:00] user: Why?". Each line ends with a line break, the last one included, so
// a real history is followed by one more blank line in the prompt than the placeholder is.
std::string buildConversationHistory(const std::vector<ChatEntry>& history) {
  if (history.empty()) return "No previous conversation.";
  std::string out;
  for (const auto& e : history) out += "[" + e.timestamp + "] " + e.type + ": " + e.content + "\n";
  return out;
}

std::string buildChatPrompt(const ChatRequest& chat) {
  // Starts with its own line break because it is appended to the question's line; empty details
  // add nothing, not even a heading.
  const std::string details =
      chat.errorDetails.empty() ? "" : "\nError details:\n" + json::writeIndented(chat.errorDetails);
  return text::join({
      "You are an AI assistant helping with error resolution for the Orvane application.",
      "",
      "Previous conversation:",
      buildConversationHistory(chat.history),
      "",
      "User's new question: " + chat.message + details,
      "",
      "INSTRUCTIONS:",
      "1. Provide a clear, technical but accessible response to the user's question",
      "2. If the question relates to a specific error, explain what might be causing it",
      "3. Suggest specific steps the user can take to resolve the issue",
      "4. If you need more information to diagnose the problem, ask for it",
      "5. If the question is outside the scope of error resolution, politely redirect to relevant documentation",
      "",
      "Please provide a helpful, technical response that addresses their specific question about the error.",
  }, "\n");
}

// ---- The routes ----

http::ServerResponse LLMRoutes::handleAPIKeys(http::ServerRequest& req) const {
  std::string provider, apiKey;
  // An Error tests true when it holds a failure, so this branch is the unreadable body. Its own
  // text is dropped, and the client sees only the fixed one.
  if (readBody(req, {{"provider", &provider}, {"apiKey", &apiKey}})) return respondWithText(400, "Invalid JSON");
  // Provider keys come from the environment (.env); the posted key is kept nowhere and
  // never written to the log.
  log::logf("API Key saved for provider: {}", provider);
  return respondWithJSON(200, json::Json{{"status", "success"},
                                         {"message", "API key saved successfully"},
                                         {"provider", provider}});
}

http::ServerResponse LLMRoutes::handleInferenceModels(http::ServerRequest&) const {
  // The same two lists at every call: they are written here and not asked of the inference
  // service, so a change of models there does not show up by itself.
  return respondWithJSON(
      200, json::Json{{"primary", {"llama-4-scout-17b-16e-instruct", "gpt-4", "claude-3-sonnet"}},
                      {"fallback", {"gemini-1.5-flash-latest", "deepseek-chat", "gemini-1.5-pro-latest"}}});
}

http::ServerResponse LLMRoutes::handleMOASettings(http::ServerRequest& req) const {
  // The type comes from the route's path and only the model from the body. Both are logged and
  // echoed in the reply; this method stores neither, and it compares neither with a list of known
  // names.
  const std::string type = req.var("type");
  std::string model;
  if (readBody(req, {{"model", &model}})) return respondWithText(400, "Invalid JSON");
  log::logf("MOA {} model set to: {}", type, model);
  return respondWithJSON(200, json::Json{{"status", "success"},
                                         {"message", "MOA " + type + " model updated successfully"},
                                         {"type", type},
                                         {"model", model}});
}

namespace {

// The request's context naming the signed-in user's own conversation with the error
// assistant (made at the user's first request). The user is the one the sign-in layer
// found, or the one of a valid bearer token the request carries; a request without one
// keeps the shared conversation.
Context assistantContext(const http::ServerRequest& req, const AuthService* auth,
                         std::map<int64_t, std::shared_ptr<inference::ConversationMemory>>& conversations,
                         std::mutex& mu) {
  const Context& ctx = req.context;
  auto user = userIDFrom(ctx);
  // The token is looked at only if the sign-in layer found no user, so a user it did find takes
  // precedence over the one in the header.
  if (!user && auth) {
    const std::string header = req.header("Authorization");
    if (text::startsWith(header, "Bearer ")) {
      // Seven is the length of "Bearer " with its space. A token that does not validate is no
      // error here: the user stays unknown, and the request goes on with the shared conversation.
      if (auto id = auth->validateJWT(std::string_view(header).substr(7)); id.ok()) user = *id;
    }
  }
  // Returns before the lock is taken, so requests without a user neither wait for it nor add
  // anything to the map.
  if (!user) return ctx;
  // Covers both the look-up and the creation: without it, two first requests of one user could
  // change the map at the same time or each make a conversation. It is released on return, so the
  // slow generation that follows runs without it.
  std::lock_guard lock(mu);
  // The index operator adds an empty pointer for a new user, which the next line fills; a later
  // request finds it set and carries on the same conversation.
  auto& conversation = conversations[*user];
  if (!conversation) conversation = inference::NewConversationHistory();
  return inference::withConversation(ctx, conversation);
}

}  // namespace

// Reads the report, asks the model if there is a service, and falls back to the canned texts if
// nothing usable came. Only an unreadable body changes the status; otherwise the client gets 200
// and the same set of members.
http::ServerResponse LLMRoutes::handleAnalyzeError(http::ServerRequest& req) const {
  auto report = readErrorReport(req);
  if (!report.ok()) return respondWithText(400, "Invalid JSON");
  ErrorAnalysis result;
  // Set before the model is asked, so that an answer without a category, a prose answer and the
  // fallback all carry the reported type.
  result.category = report->type;
  Error generationError;
  if (inferenceService_) {
    log::logLine("Using inference service with embedded keys for error analysis");
    auto answer = inferenceService_->GenerateText(
        assistantContext(req, authService_.get(), assistantConversations_, assistantConversationsMutex_), "",
        buildErrorAnalysisPrompt(*report), kAnalysisInstruction);
    if (answer.ok()) {
      // A parse failure is only logged and does not set generationError: the raw answer is already
      // in the analysis, so the fallback below is not used for it.
      if (auto err = applyModelAnswer(result, *answer)) {
        log::logf("Error parsing JSON response: {}. Using raw response.", err.message());
      }
    } else {
      generationError = answer.error();
    }
  }
  // Three cases lead to the fallback: generation failed, there is no service, or the analysis
  // ended up empty. Only the first has an error to log; the other two show "<nil>".
  if (generationError || !inferenceService_ || result.analysis.empty()) {
    log::logf("Error analysis failed or returned empty: {}", generationError ? generationError.message() : "<nil>");
    applyFallback(result, *report);
  }
  return respondWithJSON(200, toJson(result));
}

// The reply is one of three texts: the model's answer, the apology after a failed generation, or
// the general advice when there is no service.
http::ServerResponse LLMRoutes::handleChatError(http::ServerRequest& req) const {
  auto chat = readChatRequest(req);
  if (!chat.ok()) return respondWithText(400, "Invalid JSON");
  std::string response = kChatWithoutService;
  if (inferenceService_) {
    log::logLine("Using inference service with embedded keys for error chat");
    auto answer = inferenceService_->GenerateText(
        assistantContext(req, authService_.get(), assistantConversations_, assistantConversationsMutex_), "",
        buildChatPrompt(*chat), kChatInstruction);
    if (answer.ok()) {
      // Passed on as plain text: unlike the error analysis, a chat answer is not parsed as JSON.
      response = *answer;
    } else {
      log::logf("Error chat failed: {}", answer.error().message());
      response = kChatApology;
    }
  }
  json::OrderedJson out;
  out["response"] = response;
  // The "model" here is a fixed label, not the name of the model that answered, and "error_id" is
  // the request's own value handed back.
  out["metadata"] = json::Json{
      {"timestamp", formatRFC3339(Time::now())}, {"model", "error-analysis-assistant"}, {"error_id", chat->errorID}};
  return respondWithJSON(200, out);
}

}  // namespace orvane::api
