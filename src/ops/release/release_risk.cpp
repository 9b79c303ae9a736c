/*
 * Produces the release risk report by running the repository's release risk script. releaseRisk
 * finds the repository root with git, runs python3 on scripts/release_risk_report.py there with
 * --json, and decodes the child's output into a ReleaseRiskReport. Both child runs get the same
 * settings, and each marks an upstream child failure when it fails, quoting at most
 * kQuotedOutputBytes of what the child wrote. toJson and writeHumanReleaseRisk render the decoded
 * report.
 */
#include "ops/release/release_risk.h"

#include "base/process.h"
#include "base/text.h"
#include "base/upstream.h"
#include "ops/config.h"
#include "ops/decode.h"

namespace tl::ops {

namespace {

// The captured output as a failure quotes it: trimmed, and clipped, since a child that ran
// into the output bound has written megabytes.
constexpr size_t kQuotedOutputBytes = 4096;
// Used only in failure messages; the success paths read out.combined unclipped.
std::string combinedText(const process::Output& out) { return clipText(trimSpace(out.combined), kQuotedOutputBytes); }

}  // namespace

Result<std::string> gitRepoRoot(const Deps& deps, const Context& ctx, const Settings& settings) {
  process::Output out;
  // Runs with an empty working directory argument. The root is the trimmed output, so a trailing
  // newline does not end up in the path.
  auto ran = deps.runProcess(ctx, "git", {"rev-parse", "--show-toplevel"}, "", out, settings, kSecretSettings);
  if (!ran) upstream::noteFailure(upstream::Kind::kChild);
  if (!ran) return fail("git repo root lookup failed: " + ran.error().text + ": " + combinedText(out));
  std::string root(trimSpace(out.combined));
  // A run that succeeds but prints nothing is still a failure.
  if (root.empty()) return fail("git repo root lookup returned empty path");
  return root;
}

Result<ReleaseRiskReport> decodeReleaseRiskReport(std::string_view output) {
  auto v = json::parse(output);
  if (!v) return std::unexpected(v.error());
  ReleaseRiskReport r;
  // The literal null decodes to a default report and succeeds; any other non-object fails with the
  // value's type name.
  if (v->is_null()) return r;
  if (!v->is_object()) return fail("cannot unmarshal " + std::string(v->type_name()) + " into ReleaseRiskReport");
  JsonFields d(*v);
  d.text("command", r.command);
  d.text("branch_status", r.branch_status);
  d.integer("ahead_count", r.ahead_count);
  d.integer("changed_file_count", r.changed_file_count);
  d.counts("changed_file_categories", r.changed_file_categories);
  d.flag("frontend_publish_trigger", r.frontend_publish_trigger);
  d.texts("frontend_publish_trigger_paths", r.frontend_publish_trigger_paths);
  d.flag("explicit_approval_required", r.explicit_approval_required);
  d.flag("safe_to_push_without_approval", r.safe_to_push_without_approval);
  d.flag("working_tree_dirty", r.working_tree_dirty);
  d.texts("working_tree_paths", r.working_tree_paths);
  d.text("push_recommendation", r.push_recommendation);
  d.texts("required_checks_before_push", r.required_checks_before_push);
  d.texts("risk_notes", r.risk_notes);
  // The lambda yields null when "commits" is absent or null, and both cases leave commits empty.
  if (auto* commits = [&]() -> const json::Value* {
        auto it = v->find("commits");
        return (it == v->end() || it->is_null()) ? nullptr : &*it;
      }()) {
    if (!commits->is_array()) {
      d.fail("cannot unmarshal " + std::string(commits->type_name()) +
             " into field commits of type []releaseRiskCommit");
    } else {
      // Every element appends a commit; a null element becomes an empty commit that is kept. A
      // non-object, non-null element or a bad inner field records a failure, and the whole decode
      // then fails at the end.
      for (const auto& e : *commits) {
        releaseRiskCommit c;
        if (e.is_object()) {
          JsonFields inner(e);
          inner.text("hash", c.hash);
          inner.text("title", c.title);
          if (!inner.error().empty()) d.fail(inner.error());
        } else if (!e.is_null()) {
          d.fail("cannot unmarshal " + std::string(e.type_name()) + " into field commits of type releaseRiskCommit");
        }
        r.commits.push_back(std::move(c));
      }
    }
  }
  // Failures are checked only here, after every field has been read, so one bad field discards the
  // whole report.
  if (!d.error().empty()) return fail(d.error());
  return r;
}

Result<ReleaseRiskReport> releaseRisk(const Deps& deps, const Context& ctx) {
  const Settings& settings = deps.settings ? *deps.settings : *Settings::process();
  auto root = gitRepoRoot(deps, ctx, settings);
  if (!root) return std::unexpected(root.error());
  process::Output out;
  // The children get the settings the run starts from (the release risk reads no settings
  // file), less the secrets.
  auto ran = deps.runProcess(ctx, "python3", {"scripts/release_risk_report.py", "--repo", *root, "--json"}, *root, out,
                             settings, kSecretSettings);
  if (!ran) upstream::noteFailure(upstream::Kind::kChild);
  if (!ran) return fail("release risk report failed: " + ran.error().text + ": " + combinedText(out));
  auto report = decodeReleaseRiskReport(out.combined);
  // A decode failure keeps the decoder's text after this prefix. For example, a reply that is an
  // array fails with "release risk report returned invalid JSON: cannot unmarshal" followed by the
  // type name and "into ReleaseRiskReport".
  if (!report) return fail("release risk report returned invalid JSON: " + report.error().text);
  return report;
}

// The scalar fields are always written, while each list and the category map are written only when
// not empty. A report without commits therefore has no "commits" key rather than an empty array.
json::Ordered toJson(const ReleaseRiskReport& r) {
  json::Ordered j = json::Ordered::object();
  j["command"] = r.command;
  j["branch_status"] = r.branch_status;
  j["ahead_count"] = r.ahead_count;
  j["changed_file_count"] = r.changed_file_count;
  if (!r.changed_file_categories.empty()) {
    json::Ordered m = json::Ordered::object();
    for (const auto& [k, n] : r.changed_file_categories) m[k] = n;  // std::map: byte order
    j["changed_file_categories"] = std::move(m);
  }
  j["frontend_publish_trigger"] = r.frontend_publish_trigger;
  if (!r.frontend_publish_trigger_paths.empty()) j["frontend_publish_trigger_paths"] = r.frontend_publish_trigger_paths;
  j["explicit_approval_required"] = r.explicit_approval_required;
  j["safe_to_push_without_approval"] = r.safe_to_push_without_approval;
  j["working_tree_dirty"] = r.working_tree_dirty;
  if (!r.working_tree_paths.empty()) j["working_tree_paths"] = r.working_tree_paths;
  j["push_recommendation"] = r.push_recommendation;
  if (!r.required_checks_before_push.empty()) j["required_checks_before_push"] = r.required_checks_before_push;
  if (!r.risk_notes.empty()) j["risk_notes"] = r.risk_notes;
  if (!r.commits.empty()) {
    json::Ordered list = json::Ordered::array();
    for (const auto& c : r.commits) {
      json::Ordered e = json::Ordered::object();
      e["hash"] = c.hash;
      e["title"] = c.title;
      list.push_back(std::move(e));
    }
    j["commits"] = std::move(list);
  }
  return j;
}

// Writes one summary line, then one line per working tree path and per publish trigger path.
// Checks and notes get numbered lines starting at 1, so two notes print risk_note_1 and
// risk_note_2. Commits are not printed.
void writeHumanReleaseRisk(Writer& w, const ReleaseRiskReport& r) {
  std::string out = "release_risk=" + escapeText(r.push_recommendation) + " ahead=" + std::to_string(r.ahead_count) +
                    " changed_files=" + std::to_string(r.changed_file_count) +
                    " frontend_publish_trigger=" + boolText(r.frontend_publish_trigger) +
                    " working_tree_dirty=" + boolText(r.working_tree_dirty) +
                    " approval_required=" + boolText(r.explicit_approval_required) +
                    " safe_to_push_without_approval=" + boolText(r.safe_to_push_without_approval) +
                    " branch=" + goQuote(r.branch_status) + "\n";
  for (const auto& p : r.working_tree_paths) out += "working_tree_path=" + escapeText(p) + "\n";
  for (const auto& p : r.frontend_publish_trigger_paths) {
    out += "frontend_publish_trigger_path=" + escapeText(p) + "\n";
  }
  for (size_t i = 0; i < r.required_checks_before_push.size(); ++i) {
    out += "required_check_" + std::to_string(i + 1) + "=" + goQuote(r.required_checks_before_push[i]) + "\n";
  }
  for (size_t i = 0; i < r.risk_notes.size(); ++i) {
    out += "risk_note_" + std::to_string(i + 1) + "=" + goQuote(r.risk_notes[i]) + "\n";
  }
  w.write(out);
}

}  // namespace tl::ops
