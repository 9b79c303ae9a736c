/*
 * Shared pieces of every operator report: budget notes and their deduplication, merging the
 * headers of several parts into one, writing header keys and notes into an ordered JSON object,
 * the final JSON text, numbered human lines, phone masking and a count of a record's string bytes.
 * combinedHeader goes through appendNotes, so a budget note carried by several parts is kept once.
 * addHeader writes keys in a fixed order and addNotes only appends, so a caller that adds notes
 * last keeps them last. None of these functions keeps state between calls.
 */
#include "ops/report.h"

#include <algorithm>

#include "base/text.h"

namespace tl::ops {

// isBudgetNote recognises a note made here by its fixed "time budget of " start and this same
// tail, so the two must keep the same wording.
std::string budgetNote(const Context& ctx) { return budgetSpentText(ctx) + std::string(kBudgetNoteTail); }

bool isBudgetNote(std::string_view note) {
  return note.starts_with("time budget of ") && note.ends_with(kBudgetNoteTail);
}

void appendNotes(std::vector<std::string>& to, const std::vector<std::string>& notes) {
  for (const auto& n : notes) {
    // Only budget notes are checked against `to`, and only against what `to` already holds; any
    // other note is appended even when repeated, so two parts with the same failure note both keep
    // theirs.
    if (isBudgetNote(n) && std::find(to.begin(), to.end(), n) != to.end()) continue;
    to.push_back(n);
  }
}

ReportHeader combinedHeader(std::string command, std::initializer_list<const ReportHeader*> parts) {
  ReportHeader h;
  h.command = std::move(command);
  // Starts true and is ANDed with each part, so one unconfirmed part makes the whole false; with
  // no parts it stays true while readiness keeps the ReportHeader defaults, blocked and false.
  h.canonical_db_binding_confirmed = true;
  bool first = true;
  for (const ReportHeader* part : parts) {
    // Readiness is taken from the first part alone; a later part that is blocked or unknown does
    // not change it.
    if (first) {
      h.observability_readiness = part->observability_readiness;
      h.observability_ready = part->observability_ready;
      first = false;
    }
    h.canonical_db_binding_confirmed = h.canonical_db_binding_confirmed && part->canonical_db_binding_confirmed;
    appendNotes(h.notes, part->notes);
  }
  return h;
}

void addHeader(json::Ordered& j, const ReportHeader& h, HeaderKeys keys, const std::string* goNoGo) {
  j["command"] = h.command;
  if (goNoGo != nullptr) j["go_no_go"] = *goNoGo;
  j["observability_readiness"] = h.observability_readiness;
  j["observability_ready"] = h.observability_ready;
  j["canonical_db_binding_confirmed"] = h.canonical_db_binding_confirmed;
  // The gate flags are written as constants, never read from the header, so no report can emit
  // them as true.
  j["live_calling_allowed"] = false;
  // Example: kProspect writes prospect_calling_allowed and then live_calling_gate, kProspectNoGate
  // only the first, kGate only the second, kNoGate neither.
  if (keys == HeaderKeys::kProspect || keys == HeaderKeys::kProspectNoGate) j["prospect_calling_allowed"] = false;
  if (keys == HeaderKeys::kGate || keys == HeaderKeys::kProspect) j["live_calling_gate"] = kLiveCallingGate;
  j["call_create_enabled"] = false;
}

void addDerivedGateFlags(json::Ordered& j, const DerivedHeader& h) {
  j["canonical_db_binding_confirmed"] = h.canonical_db_binding_confirmed;
  j["live_calling_allowed"] = false;
  j["prospect_calling_allowed"] = false;
  j["call_create_enabled"] = false;
}

void addNotes(json::Ordered& j, const std::vector<std::string>& notes) {
  if (!notes.empty()) j["notes"] = notes;
}

std::string reportJSON(const json::Ordered& report) {
  auto text = json::indented(report);
  // When json::indented yields no text, the literal null is written, so the output is still one
  // JSON value ending in a line break.
  std::string out = text ? std::move(*text) : std::string("null");
  out.push_back('\n');
  return out;
}

void appendNumberedLines(std::string& out, std::string_view prefix, const std::vector<std::string>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    // Example: prefix "risk" with entries {"a", "b"} appends risk_1= and risk_2= lines, each value
    // passed through goQuote.
    out.append(prefix).append("_").append(std::to_string(i + 1)).append("=").append(goQuote(entries[i])).append("\n");
  }
}

std::string maskE164(std::string_view phone) {
  // Counted and cut by UTF-8 character (an invalid byte counts as one), so a number written in
  // other digits keeps whole characters: `at[i]` is where character i starts.
  const std::string_view t = trimSpace(phone);
  std::vector<size_t> at;
  // Each step advances by the decoded length, so `at` holds one start offset per character and n
  // below is the character count, not the byte count.
  for (size_t i = 0; i < t.size(); i += static_cast<size_t>(decodeRune(t, i).len)) at.push_back(i);
  const size_t n = at.size();
  at.push_back(t.size());
  // Empty input and inputs of up to 4 characters come back trimmed but unmasked.
  if (n <= 4) return std::string(t);
  if (n == 5) return std::string(t.substr(0, at[1])) + "**" + std::string(t.substr(at[3]));
  // Example: "+15551234567" has 12 characters, so it keeps "+1", writes 12 - 6 = 6 stars, and
  // keeps the 4 characters from at[8], giving "+1******4567"; a 5-character "12345" takes the
  // branch above and gives "1**45".
  return std::string(t.substr(0, at[2])) + std::string(n - 6, '*') + std::string(t.substr(at[n - 4]));
}

size_t textBytes(const json::Ordered& record) {
  // Only string values count; numbers, booleans and null add nothing, and iterating an object
  // visits its values only, so member names are never counted.
  if (record.is_string()) return record.get_ref<const std::string&>().size();
  size_t n = 0;
  if (record.is_array() || record.is_object()) {
    for (const auto& v : record) n += textBytes(v);
  }
  return n;
}

}  // namespace tl::ops
