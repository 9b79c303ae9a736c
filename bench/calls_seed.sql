-- Call rows for the benchmark of `tradeloom calls cleanup-plan` (bench/run.sh): 40 active rows, 25
-- of them stale (changed 41 to 65 minutes ago), 15 fresh (changed 1 to 15 minutes ago). Of the 25
-- stale rows, 10 carry a provider UUID, b0a7c0de-0000-4000-8000-0000000000NN with NN 01 to 10,
-- and the stored status "queued", so the readback asks the provider about each of them; 8 carry a
-- mock id and 7 no stored response at all, so they are never asked about and become the cleanup
-- candidates. The provider stand-in of the benchmark answers for the 10 UUIDs.
BEGIN;

INSERT INTO sales_calls (lead_id, phone_e164, provider, assistant_id, campaign, voice, status, call_id,
                         vapi_response, created_at, updated_at)
SELECT gen_random_uuid(), '+1310555' || lpad((100 + i)::text, 4, '0'), 'vapi', 'asst-bench', 'bench-batch',
       'tessa', (ARRAY['queued', 'started', 'ringing', 'in_progress'])[1 + i % 4],
       'call-bench-' || lpad(i::text, 3, '0'),
       CASE WHEN i <= 10 THEN jsonb_build_object('id', 'b0a7c0de-0000-4000-8000-' || lpad(i::text, 12, '0'),
                                                 'status', 'queued')
            WHEN i <= 18 THEN jsonb_build_object('id', 'mock-bench-' || i, 'status', 'queued')
            WHEN i <= 25 THEN NULL
            ELSE jsonb_build_object('id', 'c0ffee00-0000-4000-8000-' || lpad(i::text, 12, '0'), 'status', 'queued')
       END,
       now() - interval '2 hours',
       CASE WHEN i <= 25 THEN now() - make_interval(mins => 40 + i) ELSE now() - make_interval(mins => i - 25) END
FROM generate_series(1, 40) AS i;

COMMIT;
