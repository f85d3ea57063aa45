// Prompts: the flattened text, the record check and the JSON schema of the record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/json.h"
#include "tessel/llm/prompt.h"

namespace orvane::tessel::llm {
namespace {

// Checks a Prompt as flattened text, as a validated record, as JSON and as a generated schema. The
// tests start from NewPrompt, which stores the input and also adds it as a first user message, or
// from a bare Prompt, which has no messages. Text and error messages are compared in full, so
// blank lines and ordering count. The schema tests parse the generated bytes and look at single
// members.
TEST(PromptString, Goldens) {
  struct Case {
    const char* name;
    Prompt prompt;
    std::string want;
  };
  // Filled in by hand, this prompt has no message list, so its text is the input alone, without
  // the Messages section that NewPrompt leads to.
  Prompt core;
  core.Input = "Hello";

  Prompt full = NewPrompt("Q", {WithSystemPrompt("S", "ephemeral")});
  full.Context = "C";
  full.Directives = {"d1", "d2"};
  full.Output = "JSON";
  full.Examples = {"e1", "e2"};
  full.MaxLength = 150;
  // The message is appended behind the user message that NewPrompt made, so it comes second in the
  // text. The tool and tool choice set next do not appear in the expected text at all.
  full.Messages.push_back(PromptMessage{"assistant", "A", "ephemeral", {}, {}, {}});
  full.Tools.push_back(utils::Tool{"function", {"f", "d", {}}});
  full.ToolChoice = {{"type", "auto"}};

  Prompt negative = NewPrompt("X");
  negative.MaxLength = -1;

  // The cache mark follows the system text on the same line but takes its own line after a
  // message. A length of 150 adds a sentence, -1 adds none, and an empty input still produces a
  // user line.
  const std::vector<Case> cases = {
      {"library NewPrompt", NewPrompt("Hello"), "Hello\nMessages:\nuser: Hello\n"},
      {"with system prompt", NewPrompt("Hello", {WithSystemPrompt("Be brief")}),
       "System: Be brief\n\nHello\nMessages:\nuser: Hello\n"},
      {"core prompt", core, "Hello"},
      {"every piece", full,
       "System: S (Cache: ephemeral)\n\nContext: C\n\nDirectives:\n- d1\n- d2\n\nQ\n\nExpected Output Format:\nJSON"
       "\n\nExamples:\n- e1\n- e2\n\n\nPlease limit your response to approximately 150 words.\nMessages:\nuser: Q\n"
       "assistant: A\n(Cache: ephemeral)\n"},
      {"negative length adds nothing", negative, "X\nMessages:\nuser: X\n"},
      {"empty input", NewPrompt(""), "\nMessages:\nuser: \n"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.prompt.String(), tc.want) << tc.name;
}

TEST(PromptValidate, InputAndLength) {
  EXPECT_FALSE(NewPrompt("x").Validate());
  Prompt zero = NewPrompt("x");
  // Zero counts as no limit given and passes, while -1 in the next part breaks the minimum.
  zero.MaxLength = 0;
  EXPECT_FALSE(zero.Validate());

  // Both fields are wrong at once to show that validation does not stop at the first failure: the
  // messages are joined by a line feed, Input first.
  Prompt bad = NewPrompt("");
  bad.MaxLength = -1;
  auto err = bad.Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "Key: 'Prompt.Input' Error:Field validation for 'Input' failed on the 'required' tag\n"
            "Key: 'Prompt.MaxLength' Error:Field validation for 'MaxLength' failed on the 'min' tag");
}

TEST(PromptJSON, EmptyMembersLeftOut) {
  Prompt p = NewPrompt("<hi>");
  auto j = toJson(p);
  ASSERT_TRUE(j.ok());
  // Members keep a fixed order here, with role before content, so the output is not sorted by key.
  EXPECT_EQ(json::write(*j), R"({"input":"\u003chi\u003e","messages":[{"role":"user","content":"\u003chi\u003e"}]})");
}

TEST(PromptSchema, DescribesTheRecord) {
  auto bytes = GenerateJSONSchema();
  ASSERT_TRUE(bytes.ok());
  auto doc = json::parse(*bytes);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["$schema"], "https://json-schema.org/draft/2020-12/schema");
  // The root only points at the definition, so the record's own members have to be looked up under
  // $defs.
  EXPECT_EQ((*doc)["$ref"], "#/$defs/Prompt");
  const auto& prompt = (*doc)["$defs"]["Prompt"];
  EXPECT_EQ(prompt["type"], "object");
  EXPECT_EQ(prompt["required"], json::Json::array({"input"}));
  EXPECT_EQ(prompt["properties"]["input"]["description"], "The main input text for the LLM");
  EXPECT_EQ(prompt["properties"]["maxLength"]["type"], "integer");
  EXPECT_EQ(prompt["properties"]["maxLength"]["minimum"], 1);
  EXPECT_EQ(prompt["properties"]["tool_choice"]["description"], "Configuration for tool selection behavior");
  EXPECT_EQ(prompt["properties"]["messages"]["items"]["$ref"], "#/$defs/PromptMessage");
  // The exact count makes this test fail when a property is added or removed, even one not checked
  // by name.
  EXPECT_EQ(prompt.at("properties").size(), 11u);
  // Nested records are described too, with no required members.
  EXPECT_EQ((*doc)["$defs"]["PromptMessage"]["properties"]["tool_call_id"]["type"], "string");
  EXPECT_FALSE((*doc)["$defs"]["PromptMessage"].contains("required"));
  EXPECT_TRUE((*doc)["$defs"].contains("ToolCall"));
  EXPECT_TRUE((*doc)["$defs"].contains("Tool"));
}

TEST(PromptSchema, OptionsAdjustTheGenerator) {
  // Without references the nested records are written in place, so $defs disappears and the root
  // is the object itself. Allowing additional properties leaves the keyword out instead of writing
  // it as true.
  auto bytes = GenerateJSONSchema({[](utils::SchemaGenerator& g) {
    g.DoNotReference = true;
    g.AllowAdditionalProperties = true;
  }});
  ASSERT_TRUE(bytes.ok());
  auto doc = json::parse(*bytes);
  ASSERT_TRUE(doc.ok());
  EXPECT_FALSE(doc->contains("$defs"));
  EXPECT_EQ((*doc)["type"], "object");
  EXPECT_FALSE(doc->contains("additionalProperties"));
  // The path reaches the role directly through items, which works only if the message record was
  // expanded there.
  EXPECT_EQ((*doc)["properties"]["messages"]["items"]["properties"]["role"]["type"], "string");
}

}  // namespace
}  // namespace orvane::tessel::llm
