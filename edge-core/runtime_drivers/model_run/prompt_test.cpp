/*
 * Compares the prompt functions' results with stored texts and with small tables. dispatch_of
 * turns a case of the JSON file into a dispatch, build_prompt turns that into text, and the text
 * must equal the stored file byte for byte. The other tests build their dispatches in code, set
 * the few fields that matter to them and leave the rest at its defaults.
 */
#include "edge-core/runtime_drivers/model_run/prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs/files.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "edge-core/run_records/messages.hpp"
#include "tests/support/build_paths.hpp"

namespace edge::personal_runtimes::model_run {
namespace {

namespace json = base::json;
using llm::MessageContent;
using llm::MessageContentPart;
using llm::MessageRole;
using llm::ModelMessage;
using run_records::PersonalModelRunDispatch;
using run_records::PersonalModelSurface;

const std::string kTestdata = std::string(VELMOR_SOURCE_DIR) + "/edge-core/runtime_drivers/model_run/testdata";

// A dispatch from one case of prompt_cases.json, the file from which make_prompts.py wrote the expected texts.
PersonalModelRunDispatch dispatch_of(const json::Value& c) {
  // Dereferences the lookup without a check, so every case in the file must carry each field asked
  // for here, with null where there is no input context or output schema.
  const auto field = [&](std::string_view name) -> const json::Value& { return *c.as_object().find(name); };
  PersonalModelRunDispatch d;
  d.protocol_version = 3;
  d.send_intent.version = 1;
  // Any text other than "agent" selects the builder surface.
  d.surface = field("surface").as_string() == "agent" ? PersonalModelSurface::agent : PersonalModelSurface::builder;
  d.send_intent.request_text = field("request_text").as_string();
  d.messages = *json::from_value<std::vector<ModelMessage>>(field("messages"));
  d.tools = *json::from_value<std::vector<llm::ModelToolDefinition>>(field("tools"));
  if (!field("input_context").is_null()) {
    d.input_context = *json::from_value<run_records::PersonalModelInputContext>(field("input_context"));
  }
  if (!field("output_schema").is_null()) d.output_schema = field("output_schema");
  return d;
}

ModelMessage text_message(MessageRole role, std::string text) {
  return {role, MessageContent(std::move(text)), {}, {}, {}, {}};
}

// One expected text serves three providers, because the system messages stay out of the prompt
// whichever channel a provider has. The name of a case is also the name of its text file.
TEST(ModelRunPrompt, MatchesTheTextsWrittenByPython) {
  const auto cases = json::parse(*base::fs::read_file(kTestdata + "/prompt_cases.json"));
  // Stops the test here, since the loop would otherwise dereference a result without a value.
  ASSERT_TRUE(cases.has_value());
  for (const auto& c : cases->as_array()) {
    const auto& name = c.as_object().find("name")->as_string();
    SCOPED_TRACE(name);
    const auto expected = base::fs::read_file(kTestdata + "/prompts/" + name + ".txt");
    ASSERT_TRUE(expected.has_value());
    for (const auto provider : {PersonalProvider::codex, PersonalProvider::grok, PersonalProvider::kimi}) {
      const auto prompt = build_prompt(dispatch_of(c), instruction_channel(provider));
      ASSERT_TRUE(prompt.has_value()) << prompt.error().message;
      EXPECT_EQ(*prompt, *expected);
    }
  }
}

// A refusal by authorized_messages must pass through build_prompt with its code, text and
// retryable flag unchanged.
TEST(ModelRunPrompt, OnlyTheUsersOwnRequestIsAuthorized) {
  struct Case {
    const char* name;
    std::vector<ModelMessage> messages;
    std::string message;
  };
  const Case cases[] = {
      {"no messages", {}, "personal model run is missing the authorized user request"},
      {"ends with the assistant",
       {text_message(MessageRole::user, "hi"), text_message(MessageRole::assistant, "hello")},
       "personal model run does not end with the authorized user request"},
      {"ends with a tool result",
       {text_message(MessageRole::user, "hi"), text_message(MessageRole::tool, "42")},
       "personal model run does not end with the authorized user request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersonalModelRunDispatch d;
    // A request text is present, so only the messages can be the cause of the refusal.
    d.send_intent.request_text = "go";
    d.messages = c.messages;
    // A default channel is enough here: build_prompt returns the failure before it uses one.
    for (const auto& failure : {authorized_messages(d).error(), build_prompt(d, {}).error()}) {
      EXPECT_EQ(failure.code, ProviderErrorCode::user_authorization_denied);
      EXPECT_EQ(failure.message, c.message);
      EXPECT_FALSE(failure.retryable);
    }
  }
}

TEST(ModelRunPrompt, SystemInstructionsAreTheNonBlankSystemTexts) {
  // Makes a system message from parts, to reach the branch for content that is not a single
  // string.
  const auto parts = [](std::vector<MessageContentPart> p) {
    return ModelMessage{MessageRole::system, MessageContent(std::move(p)), {}, {}, {}, {}};
  };
  struct Case {
    const char* name;
    std::vector<ModelMessage> messages;
    std::optional<std::string> instructions;
  };
  // E3 80 80 is the ideographic space in UTF-8, so blank covers more than ASCII. With two texts,
  // the two line feeds are followed by the leading space that " Cite files. " keeps. With parts,
  // the image and the blank part are skipped, so a single separator stands between "One." and
  // "Two.".
  const Case cases[] = {
      {"no system message", {text_message(MessageRole::user, "hi")}, std::nullopt},
      {"white space only",
       {text_message(MessageRole::system, " \n\t\xE3\x80\x80"), text_message(MessageRole::user, "hi")},
       std::nullopt},
      {"two texts, kept untrimmed",
       {text_message(MessageRole::system, "Be brief."), text_message(MessageRole::user, "hi"),
        text_message(MessageRole::system, " Cite files. ")},
       "Be brief.\n\n Cite files. "},
      {"text parts only",
       {parts({{"text", "One.", {}, {}}, {"image", "iVBOR", "image/png", {}}, {"text", " ", {}, {}},
               {"text", "Two.", {}, {}}})},
       "One.\n\nTwo."},
      {"absent content", {{MessageRole::system, std::nullopt, {}, {}, {}, {}}}, std::nullopt},
      {"other roles never count",
       {text_message(MessageRole::user, "u"), text_message(MessageRole::assistant, "a"),
        text_message(MessageRole::tool, "t")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersonalModelRunDispatch d;
    d.messages = c.messages;
    // Compares optionals, so no value and an empty string count as different results.
    EXPECT_EQ(system_instructions(d), c.instructions);
  }
}

TEST(ModelRunPrompt, RuntimeToolsKeepNameDescriptionAndSchemaInOrder) {
  PersonalModelRunDispatch d;
  const auto schema = *json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");
  // The first tool is strict, which the expected definitions do not show; the second has an empty
  // description and a default Value as its schema and must still be kept.
  d.tools = {{"function", {"search", "Finds things.", schema, true}}, {"function", {"noop", "", json::Value(), {}}}};
  const std::vector<CloudToolDefinition> expected = {{"search", "Finds things.", schema}, {"noop", "", json::Value()}};
  EXPECT_EQ(runtime_tools(d), expected);
}

}  // namespace
}  // namespace edge::personal_runtimes::model_run
