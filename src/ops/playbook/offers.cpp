/*
 * Builds the two fixed offers, an API key trial and an AI automation audit, each holding every
 * call script and follow-up text for its brand. It also decides which offer a lead gets. Each
 * offer is built on first use into a function-local static and handed out by const reference, so
 * all callers share one object. offerFor routes a lead by keyword matching on its business line
 * and offer text and falls back to the audit offer. The disqualifier and stop-rule lists are built
 * the same way and are shared by both offers.
 */
#include "ops/playbook/offers.h"

#include "base/text.h"
#include "build_constants.h"

namespace tl::ops {

namespace {

// Concatenates two or three views into a new string. c defaults to empty, so two-part joins need
// no third argument. It is used to put the build-time website origin or host into fixed paths and
// sentences.
std::string joined(std::string_view a, std::string_view b, std::string_view c = "") {
  std::string s(a);
  s.append(b).append(c);
  return s;
}

// Fills every field of the API key trial offer. The landing URL is the website origin plus the
// trial path and a fixed fragment, so only the origin varies between builds.
Offer buildTradeloom() {
  Offer o;
  o.brand = "Tradeloom";
  // Copied from the shared printed constant, so both offers show the same callback number in their
  // callback_number field.
  o.callback_number = std::string(kCallbackNumber);
  o.landing_url = joined(build::WebsiteOrigin, "/tradeloom-api-key-trial#called-by-tessa");
  o.post_call_handoff =
      "If they ask for details, send the Tradeloom API key trial page and ask them to submit the trial request "
      "form.";
  o.buyer_hypothesis =
      "Likely value if they sell, implement, or support ecommerce flows where order handoff, API access, or "
      "automation quality affects delivery speed.";
  o.qualification_question =
      "Are order sync, API access, or manual order handoffs active problems for your team or clients this quarter?";
  o.primary_ask =
      "If this is active, should we send the API key trial page and ask the right owner to validate one real "
      "order-flow problem?";
  o.proof_points = {
      "Tradeloom is positioned as a real order API, not a generic chatbot workflow.",
      "The API key trial path gives a low-friction way to validate order sync or automation handoff.",
      "The follow-up page is specific: submit the trial request form, not a vague contact-us flow.",
  };
  // Each brace entry initialises objection, response and next_step in that field order. Only the
  // first entry's next step is built at run time, from the website host.
  o.objection_handlers = {
      {"send information",
       "Sure. The shortest useful page is the Tradeloom API key trial. It explains the validation path without a "
       "long pitch.",
       joined("Point them to ", build::WebsiteHost,
              "/tradeloom-api-key-trial and stop unless they ask for a meeting.")},
      {"we already have developers or an agency",
       "That is fine. Tradeloom is not trying to replace the team; it is for validating one order-flow or API "
       "handoff problem cleanly.",
       "Ask whether order sync, API access, or manual handoff still creates friction."},
      {"no budget", "Understood. Then it is only worth revisiting if order-flow friction is costing time this quarter.",
       "Do not push; offer the trial page as a reference and stop."},
      {"not the right person", "Makes sense. Who owns ecommerce operations, order integration, or automation handoff?",
       "Ask for the correct owner only once; stop if they decline."},
  };
  o.opener =
      "Hi, this is Tessa with Tradeloom. We help ecommerce teams reduce manual order work and clean up order flow "
      "between storefronts and back-office systems. Did I catch you with 20 seconds?";
  o.if_asked =
      "We help ecommerce teams reduce manual order work and clean up order flow between storefronts and "
      "back-office systems.";
  o.voicemail = joined(
      "Hi, this is Tessa with Tradeloom. We help ecommerce teams reduce manual order work. If order-flow automation "
      "is active, call back at +1 555 010 0147 or visit ",
      build::WebsiteHost, ". Thank you.");
  o.live_person_goal =
      "Qualify whether order-flow, automation, or API handoff pain exists; ask for the right owner or a short "
      "follow-up only if there is interest.";
  o.followup_subject = "Tradeloom API key trial";
  o.followup_owner_ask =
      "Could you send this to the person who owns ecommerce operations, order integration, or automation handoff?";
  // The before and after parts leave out the URL that goes between them. The after part starts
  // with a full stop, so the joined message reads as one sentence ending after the URL.
  o.followup_message_before_url = "Hi, Tessa from Tradeloom here. Sharing the API key trial page I mentioned: ";
  o.followup_message_after_url =
      ". The useful next step is to validate one real order-flow problem through the short trial request. If "
      "ecommerce operations, order integration, or automation handoff sit with someone else, please forward this "
      "to them.";
  return o;
}

// Mirrors buildTradeloom field for field for the audit offer. This offer is also what every lead
// gets when isTradeloomOffer returns false.
Offer buildMistveil() {
  Offer o;
  o.brand = "Mistveil";
  o.callback_number = std::string(kCallbackNumber);
  // The audit page lies on the product website too; only the voicemail names the partner's.
  o.landing_url = joined(build::WebsiteOrigin, "/mistveil-ai-automation-audit#called-by-tessa");
  o.post_call_handoff =
      "If they ask for details, send the Mistveil AI automation audit page and ask them to submit the audit form.";
  o.buyer_hypothesis =
      "Likely value if they sell or deliver web, marketing, AI, cloud, or automation projects and need tighter "
      "intake to paid engagement conversion.";
  o.qualification_question =
      "Are you currently trying to turn AI, cloud, automation, or conversion interest into cleaner paid "
      "engagements?";
  o.primary_ask =
      "If that friction is real, should we send the audit page and use it to validate one paid-engagement path?";
  o.proof_points = {
      "The audit is framed as a concrete validation path, not broad consulting discovery.",
      "The handoff page asks what they want to validate, which fits agencies and operators with active client work.",
      "The call should route to the right owner or a short follow-up, not force a long live pitch.",
  };
  o.objection_handlers = {
      {"send information",
       "Sure. The useful page is the Mistveil AI automation audit. It is a short validation path, not a generic "
       "brochure.",
       joined("Point them to ", build::WebsiteHost,
              "/mistveil-ai-automation-audit and stop unless they ask for a meeting.")},
      {"we already have an agency or internal team",
       "That is fine. This is meant to tighten one conversion, AI, cloud, or automation path, not replace the team.",
       "Ask whether any paid-engagement or delivery handoff is currently leaking momentum."},
      {"no budget",
       "Understood. Then it only makes sense if there is an active launch, conversion, or automation gap to validate "
       "this quarter.",
       "Do not push; offer the audit page as a reference and stop."},
      {"not the right person",
       "Makes sense. Who owns launch operations, conversion quality, or client delivery systems?",
       "Ask for the correct owner only once; stop if they decline."},
  };
  o.opener =
      "Hi, this is Tessa with Mistveil. We help California teams tighten AI, cloud, and automation launch operations "
      "so they can move faster from first interest to a paid engagement. Did I catch you with 20 seconds?";
  o.if_asked =
      "We help California teams tighten AI, cloud, and automation launch operations so they can move faster from "
      "interest to a paid engagement.";
  o.voicemail = joined(
      "Hi, this is Tessa with Mistveil. We help teams tighten AI, cloud, and automation launch operations. If a "
      "paid-engagement handoff is active, call back at +1 555 010 0147 or visit ",
      build::PartnerHost, ". Thank you.");
  o.live_person_goal =
      "Qualify whether they have AI, cloud, automation, conversion, or launch-ops friction; ask for the right owner "
      "or a short follow-up only if there is interest.";
  o.followup_subject = "Mistveil AI automation audit";
  o.followup_owner_ask =
      "Could you send this to the person who owns launch operations, conversion quality, or client delivery "
      "systems?";
  o.followup_message_before_url = "Hi, Tessa from Mistveil here. Sharing the AI automation audit page I mentioned: ";
  o.followup_message_after_url =
      ". The useful next step is to validate one paid-engagement path through the short audit form. If launch ops, "
      "conversion quality, or client delivery systems sit with someone else, please forward this to them.";
  return o;
}

}  // namespace

// The static is initialised on the first call only, and C++ runs that initialisation once even
// under concurrent first calls. Later calls return the same object, valid until program exit.
const Offer& tradeloomOffer() {
  static const Offer offer = buildTradeloom();
  return offer;
}

const Offer& mistveilOffer() {
  static const Offer offer = buildMistveil();
  return offer;
}

// Both inputs are trimmed and lowercased before the substring search. The business line is
// searched only for "tradeloom", and the offer text only for "api-first" or "order
// infrastructure". Example: line "Agency" with offer " API-First order sync" gives true. Two blank
// inputs give false, which means the audit offer.
bool isTradeloomOffer(std::string_view businessLine, std::string_view offer) {
  const std::string line = lowerForSearch(trimSpace(businessLine));
  const std::string pitch = lowerForSearch(trimSpace(offer));
  return line.find("tradeloom") != std::string::npos || pitch.find("api-first") != std::string::npos ||
         pitch.find("order infrastructure") != std::string::npos;
}

// Returns a reference to one of the two shared statics, so every lead with the same offer gets the
// identical Offer object.
const Offer& offerFor(std::string_view businessLine, std::string_view offer) {
  return isTradeloomOffer(businessLine, offer) ? tradeloomOffer() : mistveilOffer();
}

// Built once on first call. The same four lines go into every script whichever offer it uses.
const std::vector<std::string>& scriptDisqualifiers() {
  static const std::vector<std::string> texts = {
      "No active ecommerce, conversion, AI, cloud, automation, or launch-ops problem.",
      "They request do-not-call, no-sales contact, or no further outreach.",
      "Wrong number, consumer number, or non-business recipient.",
      "They want a long pitch instead of a concrete validation path; route to follow-up only if explicitly invited.",
  };
  return texts;
}

// Same pattern as scriptDisqualifiers: four fixed rules, built on first call and shared by const
// reference.
const std::vector<std::string>& scriptStopRules() {
  static const std::vector<std::string> texts = {
      "Do not argue with objections; ask at most one clarifying question.",
      "If they say not interested, no sales, DNC, or wrong number, acknowledge and stop.",
      "If they ask for email only, give the website handoff and stop; do not invent a long email spell-out.",
      "Do not redial the same lead in the same packet.",
  };
  return texts;
}

}  // namespace tl::ops
