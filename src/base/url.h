// URL encoding of path segments, query strings and the parts of a connection URL: one
// percent-encoder with a keep-set.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tl::url {

// ASCII letters and digits and the bytes listed in `keep` stay as they are; with
// `spaceAsPlus` the space becomes "+"; every other byte becomes "%" and two upper-case hex
// digits.
std::string escape(std::string_view s, std::string_view keep, bool spaceAsPlus = false);

// One path segment: letters, digits, "-", "_", ".", "~", "$", "&", "+", ":", "=" and "@" stay;
// every other byte becomes "%" and two upper-case hex digits.
std::string pathEscape(std::string_view s);

// A query key or value: letters, digits, "-", "_", "." and "~" stay, the space becomes "+",
// every other byte becomes "%" and two upper-case hex digits.
std::string queryEscape(std::string_view s);

// "k=v" pairs joined by "&", keys in ascending byte order.
std::string encodeQuery(const std::map<std::string, std::string>& values);

}  // namespace tl::url
