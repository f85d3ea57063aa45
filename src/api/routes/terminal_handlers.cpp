// The terminal routes: an agent session's shells over HTTP (create, write, read, resize,
// close) and streamed both ways over a WebSocket. The terminals belong to the agent runtime;
// every operation runs without a deadline, to its end.
#include <memory>
#include <mutex>

#include "api/routes/terminal_handlers.h"
#include "api/routes/websocket_handlers.h"
#include "api/security/origin_policy.h"
#include "api/utils.h"
#include "platform/core/log.h"
#include "platform/core/timer.h"
#include "platform/http/websocket.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"
#include "zelvix/agent_inferencer.h"

namespace orvane::api {

namespace {

constexpr int kDefaultRows = 24;
constexpr int kDefaultCols = 80;
constexpr auto kPumpInterval = std::chrono::milliseconds(100);

json::Json statusReply(const char* message) { return {{"status", "success"}, {"message", message}}; }

// The terminal routes run without a deadline, on the signed-in caller's own terminals.
Context callerTerminals(const http::ServerRequest& req) {
  const auto user = userIDFrom(req.context);
  return user ? zelvix::withTerminalOwner(Context::background(), *user) : Context::background();
}

}  // namespace

// One terminal WebSocket's output pump: at once and then every 100 ms, the output gathered
// since the last round goes out as one text message, whole characters only. The rounds of
// every connection's pump run one at a time on the server's pump timer, at a steady pace
// whatever a round takes.
class TerminalOutputPump : public std::enable_shared_from_this<TerminalOutputPump> {
 public:
  TerminalOutputPump(std::shared_ptr<Timer> timer, std::shared_ptr<zelvix::AgentInferencer> runtime,
                     std::string sessionId, std::string terminalId)
      : timer_(std::move(timer)),
        runtime_(std::move(runtime)),
        sessionId_(std::move(sessionId)),
        terminalId_(std::move(terminalId)) {}
  ~TerminalOutputPump() { stop(); }

  // Runs the first round here, then schedules the others.
  void start(std::weak_ptr<http::WebSocket> socket) {
    socket_ = std::move(socket);
    if (!round()) return;
    std::lock_guard lock(mu_);
    if (stopped_) return;
    job_ = timer_->every(kPumpInterval, [weak = weak_from_this()] {
      if (auto pump = weak.lock()) (void)pump->round();
    });
  }
  // The end of the input loop: after it returns no round runs (one under way is waited for,
  // unless this is that round).
  void stop() {
    Timer::JobId job = 0;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      std::swap(job, job_);
    }
    if (job != 0) timer_->cancel(job);
  }

 private:
  // One round; false when the pump has stopped.
  bool round() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
    }
    auto output = runtime_->ReadFromTerminal(Context::background(), sessionId_, terminalId_);
    if (!output.ok()) {
      log::logLine("Failed to read from terminal: " + output.error().message());
      stop();
      return false;
    }
    std::string text = pending_.empty() ? std::move(*output) : pending_ + *output;
    const size_t tail = utf8::incompleteTail(text);
    pending_.assign(text, text.size() - tail, tail);
    if (text.size() == tail) return true;
    text.erase(text.size() - tail);
    if (!utf8::valid(text)) text = text::sanitizeUtf8(text);
    auto ws = socket_.lock();
    Error err = ws ? ws->sendText(std::move(text)) : Error("websocket: connection closed");
    if (err) {
      log::logLine("Failed to write terminal output to WebSocket: " + err.message());
      stop();
      return false;
    }
    return true;
  }

  const std::shared_ptr<Timer> timer_;
  const std::shared_ptr<zelvix::AgentInferencer> runtime_;
  const std::string sessionId_, terminalId_;
  // Used by one round at a time (the first in `start`, the others on the timer).
  std::weak_ptr<http::WebSocket> socket_;
  std::string pending_;  // the start of a character whose last bytes have not come yet
  std::mutex mu_;
  bool stopped_ = false;
  Timer::JobId job_ = 0;
};

TerminalRoutes::TerminalRoutes(const std::shared_ptr<zelvix::AgentInferencer>& agentInferencer,
                               const OriginPolicy& originPolicy)
    : agentInferencer_(agentInferencer),
      originPolicy_(originPolicy),
      terminalPumps_(std::make_shared<Timer>("terminal-pump")) {}

TerminalRoutes::~TerminalRoutes() = default;

