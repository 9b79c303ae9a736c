-- Rows for the scale benchmark (bench/scale.sh), made by generate_series into a fresh database.
-- Run by psql as the owner role with one variable, calls (the number of sales_calls rows):
--
--   psql -v calls=1000000 -f bench/scale_seed.sql
--
-- sales_calls: `calls` rows, 3% of them (at least 50) in an active status, spread evenly through
-- the table; half of the active rows (rounded down) are stale, the others fresh. The rest are
-- completed, failed or cancelled, changed over the months before. Ranked from the newest change,
-- the stale rows were changed 31 minutes and 7 s, 14 s, ... before the seeding; the 25 newest of
-- them are the rows of bench/calls_seed.sql again (10 with a provider UUID
-- b0a7c0de-0000-4000-8000-0000000000NN and the stored status "queued", 8 with a mock id, 7 with
-- no stored response), so that the reports, the provider round trips and the cleanup plan are the
-- same at every size: 15 cleanup candidates, 10 for manual review. The fresh rows are dated 8 to
-- 12 hours ahead, so that none of them turns stale while the benchmark runs (their age reads 0).
-- sales_call_events: 1 to 5 events per call (3 on average). crm_leads: 100,000 leads.
-- The tables are vacuumed and analysed at the end, as autovacuum would leave them.
\set ON_ERROR_STOP on

SELECT greatest(round(:calls * 0.03)::bigint, 50) AS active \gset
SELECT :active / 2 AS stale \gset

BEGIN;

-- rank: 1..active for the active rows, in table order; null for the others.
CREATE TEMP TABLE scale_calls ON COMMIT DROP AS
SELECT i,
       CASE WHEN (i * :active) / :calls > ((i - 1) * :active) / :calls THEN (i * :active) / :calls END AS rank
FROM generate_series(1::bigint, :calls) AS i;

INSERT INTO sales_calls (lead_id, phone_e164, provider, assistant_id, campaign, voice, status, call_id,
                         idempotency_key, vapi_request, vapi_response, created_at, updated_at)
SELECT gen_random_uuid(),
       '+1310' || lpad((i % 10000000)::text, 7, '0'),
       'vapi', 'asst-scale',
       (ARRAY['usa-launch-1', 'usa-launch-2', 'us_outbound_pilot', NULL])[1 + i % 4],
       'tessa',
       CASE WHEN rank IS NULL THEN (ARRAY['completed', 'failed', 'cancelled'])[1 + i % 3]
            ELSE (ARRAY['queued', 'started', 'ringing', 'in_progress'])[1 + rank % 4] END,
       'call-scale-' || lpad(i::text, 9, '0'),
       'idem-scale-' || i,
       jsonb_build_object('assistantId', 'asst-scale', 'customer', jsonb_build_object('number', '+1310555' || i % 10000)),
       CASE WHEN rank IS NULL THEN jsonb_build_object('id', 'c0ffee00-0000-4000-8000-' || lpad(i::text, 12, '0'),
                                                      'status', 'ended', 'endedReason', 'customer-ended-call')
            WHEN rank <= 10 THEN jsonb_build_object('id', 'b0a7c0de-0000-4000-8000-' || lpad(rank::text, 12, '0'),
                                                    'status', 'queued')
            WHEN rank <= 18 THEN jsonb_build_object('id', 'mock-scale-' || rank, 'status', 'queued')
            WHEN rank <= 25 THEN NULL
            ELSE jsonb_build_object('id', 'c0ffee00-0000-4000-8000-' || lpad(i::text, 12, '0'), 'status', 'queued')
       END,
       now() - interval '400 days' + i * interval '30 seconds',
       CASE WHEN rank IS NULL THEN now() - interval '2 days' - (:calls - i) * interval '20 seconds'
            WHEN rank <= :stale THEN now() - interval '31 minutes' - rank * interval '7 seconds'
            ELSE now() + interval '12 hours' - (rank - :stale) * interval '1 second' END
FROM scale_calls
ORDER BY i;

INSERT INTO sales_call_events (sales_call_id, call_id, lead_id, phone_e164, outcome, notes, next_step, raw_payload,
                               created_at)
SELECT s.id, s.call_id, s.lead_id, s.phone_e164,
       (ARRAY['dialed', 'voicemail', 'no_answer', 'conversation', 'follow_up'])[e],
       'event ' || e || ' of ' || s.call_id, 'review',
       jsonb_build_object('source', 'scale-seed', 'n', e),
       s.created_at + e * interval '1 minute'
FROM sales_calls s,
     generate_series(1, 1 + (substr(s.call_id, 12)::bigint % 5)::int) AS e;

INSERT INTO crm_leads (lead_key, business_line, offer, company_name, phone_e164, timezone, metro, do_not_call,
                       approval_state, crm_stage, next_action, last_outcome, source_url_phone, source_url_fit)
SELECT 'lead-scale-' || i,
       (ARRAY['tradeloom', 'mistveil'])[1 + i % 2],
       'starter offer', 'Company ' || i, '+1415' || lpad(i::text, 7, '0'),
       'America/Los_Angeles', 'SF Bay Area', i % 50 = 0,
       CASE WHEN i % 10 = 0 THEN 'call_approved' ELSE 'pending' END,
       (ARRAY['new_lead', 'qualified', 'call_approved', 'call_attempted', 'follow_up_needed', 'opportunity', 'won',
              'lost'])[1 + i % 8],
       'review', NULL, 'https://example.com/phone/' || i, 'https://example.com/fit/' || i
FROM generate_series(1, 100000) AS i;

COMMIT;

VACUUM (ANALYZE) sales_calls;
VACUUM (ANALYZE) sales_call_events;
VACUUM (ANALYZE) crm_leads;
