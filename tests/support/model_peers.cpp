/*
 * Builds JSON reply bodies in two wire forms and serves them from a loopback server. The answering
 * methods all go through script, which installs a handler that numbers each request and hands it
 * to the current script. A new script replaces the one before it, while the request count runs on.
 */
#include "support/model_peers.h"

#include "platform/text/json.h"

namespace orvane::testing {

namespace {

const HeaderList kJson = {{"Content-Type", "application/json"}};

}  // namespace

std::string chatCompletionReply(std::string_view content) {
  json::OrderedJson message = json::OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = std::string(content);
  json::OrderedJson choice = json::OrderedJson::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = "stop";
  json::OrderedJson reply = json::OrderedJson::object();
  reply["id"] = "chatcmpl-1";
  reply["object"] = "chat.completion";
  reply["created"] = 1700000000;
  reply["model"] = "test-model";
  reply["choices"] = json::OrderedJson::array({choice});
  return json::write(reply);
}

std::string geminiReply(std::string_view text) {
  json::OrderedJson part = json::OrderedJson::object();
  part["text"] = std::string(text);
  json::OrderedJson content = json::OrderedJson::object();
  content["role"] = "model";
  content["parts"] = json::OrderedJson::array({part});
  json::OrderedJson candidate = json::OrderedJson::object();
  candidate["content"] = std::move(content);
  json::OrderedJson reply = json::OrderedJson::object();
  reply["candidates"] = json::OrderedJson::array({candidate});
  return json::write(reply);
}

// Until a test scripts something else, requests get a 503 rather than the server's own default of
// an empty 200.
ModelPeer::ModelPeer(Wire wire) : wire_(wire) { fail(503); }

std::string ModelPeer::reply(std::string_view text) const {
  return wire_ == Wire::Gemini ? geminiReply(text) : chatCompletionReply(text);
}

void ModelPeer::script(Script s) {
  // The handler keeps a pointer to this peer and runs on the server's connection threads, hence
  // the atomic count. Changing scripts does not reset it: after 3 requests, a peer switched to
  // answerNumbered("a") replies "a4" next.
  server_.setHandler([this, s = std::move(s)](const RecordedRequest& req, Reply& reply) {
    s(++count_, req, reply);
  });
}

void ModelPeer::answer(std::string text) {
  // The body is built once, and the handler owns its copy.
  std::string body = reply(text);
  script([body](int, const RecordedRequest&, Reply& r) { r.send(200, kJson, body); });
}

void ModelPeer::answerNumbered(std::string prefix) {
  script([this, prefix](int n, const RecordedRequest&, Reply& r) {
    r.send(200, kJson, reply(prefix + std::to_string(n)));
  });
}

void ModelPeer::fail(int status) {
  script([status](int, const RecordedRequest&, Reply& r) {
    r.send(status, kJson, R"({"error":{"message":"unavailable"}})");
  });
}

ModelPeers::ModelPeers()
    : cerebras(ModelPeer::Wire::ChatCompletions),
      gemini(ModelPeer::Wire::Gemini),
      deepseek(ModelPeer::Wire::ChatCompletions) {}

// The search runs on decoded content, so a text with a line break matches even though the raw body
// holds it escaped.
bool ModelPeer::sawInMessages(std::string_view text) const {
  for (const auto& req : requests()) {
    auto sent = json::parse(req.body).valueOr(json::Json());
    for (const auto& m : sent.value("messages", json::Json::array())) {
      if (m.value("content", "").find(text) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace orvane::testing