http::ServerResponse TerminalRoutes::createTerminalHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  std::string sessionId;
  int64_t rows = 0, cols = 0;
  if (readBody(req, {{"sessionId", &sessionId}, {"rows", &rows}, {"cols", &cols}})) return respondInvalidJSON();
  if (rows == 0) rows = kDefaultRows;
  if (cols == 0) cols = kDefaultCols;
  auto id = agentInferencer_->CreateTerminal(callerTerminals(req), sessionId, static_cast<int>(rows),
                                             static_cast<int>(cols));
  if (!id.ok()) return respondWithFailure("creating terminal", "create terminal", id.error());
  return respondWithJSON(200, json::Json{{"terminalId", *id}, {"sessionId", sessionId}, {"rows", rows}, {"cols", cols}});
}

http::ServerResponse TerminalRoutes::writeToTerminalHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  std::string sessionId, terminalId, data;
  if (readBody(req, {{"sessionId", &sessionId}, {"terminalId", &terminalId}, {"data", &data}})) {
    return respondInvalidJSON();
  }
  if (auto err = agentInferencer_->WriteToTerminal(callerTerminals(req), sessionId, terminalId, data)) {
    return respondWithFailure("writing to terminal", "write to terminal", err);
  }
  return respondWithJSON(200, statusReply("Data written to terminal"));
}

http::ServerResponse TerminalRoutes::readFromTerminalHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  const std::string sessionId = req.query("sessionId"), terminalId = req.query("terminalId");
  if (sessionId.empty() || terminalId.empty()) {
    return respondWithText(400, "sessionId and terminalId parameters are required");
  }
  auto data = agentInferencer_->ReadFromTerminal(callerTerminals(req), sessionId, terminalId);
  if (!data.ok()) return respondWithFailure("reading from terminal", "read from terminal", data.error());
  return respondWithJSON(200, json::Json{{"data", *data}});  // invalid bytes are written as U+FFFD
}

http::ServerResponse TerminalRoutes::resizeTerminalHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  std::string sessionId, terminalId;
  int64_t rows = 0, cols = 0;
  if (readBody(req, {{"sessionId", &sessionId}, {"terminalId", &terminalId}, {"rows", &rows}, {"cols", &cols}})) {
    return respondInvalidJSON();
  }
  if (auto err = agentInferencer_->ResizeTerminal(callerTerminals(req), sessionId, terminalId,
                                                  static_cast<int>(rows), static_cast<int>(cols))) {
    return respondWithFailure("resizing terminal", "resize terminal", err);
  }
  return respondWithJSON(200, statusReply("Terminal resized successfully"));
}

http::ServerResponse TerminalRoutes::closeTerminalHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  std::string sessionId, terminalId;
  if (readBody(req, {{"sessionId", &sessionId}, {"terminalId", &terminalId}})) return respondInvalidJSON();
  if (auto err = agentInferencer_->CloseTerminal(callerTerminals(req), sessionId, terminalId)) {
    return respondWithFailure("closing terminal", "close terminal", err);
  }
  return respondWithJSON(200, statusReply("Terminal closed successfully"));
}

http::ServerResponse TerminalRoutes::terminalWebSocketHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  const std::string sessionId = req.query("sessionId");
  if (sessionId.empty()) return respondWithText(400, "Missing sessionId parameter");
  const std::string terminalId = req.query("terminalId");
  if (terminalId.empty()) return respondWithText(400, "Missing terminalId parameter");
  // Only the terminal's owner may stream it: asked once, since a terminal keeps its owner.
  const Context caller = callerTerminals(req);
  if (auto err = agentInferencer_->CheckTerminalOwner(caller, sessionId, terminalId)) {
    return respondWithFailure("opening terminal stream", "open terminal stream", err);
  }

  auto pump = std::make_shared<TerminalOutputPump>(terminalPumps_, agentInferencer_, sessionId, terminalId);
  http::WebSocketHandler handler;
  handler.blocking = true;  // terminal writes may wait for the shell
  handler.onOpen = [pump, sessionId, terminalId](http::WebSocket& ws) {
    log::logLine("WebSocket connection established for terminal " + terminalId + " (session " + sessionId + ")");
    pump->start(ws.weak_from_this());
  };
  // Every message, text or binary, is the shell's input.
  handler.onMessage = [runtime = agentInferencer_, caller, sessionId, terminalId](http::WebSocket&,
                                                                                 http::WebSocketMessage msg) {
    if (auto err = runtime->WriteToTerminal(caller, sessionId, terminalId, msg.data)) {
      log::logLine("Failed to write to terminal: " + err.message());
    }
  };
  handler.onClose = [pump](http::WebSocket&, const http::WebSocketClose& close) {
    log::logLine("Failed to read from WebSocket: " + close.error.message());
    pump->stop();
  };
  auto upgrade = http::acceptWebSocket(req, std::move(handler), {.checkOrigin = originPolicy_.webSocketCheck(true)});
  if (upgrade.error) log::logLine("Failed to upgrade WebSocket connection: " + upgrade.error.message());
  return upgrade.response;
}

}  // namespace orvane::api
