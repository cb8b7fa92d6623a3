#include "app/window/message_box.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "app/texts.h"

namespace app {
namespace {

TEST(ErrorDisplayText, FullStopRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Table is busy.", "Table is busy."},
      {"Processo !", "Processo !"},
      {"Erro (x)", "Erro (x)"},  // ")" sorts before "."
      {"a-", "a-"},              // "-" is 0x2D
      {"a/", "a/."},             // "/" is 0x2F
      {"No such file", "No such file."},
      {"Campo 7", "Campo 7."},
      {"Descri\xE7\xE3o", "Descri\xE7\xE3o."},  // high bytes sort after "."
      {"line\r", "line\r"},
  };
  for (const auto& [message, shown] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(ErrorDisplayText(message), shown);
  }
}

}  // namespace
}  // namespace app
