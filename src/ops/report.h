// What every operator report shares: the writers it goes to, the header with its readiness
// words and gate flags, phone masking, and the JSON form of a report.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/writer.h"

namespace tl::ops {

// Report output and error lines go through the program's one writer interface: a failed
// write is kept by the writer, and the command that wrote its report checks it once.
using Writer = tl::Writer;
using StringWriter = tl::StringWriter;
using FdWriter = tl::FdWriter;

namespace readiness {
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace readiness

inline constexpr std::string_view kLiveCallingGate = "requires explicit human approval";
inline constexpr std::string_view kNoteConnectionUnavailable = "database connection unavailable";
inline constexpr std::string_view kNotePingFailed = "database ping failed";

// The note of a report whose reads were skipped because the run's time budget was spent:
// "time budget of %d s spent; the remaining database and provider reads were skipped". A run
// has one budget, so however many reports of a chain skip their reads, a header says it once.
inline constexpr std::string_view kBudgetNoteTail = "; the remaining database and provider reads were skipped";
std::string budgetNote(const Context& ctx);
bool isBudgetNote(std::string_view note);

// Appends `notes` to `to` in their order; a budget note that `to` holds already is not
// repeated.
void appendNotes(std::vector<std::string>& to, const std::vector<std::string>& notes);

// The header fields a report carries; the gate flags are constants, not fields.
struct ReportHeader {
  std::string command;
  std::string observability_readiness{readiness::kBlocked};
  bool observability_ready = false;
  bool canonical_db_binding_confirmed = false;
  std::vector<std::string> notes;

  void setReady() {
    observability_readiness = readiness::kReady;
    observability_ready = true;
  }
  void setUnknown(std::string_view note) {
    observability_readiness = readiness::kUnknown;
    observability_ready = false;
    appendNotes(notes, {std::string(note)});
  }
};

// The header of a report made from others that has no readiness of its own and writes none:
// its command, whether the database binding was confirmed, and its notes.
struct DerivedHeader {
  std::string command;
  bool canonical_db_binding_confirmed = false;
  std::vector<std::string> notes;
};

// Adds "canonical_db_binding_confirmed" of `h`, then "live_calling_allowed",
// "prospect_calling_allowed" and "call_create_enabled", all three false.
void addDerivedGateFlags(json::Ordered& j, const DerivedHeader& h);

// Which header keys a report record carries, in the order they are written. kGate writes
// command, readiness, ready, confirmed, live_calling_allowed, live_calling_gate and
// call_create_enabled; the others differ from it as their comments say.
enum class HeaderKeys {
  kGate,
  kNoGate,          // the same without live_calling_gate
  kProspect,        // with prospect_calling_allowed before live_calling_gate
  kProspectNoGate,  // with prospect_calling_allowed, without live_calling_gate
};

// The header of a report made of others run in process: the readiness word and flag of the
// first part, the binding confirmed only when every part confirms it, and the parts' notes in
// their order.
ReportHeader combinedHeader(std::string command, std::initializer_list<const ReportHeader*> parts);

// Adds the header keys of `h` (without notes) to `j` in the order of `keys`; the decision
// word of the sales reports that carry one, `goNoGo`, stands right after "command".
void addHeader(json::Ordered& j, const ReportHeader& h, HeaderKeys keys, const std::string* goNoGo = nullptr);
// Adds "notes" when there are any; it is the last key wherever it occurs.
void addNotes(json::Ordered& j, const std::vector<std::string>& notes);

// A list written as null when never set and [] when set but empty.
template <class T, class F>
json::Ordered listOrNull(const std::optional<std::vector<T>>& list, F toJson) {
  if (!list) return nullptr;
  json::Ordered a = json::Ordered::array();
  for (const auto& e : *list) a.push_back(toJson(e));
  return a;
}

// A list written as null when it holds nothing (the lists of leads and items, which a report
// fills only from rows it read).
template <class T, class F>
json::Ordered nullWhenEmpty(const std::vector<T>& list, F toJson) {
  if (list.empty()) return nullptr;
  json::Ordered a = json::Ordered::array();
  for (const auto& e : list) a.push_back(toJson(e));
  return a;
}

// The records of a list by their lead key, for a report that joins the lists of others run in
// process; on a repeated key the later record wins.
template <class T>
class LeadIndex {
 public:
  explicit LeadIndex(const std::vector<T>& list) {
    for (const auto& e : list) byKey_[e.lead_key] = &e;
  }
  // The record of `key`, or null.
  const T* find(const std::string& key) const {
    const auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, const T*> byKey_;
};

// The report as one indented JSON document with a final line break.
std::string reportJSON(const json::Ordered& report);

// Masks a phone number: trimmed; at most 4 characters as they are; 5 characters keep their
// first character and last 2 with "**" between; longer ones keep their first 2 and last 4
// characters with one "*" per character between. Characters are UTF-8 code points.
std::string maskE164(std::string_view phone);

// Appends one human line per entry, "<prefix>_<n>=<entry quoted>", n counting from 1.
void appendNumberedLines(std::string& out, std::string_view prefix, const std::vector<std::string>& entries);

// The text a record holds, for the reply bound's count: every string of its JSON form (what
// the reply will carry), member names left out. Taken from the record's own toJson, so that a
// field added to the record is counted without another list to keep.
size_t textBytes(const json::Ordered& record);

// Counts the text of the per-lead items a report builds, in a run with a reply bound (see
// Context::withReplyBound): every report of a chain that fans out over the leads (the packet,
// the scripts, the follow-ups) counts its own, so the whole chain stays within a small
// multiple of the bound however many leads there are. A report past the bound stops with
// "%s holds more than the reply bound of %d bytes", which ends the run as any error of an
// embedded report does.
class ItemMeter {
 public:
  ItemMeter(const Context& ctx, std::string_view command) : bound_(ctx.replyBound()), command_(command) {}
  Result<void> add(size_t bytes) {
    used_ += bytes;
    if (bound_ == 0 || used_ <= bound_) return {};
    return fail(std::string(command_) + " holds more than the reply bound of " + std::to_string(bound_) + " bytes");
  }

 private:
  size_t bound_;
  std::string_view command_;
  size_t used_ = 0;
};

// "true" or "false", as "%t" prints it.
inline const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace tl::ops
