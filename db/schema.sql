-- Operator database of the calling operation: the outbound call rows, their events and the CRM lead
-- list. Applied by scripts/pg.sh to a fresh database as its owner; the operator commands only read it.

BEGIN;

-- One row per outbound call attempt placed through the voice provider.
CREATE TABLE public.sales_calls (
    id              uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    lead_id         uuid        NOT NULL,
    phone_e164      text        NOT NULL,
    provider        text        NOT NULL DEFAULT 'vapi',
    assistant_id    text        NOT NULL,
    campaign        text,
    voice           text,
    status          text        NOT NULL DEFAULT 'queued',
    call_id         text        NOT NULL,
    idempotency_key text,
    vapi_request    jsonb,
    vapi_response   jsonb,
    created_at      timestamptz NOT NULL DEFAULT now(),
    updated_at      timestamptz NOT NULL DEFAULT now()
);

-- call_id is looked up by equality and meant to be unique. The index is deliberately not UNIQUE so
-- that test fixtures can load duplicated rows and check how the reports cope with them.
CREATE INDEX sales_calls_call_id_idx ON public.sales_calls (call_id);
-- The counts by status of `calls status` read this index alone (an index-only scan once vacuumed):
-- with few distinct statuses it is a small fraction of the table, so the exact counts read far less.
CREATE INDEX sales_calls_status_idx ON public.sales_calls (status);
-- The active rows, newest change first, ties in call_id order: the unresolved calls and stale
-- evidence reports take their 25 rows from the newest end (or from the 30-minute mark down) and
-- count the active rows from this index alone, however many finished calls the table holds. The
-- predicate must stay exactly the reports' list of active statuses, or the planner cannot use it.
CREATE INDEX sales_calls_active_updated_at_idx ON public.sales_calls (updated_at DESC, call_id)
    WHERE status IN ('queued', 'started', 'ringing', 'in_progress');

-- Events and outcomes recorded against a call.
CREATE TABLE public.sales_call_events (
    id            uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    sales_call_id uuid,
    call_id       text        NOT NULL,
    lead_id       uuid,
    phone_e164    text,
    outcome       text,
    notes         text,
    next_step     text,
    raw_payload   jsonb,
    created_at    timestamptz NOT NULL DEFAULT now()
);

-- The events of one call id, counted by `calls get` and by the stale evidence report for each of
-- its rows; `calls status` counts all events from this index alone once the table is vacuumed.
CREATE INDEX sales_call_events_call_id_idx ON public.sales_call_events (call_id);

-- The CRM's lead list with its approval state and stage. A lead is ready for approval when both
-- approval_state and crm_stage are 'call_approved' and do_not_call is false.
CREATE TABLE public.crm_leads (
    id                  uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    lead_key            text        NOT NULL UNIQUE,
    business_line       text        NOT NULL,
    offer               text        NOT NULL,
    company_name        text        NOT NULL,
    phone_e164          text        NOT NULL,
    timezone            text,
    metro               text,
    do_not_call         boolean     NOT NULL DEFAULT false,
    approval_state      text        NOT NULL DEFAULT 'pending',
    crm_stage           text        NOT NULL DEFAULT 'new_lead',
    next_action         text,
    last_outcome        text,
    source_url_phone    text,
    source_url_fit      text,
    notes_redacted_only text,
    created_at          timestamptz NOT NULL DEFAULT now(),
    updated_at          timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX crm_leads_stage_idx ON public.crm_leads (crm_stage);

COMMIT;
