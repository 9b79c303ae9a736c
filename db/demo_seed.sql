-- Demo data for the operator database: made-up California businesses and a call history that holds
-- every kind of call row the reports tell apart. All numbers lie in the fictional 555-01xx range,
-- all web addresses under the reserved .example domain. Times are relative to now(), so "stale"
-- (last change more than 30 minutes ago) holds whenever the demo runs.
--
-- Apply with: scripts/pg.sh seed DIR db/demo_seed.sql

BEGIN;

INSERT INTO crm_leads (lead_key, business_line, offer, company_name, phone_e164, timezone, metro,
                       do_not_call, approval_state, crm_stage, next_action, last_outcome,
                       source_url_phone, source_url_fit, notes_redacted_only)
VALUES
  -- Five leads approved for calling and clean for the packet.
  ('ca-la-harborline', 'tradeloom', 'API-first order infrastructure trial', 'Harborline Supply Co.',
   '+13105550123', 'America/Los_Angeles', 'Los Angeles', false, 'call_approved', 'call_approved',
   'Call during California business hours, one attempt only; leave no voicemail.', NULL,
   'https://harborline-supply.example/contact', 'https://harborline-supply.example/wholesale',
   'Wholesale storefront with manual order export to a 3PL.'),
  ('ca-sd-tidepool', 'tradeloom', 'API-first order infrastructure trial', 'Tidepool Outfitters',
   '+16195550142', 'America/Los_Angeles', 'San Diego', false, 'call_approved', 'call_approved',
   'Call during California business hours, one attempt only.', NULL,
   'https://tidepool-outfitters.example/about', 'https://tidepool-outfitters.example/shop',
   'Two storefronts, inventory synced by spreadsheet.'),
  ('ca-sf-copperleaf', 'mistveil', 'AI automation audit', 'Copperleaf Digital Studio',
   '+14155550117', 'America/Los_Angeles', 'San Francisco Bay Area', false, 'call_approved', 'call_approved',
   'Call during California business hours, one attempt only; ask for the delivery lead.', NULL,
   'https://copperleaf-studio.example/contact', 'https://copperleaf-studio.example/services',
   'Agency selling chatbot and automation projects to local retailers.'),
  ('ca-sac-granite', 'mistveil', 'AI automation audit', 'Granite Bay Web Works',
   '+19165550188', 'America/Los_Angeles', 'Sacramento', false, 'call_approved', 'call_approved',
   'Call during California business hours, one attempt only.', NULL,
   'https://granitebay-webworks.example/contact', 'https://granitebay-webworks.example/cloud',
   'Web and cloud migration shop; intake form routes to a shared inbox.'),
  ('ca-oc-sunridge', 'tradeloom', 'API-first order infrastructure trial', 'Sunridge Pet Provisions',
   '+17145550106', 'America/Los_Angeles', 'Orange County', false, 'call_approved', 'call_approved',
   'Call during California business hours, one attempt only.', 'no_answer',
   'https://sunridge-pets.example/contact', 'https://sunridge-pets.example/subscriptions',
   'Subscription boxes; order handoff to the warehouse is by email.'),
  -- Approved in both fields but marked do-not-call: never ready for approval.
  ('ca-la-palmcourt', 'tradeloom', 'API-first order infrastructure trial', 'Palm Court Ceramics',
   '+13105550155', 'America/Los_Angeles', 'Los Angeles', true, 'call_approved', 'call_approved',
   'Do not call; asked to be contacted by email only.', 'requested_no_calls',
   'https://palmcourt-ceramics.example/contact', 'https://palmcourt-ceramics.example/shop',
   'Asked for email contact only.'),
  -- Leads at other stages.
  ('ca-sj-redwoodbyte', 'mistveil', 'AI automation audit', 'Redwood Byte Consulting',
   '+14085550131', 'America/Los_Angeles', 'San Jose', false, 'pending', 'qualified',
   'Collect fit evidence before approval.', NULL,
   'https://redwoodbyte.example/contact', NULL, NULL),
  ('ca-fr-valleyfresh', 'tradeloom', 'API-first order infrastructure trial', 'Valley Fresh Market Supply',
   '+15595550174', 'America/Los_Angeles', 'Fresno', false, 'pending', 'new_lead',
   NULL, NULL, NULL, NULL, NULL),
  ('ca-lb-anchorpoint', 'mistveil', 'AI automation audit', 'Anchor Point Marketing',
   '+15625550109', 'America/Los_Angeles', 'Long Beach', false, 'call_approved', 'follow_up_needed',
   'Send the audit page by email, then wait for a reply.', 'interested_send_info',
   'https://anchorpoint-marketing.example/contact', 'https://anchorpoint-marketing.example/work',
   'Asked for written material after the first call.'),
  ('ca-sb-brightwave', 'tradeloom', 'API-first order infrastructure trial', 'Brightwave Surf Goods',
   '+18055550162', 'America/Los_Angeles', 'Santa Barbara', false, 'call_approved', 'lost',
   NULL, 'not_a_fit', 'https://brightwave-surf.example/contact', NULL, 'No online ordering.');

