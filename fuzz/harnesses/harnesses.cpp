#include "fuzz/harnesses/harnesses.h"

namespace fuzz {

const std::vector<Harness>& AllHarnesses() {
  static const std::vector<Harness> harnesses = {
      {"definition_file", FuzzDefinitionFile},
      {"sql", FuzzSql},
      {"table", FuzzTable},
      {"blob_file", FuzzBlobFile},
      {"primary_index", FuzzPrimaryIndex},
      {"secondary_index", FuzzSecondaryIndex},
      {"val_file", FuzzValFile},
      {"restructure", FuzzRestructure},
      {"family_journal", FuzzFamilyJournal},
      {"verify", FuzzVerify},
  };
  return harnesses;
}

const Harness* FindHarness(std::string_view name) {
  for (const Harness& h : AllHarnesses()) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

}  // namespace fuzz
