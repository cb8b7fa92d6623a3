#include "engine/format/collation.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "engine/format/header.h"

namespace engine {

// One language driver's weights (see collation.h); a list ends at its first
// entry whose byte is 0.
struct CollationWeights {
  struct Expansion {
    std::uint8_t byte, primary, secondary;  // the weights of its second letter
  };
  struct Contraction {
    std::uint8_t first, second, primary, secondary;
  };
  std::uint8_t primary[256];
  std::uint8_t secondary[256];
  std::uint8_t upper[256];
  Expansion expansions[32];
  Contraction contractions[32];
};

namespace {

struct SortOrderEntry {
  const char* name;
  std::uint8_t id;
  std::uint16_t code_page;
  const CollationWeights* weights;
};

#include "engine/format/collation_tables.inc"

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::array<Collation, std::size(kSortOrders)>& Dictionaries() {
  static const auto all = [] {
    return [&]<std::size_t... i>(std::index_sequence<i...>) {
      return std::array<Collation, sizeof...(i)>{
          Collation(Collation::Kind::kWeights, kSortOrders[i].name, kSortOrders[i].weights)...};
    }
    (std::make_index_sequence<std::size(kSortOrders)>());
  }();
  return all;
}

// Byte order; the two names Paradox software gives it.
bool IsByteOrder(std::string_view name, std::uint8_t id) {
  if (!name.empty()) return name == "ascii" || name == "DBWINUS0";
  return id == 0x00 || id == 0x4C;
}

}  // namespace

Collation::Collation(Kind kind, std::string name, const CollationWeights* weights)
    : kind_(kind), name_(std::move(name)), weights_(weights) {
  for (int b = 0; b < 256; ++b)
    upper_[b] = static_cast<std::uint8_t>(b >= 'a' && b <= 'z' ? b - 32 : b);
  if (weights_ == nullptr) return;
  std::memcpy(upper_, weights_->upper, sizeof upper_);
  for (const CollationWeights::Expansion& e : weights_->expansions) {
    if (e.byte == 0) break;
    expansion_primary_[e.byte] = e.primary;
    expansion_secondary_[e.byte] = e.secondary;
    expands_ = true;
  }
  for (std::size_t i = 0; i < std::size(weights_->contractions); ++i) {
    const CollationWeights::Contraction& c = weights_->contractions[i];
    if (c.first == 0) break;
    if (contraction_count_[c.first]++ == 0)
      contraction_first_[c.first] = static_cast<std::uint8_t>(i);
  }
}

Collation Collation::For(const TableHeader& header) {
  return Find(header.has_extended() ? std::string_view(header.sort_order_name) : std::string_view(),
              header.sort_order);
}

Collation Collation::Find(std::string_view name, std::uint8_t id) {
  std::string shown(name);
  if (shown.empty()) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(id));
    shown = text;
  }
  if (IsByteOrder(name, id)) return Collation(Kind::kBytes, shown, nullptr);
  for (std::size_t i = 0; i < std::size(kSortOrders); ++i) {
    // By name when there is one; a level 3 table has only the byte (0x8F
    // there is the DOS 'polish', listed before the Windows 'ancyrr').
    const bool match = name.empty() ? kSortOrders[i].id == id : SameName(kSortOrders[i].name, name);
    if (match) return Dictionaries()[i];
  }
  return Collation(Kind::kUnknown, shown, nullptr);
}

std::size_t Collation::KeyWidth(std::size_t width) const {
  return kind_ == Kind::kWeights ? 2 * Positions(width) + 1 : width;
}

std::size_t Collation::MakeKey(const std::uint8_t* value, std::size_t width,
                               std::uint8_t* out) const {
  if (kind_ != Kind::kWeights) {
    std::memcpy(out, value, width);
    return width;
  }
  // The primaries go straight to `out`, the secondaries to a buffer that
  // follows them once their number is known.
  std::uint8_t* primary = out;
  std::array<std::uint8_t, 512> secondary;
  const CollationWeights& w = *weights_;
  std::size_t n = 0;
  for (std::size_t i = 0; i < width && value[i] != 0; ++i) {
    const std::uint8_t b = value[i];
    if (contraction_count_[b] != 0 && i + 1 < width) {
      const CollationWeights::Contraction* c = &w.contractions[contraction_first_[b]];
      const CollationWeights::Contraction* end = c + contraction_count_[b];
      for (; c != end && c->second != value[i + 1]; ++c) {
      }
      if (c != end) {
        primary[n] = c->primary;
        secondary[n++] = c->secondary;
        ++i;
        continue;
      }
    }
    primary[n] = w.primary[b];
    secondary[n++] = w.secondary[b];
    if (expansion_primary_[b] != 0) {
      primary[n] = expansion_primary_[b];
      secondary[n++] = expansion_secondary_[b];
    }
  }
  primary[n] = 0;
  std::memcpy(primary + n + 1, secondary.data(), n);
  return 2 * n + 1;
}

int Collation::Compare(const std::uint8_t* a, const std::uint8_t* b, std::size_t width) const {
  if (kind_ != Kind::kWeights) return std::memcmp(a, b, width);
  std::array<std::uint8_t, 1024> ka{}, kb{};
  const std::size_t n = KeyWidth(width);
  if (n > ka.size()) return std::memcmp(a, b, width);  // wider than any Alpha field
  MakeKey(a, width, ka.data());
  MakeKey(b, width, kb.data());
  return std::memcmp(ka.data(), kb.data(), n);
}

void Collation::Upper(std::uint8_t* value, std::size_t width) const {
  for (std::size_t i = 0; i < width; ++i) value[i] = upper_[value[i]];
}

bool Collation::SameIgnoringCase(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper_[static_cast<std::uint8_t>(a[i])] != upper_[static_cast<std::uint8_t>(b[i])])
      return false;
  return true;
}

bool Collation::SameOrderEverywhere(const std::uint8_t* a, const std::uint8_t* b,
                                    std::size_t width) {
  const auto sign = [](int c) { return (c > 0) - (c < 0); };
  const int bytes = sign(std::memcmp(a, b, width));
  for (const Collation& c : Dictionaries())
    if (sign(c.Compare(a, b, width)) != bytes) return false;
  return true;
}

}  // namespace engine
