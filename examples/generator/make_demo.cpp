// Writes the demo database: a few small Paradox tables of a shop's back
// office, the kind of folder the tool is shipped into. Run once by a
// developer (`make_demo OUTPUT_FOLDER`); the result is kept in
// examples/demo. The field definition file and the scripts beside the
// tables are written by hand.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/format/coding.h"
#include "engine/format/header.h"
#include "engine/format/value.h"
#include "engine/io/file_system.h"
#include "engine/sql/sql.h"
#include "engine/table/table_writer.h"

namespace {

using engine::FieldDesc;
using engine::FieldType;
using engine::Value;

Value Text(const std::string& s) {
  Value v;
  v.type = FieldType::kAlpha;
  v.is_null = s.empty();
  v.text = s;
  return v;
}

Value Integer(std::int64_t i) {
  Value v;
  v.type = FieldType::kLong;
  v.is_null = false;
  v.integer = i;
  return v;
}

Value Number(double d) {
  Value v;
  v.type = FieldType::kNumber;
  v.is_null = false;
  v.number = d;
  return v;
}

Value Date(int y, int m, int d) { return Integer(engine::DaysFromCivil(y, m, d)); }

struct TableSpec {
  std::string name;
  std::vector<FieldDesc> fields;
  int key_fields = 0;
  std::vector<std::vector<Value>> rows;  // in key order for keyed tables
};

bool Write(const std::string& folder, const TableSpec& spec) {
  engine::FileSystem& fs = engine::DefaultFileSystem();
  const engine::FileType type =
      spec.key_fields > 0 ? engine::FileType::kKeyedTable : engine::FileType::kTable;
  engine::TableHeader header =
      engine::NewHeader(type, engine::kLevel7, 2, spec.fields, spec.key_fields, spec.name + ".DB");
  engine::TablePaths paths{folder + spec.name + ".DB", folder + spec.name + ".PX",
                           folder + spec.name + ".MB"};
  std::unique_ptr<engine::TableWriter> writer;
  engine::Result r = engine::TableWriter::Create(fs, header, nullptr, paths, &writer);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(engine::RecordWidth(spec.fields)));
  for (const auto& row : spec.rows) {
    if (!r.ok()) break;
    std::fill(record.begin(), record.end(), 0);
    int offset = 0;
    for (std::size_t i = 0; i < spec.fields.size() && r.ok(); ++i) {
      Value v = row[i];
      v.type = spec.fields[i].type;
      if (engine::IsBlob(spec.fields[i].type)) {
        if (!v.is_null) r = writer->PutBlob(static_cast<int>(i), v.text, record.data());
      } else if (!engine::EncodeValue(spec.fields[i], v, record.data() + offset)) {
        r = engine::Result::Error(engine::Code::kInvalidFieldDesc, spec.fields[i].name);
      }
      offset += engine::FieldWidth(spec.fields[i]);
    }
    if (r.ok()) r = writer->Append(record.data());
  }
  if (r.ok()) r = writer->Finish();
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", spec.name.c_str(), r.message().c_str());
  return r.ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo OUTPUT_FOLDER/\n");
    return 2;
  }
  std::string folder = argv[1];
  if (folder.back() != '/') folder += '/';

  TableSpec clientes{"CLIENTES",
                     {{"CODIGO", FieldType::kLong, 4},
                      {"NOME", FieldType::kAlpha, 30},
                      {"CIDADE", FieldType::kAlpha, 20},
                      {"UF", FieldType::kAlpha, 2},
                      {"DESDE", FieldType::kDate, 4},
                      {"LIMITE", FieldType::kMoney, 8},
                      {"OBS", FieldType::kMemo, 20}},
                     1,
                     {}};
  const char* names[] = {"Padaria Bom Gosto", "Mercearia Sao Jorge", "Casa das Tintas",
                         "Auto Pecas Central", "Farmacia Vida", "Livraria Ponto Final",
                         "Restaurante Sabor Caseiro", "Oficina do Ze"};
  const char* cities[] = {"Campinas", "Santos", "Sorocaba", "Ribeirao Preto"};
  for (int i = 0; i < 8; ++i) {
    std::string obs;
    if (i % 3 == 0)
      obs = "Cliente desde a abertura. Prefere entrega pela manh\xE3 e pagamento em 30 dias; "
            "contato com o gerente da loja.";
    else if (i % 3 == 1)
      obs = "Ligar antes.";
    clientes.rows.push_back({Integer(101 + i), Text(names[i]), Text(cities[i % 4]), Text("SP"),
                             Date(2015 + i, 1 + i, 10 + i), Number(1500.0 + 250.0 * i),
                             Text(obs)});
  }

  TableSpec produtos{"PRODUTOS",
                     {{"CODIGO", FieldType::kAlpha, 6},
                      {"DESCRICAO", FieldType::kAlpha, 25},
                      {"PRECO", FieldType::kMoney, 8},
                      {"ESTOQUE", FieldType::kNumber, 8}},
                     1,
                     {}};
  const char* items[] = {"Farinha de trigo 5kg", "Acucar cristal 2kg", "Cafe torrado 500g",
                         "Oleo de soja 900ml", "Arroz tipo 1 5kg", "Feijao carioca 1kg"};
  for (int i = 0; i < 6; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "P%05d", 10 * (i + 1));
    produtos.rows.push_back({Text(code), Text(items[i]), Number(4.5 + 3.25 * i),
                             Number(40.0 + 7 * i)});
  }

  TableSpec condpag{"CONDPAG",
                    {{"CODIGO", FieldType::kShort, 2},
                     {"DESCRICAO", FieldType::kAlpha, 20},
                     {"DIAS", FieldType::kNumber, 8}},
                    0,
                    {}};
  const char* terms[] = {"A vista", "30 dias", "30/60 dias", "30/60/90 dias"};
  const int days[] = {0, 30, 60, 90};
  for (int i = 0; i < 4; ++i)
    condpag.rows.push_back({Integer(i + 1), Text(terms[i]), Number(days[i])});

  for (const TableSpec* spec : {&clientes, &produtos, &condpag})
    if (!Write(folder, *spec)) return 1;

  engine::Result r = engine::ExecuteSql(engine::DefaultFileSystem(), folder,
                                        "CREATE INDEX DESCRICAO ON PRODUTOS (DESCRICAO)");
  if (!r.ok()) {
    std::fprintf(stderr, "index: %s\n", r.message().c_str());
    return 1;
  }
  return 0;
}
