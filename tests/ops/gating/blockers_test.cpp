// sales blockers against the private server.
#include "ops/gating/blockers.h"

#include "support/sales_db.h"

namespace tl::ops {
namespace {

// call, cli and unconfirmedCli used below are members of test::SalesDbTest.
class BlockersTest : public test::SalesDbTest {};

TEST_F(BlockersTest, ListsBlockingGatesWithHumanApprovalLastAndUncounted) {
  // One queued call blocks the active_call_queue gate. Its evidence counts that call as queued,
  // and the other active states stay 0.
  call("q-1", "queued", "5 minutes");
  const auto r = test::runCommand(cli(), {"sales", "blockers"});
  EXPECT_EQ(r.code, 0);
  // human_approval comes last. It counts toward blocking_gates but not technical_blockers, so 2
  // gates give 1 technical blocker. next_safe_action copies the first blocker's next_action, and
  // readiness is blocked while observability_ready stays true.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"command\": \"sales blockers\",\n"
            "  \"observability_readiness\": \"blocked\",\n"
            "  \"observability_ready\": true,\n"
            "  \"canonical_db_binding_confirmed\": true,\n"
            "  \"live_calling_allowed\": false,\n"
            "  \"prospect_calling_allowed\": false,\n"
            "  \"live_calling_gate\": \"requires explicit human approval\",\n"
            "  \"call_create_enabled\": false,\n"
            "  \"blockers\": [\n"
            "    {\n"
            "      \"name\": \"active_call_queue\",\n"
            "      \"status\": \"blocked\",\n"
            "      \"evidence\": \"queued=1 started=0 ringing=0 in_progress=0\",\n"
            "      \"next_action\": \"run tradeloom calls cleanup-plan, review the rollback SQL preview, and apply "
            "local artifact cleanup only after explicit approval\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"human_approval\",\n"
            "      \"status\": \"blocked\",\n"
            "      \"evidence\": \"live calls require explicit per-batch approval\",\n"
            "      \"next_action\": \"request approval only after technical gates are green\"\n"
            "    }\n"
            "  ],\n"
            "  \"summary\": {\n"
            "    \"blocking_gates\": 2,\n"
            "    \"technical_blockers\": 1,\n"
            "    \"human_approval_required\": true\n"
            "  },\n"
            "  \"next_safe_action\": \"run tradeloom calls cleanup-plan, review the rollback SQL preview, and apply "
            "local artifact cleanup only after explicit approval\"\n"
            "}\n");
  // --human goes before the subcommand. The human form prints a summary line, then one line per
  // blocker with the evidence and the next action quoted.
  const auto human = test::runCommand(cli(), {"sales", "--human", "blockers"});
  EXPECT_EQ(human.out,
            "readiness=blocked technical_blockers=1 human_approval_required=true prospect_calling_allowed=false "
            "next=run tradeloom calls cleanup-plan, review the rollback SQL preview, and apply local artifact cleanup "
            "only after explicit approval\n"
            "blocker=active_call_queue status=blocked evidence=\"queued=1 started=0 ringing=0 in_progress=0\" "
            "next=\"run tradeloom calls cleanup-plan, review the rollback SQL preview, and apply local artifact "
            "cleanup only after explicit approval\"\n"
            "blocker=human_approval status=blocked evidence=\"live calls require explicit per-batch approval\" "
            "next=\"request approval only after technical gates are green\"\n");
}

TEST_F(BlockersTest, UnconfirmedBindingCarriesTheNotesAndExitsTwo) {
  // With the binding unconfirmed, the command exits 2 but still writes the full JSON. There are 4
  // technical blockers, human_approval is still last, and next_safe_action points to the binding.
  const auto r = test::runCommand(unconfirmedCli(), {"sales", "blockers"});
  EXPECT_EQ(r.code, 2);
  const json::Value j = json::parse(r.out).value();
  EXPECT_EQ(j["summary"]["technical_blockers"], 4);
  EXPECT_EQ(j["blockers"].back()["name"], "human_approval");
  EXPECT_EQ(j["next_safe_action"], "fix canonical Staplebox DB binding before reading sales state");
  EXPECT_EQ(j["notes"].size(), 3u);  // the binding note of health, calls status and crm status
}

}  // namespace
}  // namespace tl::ops
