"""The sales side of the scripted session: the gates, playbook and dashboard tools over MCP and
their command words at a shell, each checked against what the demo rows (db/demo_seed.sql) must
give.

The demo database holds ten leads: five approved, callable and clean (two for the Mistveil
audit, three for the Tradeloom trial), and five that show why a lead stays out of the packet
(do-not-call, pending, new, follow-up, lost). Five call rows are still active, two of them
stale without a provider UUID, so the cleanup plan has two candidates and go/no-go is "no_go"
until a human approves that cleanup. The call window follows the real clock, so only its
consistency is checked.

The functions take the session's own helpers (call_tool, run_tradeloom) as arguments.
"""

import json
import re

# The packet in packet order (business line, then company), with each lead's offer.
PACKET = [
    ("ca-sf-copperleaf", "Copperleaf Digital Studio", "mistveil"),
    ("ca-sac-granite", "Granite Bay Web Works", "mistveil"),
    ("ca-la-harborline", "Harborline Supply Co.", "tradeloom"),
    ("ca-oc-sunridge", "Sunridge Pet Provisions", "tradeloom"),
    ("ca-sd-tidepool", "Tidepool Outfitters", "tradeloom"),
]
PACKET_KEYS = [key for key, _, _ in PACKET]
BATCH_TEXT = ("Approved: place one controlled outbound batch of 5 US-only calls, in this order: "
              + ", ".join(name for _, name, _ in PACKET)
              + ". Use only the public E.164 numbers returned by tradeloom sales packet, one attempt per lead, "
                "no retries, stop immediately on opt-out/DNC/no-sales, and do not expand beyond this packet.")
CLEANUP_FIRST = "review and approve the exact local cleanup text before rechecking sales go-no-go; no dialing"
SUBJECTS = {"mistveil": "Mistveil AI automation audit", "tradeloom": "Tradeloom API key trial"}
MASKED = re.compile(r"\+1\*{6}\d{4}")
ACCELERATION_NOTE = "read-only acceleration plan; no calls, provider writes, DB cleanup, push, deploy, or Ads mutation"


def keys_of(items):
    return [item.get("lead_key") for item in items or []]


