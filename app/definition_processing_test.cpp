#include "app/definition_processing.h"

#include <gtest/gtest.h>

#include "schema/messages.h"

namespace app {
namespace {

TEST(ReportFieldError, ShowsTheErrorUnlessItSpeaksOfUniqueness) {
  struct Case {
    const char* message;
    bool shown;
  };
  const Case cases[] = {
      {"Key violation.", true},
      {"Name not unique in this context.", false},
      {"Table does not support this operation because it is not UNIQUELY indexed.", false},
      {"Unique index required to delete records", false},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> shown;
    schema::SetMessageHandlers({[&](const std::string& text) { shown.push_back(text); }, {}});
    ReportFieldError("NOME", "CLIENTES", c.message);
    schema::SetMessageHandlers({});
    if (c.shown) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0],
                std::string("Erro ao Criar Campo NOME da tabela CLIENTES\r\r") + c.message);
    } else {
      EXPECT_TRUE(shown.empty());
    }
  }
}

}  // namespace
}  // namespace app
