#include "schema/messages.h"

#include <utility>

namespace schema {
namespace {
MessageHandlers& Handlers() {
  static MessageHandlers handlers;
  return handlers;
}
std::function<void()>& HeldStatusWriter() {
  static std::function<void()> writer;
  return writer;
}
PasswordHandler& Passwords() {
  static PasswordHandler handler;
  return handler;
}
}  // namespace

void SetMessageHandlers(MessageHandlers handlers) { Handlers() = std::move(handlers); }
MessageHandlers CurrentMessageHandlers() { return Handlers(); }

void ShowMessage(const std::string& text) {
  ShowHeldStatus();
  if (Handlers().show_message) Handlers().show_message(text);
}

void ShowStatus(const std::string& caption) {
  if (Handlers().show_status) Handlers().show_status(caption);
}

void SetHeldStatusWriter(std::function<void()> writer) { HeldStatusWriter() = std::move(writer); }

void ShowHeldStatus() {
  if (HeldStatusWriter()) HeldStatusWriter()();
}

void SetPasswordHandler(PasswordHandler handler) { Passwords() = std::move(handler); }

std::optional<std::string> RequestPassword(const std::string& table, int attempt) {
  ShowHeldStatus();
  if (!Passwords()) return std::nullopt;
  return Passwords()(table, attempt);
}

}  // namespace schema
