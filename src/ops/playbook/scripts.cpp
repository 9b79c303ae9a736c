/*
 * Builds the sales scripts report on top of the sales packet. salesScripts runs salesPacket and
 * takes over its header, readiness and counts. It turns each packet item into a script with
 * salesScriptForPacketItem, which joins the lead's fields to the texts of the offer that offerFor
 * returns for its business line and offer. The fixed safety and outcome logging rules come from
 * function-local lists that are built once and copied into every report. toJson and
 * writeHumanSalesScripts render the finished report, and neither writes a script's CRM state.
 */
#include "ops/playbook/scripts.h"

#include "base/text.h"

namespace tl::ops {

namespace {

// A function-local static, so the list is built on the first call only and the reference stays
// valid for the whole run; salesScripts copies it into each report.
const std::vector<std::string>& safetyRules() {
  static const std::vector<std::string> rules = {
      "Use only after tradeloom sales go-no-go returns technical_go=true and explicit human approval exists.",
      "One attempt per approved lead; no retries or batch expansion.",
      "Stop immediately on opt-out, do-not-call, no-sales, wrong target, or explicit refusal.",
      "If voicemail answers, switch immediately to the voicemail script and keep it under 20 seconds.",
  };
  return rules;
}

const std::vector<std::string>& outcomeLoggingRules() {
  static const std::vector<std::string> rules = {
      "voicemail -> crm_stage=follow_up_needed, last_outcome=voicemail_left",
      "callback requested -> crm_stage=follow_up_needed, last_outcome=callback_requested",
      "positive interest or meeting requested -> crm_stage=opportunity",
      "not interested, no sales, DNC, wrong target -> crm_stage=lost and preserve the stop reason",
      "no answer without transcript -> crm_stage=call_attempted, last_outcome=no_answer",
  };
  return rules;
}

// The two possible values of next_safe_action; salesScripts chooses between them at its end.
constexpr std::string_view kKeepScriptsReadOnly =
    "keep scripts read-only until sales go-no-go is technical_go and explicit batch approval is granted";
constexpr std::string_view kFixPacketBeforeScripts =
    "fix the sales packet before using scripts for approval-gated dialing";

}  // namespace

// The call texts, callback number and landing URL all come from the offer, so the item's own
// landing_url, buyer_hypothesis and primary_ask are not read here. The lead's identity, phone,
// metro and readiness come from the item.
salesScriptItem salesScriptForPacketItem(const salesPacketItem& item) {
  const Offer& o = offerFor(item.business_line, item.offer);
  salesScriptItem s;
  s.order = item.order;
  s.lead_key = item.lead_key;
  s.company_name = item.company_name;
  s.business_line = item.business_line;
  s.offer = item.offer;
  s.phone_e164 = item.phone_e164;
  s.metro = item.metro;
  s.ready_for_approval = item.ready_for_approval;
  s.callback_number = o.callback_number;
  s.landing_url = o.landing_url;
  s.post_call_handoff = o.post_call_handoff;
  s.buyer_hypothesis = o.buyer_hypothesis;
  s.qualification_question = o.qualification_question;
  s.primary_ask = o.primary_ask;
  s.proof_points = o.proof_points;
  s.objection_handlers = o.objection_handlers;
  s.disqualifiers = scriptDisqualifiers();
  s.opener = o.opener;
  s.if_asked = o.if_asked;
  s.voicemail = o.voicemail;
  s.live_person_goal = o.live_person_goal;
  s.stop_rules = scriptStopRules();
  // The packet's view of the lead's CRM state is kept in memory only: neither toJson nor the human
  // writer emits it.
  s.crm.crm_stage = item.crm_stage;
  s.crm.approval_state = item.approval_state;
  s.crm.do_not_call = item.do_not_call;
  s.crm.next_action = item.next_action;
  return s;
}

Result<SalesScriptsReport> salesScripts(const Deps& deps, const Context& ctx) {
  auto packet = salesPacket(deps, ctx);
  if (!packet) return std::unexpected(packet.error());
  SalesScriptsReport r;
  // The packet's header is copied whole, readiness and notes included, and only the command name
  // is replaced.
  r.header = packet->header;
  r.header.command = "sales scripts";
  // The report-level callback numbers are the fixed constants, while each script carries the
  // callback number of its own offer.
  r.callback_number = std::string(kCallbackNumber);
  r.callback_number_e164 = std::string(kCallbackNumberE164);
  r.packet_ready = packet->packet_ready;
  r.target_batch_size = packet->target_batch_size;
  r.ready_for_approval = packet->summary.ready_for_approval;
  r.safety_rules = safetyRules();
  r.outcome_logging_rules = outcomeLoggingRules();
  ItemMeter meter(ctx, r.header.command);
  for (const auto& item : packet->items) {
    salesScriptItem s = salesScriptForPacketItem(item);
    // The meter is given textBytes of the script's JSON form before the script is appended.
    TL_TRY_VOID(meter.add(textBytes(toJson(s))));
    r.items.push_back(std::move(s));
  }
  // The fix-the-packet text wins when the packet is not ready or any lead is still missing for the
  // five-lead batch. For example, packet_ready=true with missing_for_five_batch=2 still gives it;
  // only a ready packet with 0 missing gives the read-only text.
  r.next_safe_action =
      std::string(!packet->packet_ready || packet->summary.missing_for_five_batch > 0 ? kFixPacketBeforeScripts
                                                                                      : kKeepScriptsReadOnly);
  return r;
}

json::Ordered toJson(const salesObjectionHandler& h) {
  json::Ordered j = json::Ordered::object();
  j["objection"] = h.objection;
  j["response"] = h.response;
  j["next_step"] = h.next_step;
  return j;
}

// Always an array, [] when empty, unlike the report's items.
json::Ordered toJson(const std::vector<salesObjectionHandler>& handlers) {
  json::Ordered a = json::Ordered::array();
  for (const auto& h : handlers) a.push_back(toJson(h));
  return a;
}

// The crm sub-struct is not written, and the phone number is written in full.
json::Ordered toJson(const salesScriptItem& it) {
  json::Ordered e = json::Ordered::object();
  e["order"] = it.order;
  e["lead_key"] = it.lead_key;
  e["company_name"] = it.company_name;
  e["business_line"] = it.business_line;
  e["offer"] = it.offer;
  e["phone_e164"] = it.phone_e164;
  e["metro"] = it.metro;
  e["ready_for_approval"] = it.ready_for_approval;
  e["callback_number"] = it.callback_number;
  e["landing_url"] = it.landing_url;
  e["post_call_handoff"] = it.post_call_handoff;
  e["buyer_hypothesis"] = it.buyer_hypothesis;
  e["qualification_question"] = it.qualification_question;
  e["primary_ask"] = it.primary_ask;
  e["proof_points"] = it.proof_points;
  e["objection_handlers"] = toJson(it.objection_handlers);
  e["disqualifiers"] = it.disqualifiers;
  e["opener"] = it.opener;
  e["if_asked"] = it.if_asked;
  e["voicemail"] = it.voicemail;
  e["live_person_goal"] = it.live_person_goal;
  e["stop_rules"] = it.stop_rules;
  return e;
}

json::Ordered toJson(const SalesScriptsReport& r) {
  json::Ordered j = json::Ordered::object();
  addHeader(j, r.header, HeaderKeys::kProspect);
  j["packet_ready"] = r.packet_ready;
  j["target_batch_size"] = r.target_batch_size;
  j["ready_for_approval"] = r.ready_for_approval;
  j["callback_number"] = r.callback_number;
  j["callback_number_e164"] = r.callback_number_e164;
  j["items"] = nullWhenEmpty(r.items, [](const salesScriptItem& it) { return toJson(it); });
  j["safety_rules"] = r.safety_rules;
  j["outcome_logging_rules"] = r.outcome_logging_rules;
  j["next_safe_action"] = r.next_safe_action;
  addNotes(j, r.header.notes);
  return j;
}

// One summary line, with live_calling_allowed=false printed as a literal, then one line per lead
// plus one line per objection handler. The phone number and the stop rules are not printed, and
// everything is written in one call.
void writeHumanSalesScripts(Writer& w, const SalesScriptsReport& r) {
  std::string out = "readiness=" + r.header.observability_readiness + " packet_ready=" + boolText(r.packet_ready) +
                    " ready=" + std::to_string(r.ready_for_approval) +
                    " live_calling_allowed=false next=" + r.next_safe_action + "\n";
  for (const auto& it : r.items) {
    out += "lead=" + escapeText(it.lead_key) + " company=" + goQuote(it.company_name) +
           " callback=" + goQuote(it.callback_number) + " landing_url=" + it.landing_url +
           " hypothesis=" + goQuote(it.buyer_hypothesis) + " qualification=" + goQuote(it.qualification_question) +
           " primary_ask=" + goQuote(it.primary_ask) + " opener=" + goQuote(it.opener) +
           " voicemail=" + goQuote(it.voicemail) + " post_call_handoff=" + goQuote(it.post_call_handoff) + "\n";
    for (size_t i = 0; i < it.objection_handlers.size(); ++i) {
      const auto& h = it.objection_handlers[i];
      // Handlers are numbered from 1 under the escaped lead key, so a lead "k7" with two handlers
      // prints objection_k7_1 and objection_k7_2.
      out += "objection_" + escapeText(it.lead_key) + "_" + std::to_string(i + 1) + "=" + goQuote(h.objection) +
             " response=" + goQuote(h.response) + " next=" + goQuote(h.next_step) + "\n";
    }
  }
  w.write(out);
}

}  // namespace tl::ops
