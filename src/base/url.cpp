/*
 * Percent-encodes text with one shared routine. The path and query helpers differ only in the
 * bytes they keep and in whether a space becomes "+". encodeQuery joins the escaped pairs in the
 * map's key order.
 */
#include "base/url.h"

namespace tl::url {

std::string escape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Each byte is tested on its own, so a multi-byte UTF-8 character becomes several escapes: "é"
    // gives "%C3%A9".
    if (alnum || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) { return escape(s, "-_.~$&+:=@"); }

std::string queryEscape(std::string_view s) { return escape(s, "-_.~", /*spaceAsPlus=*/true); }

std::string encodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out.append(queryEscape(k)).push_back('=');
    out.append(queryEscape(v));
  }
  return out;
}

}  // namespace tl::url
