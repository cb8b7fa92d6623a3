// Test-only helpers: read a table with pxlib (an independent reader) and
// compare its values with the engine's. Included by tests only; pxlib is
// never part of the product. pxlib must not be given a .MB file.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <paradox.h>
}

namespace testing_support {

struct PxCell {
  bool null = true;
  int type = 0;
  long l = 0;
  double d = 0;
  std::string s;
};

struct PxTable {
  bool ok = false;
  std::vector<std::string> names;  // field names as pxlib reads them
  std::vector<std::vector<PxCell>> rows;
};

inline void QuietPxError(pxdoc_t*, int, const char*, void*) {}

// With `target_encoding` (an iconv name such as "UTF-8") pxlib converts
// Alpha values from the table's code page to it; without, they come as
// stored.
inline PxTable PxRead(const std::string& path, const char* target_encoding = nullptr) {
  PxTable t;
  PX_boot();
  pxdoc_t* doc = PX_new3(QuietPxError, nullptr, nullptr, nullptr, nullptr);
  if (doc == nullptr) return t;
  if (PX_open_file(doc, path.c_str()) < 0) {
    PX_delete(doc);
    return t;
  }
  if (target_encoding != nullptr && PX_set_targetencoding(doc, target_encoding) < 0) {
    PX_close(doc);
    PX_delete(doc);
    return t;
  }
  const int n = PX_get_num_records(doc);
  const int nf = PX_get_num_fields(doc);
  for (int i = 0; i < nf; ++i) {
    const pxfield_t* field = PX_get_field(doc, i);
    t.names.emplace_back(field != nullptr && field->px_fname != nullptr ? field->px_fname : "");
  }
  for (int r = 0; r < n; ++r) {
    pxval_t** vals = PX_retrieve_record(doc, r);
    if (vals == nullptr) {
      PX_close(doc);
      PX_delete(doc);
      return t;
    }
    std::vector<PxCell> row(static_cast<std::size_t>(nf));
    for (int i = 0; i < nf; ++i) {
      PxCell& c = row[static_cast<std::size_t>(i)];
      pxval_t* v = vals[i];
      c.null = v->isnull != 0;
      c.type = v->type;
      c.l = v->value.lval;
      c.d = v->value.dval;
      bool text = v->type == pxfAlpha || v->type == pxfBCD || v->type == pxfBytes ||
                  (v->type >= pxfMemoBLOb && v->type <= pxfGraphic);
      if (text && !c.null && v->value.str.val != nullptr)
        c.s.assign(v->value.str.val, static_cast<std::size_t>(v->value.str.len));
      else
        c.l = v->value.lval;
      if (text) c.l = 0;
      FREE_PXVAL(doc, v);
    }
    doc->free(doc, vals);
    t.rows.push_back(std::move(row));
  }
  PX_close(doc);
  PX_delete(doc);
  t.ok = true;
  return t;
}

}  // namespace testing_support
