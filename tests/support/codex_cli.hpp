// What the tests that run the pinned Codex command-line tool share: its install (tests/steps/16-codex-cli.sh,
// run once per process) and one answer of a loopback Responses API.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/build_paths.hpp"
#include "tests/support/fake_http_server.hpp"

namespace test_support {

// 0: installed; 2: npm could not reach the registry; anything else: the install failed.
inline int codex_cli_install_status() {
  static const int status = [] {
    const std::string command =
        "bash " + (std::filesystem::path(VELMOR_SOURCE_DIR) / "tests/steps/16-codex-cli.sh").string();
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
  }();
  return status;
}

// The stream of one answer of the Responses API, as server-sent events.
inline constexpr std::string_view kCodexAnswerStream =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n"
    "event: response.output_item.added\n"
    "data: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":{\"type\":\"message\",\"id\":\"msg_1\","
    "\"role\":\"assistant\",\"content\":[]}}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,"
    "\"delta\":\"Hello\"}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,"
    "\"delta\":\" there\"}\n\n"
    "event: response.output_item.done\n"
    "data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"type\":\"message\",\"id\":\"msg_1\","
    "\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"Hello there\"}]}}\n\n"
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"usage\":{\"input_tokens\":5,"
    "\"input_tokens_details\":null,\"output_tokens\":2,\"output_tokens_details\":null,\"total_tokens\":7}}}\n\n";

// Makes `server` the loopback Responses API that the tool's custom provider names: every POST to …/responses gets
// that one answer; anything else 404.
inline void answer_as_responses_api(FakeHttpServer& server) {
  server.set_handler([](const RecordedRequest& request) {
    ScriptedReply reply;
    if (request.method != "POST" || !request.target.ends_with("/responses")) {
      reply.status = 404;
      return reply;
    }
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.body = std::string(kCodexAnswerStream);
    return reply;
  });
}

}  // namespace test_support
