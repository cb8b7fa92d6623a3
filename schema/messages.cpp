#include "schema/messages.h"

#include <utility>

namespace schema {
namespace {
MessageHandlers& Handlers() {
  static MessageHandlers handlers;
  return handlers;
}
PasswordHandler& Passwords() {
  static PasswordHandler handler;
  return handler;
}
}  // namespace

void SetMessageHandlers(MessageHandlers handlers) { Handlers() = std::move(handlers); }
MessageHandlers CurrentMessageHandlers() { return Handlers(); }

void ShowMessage(const std::string& text) {
  if (Handlers().show_message) Handlers().show_message(text);
}

void ShowStatus(const std::string& caption) {
  if (Handlers().show_status) Handlers().show_status(caption);
}

void SetPasswordHandler(PasswordHandler handler) { Passwords() = std::move(handler); }

std::optional<std::string> RequestPassword(const std::string& table, int attempt) {
  if (!Passwords()) return std::nullopt;
  return Passwords()(table, attempt);
}

}  // namespace schema
