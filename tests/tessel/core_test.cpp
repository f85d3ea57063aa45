// The LLM core against a loopback peer: tries, pauses, status handling, options and logging.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/context.h"
#include "platform/text/json.h"
#include "support/loopback_server.h"
#include "tessel/llm/llm.h"
#include "tessel_test_env.h"

namespace orvane::tessel::llm {
namespace {

using namespace std::chrono_literals;
using orvane::testing::DeadPort;
using orvane::testing::LoopbackServer;
using orvane::testing::RecordedRequest;
using orvane::testing::Reply;
using testing::RecordingLogger;
using types::Value;

// A plain provider for the core's own behaviour: its body names the builder and carries the
// prompt text and the option keys; its answer is the "text" member of an object, else the body.
class EchoProvider : public providers::Provider {
 public:
  // The schema flag is what SupportsJSONSchema reports, so a test uses it to choose between the
  // provider's schema builder and a schema spelled out in the prompt.
  EchoProvider(std::string endpoint, bool schema) : endpoint_(std::move(endpoint)), schema_(schema) {}
  std::string Endpoint() override { return endpoint_; }
  Result<std::string> HandleFunctionCalls(const std::string& body) override { return body; }
  types::HeaderMap Headers() override {
    // Two headers carry the key, to be hidden in the log, and X-Plain is the control that must
    // stay readable. The lower-case names let a test see how they are spelled on the wire.
    return {{"Authorization", "Bearer secret-key"}, {"x-goog-api-key", "secret-key"}, {"content-type", "application/json"},
            {"X-Plain", "v"}};
  }
  std::string Name() override { return "echo"; }
  // The checks run in order: a text member wins, then a fail member gives an error, and everything
  // else, including a body that is not one JSON document, comes back unchanged. That last case
  // lets a test compare the raw body.
  Result<std::string> ParseResponse(const std::string& body) override {
    auto j = json::parse(body);
    if (j.ok() && j->is_object() && j->contains("text")) return (*j)["text"].get<std::string>();
    if (j.ok() && j->is_object() && j->contains("fail")) return Error("unparseable answer");
    return body;
  }
  Result<std::string> ParseStreamResponse(const std::string& data) override { return data; }
  Result<std::string> PrepareRequest(const std::string& prompt, types::ValueMap& options) override {
    return build("text", prompt, options);
  }
  Result<std::string> PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                 types::ValueMap& options) override {
    // Only the number of messages goes into the body, so two messages appear as the input "2".
    return build("messages", std::to_string(messages.size()), options);
  }
  Result<std::string> PrepareRequestWithSchema(const std::string& prompt, types::ValueMap& options,
                                               const Value&) override {
    // The schema argument is ignored. The kind "schema" in the body is enough to prove which
    // builder the core called.
    return build("schema", prompt, options);
  }
  Result<std::string> PrepareStreamRequest(const std::string& prompt, types::ValueMap& options) override {
    return build("stream", prompt, options);
  }
  // Counts its calls so that a test can tell setup done once for the model from setup repeated on
  // every try.
  void SetDefaultOptions(const config::Config&) override { ++defaultsCalls; }
  void SetExtraHeaders(const types::HeaderMap&) override {}
  void SetLogger(std::shared_ptr<utils::Logger>) override {}
  // Nothing is stored here, so an option that shows up in a request body must have come through
  // the options argument of a Prepare call.
  void SetOption(const std::string&, const Value&) override {}
  bool SupportsJSONSchema() override { return schema_; }
  bool SupportsStreaming() override { return true; }

  int defaultsCalls = 0;

 private:
  // Option names get the prefix "opt." so that they cannot collide with kind and input. Values are
  // written as their dumped text, so tests compare strings: a map with type set to auto is seen as
  // "map[type:auto]".
  Result<std::string> build(const std::string& kind, const std::string& input, const types::ValueMap& options) {
    types::ValueMap body{{"kind", kind}, {"input", input}};
    for (const auto& [k, v] : options) body["opt." + k] = Value(v.dump());
    return types::encodeMap(body);
  }
  std::string endpoint_;
  bool schema_;
};

// Wires a model to an EchoProvider and keeps hold of the log and the provider, so a test can drive
// the model and then inspect both. The retries argument counts the tries after the first one: 3
// means up to four requests.
struct Harness {
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<EchoProvider> provider;
  std::shared_ptr<LLM> model;

