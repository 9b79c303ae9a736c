// Keeps secrets out of what the program writes: every occurrence of a secret's value, as it is
// or as the human forms escape it (escapeText, goQuote), becomes "<redacted>", in texts and in
// JSON values (strings and member names) before they are written.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tl::redact {

inline constexpr std::string_view kMarker = "<redacted>";

// Secrets shorter than this, once trimmed, are not looked for: a value of a few characters
// (a test password such as "pw") occurs in ordinary words and ids, and replacing it would
// garble every report. Keys and passwords worth the name are longer.
inline constexpr size_t kMinSecretBytes = 8;

class Secrets {
 public:
  Secrets() = default;
  // The given values, trimmed; those shorter than kMinSecretBytes are left out.
  explicit Secrets(const std::vector<std::string>& values);

  bool empty() const { return forms_.empty(); }
  // `s` with every occurrence of a secret replaced by kMarker; where occurrences overlap, the
  // earliest, then the longest, is replaced.
  std::string text(std::string_view s) const;
  // The same over every string and member name of `v`, in place. Member names that become
  // equal keep the last member.
  void value(json::Value& v) const;
  void value(json::Ordered& v) const;

 private:
  std::vector<std::string> forms_;  // each secret as it is and escaped, longest first
};

}  // namespace tl::redact
