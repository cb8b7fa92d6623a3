// Keeping passwords out of core dumps. While any CoreDumpsOff lives, the
// process may not dump core: it is marked not dumpable (which also keeps
// debuggers of the same user from attaching and reading its memory) and
// its core size limit is 0; the last one to go puts both back as they
// were. The program holds one from the moment it reads or asks for a
// password until it has wiped them all. WipeText overwrites a text's
// bytes before it is released, so that no freed block keeps a password.
// Safe to use from several threads.
#pragma once

#include <string>
#include <vector>

namespace app {

class CoreDumpsOff {
 public:
  CoreDumpsOff();
  ~CoreDumpsOff();
  CoreDumpsOff(const CoreDumpsOff&) = delete;
  CoreDumpsOff& operator=(const CoreDumpsOff&) = delete;

  // Whether core dumps are off now (some CoreDumpsOff lives).
  static bool Active();
};

// Overwrites every byte `text` holds, up to its capacity, then empties it.
void WipeText(std::string& text);
void WipeTexts(std::vector<std::string>& texts);

// Wipes `texts` when it goes.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<std::string>& texts) : texts_(texts) {}
  ~WipeOnExit() { WipeTexts(texts_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<std::string>& texts_;
};

}  // namespace app