def sales_tools(call_tool, child, set_id, checks):
    """Part (d), continued: the nine sales tools. Returns their reports by tool name."""
    reports = {}

    def tool(name, key, max_lines=10):
        err, sc, _ = call_tool(child, name, {}, max_lines=max_lines)
        checks.expect(not err and sc.get("tool") == name and sc.get("read_only") is True,
                      f"{name} answers with its report under \"{key}\"")
        reports[name] = sc.get(key) or {} if not err else {}
        return reports[name]

    print("\n-- the approved packet, its scripts and follow-up copy")
    packet = tool("get_sales_packet", "packet")
    summary = packet.get("summary") or {}
    items = packet.get("items") or []
    checks.expect(packet.get("packet_ready") is True and keys_of(items) == PACKET_KEYS
                  and summary == {"approved_leads": 5, "ready_for_approval": 5, "quality_issue_leads": 0,
                                  "missing_for_five_batch": 0}
                  and all(re.fullmatch(r"\+1\d{10}", i.get("phone_e164", "")) for i in items)
                  and all(len(i.get("pre_call_brief") or []) == 3 for i in items),
                  "get_sales_packet: the five clean approved leads by line and company, numbers in full, "
                  "three brief lines each; the do-not-call and unapproved leads left out")
    scripts = tool("get_sales_scripts", "scripts")
    checks.expect(keys_of(scripts.get("items")) == PACKET_KEYS and scripts.get("callback_number_e164") == "+15550100147"
                  and all(len(i.get("objection_handlers") or []) == 4 and "Tessa with " in i.get("opener", "")
                          for i in scripts.get("items") or [])
                  and len(scripts.get("outcome_logging_rules") or []) == 5,
                  "get_sales_scripts: one script per packet lead, four objection handlers each, the callback number")
    followups = tool("get_sales_followups", "followups")
    checks.expect(followups.get("send_enabled") is False
                  and [i.get("subject") for i in followups.get("items") or []] == [SUBJECTS[o] for _, _, o in PACKET],
                  "get_sales_followups: prepared copy per lead with its offer's subject, sending disabled")

    print("\n-- the handoff, the dashboard and what is built on it")
    handoff = tool("get_sales_handoff", "handoff")
    checks.expect(handoff.get("go_no_go") == "no_go" and handoff.get("cleanup_candidates") == 2
                  and f"cleanup_set_id={set_id} of 2" in handoff.get("cleanup_approval_text", "")
                  and handoff.get("future_batch_approval_text") == BATCH_TEXT
                  and handoff.get("next_safe_action") == CLEANUP_FIRST,
                  "get_sales_handoff: no_go until the two stale artifacts are cleaned up; both approval texts, "
                  "the batch one naming the five companies in packet order")
    dashboard = tool("get_sales_dashboard", "dashboard")
    window = dashboard.get("call_window") or {}
    checks.expect(dashboard.get("crm_queue") == {"returned": 10, "ready_for_approval": 5}
                  and keys_of(dashboard.get("leads")) == PACKET_KEYS
                  and all(MASKED.fullmatch(l.get("phone_e164_masked", "")) for l in dashboard.get("leads") or [])
                  and dashboard.get("next_safe_action") == CLEANUP_FIRST
                  and (dashboard.get("next_steps") or [""])[0].startswith("review and approve the exact local cleanup")
                  and window.get("timezone") == "America/Los_Angeles",
                  "get_sales_dashboard: the CRM queue (10 listed, 5 ready), the packet leads with masked numbers, "
                  "the cleanup step first")
    plan = tool("get_sales_acceleration_plan", "acceleration_plan")
    checks.expect((plan.get("notes") or [""])[-1] == ACCELERATION_NOTE
                  and len((plan.get("acceleration_plan") or {}).get("owner_actions") or []) == 2,
                  "get_sales_acceleration_plan: the no-dial plan with the cleanup owner action, its fixed last note")
    checklist = tool("get_sales_call_day_checklist", "checklist")
    checks_by_name = {i.get("name"): i for i in checklist.get("items") or []}
    checks.expect(len(checks_by_name) == 7 and checks_by_name.get("local_cleanup", {}).get("evidence")
                  == "cleanup_candidates=2" and checks_by_name.get("technical_go", {}).get("status") == "blocked"
                  and checks_by_name.get("approved_packet", {}).get("status") == "ready"
                  and (checks_by_name.get("california_window", {}).get("status") == "ready")
                  == ((checklist.get("call_window") or {}).get("window_open") is True),
                  "get_sales_call_day_checklist: seven checks; cleanup and technical go blocked, the packet ready")
    briefing = tool("get_sales_briefing", "briefing")
    approvals = briefing.get("required_approvals") or []
    checks.expect(keys_of(briefing.get("leads")) == PACKET_KEYS and len(approvals) == 2
                  and approvals[0].startswith("local cleanup approval: Approve local DB cleanup set")
                  and approvals[1] == "future batch approval: " + BATCH_TEXT
                  and len(briefing.get("do_not_actions") or []) == 5,
                  "get_sales_briefing: the five leads, both approvals still required, five do-not actions")
    snapshot = tool("get_operator_snapshot", "snapshot")
    checks.expect(sorted(snapshot) == ["acceleration_plan", "call_day_checklist", "cleanup_plan", "release_risk",
                                        "sales_dashboard"]
                  and (snapshot.get("cleanup_plan") or {}).get("summary", {}).get("cleanup_candidates") == 2
                  and (snapshot.get("sales_dashboard") or {}).get("crm_queue") == dashboard.get("crm_queue"),
                  "get_operator_snapshot: dashboard, plan, cleanup plan, checklist and release risk in one result")
    return reports


