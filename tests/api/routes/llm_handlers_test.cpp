/*
 * Exercises the steps behind the LLM error endpoints as plain function calls, without a server. A
 * request body is parsed into a report or chat value, a prompt is built from that value, and a
 * model's answer or a fixed fallback text fills the analysis that is written out as JSON. The
 * readers return a result that has to be checked with ok() before it is dereferenced. Many
 * expectations compare exact text, so a change of wording, member order or spacing shows up here.
 */
#include "api/routes/llm_handlers.h"

#include <gtest/gtest.h>

#include "api/simple_server.h"

namespace orvane::api {
namespace {

// Sets the method and body and nothing else, so the readers under test have to work without a path
// or a Content-Type header.
http::ServerRequest post(const std::string& body) {
  http::ServerRequest req;
  req.method = "POST";
  req.body = body;
  return req;
}

TEST(ErrorReportTest, ReadsTheGUIsFormsAndRefusesOtherKinds) {
  struct Case {
    const char* body;
    bool ok;
    const char* code;
  };
  // A code may be a number, a string or null and ends up as text: 404 becomes "404" and null
  // becomes "". A body of null, or a null error_context, reads as an empty report, while an empty
  // body or an array is refused. In rows with ok false the code column is not compared.
  for (const Case& c : std::vector<Case>{
           {R"({"error_context":{"code":404}})", true, "404"},
           {R"({"error_context":{"code":"E_TIMEOUT"}})", true, "E_TIMEOUT"},
           {R"({"error_context":{"code":1.5}})", true, "1.5"},
           {R"({"error_context":{"code":null,"details":"text"}})", true, ""},
           {R"({"error_context":{"details":[1,{"a":2}]}})", true, ""},
           {R"({"error_context":null})", true, ""},
           {"null", true, ""},
           {R"({"error_context":{"code":true}})", false, ""},
           {R"({"error_context":{"code":{}}})", false, ""},
           {R"({"error_context":{"symptoms":"one"}})", false, ""},
           {R"({"error_context":{"symptoms":[1]}})", false, ""},
           {R"({"error_context":{"systemInfo":[1]}})", false, ""},
           {R"({"error_context":{"context":"x"}})", false, ""},
           {R"({"error_context":{"stackTrace":7}})", false, ""},
           {R"({"error_context":[]})", false, ""},
           {R"({"prompt":5})", false, ""},
           {"", false, ""},
           {"[]", false, ""},
       }) {
    auto report = readErrorReport(post(c.body));
    EXPECT_EQ(report.ok(), c.ok) << c.body;
    if (report.ok()) {
      EXPECT_EQ(report->code, c.code) << c.body;
    }
  }
}

TEST(ErrorReportTest, PromptRendersEmptyPartsAsDescribed) {
  // The context lists b before a, yet the prompt has to print a first: keys come out sorted,
  // whatever their order in the request.
  auto report = readErrorReport(post(R"({"error_context":{"type":"t","context":{"b":{"z":true},"a":null}}})"));
  ASSERT_TRUE(report.ok());
  const std::string prompt = buildErrorAnalysisPrompt(*report);
  EXPECT_NE(prompt.find("\nSYMPTOMS:\nNone provided\n"), std::string::npos);
  EXPECT_NE(prompt.find("\nSYSTEM CONTEXT:\nmap[]\n"), std::string::npos);
  EXPECT_NE(prompt.find("\nADDITIONAL CONTEXT:\nmap[a:<nil> b:map[z:true]]\n"), std::string::npos);
  // Without a code in the report the label line stays, trailing space included.
  EXPECT_NE(prompt.find("\n- Code: \n"), std::string::npos);
  EXPECT_EQ(prompt.back(), '}');
  // Pins the number of lines in the template. With the closing brace as last character, it also
  // rules out a newline at the end.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 44);
}

TEST(ErrorAnalysisTest, ModelAnswersBecomeTheReply) {
  struct Case {
    std::string answer;
    bool readable;
    std::string reply;  // the seven members after the answer, category starting as "code"
  };
  // The tail of a reply whose answer gave none of these three members: their defaults, then the
  // brace that closes the object.
  const std::string rest = R"("estimated_resolution_time":"5-15 minutes","requires_user_action":true,)"
                           R"("automated_fix_available":false})";
  // Each member is taken only if its type fits. In the first row ["x",1,"y",null] keeps just the
  // strings; in the second, "high" and 7 give way to 0.7 and "code", and the whole answer text
  // stands in for the absent analysis. The fixes tell the two outcomes apart: [] when an object
  // held no usable entry, null when the answer was not a JSON object at all.
  for (const Case& c : std::vector<Case>{
           {R"({"analysis":"a","suggested_fixes":["x",1,"y",null],"confidence":1,"category":"data",)"
            R"("estimated_resolution_time":"1h","requires_user_action":false,"automated_fix_available":true})",
            true,
            R"({"analysis":"a","suggested_fixes":["x","y"],"confidence":1,"category":"data",)"
            R"("estimated_resolution_time":"1h","requires_user_action":false,"automated_fix_available":true})"},
           {R"({"suggested_fixes":[1,2],"confidence":"high","category":7})", true,
            R"({"analysis":"{\"suggested_fixes\":[1,2],\"confidence\":\"high\",\"category\":7}",)"
            R"("suggested_fixes":[],"confidence":0.7,"category":"code",)" + rest},
           {"Restart the router.", false,
            R"({"analysis":"Restart the router.","suggested_fixes":null,"confidence":0.7,"category":"code",)" + rest},
           {"```json\n{\"analysis\":\"x\"}\n```", false,
            R"({"analysis":"```json\n{\"analysis\":\"x\"}\n```","suggested_fixes":null,"confidence":0.7,)"
            R"("category":"code",)" + rest},
           {R"(["a"])", false, R"({"analysis":"[\"a\"]","suggested_fixes":null,"confidence":0.7,"category":"code",)" + rest},
       }) {
    ErrorAnalysis a;
    // Set before the answer is applied, because a category that is absent or not a string leaves
    // this value in place.
    a.category = "code";
    // An error here only says that the answer was not a readable object. The analysis is filled
    // either way, so the reply is compared in both cases.
    Error err = applyModelAnswer(a, c.answer);
    EXPECT_EQ(!err, c.readable) << c.answer;
    EXPECT_EQ(json::write(toJson(a)), c.reply) << c.answer;
  }
}

TEST(ErrorAnalysisTest, FallbackTextsByExactType) {
  struct Case {
    const char* type;
    const char* start;
  };
  for (const Case& c : std::vector<Case>{{"server", "Server error: boom. This indicates an issue on the server side."},
                                         {"network", "Network error detected: boom. This typically indicates"},
                                         {"validation", "Validation error: boom. This means the data provided"},
                                         {"authentication", "Authentication error: boom. This suggests invalid"},
                                         {"Network", "Error detected: boom. This appears to be a general"},
                                         {"", "Error detected: boom. This appears to be a general"}}) {
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(generateFallbackErrorAnalysis(c.type, "boom").rfind(c.start, 0), 0u) << c.type;
  }
  ErrorReport report;
  report.type = "network";
  report.message = "timeout";
  ErrorAnalysis a;
  // Goes through the report's type and message, and must fill the fixes as well as the text.
  applyFallback(a, report);
  EXPECT_EQ(a.analysis,
            "Network error detected: timeout. This typically indicates connectivity issues. Check your internet "
            "connection, firewall settings, and ensure the target server is accessible.");
  EXPECT_EQ(a.suggestedFixes->size(), 3u);
}

TEST(ErrorChatTest, PromptWithoutHistoryOrDetails) {
  auto chat = readChatRequest(post(R"({"error_id":"e","message":"Why?","error_details":{},"conversation_history":[]})"));
  ASSERT_TRUE(chat.ok());
  const std::string prompt = buildChatPrompt(*chat);
  EXPECT_NE(prompt.find("Previous conversation:\nNo previous conversation.\n\nUser's new question: Why?\n\nINSTRUCTIONS:"),
            std::string::npos)
      << prompt;
  // The braces give speaker, text and time, but the time is printed first, and each turn ends with
  // a newline.
  EXPECT_EQ(buildConversationHistory({{"user", "hi", "t1"}, {"assistant", "yes", "t2"}}), "[t1] user: hi\n[t2] assistant: yes\n");
  for (const char* bad : {R"({"conversation_history":[{"timestamp":5}]})", R"({"conversation_history":{}})",
                          R"({"conversation_history":["x"]})", R"({"error_details":"x"})", R"({"message":1})", ""}) {
    EXPECT_FALSE(readChatRequest(post(bad)).ok()) << bad;
  }
  // A null entry and an entry without text or time are accepted; only members or entries of a
  // wrong type are refused.
  EXPECT_TRUE(readChatRequest(post(R"({"conversation_history":[null,{"type":"user"}]})")).ok());
}

TEST(AgentConfigToMapTest, RoundTripsWithNumbersAsDoubles) {
  json::OrderedJson config;
  config["id"] = "scout";
  config["max_iterations"] = 5;
  // From outside in, the braces are the array's element list, one object, and that object's single
  // name and value pair.
  config["tools"] = json::OrderedJson::array({{{"name", "t"}}});
  auto m = agentConfigToMap(config);
  ASSERT_TRUE(m.ok());
  // The integer 5 has to come back as a floating-point number, so code that reads the map must not
  // expect an integer type.
  EXPECT_TRUE((*m)["max_iterations"].is_number_float());
  EXPECT_EQ((*m)["tools"][0]["name"], "t");
  EXPECT_FALSE(agentConfigToMap(json::OrderedJson::array()).ok());
}

}  // namespace
}  // namespace orvane::api
