// A page's call of the invoke API, as the command dispatcher sees it.
//
// Pages of an admitted origin call window.vornellHost.invoke(command, args),
// which returns a promise: resolved with the JSON value given to resolve(),
// or rejected with the JSON value given to reject(). The dispatcher runs on
// the main thread and answers before it returns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "support/result.h"

namespace vornell::framework {

// Values handed to the builder with manage(), looked up by type.
class ManagedState {
 public:
  template <class T>
  void put(std::shared_ptr<T> value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class Invoke {
 public:
  Invoke(std::string command, std::string args_json, const ManagedState& state)
      : command_(std::move(command)), args_json_(std::move(args_json)), state_(state) {}

  const std::string& command() const { return command_; }
  // The page's arguments as JSON text ("null" when it sent none).
  const std::string& args_json() const { return args_json_; }

  // The managed value of type T for the command's parameter `param`; the
  // framework's "state not managed" error when the builder was given none.
  template <class T>
  [[nodiscard]] Result<std::shared_ptr<T>> state(std::string_view param) const {
    if (auto value = state_.get<T>()) return value;
    return state_not_managed(param);
  }

  // JSON text; invalid JSON rejects the call instead. Later answers are ignored.
  void resolve(std::string json);
  void reject(std::string json);

  bool answered() const { return answer_.has_value(); }
  // Framework side: the answer as {"ok":true,"value":…} or {"ok":false,"error":…}.
  std::string take_answer_json();

 private:
  Error state_not_managed(std::string_view param) const;

  std::string command_;
  std::string args_json_;
  const ManagedState& state_;
  struct Answer {
    bool ok;
    std::string json;
  };
  std::optional<Answer> answer_;
};

// Returns whether the command was recognised. An unrecognised command is
// rejected by the framework with its own "unknown command" error.
using InvokeHandler = std::function<bool(Invoke&)>;

// The framework's rejection texts, exact, for tests and callers that match them.
std::string unknown_command_text(std::string_view command);
std::string state_not_managed_text(std::string_view command, std::string_view param);

}  // namespace vornell::framework
