/*
 * Builds the JSON answer that an invoke call sends back to the page. Only the first resolve() or
 * reject() is kept. Text that is not JSON becomes a rejection: resolve() swaps it for a fixed
 * message, and reject() wraps the text as a JSON string. take_answer_json() then puts the result
 * in the ok/value or ok/error form.
 */
#include "framework/invoke.h"

#include <nlohmann/json.hpp>

namespace vornell::framework {
namespace {

// The page receives rejections as JSON strings.
std::string json_text(std::string_view text) {
  // The replace handler puts a substitute for bytes that are not valid UTF-8 instead of throwing,
  // so any text gives a JSON string.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_json(const std::string& text) { return nlohmann::json::accept(text); }

}  // namespace

std::string unknown_command_text(std::string_view command) {
  return "unknown command " + std::string(command);
}

std::string state_not_managed_text(std::string_view command, std::string_view param) {
  return "state not managed for parameter " + std::string(param) + " of command " + std::string(command);
}

Error Invoke::state_not_managed(std::string_view param) const {
  return Error(state_not_managed_text(command_, param));
}

void Invoke::resolve(std::string json) {
  if (answer_) return;
  if (!is_json(json)) {
    answer_ = Answer{false, json_text("command " + command_ + " answered with invalid JSON")};
    return;
  }
  answer_ = Answer{true, std::move(json)};
}

void Invoke::reject(std::string json) {
  if (answer_) return;
  if (!is_json(json)) json = json_text(json);
  answer_ = Answer{false, std::move(json)};
}

std::string Invoke::take_answer_json() {
  // A recognised command that did not answer resolves with null.
  const Answer answer = answer_.value_or(Answer{true, "null"});
  return answer.ok ? "{\"ok\":true,\"value\":" + answer.json + "}"
                   : "{\"ok\":false,\"error\":" + answer.json + "}";
}

}  // namespace vornell::framework
