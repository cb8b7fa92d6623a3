// Writes the demo database: a few small Paradox tables of a shop's back
// office, the kind of folder the tool is shipped into. Run by hand
// (`make_demo OUTPUT_FOLDER`); the result is kept in examples/demo. The
// field definition file and the scripts beside the tables are written by
// hand.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/io/file_system.h"
#include "engine/sql/sql.h"
#include "testing/table_builder.h"

namespace {

using engine::FieldType;
using testing_support::TableSpec;

TableSpec Clientes() {
  TableSpec layout{"CLIENTES",
                   {{"CODIGO", FieldType::kLong, 4},
                    {"NOME", FieldType::kAlpha, 30},
                    {"CIDADE", FieldType::kAlpha, 20},
                    {"UF", FieldType::kAlpha, 2},
                    {"DESDE", FieldType::kDate, 4},
                    {"LIMITE", FieldType::kMoney, 8},
                    {"OBS", FieldType::kMemo, 20}},
                   1,
                   {}};
  const char* names[] = {"Padaria Bom Gosto",
                         "Mercearia S\xE3o Jorge",
                         "Casa das Tintas",
                         "Auto Pe\xE7"
                         "as Central",
                         "Farm\xE1"
                         "cia Vida",
                         "Livraria Ponto Final",
                         "Restaurante Sabor Caseiro",
                         "Oficina do Z\xE9"};
  const char* cities[] = {"Campinas", "Santos", "Sorocaba", "Ribeir\xE3o Preto"};
  for (int i = 0; i < 8; ++i) {
    std::string obs;
    if (i % 3 == 0)
      obs =
          "Cliente desde a abertura. Prefere entrega pela manh\xE3 e pagamento em 30 dias; "
          "contato com o gerente da loja.";
    else if (i % 3 == 1)
      obs = "Ligar antes.";
    char since[16];
    std::snprintf(since, sizeof since, "%04d-%02d-%02d", 2015 + i, 1 + i, 10 + i);
    layout.rows.push_back({std::to_string(101 + i), names[i], cities[i % 4], "SP", since,
                           std::to_string(1500 + 250 * i), obs});
  }
  return layout;
}

TableSpec Produtos() {
  TableSpec layout{"PRODUTOS",
                   {{"CODIGO", FieldType::kAlpha, 6},
                    {"DESCRICAO", FieldType::kAlpha, 25},
                    {"PRECO", FieldType::kMoney, 8},
                    {"ESTOQUE", FieldType::kNumber, 8}},
                   1,
                   {}};
  const char* items[] = {"Farinha de trigo 5kg",
                         "A\xE7\xFA"
                         "car cristal 2kg",
                         "Caf\xE9 torrado 500g",
                         "\xD3leo de soja 900ml",
                         "Arroz tipo 1 5kg",
                         "Feij\xE3o carioca 1kg"};
  for (int i = 0; i < 6; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "P%05d", 10 * (i + 1));
    char price[16];
    std::snprintf(price, sizeof price, "%.2f", 4.5 + 3.25 * i);
    layout.rows.push_back({code, items[i], price, std::to_string(40 + 7 * i)});
  }
  return layout;
}

TableSpec CondPag() {
  TableSpec layout{"CONDPAG",
                   {{"CODIGO", FieldType::kShort, 2},
                    {"DESCRICAO", FieldType::kAlpha, 20},
                    {"DIAS", FieldType::kNumber, 8}},
                   0,
                   {}};
  layout.rows = {{"1", "\xC0 vista", "0"},
                 {"2", "30 dias", "30"},
                 {"3", "30/60 dias", "60"},
                 {"4", "30/60/90 dias", "90"}};
  return layout;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo OUTPUT_FOLDER\n");
    return 2;
  }
  std::string folder = argv[1];
  if (folder.back() != '/') folder += '/';

  for (const TableSpec& layout : {Clientes(), Produtos(), CondPag()}) {
    engine::Result r = testing_support::WriteTable(folder, layout);
    if (!r.ok()) {
      std::fprintf(stderr, "%s: %s\n", layout.name.c_str(), r.message().c_str());
      return 1;
    }
  }
  engine::Result r = engine::ExecuteSql(engine::DefaultFileSystem(), folder,
                                        "CREATE INDEX DESCRICAO ON PRODUTOS (DESCRICAO)");
  if (!r.ok()) {
    std::fprintf(stderr, "index: %s\n", r.message().c_str());
    return 1;
  }
  return 0;
}
