// The levelled logger and the function-call text form.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/error.h"
#include "tessel/utils/logging.h"
#include "tessel/utils/response_parser.h"

namespace orvane::tessel::utils {
namespace {

using namespace std::chrono_literals;

struct Captured {
  std::vector<std::string> lines;
  std::shared_ptr<DefaultLogger> logger(LogLevel level) {
    return std::make_shared<DefaultLogger>(level, [this](std::string_view l) { lines.emplace_back(l); });
  }
};

TEST(Logger, ThresholdDecidesWhatIsWritten) {
  struct Case {
    LogLevel level;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {LogLevel::Off, {}},
      {LogLevel::Error, {"ERROR: e []"}},
      {LogLevel::Warn, {"ERROR: e []", "WARN: w []"}},
      {LogLevel::Info, {"ERROR: e []", "WARN: w []", "INFO: i []"}},
      {LogLevel::Debug, {"ERROR: e []", "WARN: w []", "INFO: i []", "DEBUG: d []"}},
  };
  for (const auto& tc : cases) {
    Captured c;
    auto log = c.logger(tc.level);
    log->Error("e");
    log->Warn("w");
    log->Info("i");
    log->Debug("d");
    EXPECT_EQ(c.lines, tc.want) << String(tc.level);
  }
}

TEST(Logger, PairsInPlainTextForm) {
  Captured c;
  auto log = c.logger(LogLevel::Debug);
  log->Warn("Generation attempt failed", {"error", Error("APIError: API error: status code 500"), "attempt", 2});
  log->Debug("Retrying", {"delay", std::chrono::nanoseconds(2s)});
  log->Debug("Values", {"f", 0.7, "b", true, "none", Error(), "m", types::HeaderMap{{"b", "2"}, {"a", "1"}},
                        "l", std::vector<std::string>{"x", "y"}, "lvl", LogLevel::Info});
  log->SetLevel(LogLevel::Error);
  log->Warn("dropped");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], "WARN: Generation attempt failed [error APIError: API error: status code 500 attempt 2]");
  EXPECT_EQ(c.lines[1], "DEBUG: Retrying [delay 2s]");
  EXPECT_EQ(c.lines[2], "DEBUG: Values [f 0.7 b true none <nil> m map[a:1 b:2] l [x y] lvl INFO]");
}

TEST(LogLevel, NamesAndParsing) {
  for (const char* text : {"debug", "Debug", "DEBUG"}) {
    LogLevel l = LogLevel::Off;
    EXPECT_FALSE(UnmarshalText(l, text));
    EXPECT_EQ(static_cast<int>(l), 4);
  }
  LogLevel l = LogLevel::Warn;
  auto err = UnmarshalText(l, "trace");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid log level: trace");
  EXPECT_EQ(l, LogLevel::Warn);
  EXPECT_EQ(String(LogLevel::Off), "OFF");
  EXPECT_EQ(String(static_cast<LogLevel>(9)), "UNKNOWN");
}

TEST(ExtractFunctionCalls, EdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> names;  // "name" member of each call, in order
    std::string error;               // prefix of the error text, empty for success
  };
  const std::vector<Case> cases = {
      {"no markers", "just text", {}, ""},
      {"two on one line",
       R"(a <function_call>{"name":"f","arguments":{}}</function_call> b <function_call>{"name":"g"}</function_call>)",
       {"f", "g"},
       ""},
      {"spread over lines is not found", "<function_call>{\"name\":\n\"f\"}</function_call>", {}, ""},
      {"a later call on its own line is found",
       "<function_call>{\n</function_call> x\n<function_call>{\"name\":\"h\"}</function_call>",
       {"h"},
       ""},
      {"broken json fails the whole extraction",
       R"(<function_call>{"name":"f"}</function_call><function_call>{oops}</function_call>)",
       {},
       "error unmarshaling function call: "},
      {"arguments text that is not an object",
       R"(<function_call>{"name":"f","arguments":"[1,2]"}</function_call>)",
       {},
       "error parsing string arguments: "},
      {"unclosed marker", "<function_call>{\"name\":\"f\"}", {}, ""},
  };
  for (const auto& tc : cases) {
    auto calls = ExtractFunctionCalls(tc.text);
    if (!tc.error.empty()) {
      ASSERT_FALSE(calls.ok()) << tc.name;
      EXPECT_EQ(calls.error().message().rfind(tc.error, 0), 0u) << tc.name << ": " << calls.error().message();
      continue;
    }
    ASSERT_TRUE(calls.ok()) << tc.name << ": " << calls.error().message();
    std::vector<std::string> names;
    for (const auto& c : *calls) names.push_back(c.at("name").asText());
    EXPECT_EQ(names, tc.names) << tc.name;
  }
}

TEST(ExtractFunctionCalls, ArgumentsTextBecomesAnObject) {
  auto calls = ExtractFunctionCalls(R"(<function_call>{"name":"f","arguments":"{\"city\":\"Paris\"}"}</function_call>)");
  ASSERT_TRUE(calls.ok());
  ASSERT_EQ(calls->size(), 1u);
  const auto& args = calls->at(0).at("arguments");
  ASSERT_TRUE(args.is(types::Value::Kind::Map));
  EXPECT_EQ(args.asMap().at("city").asText(), "Paris");
}

TEST(FormatFunctionCall, ArgumentsBeforeNameWithEscapes) {
  auto text = FormatFunctionCall("get_weather", types::Value(R"({"city":"<Paris & Co>","a":1})"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"(<function_call>{"arguments":{"a":1,"city":"\u003cParis \u0026 Co\u003e"},"name":"get_weather"}</function_call>)");
  // A text that is no JSON object stays a text.
  auto plain = FormatFunctionCall("f", types::Value("not json"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, R"(<function_call>{"arguments":"not json","name":"f"}</function_call>)");
}

TEST(FormatFunctionCall, RoundTripsThroughExtraction) {
  types::ValueMap args{{"unit", "C"}, {"days", 3}};
  auto text = FormatFunctionCall("forecast", types::Value(args));
  ASSERT_TRUE(text.ok());
  auto calls = ExtractFunctionCalls("prefix " + *text + " suffix");
  ASSERT_TRUE(calls.ok());
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ(calls->at(0).at("name").asText(), "forecast");
  const auto& back = calls->at(0).at("arguments").asMap();
  EXPECT_EQ(back.at("unit").asText(), "C");
  EXPECT_DOUBLE_EQ(back.at("days").asFloat(), 3.0);
}

TEST(FormatFunctionCall, NonFiniteArgumentsFail) {
  auto text = FormatFunctionCall("f", types::Value(types::ValueMap{{"x", std::nan("")}}));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "error marshaling function call: json: unsupported value: NaN");
}

}  // namespace
}  // namespace orvane::tessel::utils