-- Call rows, one of each kind. The provider ids are random UUIDs in the shape the voice provider uses;
-- the demo's stand-in for the provider (demo/vapi_standin.py, demo_calls) answers for them: the two
-- stale ones with a provider id are the ones a provider readback asks about.
INSERT INTO sales_calls (lead_id, phone_e164, provider, assistant_id, campaign, voice, status, call_id,
                         idempotency_key, vapi_request, vapi_response, created_at, updated_at)
SELECT l.id, l.phone_e164, 'vapi', 'asst-demo-tessa', c.campaign, 'tessa', c.status, c.call_id,
       c.call_id || ':create', c.vapi_request, c.vapi_response,
       now() - c.age, now() - c.age + c.last_change
FROM (VALUES
  -- Finished: terminal locally and at the provider.
  ('ca-lb-anchorpoint', 'completed', 'call-demo-001', 'ca-pilot', interval '2 days', interval '6 minutes',
   jsonb_build_object('phoneNumberId', 'pn-demo-1'),
   jsonb_build_object('id', 'd2b6c1e4-3f5a-4c8e-9b1d-7a2e4f6c8b01', 'status', 'ended',
                      'endedReason', 'customer-ended-call')),
  ('ca-sb-brightwave', 'failed', 'call-demo-002', 'ca-pilot', interval '2 days', interval '1 minute',
   jsonb_build_object('phoneNumberId', 'pn-demo-1'),
   jsonb_build_object('id', '5e9f0a7c-1b2d-4e3f-8a6b-c4d5e6f70812', 'status', 'ended',
                      'endedReason', 'customer-did-not-answer')),
  -- Active and fresh: changed five minutes ago.
  ('ca-oc-sunridge', 'in_progress', 'call-demo-003', 'ca-pilot', interval '8 minutes', interval '3 minutes',
   jsonb_build_object('phoneNumberId', 'pn-demo-1'),
   jsonb_build_object('id', '8c4e2a16-7d3b-4f59-a0e1-2b3c4d5e6f70', 'status', 'in-progress')),
  -- Active and stale, with a provider id under "id" and no provider status stored; one event. The
  -- provider has since ended the call and holds its transcript.
  ('ca-la-harborline', 'ringing', 'call-demo-004', 'us_outbound_pilot', interval '3 hours', interval '1 minute',
   jsonb_build_object('phoneNumberId', 'pn-demo-1'),
   jsonb_build_object('id', '3a7d9e2b-6c41-4b8a-9f05-e1d2c3b4a596')),
  -- Active and stale, with the provider id only under "callId"; the provider still has it ringing.
  ('ca-sd-tidepool', 'started', 'call-demo-005', 'usa-launch-wave-1', interval '26 hours', interval '0 minutes',
   jsonb_build_object('phoneNumberId', 'pn-demo-1'),
   jsonb_build_object('callId', 'f0e1d2c3-b4a5-4968-8776-a5b4c3d2e1f0', 'status', 'queued')),
  -- Active and stale, left behind by a dry run: a mock id, not a provider UUID.
  ('ca-sf-copperleaf', 'queued', 'call-demo-006', 'proof-dry-run', interval '2 days', interval '0 minutes',
   jsonb_build_object('phoneNumberId', 'pn-demo-1'),
   jsonb_build_object('id', 'mock-call-20260101-0001', 'status', 'queued')),
  -- Active and stale, never answered by the provider: no response stored.
  ('ca-sac-granite', 'queued', 'call-demo-007', NULL, interval '90 minutes', interval '0 minutes',
   jsonb_build_object('phoneNumberId', 'pn-demo-1'), NULL::jsonb)
) AS c(lead_key, status, call_id, campaign, age, last_change, vapi_request, vapi_response)
JOIN crm_leads l ON l.lead_key = c.lead_key;

INSERT INTO sales_call_events (sales_call_id, call_id, lead_id, phone_e164, outcome, notes, next_step,
                               raw_payload, created_at)
SELECT s.id, s.call_id, s.lead_id, s.phone_e164, e.outcome, e.notes, e.next_step, e.raw_payload,
       s.created_at + e.after
FROM (VALUES
  ('call-demo-001', 'interested_send_info', 'Delivery lead asked for the audit page by email.',
   'Send the audit page; no second call.', interval '6 minutes',
   jsonb_build_object('source', 'provider-webhook', 'type', 'end-of-call-report')),
  ('call-demo-001', 'follow_up_sent', 'Audit page sent by email.', 'Wait for a reply.', interval '1 hour',
   jsonb_build_object('source', 'operator')),
  ('call-demo-002', 'no_answer', 'No answer; no voicemail left.', 'Mark not a fit after review.',
   interval '1 minute', jsonb_build_object('source', 'provider-webhook', 'type', 'status-update')),
  ('call-demo-004', 'ringing', NULL, NULL, interval '1 minute',
   jsonb_build_object('source', 'provider-webhook', 'type', 'status-update'))
) AS e(call_id, outcome, notes, next_step, after, raw_payload)
JOIN sales_calls s ON s.call_id = e.call_id;

COMMIT;
