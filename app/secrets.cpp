#include "app/secrets.h"

#include <cstring>
#include <mutex>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace app {
namespace {

struct Saved {
  std::mutex mutex;
  int holders = 0;
#ifdef __linux__
  int dumpable = 1;
  rlimit core{};
#endif
};

Saved& State() {
  static Saved saved;
  return saved;
}

}  // namespace

CoreDumpsOff::CoreDumpsOff() {
  Saved& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.holders++ > 0) return;
#ifdef __linux__
  s.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (::getrlimit(RLIMIT_CORE, &s.core) != 0) s.core = {RLIM_INFINITY, RLIM_INFINITY};
  rlimit none = s.core;
  none.rlim_cur = 0;
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

CoreDumpsOff::~CoreDumpsOff() {
  Saved& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (--s.holders > 0) return;
#ifdef __linux__
  (void)::setrlimit(RLIMIT_CORE, &s.core);
  if (s.dumpable > 0) (void)::prctl(PR_SET_DUMPABLE, s.dumpable, 0, 0, 0);
#endif
}

bool CoreDumpsOff::Active() {
  Saved& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.holders > 0;
}

void WipeText(std::string& text) {
  // The whole buffer, as far as it was ever used, not only the current size.
  text.resize(text.capacity());
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

void WipeTexts(std::vector<std::string>& texts) {
  for (std::string& text : texts) WipeText(text);
  texts.clear();
}

}  // namespace app