  Harness(const std::string& endpoint, int retries, std::chrono::nanoseconds delay,
          std::chrono::nanoseconds timeout = 5s, bool schema = false) {
    auto registry = providers::NewProviderRegistry({"none"});
    auto p = std::make_shared<EchoProvider>(endpoint, schema);
    provider = p;
    // The factory ignores its arguments and hands out the same instance that the harness holds. A
    // new provider made here would leave the harness reading a counter that the model never
    // touches.
    registry->Register("echo", [p](const std::string&, const std::string&, const types::HeaderMap&) { return p; });
    config::Config c;
    c.Provider = "echo";
    c.Model = "m";
    // The key is filed under the provider's own name, since construction fails with an
    // authentication error when the key is empty. Its text is distinctive so that it can be
    // searched for in the log.
    c.APIKeys = std::map<std::string, std::string>{{"echo", "secret-key"}};
    c.MaxRetries = retries;
    c.RetryDelay = delay;
    c.Timeout = timeout;
    auto m = NewLLM(c, log, registry);
    // A fatal assertion returns from its function and cannot be used in a constructor. A failure
    // is therefore recorded here and the model stays null.
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (m.ok()) model = *m;
  }
};

// A body that does not parse fails the test and yields a null value, so the caller never
// dereferences a failed result.
json::Json bodyOf(const RecordedRequest& r) {
  auto j = json::parse(r.body);
  EXPECT_TRUE(j.ok()) << r.body;
  return j.ok() ? *j : json::Json();
}

// Three retries give four tries with a pause between neighbours, so three pauses of 30 ms make at
// least 90 ms. The time is checked only from below, as a slow machine may take longer.
TEST(CoreGenerate, RetriesWithAFixedPauseThenReportsOnlyTheCount) {
  LoopbackServer server(LoopbackServer::fixed(500, "boom"));
  Harness h(server.url() + "/gen", 3, 30ms);
  auto start = std::chrono::steady_clock::now();
  auto text = h.model->Generate(Context::background(), NewPrompt("Hello"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "failed to generate after 4 attempts");
  // The returned error wraps no LLMError: the status of each try can be found in the log but not
  // in the result. GenerateWithSchema differs here and keeps its last cause.
  EXPECT_EQ(asError<LLMError>(text.error()), nullptr);
  EXPECT_EQ(server.requestCount(), 4u);
  EXPECT_GE(elapsed, 90ms);
  auto warns = h.log->matching("WARN: Generation attempt failed");
  // The sizes are asserted before indexing, because reading past the end of the vector would be
  // undefined behaviour.
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_EQ(warns[0], "WARN: Generation attempt failed [error APIError: API error: status code 500 attempt 1]");
  EXPECT_EQ(warns[3], "WARN: Generation attempt failed [error APIError: API error: status code 500 attempt 4]");
  auto errors = h.log->matching("ERROR: API error");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "ERROR: API error [provider echo status 500 body boom]");
  auto retries = h.log->matching("DEBUG: Retrying");
  // One line per pause, not per try: no pause follows the fourth and last failure.
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(retries[0], "DEBUG: Retrying [delay 30ms]");
  // The defaults were applied once, although four requests went out.
  EXPECT_EQ(h.provider->defaultsCalls, 1);
}

// The 201 answer carries a body the provider could parse, so the status alone makes the try fail.
// With zero retries there is one request, one warning and no pause.
TEST(CoreGenerate, OnlyStatus200Succeeds) {
  LoopbackServer server(LoopbackServer::fixed(201, R"({"text":"fine"})"));
  Harness h(server.url() + "/gen", 0, 0ms);
  auto text = h.model->Generate(Context::background(), NewPrompt("Hello"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "failed to generate after 1 attempts");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(h.log->matching("DEBUG: Retrying").size(), 0u);
  EXPECT_EQ(h.log->matching("WARN: Generation attempt failed")[0],
            "WARN: Generation attempt failed [error APIError: API error: status code 201 attempt 1]");

  // The same server and model are reused with a new answer, which shows that a failed call does
  // not spoil the next one.
  server.setHandler(LoopbackServer::fixed(200, R"({"text":"fine","usage":{"cache_read_input_tokens":5}})"));
  auto ok = h.model->Generate(Context::background(), NewPrompt("Hello"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "fine");
  // The usage object is logged as it came, while the cache line has two fixed fields and shows the
  // one missing from the answer as <nil>.
  EXPECT_EQ(h.log->matching("DEBUG: Usage information")[0], "DEBUG: Usage information [usage map[cache_read_input_tokens:5]]");
  EXPECT_EQ(h.log->matching("DEBUG: Cache information")[0],
            "DEBUG: Cache information [info map[cache_creation_input_tokens:<nil> cache_read_input_tokens:5]]");
}

// The pause is 10 seconds, so finishing in under 5 proves that cancelling cuts the wait short. The
// call must return the context's own error and not the message that counts attempts.
TEST(CoreGenerate, CancelledContextEndsTheRetriesAtOnce) {
  LoopbackServer server(LoopbackServer::fixed(500, "no"));
  Harness h(server.url() + "/gen", 3, 10s);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Waiting for the first request makes sure that the call is under way before it is cancelled.
  // The init-capture copies cancel because it is a structured binding, which a lambda could not
  // portably capture by plain name before C++20.
  std::thread canceller([&server, cancel = cancel] {
    server.waitForRequests(1);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto text = h.model->Generate(ctx, NewPrompt("Hello"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The join comes before the assertions: a failing ASSERT returns at once, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(isError(text.error(), contextCanceled())) << text.error().message();
  EXPECT_EQ(text.error().message(), "context canceled");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_LT(elapsed, 5s);
}

// The first pause must run to its end, and the cancel then arrives with the second answer. A count
// of two shows that one retry took place and that no third request followed.
TEST(CoreGenerate, CancelledDuringTheSecondPause) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Declared before the server because the handler refers to it. Locals are destroyed in reverse
  // order, so the counter outlives the server that uses it.
  int seen = 0;
  LoopbackServer server([&, cancel = cancel](const RecordedRequest&, Reply& reply) {
    // The reply goes out before the cancel, so that the second failure can reach the client and
    // the cancel can fall in the pause that follows.
    reply.send(500, {}, "no");
    if (++seen == 2) cancel();
  });
  Harness h(server.url() + "/gen", 3, 50ms);
  auto text = h.model->Generate(ctx, NewPrompt("Hello"));
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(isError(text.error(), contextCanceled())) << text.error().message();
  EXPECT_EQ(server.requestCount(), 2u);
}

// The context has no deadline, so the limit must come from the configured 200 ms timeout. The peer
// waits 3 seconds, and the 2 second bound tells a try that was cut off from one that waited for
// the late answer.
TEST(CoreGenerate, TimeLimitOfTheClientFailsTheTry) {
  LoopbackServer server([](const RecordedRequest&, Reply& reply) {
    reply.sleep(3s);
    reply.send(200, {}, R"({"text":"late"})");
  });
  Harness h(server.url() + "/gen", 0, 0ms, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto text = h.model->Generate(Context::background(), NewPrompt("Hello"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "failed to generate after 1 attempts");
  // Using at() turns a missing log line into an exception that fails the test, where a plain index
  // would read outside the vector.
  auto warn = h.log->matching("WARN: Generation attempt failed").at(0);
  EXPECT_NE(warn.find("RequestError (failed to send request): Post \"" + server.url() + "/gen\": "), std::string::npos)
      << warn;
  EXPECT_NE(warn.find("Client.Timeout"), std::string::npos) << warn;
}

// Four stages of one try fail in turn: connecting, reading the body, building the request and
// parsing the answer. Every model has zero retries, so the first warning is the one that belongs
// to the failure. The stage is told by the text in brackets, since Generate itself returns only
// the count.
TEST(CoreGenerate, TransportAndBodyFailures) {
  DeadPort dead;
  Harness refused(dead.url() + "/gen", 0, 0ms);
  EXPECT_FALSE(refused.model->Generate(Context::background(), NewPrompt("x")).ok());
  EXPECT_NE(refused.log->matching("WARN: Generation attempt failed")
                .at(0)
                .find("RequestError (failed to send request): Post \"" + dead.url() + "/gen\": dial tcp"),
            std::string::npos)
      << refused.log->all();

  // The header announces 100 bytes but the connection closes after 8. The status is already a good
  // 200, so the failure has to come from reading the body.
  LoopbackServer cut([](const RecordedRequest&, Reply& reply) {
    reply.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"text\":");
    reply.close();
  });
  Harness partial(cut.url() + "/gen", 0, 0ms);
  EXPECT_FALSE(partial.model->Generate(Context::background(), NewPrompt("x")).ok());
  EXPECT_NE(partial.log->matching("WARN: Generation attempt failed")
                .at(0)
                .find("ResponseError (failed to read response body): "),
            std::string::npos)
      << partial.log->all();

  // The line break makes the address invalid, so the try ends while the request is being created,
  // before a connection is attempted.
  Harness badUrl("http://127.0.0.1:1/a\nb", 0, 0ms);
  EXPECT_FALSE(badUrl.model->Generate(Context::background(), NewPrompt("x")).ok());
  EXPECT_NE(badUrl.log->matching("WARN: Generation attempt failed")
                .at(0)
                .find("RequestError (failed to create request): parse "),
            std::string::npos)
      << badUrl.log->all();

  // Status and JSON are both fine here. The fail member makes EchoProvider's ParseResponse return
  // an error, which the core wraps as a ResponseError.
  LoopbackServer unparseable(LoopbackServer::fixed(200, R"({"fail":true})"));
  Harness parse(unparseable.url() + "/gen", 0, 0ms);
  EXPECT_FALSE(parse.model->Generate(Context::background(), NewPrompt("x")).ok());
  EXPECT_EQ(parse.log->matching("WARN: Generation attempt failed").at(0),
            "WARN: Generation attempt failed [error ResponseError (failed to parse response): unparseable answer "
            "attempt 1]");
}

// The body is two JSON documents, so parsing it as one fails and EchoProvider returns it whole,
// final line break included. The log still finds the usage in the second document, which means the
// empty text after the last line break is not taken for the last line.
TEST(CoreGenerate, JsonLinesBodyIsLoggedFromItsLastLineAndParsedWhole) {
  const std::string body = "{\"a\":1}\n{\"usage\":{\"cache_creation_input_tokens\":2}}\n";
  LoopbackServer server(LoopbackServer::fixed(200, body));
  Harness h(server.url() + "/gen", 0, 0ms);
  auto text = h.model->Generate(Context::background(), NewPrompt("x"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, body);
  EXPECT_EQ(h.log->matching("DEBUG: Cache information [").at(0),
            "DEBUG: Cache information [info map[cache_creation_input_tokens:2 cache_read_input_tokens:<nil>]]");

  // Text that is neither JSON nor JSON lines costs a warning and the cache information, but the
  // call still succeeds: reading usage serves the log and does not decide the result.
  server.setHandler(LoopbackServer::fixed(200, "plain words"));
  ASSERT_TRUE(h.model->Generate(Context::background(), NewPrompt("x")).ok());
  EXPECT_EQ(h.log->matching("WARN: Failed to parse response as both JSON and JSONL").size(), 1u);
  EXPECT_EQ(h.log->matching("DEBUG: Cache information not available in the response").size(), 1u);
}

// Two calls on one model show what lasts. The system prompt of the first becomes an option of the
// model and is sent again with the second, whose prompt has none. Tools and tool choice belong to
// a single call and must be gone.
TEST(CoreGenerate, OptionsTravelWithEveryRequest) {
  LoopbackServer server(LoopbackServer::fixed(200, R"({"text":"ok"})"));
  Harness h(server.url() + "/gen", 0, 0ms);
  Prompt first = NewPrompt("one", {WithSystemPrompt("S")});
  first.Tools.push_back(utils::Tool{"function", {"f", "d", {}}});
  first.ToolChoice = {{"type", "auto"}};
  ASSERT_TRUE(h.model->Generate(Context::background(), first).ok());
  ASSERT_TRUE(h.model->Generate(Context::background(), NewPrompt("two")).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto b1 = bodyOf(reqs[0]);
  EXPECT_EQ(b1["kind"], "text");
  // The input is the whole rendered prompt, so the system prompt travels both inside this text and
  // as an option of its own.
  EXPECT_EQ(b1["input"], first.String());
  EXPECT_EQ(b1["opt.system_prompt"], "S");
  EXPECT_TRUE(b1.contains("opt.tools"));
  EXPECT_EQ(b1["opt.tool_choice"], "map[type:auto]");
  auto b2 = bodyOf(reqs[1]);
  EXPECT_EQ(b2["opt.system_prompt"], "S") << "the system prompt stays on the model";
  EXPECT_FALSE(b2.contains("opt.tools"));
  EXPECT_FALSE(b2.contains("opt.tool_choice"));
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/gen");
}

// A list of messages under this option name sends Generate to PrepareRequestWithMessages instead
// of PrepareRequest. The prompt "x" does not reach the body then: the input is the message count.
TEST(CoreGenerate, StructuredMessagesOption) {
  LoopbackServer server(LoopbackServer::fixed(200, R"({"text":"ok"})"));
  Harness h(server.url() + "/gen", 0, 0ms);
  h.model->SetOption("structured_messages", Value(std::vector<types::MemoryMessage>{{"user", "hi", 1, "", {}},
                                                                                       {"assistant", "yo", 1, "", {}}}));
  ASSERT_TRUE(h.model->Generate(Context::background(), NewPrompt("x")).ok());
  // Setting a null value leaves the option present with the wrong type. The core logs a warning
  // that names the type and falls back to the plain text builder, so the call still succeeds.
  h.model->SetOption("structured_messages", Value());
  ASSERT_TRUE(h.model->Generate(Context::background(), NewPrompt("x")).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(bodyOf(reqs[0])["kind"], "messages");
  EXPECT_EQ(bodyOf(reqs[0])["input"], "2");
  EXPECT_EQ(h.log->matching("DEBUG: Using structured messages API")[0],
            "DEBUG: Using structured messages API [message_count 2]");
  EXPECT_EQ(bodyOf(reqs[1])["kind"], "text");
  EXPECT_EQ(h.log->matching("WARN: Invalid structured_messages format")[0],
            "WARN: Invalid structured_messages format [type <nil>]");
}

// The key travels in three places, namely the query string and two headers, and each has its own
// log line. Searching the joined log covers the lines not checked one by one, and the positive
// checks prove that the lines were written with the value replaced, not left out.
TEST(CoreGenerate, NoLogLineShowsAKey) {
  LoopbackServer server(LoopbackServer::fixed(200, R"({"text":"ok"})"));
  Harness h(server.url() + "/gen?alt=sse&key=secret-key", 0, 0ms);
  ASSERT_TRUE(h.model->Generate(Context::background(), NewPrompt("x")).ok());
  const std::string all = h.log->all();
  EXPECT_EQ(all.find("secret-key"), std::string::npos) << all;
  EXPECT_NE(all.find("url " + server.url() + "/gen?alt=sse&key=[REDACTED]"), std::string::npos) << all;
  EXPECT_NE(all.find("DEBUG: Request header [provider echo key Authorization value [REDACTED]]"), std::string::npos);
  EXPECT_NE(all.find("DEBUG: Request header [provider echo key x-goog-api-key value [REDACTED]]"), std::string::npos);
  EXPECT_NE(all.find("DEBUG: Request header [provider echo key X-Plain value v]"), std::string::npos);
  EXPECT_NE(all.find("DEBUG: Full API request [method POST url"), std::string::npos);
  // The line with the full request shows an empty header map, so it cannot repeat the values
  // hidden in the header lines.
  EXPECT_NE(all.find(" headers map[] body "), std::string::npos);
  // On the wire the headers go under their canonical names with their real values.
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer secret-key");
  EXPECT_EQ(req.header("X-Goog-Api-Key"), "secret-key");
  // The loop compares the recorded name exactly, so a header sent in its lower-case spelling would
  // not satisfy it, whatever the lookup by name above accepts.
  bool canonical = false;
  for (const auto& [k, v] : req.headers) canonical = canonical || k == "X-Goog-Api-Key";
  EXPECT_TRUE(canonical);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // Hiding the key affects the log only: the server must still receive the real one in the query.
  EXPECT_EQ(req.query, "alt=sse&key=secret-key");
}

// With the schema flag off, the schema is appended to the prompt text and the ordinary builder is
// used. The answer is still checked against it: the text member holds a JSON document as a string,
// in which a is the string "x" as the schema demands.
TEST(CoreGenerateWithSchema, SpellsTheSchemaOutForProvidersWithoutSupport) {
  LoopbackServer server(LoopbackServer::fixed(200, R"({"text":"{\"a\":\"x\"}"})"));
  Harness h(server.url() + "/gen", 0, 0ms);
  const std::string schema = R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})";
  auto text = h.model->GenerateWithSchema(Context::background(), NewPrompt("Q", {WithSystemPrompt("S")}), Value(schema));
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"a":"x"})");
  auto body = bodyOf(server.requests().at(0));
  EXPECT_EQ(body["kind"], "text");
  // A schema given as a string is encoded as a JSON string, hence the outer quotes and the escaped
  // inner ones in the expected text.
  EXPECT_EQ(body["input"], NewPrompt("Q", {WithSystemPrompt("S")}).String() +
                               "\n\nPlease provide your response in JSON format according to this schema:\n"
                               "\"{\\\"type\\\":\\\"object\\\",\\\"properties\\\":{\\\"a\\\":{\\\"type\\\":\\\"string\\\"}},"
                               "\\\"required\\\":[\\\"a\\\"]}\"");
  EXPECT_FALSE(body.contains("opt.system_prompt")) << "the schema path sets no option";

  // The same schema as a map is written as indented JSON with sorted keys: properties comes before
  // type, although type is listed first here.
  types::ValueMap asMap{{"type", "object"},
                        {"properties", Value(types::ValueMap{{"a", Value(types::ValueMap{{"type", "string"}})}})}};
  ASSERT_TRUE(h.model->GenerateWithSchema(Context::background(), NewPrompt("Q"), Value(asMap)).ok());
  EXPECT_EQ(bodyOf(server.requests().at(1))["input"],
            NewPrompt("Q").String() +
                "\n\nPlease provide your response in JSON format according to this schema:\n{\n  \"properties\": {\n"
                "    \"a\": {\n      \"type\": \"string\"\n    }\n  },\n  \"type\": \"object\"\n}");
}

// The flag is on, so the provider's schema builder is used. The answer holds a number where the
// schema wants a string, and such a mismatch counts as a failed try: one retry gives two requests
// and two warnings.
TEST(CoreGenerateWithSchema, MismatchIsRetriedAndTheLastErrorWrapped) {
  LoopbackServer server(LoopbackServer::fixed(200, R"({"text":"{\"a\":1}"})"));
  Harness h(server.url() + "/gen", 1, 1ms, 5s, true);
  auto text = h.model->GenerateWithSchema(Context::background(), NewPrompt("Q"),
                                          Value(R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(),
            "failed to generate with schema after 2 attempts: ResponseError (response does not match schema): "
            "response does not match schema: invalid field 'a': expected string, got float64");
  // Unlike Generate, this path wraps the last failure, so a caller can get at its type and
  // message. The pointer refers into the error held by text and must not be used after text is
  // gone.
  const LLMError* rec = asError<LLMError>(text.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Type, ErrorType::ResponseError);
  EXPECT_EQ(rec->Message, "response does not match schema");
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(bodyOf(server.requests()[0])["kind"], "schema");
  EXPECT_EQ(h.log->matching("WARN: Generation attempt with schema failed").size(), 2u);
}

// Having no key map and having an empty key for the provider are refused with the same message.
// The error has no underlying cause, so Err is empty.
TEST(CoreConstruction, KeyAndProviderChecks) {
  auto log = std::make_shared<RecordingLogger>();
  config::Config c;
  c.Provider = "openai";
  c.Model = "gpt-4o";
  auto noKeys = NewLLM(c, log, providers::NewProviderRegistry());
  ASSERT_FALSE(noKeys.ok());
  EXPECT_EQ(noKeys.error().message(), "AuthenticationError: empty API key");
  const LLMError* rec = asError<LLMError>(noKeys.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Type, ErrorType::AuthenticationError);
  EXPECT_FALSE(rec->Err);

  c.APIKeys = std::map<std::string, std::string>{{"openai", ""}};
  EXPECT_EQ(NewLLM(c, log, providers::NewProviderRegistry()).error().message(), "AuthenticationError: empty API key");

  c.Provider = "cerebras";
  // The provider has a non-empty key here, so the refusal can only be about its name, which the
  // registry does not know.
  c.APIKeys = std::map<std::string, std::string>{{"cerebras", "k"}};
  EXPECT_EQ(NewLLM(c, log, providers::NewProviderRegistry()).error().message(), "unknown provider: cerebras");
}

// No request is sent: the test reads only the log lines written by the setters. The value of
// api_key is hidden because of the option's name, while temperature is shown as given.
TEST(CoreOptions, SetOptionAndLevelLogLines) {
  LoopbackServer server;
  Harness h(server.url(), 0, 0ms);
  h.model->SetOption("temperature", 0.3);
  h.model->SetOption("api_key", "hush");
  // The endpoint setter is meant for Ollama, so with the echo provider it just logs that it was
  // called.
  h.model->SetEndpoint("http://elsewhere");
  h.model->SetLogLevel(utils::LogLevel::Debug);
  EXPECT_EQ(h.log->matching("DEBUG: Option set")[0], "DEBUG: Option set [key temperature value 0.3]");
  EXPECT_EQ(h.log->matching("DEBUG: Option set")[1], "DEBUG: Option set [key api_key value [REDACTED]]");
  EXPECT_EQ(h.log->matching("DEBUG: SetEndpoint")[0],
            "DEBUG: SetEndpoint called on non-Ollama provider [endpoint http://elsewhere]");
  EXPECT_EQ(h.log->matching("DEBUG: Setting internal")[0], "DEBUG: Setting internal LLM log level [new_level DEBUG]");
  Prompt p = h.model->NewPrompt("Hello");
  EXPECT_EQ(p.String(), "Hello");
  EXPECT_FALSE(h.model->SupportsJSONSchema());
  EXPECT_TRUE(h.model->SupportsStreaming());
}

// The type comes first in both forms. Without a cause the message follows a colon; with one, the
// message moves into brackets and the cause follows the colon.
TEST(LLMErrorText, Forms) {
  LLMError a;
  a.Type = ErrorType::AuthenticationError;
  a.Message = "empty API key";
  EXPECT_EQ(a.Error(), "AuthenticationError: empty API key");
  LLMError b;
  b.Type = ErrorType::RequestError;
  b.Message = "failed to send request";
  b.Err = Error("dial tcp: refused");
  EXPECT_EQ(b.Error(), "RequestError (failed to send request): dial tcp: refused");
  EXPECT_EQ(b.Unwrap().message(), "dial tcp: refused");
  // Numbers that match no named kind, one below and one above them, must give a fallback name.
  for (int kind : {0, 9}) {
    LLMError u;
    u.Type = static_cast<ErrorType>(kind);
    EXPECT_EQ(u.TypeString(), "UnknownError");
  }
  auto fields = b.LoggableFields();
  // Names and values alternate in the list, so six entries are three pairs and the values sit at
  // odd positions: 1 is the type and 5 the cause.
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[1].text(), "RequestError");
  EXPECT_EQ(fields[5].text(), "dial tcp: refused");

  // Wrapping must keep both ends reachable: isError finds the original cause through the wrapper,
  // and asError finds the LLMError record itself.
  Error cause("root");
  Error wrapped = NewLLMError(ErrorType::APIError, "x", cause);
  EXPECT_TRUE(isError(wrapped, cause));
  EXPECT_EQ(asError<LLMError>(wrapped)->Type, ErrorType::APIError);
}

}  // namespace
}  // namespace orvane::tessel::llm
