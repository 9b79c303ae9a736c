/*
 * Replaces secrets in texts and JSON. The constructor builds the list of forms: each trimmed value
 * and its escaped spelling, longest first. text replaces them in one left-to-right scan, and
 * redactValue passes every string and member name holding a form through text.
 */
#include "base/redact.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace tl::redact {

namespace {

bool holdsAny(std::string_view s, const std::vector<std::string>& forms) {
  return std::any_of(forms.begin(), forms.end(), [&](const std::string& f) { return s.find(f) != s.npos; });
}

// Serves json::Value and json::Ordered alike, walking arrays and objects to any depth.
template <class J>
void redactValue(const Secrets& secrets, const std::vector<std::string>& forms, J& v) {
  if (v.is_string()) {
    auto& s = v.template get_ref<typename J::string_t&>();
    if (holdsAny(s, forms)) s = secrets.text(s);
  } else if (v.is_array()) {
    for (auto& e : v) redactValue(secrets, forms, e);
  } else if (v.is_object()) {
    // Names are checked while the values are redacted; the object is rebuilt only when some name
    // held a form.
    bool renamed = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      renamed = renamed || holdsAny(it.key(), forms);
      redactValue(secrets, forms, it.value());
    }
    if (!renamed) return;
    J out = J::object();
    // Every name goes through text, held form or not; names that redact to the same text collapse,
    // and the later assignment wins.
    for (auto it = v.begin(); it != v.end(); ++it) out[secrets.text(it.key())] = std::move(it.value());
    v = std::move(out);
  }
}

}  // namespace

Secrets::Secrets(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    const std::string_view t = trimSpace(v);
    if (t.size() < kMinSecretBytes) continue;
    forms_.emplace_back(t);
    // The human forms write text escaped; a secret with a quote, a backslash or a control
    // character appears there only in that form.
    if (std::string escaped = escapeText(t); escaped != t) forms_.push_back(std::move(escaped));
  }
  // Equal lengths sort by content, which puts duplicate forms side by side for unique.
  std::sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

std::string Secrets::text(std::string_view s) const {
  if (forms_.empty()) return std::string(s);
  // Where each form occurs next at or after `pos`; npos when it no longer does.
  std::vector<size_t> next(forms_.size());
  for (size_t i = 0; i < forms_.size(); ++i) next[i] = s.find(forms_[i]);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t best = std::string_view::npos, which = 0;
    for (size_t i = 0; i < forms_.size(); ++i) {
      if (next[i] < best) {  // strictly: on a tie the longer form, listed first, stays
        best = next[i];
        which = i;
      }
    }
    if (best == std::string_view::npos) break;
    // For forms "secret12345" and "secret12" in "x secret12345 y", both are found at 2, the longer
    // wins, and the result is "x <redacted> y".
    out.append(s.substr(pos, best - pos)).append(kMarker);
    pos = best + forms_[which].size();
    // Only forms whose cached match starts inside the replaced span are searched again from pos;
    // matches further on stay valid.
    for (size_t i = 0; i < forms_.size(); ++i) {
      if (next[i] != std::string_view::npos && next[i] < pos) next[i] = s.find(forms_[i], pos);
    }
  }
  out.append(s.substr(pos));
  return out;
}

void Secrets::value(json::Value& v) const {
  if (!forms_.empty()) redactValue(*this, forms_, v);
}

void Secrets::value(json::Ordered& v) const {
  if (!forms_.empty()) redactValue(*this, forms_, v);
}

}  // namespace tl::redact
