// The one way every part of the program shows things to the operator. The
// window installs handlers that open real message boxes; the terminal program
// installs handlers that print; tests install recorders. Without a handler a
// message is dropped. The handlers are process-wide: they are installed once
// by whoever owns the screen, and what shows something (a table script, a
// failed field change, a table that asks for its password) lies deep in the
// run, with no path back to the window.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace schema {

struct MessageHandlers {
  // A modal information box with one OK button; returns when dismissed.
  std::function<void(const std::string& text)> show_message;
  // The status caption changed. A handler shows it at once, or holds it
  // back until ShowHeldStatus (below) while the run changes nothing.
  std::function<void(const std::string& caption)> show_status;
};

void SetMessageHandlers(MessageHandlers handlers);
// The handlers installed now (to put them back after a while without).
MessageHandlers CurrentMessageHandlers();
// Shows what the status handler held back (ShowHeldStatus) first.
void ShowMessage(const std::string& text);
void ShowStatus(const std::string& caption);

// A status handler that holds captions back (the terminal program writes
// those of lines that change nothing several at once) installs here what
// writes them out; an empty one removes it. ShowHeldStatus calls it. The
// run does so before a line does more than use a table it holds open (a
// table looked for, opened, created or changed) and before it writes its
// log, so that the line at work is shown before it touches a file; and so
// do ShowMessage and RequestPassword before they show or ask.
void SetHeldStatusWriter(std::function<void()> writer);
void ShowHeldStatus();

// Asked when table `table` is password-protected and no password the
// session holds opens it. `attempt` counts the earlier asks for the same
// open (0 for the first; above 0 the last answer was wrong). Returns the
// password to try (Windows-1252), or nothing when the operator gives up.
// The password is never shown, logged or kept by the handler.
using PasswordHandler =
    std::function<std::optional<std::string>(const std::string& table, int attempt)>;

// The window installs a password box, the terminal program its password
// file; without a handler every ask gives up. Shows what the status
// handler held back first.
void SetPasswordHandler(PasswordHandler handler);
std::optional<std::string> RequestPassword(const std::string& table, int attempt);

}  // namespace schema
