// tradeloom sales scripts: the exact words and rules for a call to each packet lead (opener,
// voicemail, qualification question, ask, proof points, objection handlers, disqualifiers,
// stop rules), from the fixed script of the lead's offer, with the campaign's safety and
// outcome logging rules. Phone numbers are shown in full.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/playbook/offers.h"
#include "ops/playbook/packet.h"

namespace tl::ops {

struct salesScriptItem {
  int64_t order = 0;
  std::string lead_key;
  std::string company_name;
  std::string business_line;
  std::string offer;
  std::string phone_e164;
  std::string metro;
  bool ready_for_approval = false;
  std::string callback_number;
  std::string landing_url;
  std::string post_call_handoff;
  std::string buyer_hypothesis;
  std::string qualification_question;
  std::string primary_ask;
  std::vector<std::string> proof_points;
  std::vector<salesObjectionHandler> objection_handlers;
  std::vector<std::string> disqualifiers;
  std::string opener;
  std::string if_asked;
  std::string voicemail;
  std::string live_person_goal;
  std::vector<std::string> stop_rules;
  // The lead's CRM state as the packet read it, not written in the script: what the dashboard
  // shows for a packet lead beyond the CRM queue's first 25 rows.
  struct {
    std::string crm_stage;
    std::string approval_state;
    bool do_not_call = false;
    std::string next_action;
  } crm;
};

struct SalesScriptsReport {
  ReportHeader header;
  bool packet_ready = false;
  int64_t target_batch_size = 0;
  int64_t ready_for_approval = 0;
  std::string callback_number;
  std::string callback_number_e164;
  std::vector<salesScriptItem> items;  // null when there is none
  std::vector<std::string> safety_rules;
  std::vector<std::string> outcome_logging_rules;
  std::string next_safe_action;
};

// The script of one packet lead: its offer's texts with the lead's fields. Pure.
salesScriptItem salesScriptForPacketItem(const salesPacketItem& item);

// Runs the sales packet first; fails only when it fails.
Result<SalesScriptsReport> salesScripts(const Deps& deps, const Context& ctx);

json::Ordered toJson(const salesObjectionHandler& h);
json::Ordered toJson(const std::vector<salesObjectionHandler>& handlers);  // an array, [] when empty
json::Ordered toJson(const salesScriptItem& it);
json::Ordered toJson(const SalesScriptsReport& r);
void writeHumanSalesScripts(Writer& w, const SalesScriptsReport& r);

}  // namespace tl::ops