def sales_commands(run_tradeloom, tradeloom, env, workdir, tool_reports, set_id, checks):
    """Part (g): every sales command word at a shell, the human form and the key figures."""
    print("\n== (g) the sales gates, playbook and dashboards from the operator command line\n")

    def run(words, max_lines=12):
        code, out, err = run_tradeloom(tradeloom, words, env, workdir, max_lines)
        checks.expect(code == 0 and not err, f"tradeloom {' '.join(words)}: exit code 0, nothing on stderr")
        return out

    def first(out):
        return out.split("\n", 1)[0]

    out = run(["crm", "status", "--human"])
    checks.expect(out == "readiness=ready ready=true canonical_db=true crm_leads=true total=10\n",
                  "crm status: the lead table is there with ten leads")
    out = run(["crm", "queue", "--human"])
    lines = out.splitlines()
    checks.expect(first(out).startswith("readiness=ready ready=true returned=10 ready_for_approval=5 ")
                  and [l.split(" ", 1)[0] for l in lines[1:6]]
                  == [f"lead={key}" for key, _, _ in sorted(PACKET, key=lambda lead: lead[1])]
                  and all(MASKED.search(l) for l in lines[1:]),
                  "crm queue: ten leads, the five ready ones first by company, numbers masked")
    out = run(["sales", "readiness", "--human"])
    checks.expect(out.startswith("readiness=blocked observability_ready=true prospect_calling_allowed=false "
                                 "next=run tradeloom calls cleanup-plan, review the rollback SQL preview"),
                  "sales readiness: blocked by the active call queue, which names the cleanup plan")
    out = run(["sales", "blockers", "--human"])
    checks.expect(first(out).startswith("readiness=blocked technical_blockers=1 human_approval_required=true ")
                  and [l.split(" ", 1)[0] for l in out.splitlines()[1:]]
                  == ["blocker=active_call_queue", "blocker=human_approval"],
                  "sales blockers: the active call queue and the standing human approval")
    out = run(["sales", "go-no-go", "--human"])
    lines = out.splitlines()
    checks.expect(len(lines) == 3 and lines[0].startswith(
        "go_no_go=no_go technical_go=false packet_ready=true ready=5 cleanup_candidates=2 ")
                  and f"cleanup_set_id={set_id}" in lines[1] and lines[2].startswith("future_batch_approval=\""),
                  "sales go-no-go: no_go, the cleanup approval and the future batch approval")
    out = run(["sales", "packet", "--human"])
    checks.expect(first(out).startswith("readiness=blocked packet_ready=true approved=5 ready=5 missing_for_5=0 ")
                  and len(out.splitlines()) == 6 and not re.search(r"\+1\d{10}", out),
                  "sales packet --human: five leads, and no phone number printed")
    out = run(["sales", "scripts", "--human"], max_lines=6)
    checks.expect(len(out.splitlines()) == 1 + 5 * 5, "sales scripts --human: each lead with its four objection lines")
    out = run(["sales", "followups", "--human"], max_lines=6)
    checks.expect(first(out).endswith("send_enabled=false next=keep follow-up copy ready; do not send or dial until "
                                      "the sales gate is explicitly approved") and len(out.splitlines()) == 6,
                  "sales followups --human: copy for five leads, sending disabled")
    out = run(["sales", "handoff", "--human"], max_lines=8)
    checks.expect(len(out.splitlines()) == 3 + 5 + 5, "sales handoff --human: both approvals, five leads, five follow-ups")
    out = run(["sales", "dashboard", "--human"], max_lines=30)
    checks.expect(first(out).startswith("go_no_go=no_go technical_go=false packet_ready=true ready=5 "
                                        "cleanup_candidates=2 crm_ready=5 window=")
                  and f"next={CLEANUP_FIRST}" in first(out),
                  "sales dashboard --human: the decision, the CRM's five ready leads and the cleanup action")
    out = run(["sales", "acceleration-plan", "--human"], max_lines=20)
    checks.expect(first(out).startswith("sales_acceleration go_no_go=no_go ") and "\nowner_action_2=" in out,
                  "sales acceleration-plan --human: the plan with both owner actions")
    out = run(["sales", "call-day-checklist", "--human"], max_lines=10)
    checks.expect(len(out.splitlines()) == 8 and "\ncheck=local_cleanup status=blocked " in out,
                  "sales call-day-checklist --human: seven checks, local cleanup blocked")
    out = run(["sales", "briefing", "--human"], max_lines=20)
    checks.expect(first(out).startswith("sales_briefing go_no_go=no_go ") and out.count("\nlead_script=") == 5
                  and "\napproval_2=\"future batch approval: Approved: place one controlled" in out,
                  "sales briefing --human: the checklist, both approvals and two lines per lead")
    out = run(["operator", "snapshot", "--human"], max_lines=20)
    checks.expect(first(out).startswith("operator_snapshot read_only=true go_no_go=no_go technical_go=false "
                                        "packet_ready=true cleanup_candidates=2 ")
                  and first(out).endswith(f"next={CLEANUP_FIRST}"),
                  "operator snapshot --human: cleanup first, whatever the release risk says")

    # The reports that do not depend on the clock are the same at a shell and over MCP.
    for words, name in ((["sales", "packet"], "get_sales_packet"), (["sales", "scripts"], "get_sales_scripts"),
                        (["sales", "followups"], "get_sales_followups"), (["sales", "handoff"], "get_sales_handoff")):
        code, out, err = run_tradeloom(tradeloom, words, env, workdir, max_lines=0)
        try:
            report = json.loads(out)
        except ValueError:
            report = None
        checks.expect(code == 0 and report == tool_reports.get(name),
                      f"tradeloom {' '.join(words)} prints the report {name} returned")
