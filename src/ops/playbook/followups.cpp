/*
 * Derives the follow-up report from the sales scripts report. Each script item becomes one
 * follow-up item whose subject, message, owner ask and brand come from the offer matching its
 * business line and offer, with fixed trigger, CRM outcome and next-step texts. The scripts'
 * header, packet readiness and ready count carry over unchanged apart from the command name. Both
 * the JSON and the human form always state that sending is disabled.
 */
#include "ops/playbook/followups.h"

#include "base/text.h"

namespace tl::ops {

namespace {

constexpr std::string_view kTriggerOutcome = "requested_link_or_voicemail_or_positive_interest";
constexpr std::string_view kCRMOutcome = "follow_up_needed";
constexpr std::string_view kNextStep =
    "Log the call outcome first, then send this copy only if the recipient requested details or there was a valid "
    "voicemail/positive-interest trigger.";
constexpr std::string_view kUsageRule =
    ": Use after requested-link, voicemail follow-up, callback-requested, or positive-interest outcome only.";

// Built once on the first call and returned by reference; the report stores its own copy.
const std::vector<std::string>& usageRules() {
  static const std::vector<std::string> rules = {
      "Prepared copy only; do not send automatically.",
      "Use only after positive interest, requested link, voicemail follow-up, or explicit human approval.",
      "Do not use for opt-out, DNC, no-sales, wrong-number, or explicit refusal outcomes.",
  };
  return rules;
}

constexpr std::string_view kKeepReady =
    "keep follow-up copy ready; do not send or dial until the sales gate is explicitly approved";
constexpr std::string_view kFixPacketBeforeFollowups = "fix the sales packet before using follow-up copy";

}  // namespace

salesFollowupItem salesFollowupForScriptItem(const salesScriptItem& item) {
  const Offer& o = offerFor(item.business_line, item.offer);
  salesFollowupItem f;
  f.order = item.order;
  f.lead_key = item.lead_key;
  f.company_name = item.company_name;
  f.business_line = item.business_line;
  f.offer = item.offer;
  f.ready_for_approval = item.ready_for_approval;
  f.landing_url = item.landing_url;
  f.trigger_outcome = std::string(kTriggerOutcome);
  f.crm_outcome = std::string(kCRMOutcome);
  f.owner_ask = o.followup_owner_ask;
  f.next_step = std::string(kNextStep);
  f.subject = o.followup_subject;
  // The landing URL is spliced between the offer's two message halves, so the offer text never
  // holds the URL itself.
  f.message = o.followup_message_before_url + item.landing_url + o.followup_message_after_url;
  // kUsageRule starts with a colon and a space, so a brand B yields "B: Use after ...".
  f.usage_rule = o.brand + std::string(kUsageRule);
  return f;
}

Result<SalesFollowupsReport> salesFollowups(const Deps& deps, const Context& ctx) {
  auto scripts = salesScripts(deps, ctx);
  if (!scripts) return std::unexpected(scripts.error());
  SalesFollowupsReport r;
  // Copying the whole header keeps the scripts' readiness, binding flags and notes; only the
  // command is replaced.
  r.header = scripts->header;
  r.header.command = "sales followups";
  r.packet_ready = scripts->packet_ready;
  r.ready_for_approval = scripts->ready_for_approval;
  r.usage_rules = usageRules();
  ItemMeter meter(ctx, r.header.command);
  for (const auto& item : scripts->items) {
    salesFollowupItem f = salesFollowupForScriptItem(item);
    // Each item's JSON size is charged to the meter before the item is kept, so the meter measures
    // the same serialized form that the report emits.
    TL_TRY_VOID(meter.add(textBytes(toJson(f))));
    r.items.push_back(std::move(f));
  }
  // The next action depends only on packet readiness, not on the ready count or on how many items
  // there are.
  r.next_safe_action = std::string(r.packet_ready ? kKeepReady : kFixPacketBeforeFollowups);
  return r;
}

json::Ordered toJson(const salesFollowupItem& it) {
  json::Ordered e = json::Ordered::object();
  e["order"] = it.order;
  e["lead_key"] = it.lead_key;
  e["company_name"] = it.company_name;
  e["business_line"] = it.business_line;
  e["offer"] = it.offer;
  e["ready_for_approval"] = it.ready_for_approval;
  e["landing_url"] = it.landing_url;
  e["trigger_outcome"] = it.trigger_outcome;
  e["crm_outcome"] = it.crm_outcome;
  e["owner_ask"] = it.owner_ask;
  e["next_step"] = it.next_step;
  e["subject"] = it.subject;
  e["message"] = it.message;
  e["usage_rule"] = it.usage_rule;
  return e;
}

json::Ordered toJson(const SalesFollowupsReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kProspect);
  j["send_enabled"] = false;
  j["packet_ready"] = r.packet_ready;
  j["ready_for_approval"] = r.ready_for_approval;
  // An empty item list is written as null rather than as an empty array.
  j["items"] = nullWhenEmpty(r.items, [](const salesFollowupItem& it) { return toJson(it); });
  j["usage_rules"] = r.usage_rules;
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

// Writes one header line, then one line per item. Free-text fields go through goQuote, lead_key is
// escaped, and the URL and outcome words go in raw.
void writeHumanSalesFollowups(Writer& w, const SalesFollowupsReport& r) {
  std::string out = "readiness=" + r.header.observability_readiness + " packet_ready=" + boolText(r.packet_ready) +
                    " ready=" + std::to_string(r.ready_for_approval) +
                    " live_calling_allowed=false send_enabled=false next=" + r.next_safe_action + "\n";
  for (const auto& it : r.items) {
    out += "lead=" + escapeText(it.lead_key) + " company=" + goQuote(it.company_name) +
           " trigger=" + it.trigger_outcome + " crm_outcome=" + it.crm_outcome + " subject=" + goQuote(it.subject) +
           " landing_url=" + it.landing_url + " owner_ask=" + goQuote(it.owner_ask) +
           " next_step=" + goQuote(it.next_step) + " message=" + goQuote(it.message) + "\n";
  }
  w.write(out);
}

}  // namespace tl::ops
