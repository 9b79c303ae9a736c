// The two offers a lead can be pitched, Tradeloom's API key trial and the Mistveil AI
// automation audit, with every text the packet, the call scripts and the follow-up copy carry
// for them. All texts are fixed; the web addresses come from the build constants.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tl::ops {

struct salesObjectionHandler {
  std::string objection;
  std::string response;
  std::string next_step;
};

struct Offer {
  std::string brand;  // "Tradeloom" or "Mistveil"
  // The call script's offer texts.
  std::string callback_number;
  std::string landing_url;
  std::string post_call_handoff;
  std::string buyer_hypothesis;
  std::string qualification_question;
  std::string primary_ask;
  std::vector<std::string> proof_points;
  std::vector<salesObjectionHandler> objection_handlers;
  std::string opener;
  std::string if_asked;
  std::string voicemail;
  std::string live_person_goal;
  // The prepared follow-up copy.
  std::string followup_subject;
  std::string followup_owner_ask;
  std::string followup_message_before_url;
  std::string followup_message_after_url;
};

const Offer& tradeloomOffer();
const Offer& mistveilOffer();

// Whether a lead belongs to the Tradeloom offer: its business line mentions "tradeloom", or
// its offer "api-first" or "order infrastructure" (case ignored). Every other lead is
// Mistveil's.
bool isTradeloomOffer(std::string_view businessLine, std::string_view offer);
const Offer& offerFor(std::string_view businessLine, std::string_view offer);

// The texts every script carries whatever its offer.
const std::vector<std::string>& scriptDisqualifiers();
const std::vector<std::string>& scriptStopRules();

// The printed and dialable forms of the number a lead may call back.
inline constexpr std::string_view kCallbackNumber = "+1 555 010 0147";
inline constexpr std::string_view kCallbackNumberE164 = "+15550100147";

}  // namespace tl::ops
