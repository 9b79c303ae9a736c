// One time budget for a whole run: a database that stops answering in the middle of an
// exchange, a table another session keeps locked, and a voice provider that accepts and
// never answers cost a report chain at most its budget, and the budget's note is said once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "support/relay.h"
#include "support/sales_db.h"

namespace tl::test {
namespace {

using std::chrono::seconds;

Context budget(seconds s) { return Context::background().withBudget(s); }

// The notes of a JSON report.
std::vector<std::string> notesOf(const std::string& report) {
  auto v = json::parse(report);
  EXPECT_TRUE(v.has_value()) << report;
  if (!v || !v->contains("notes")) return {};
  return (*v)["notes"].get<std::vector<std::string>>();
}

std::string field(const std::string& report, const char* key) {
  auto v = json::parse(report);
  return v && v->contains(key) ? (*v)[key].dump() : "";
}

long countOf(const std::vector<std::string>& notes, const std::string& note) {
  return std::count(notes.begin(), notes.end(), note);
}

// A loopback port that accepts connections into its backlog and never answers on them.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class WaitBudgetTest : public SalesDbTest {
 protected:
  // A runner that reaches the test server through `relay`.
  ops::CLI through(const StallingRelay& relay) const {
    ops::Config c = *cfg;
    c.DatabaseHost = "127.0.0.1";
    c.DatabasePort = relay.port();
    ops::CLI r = cli();
    r.loadConfig = [c]() -> Result<std::shared_ptr<ops::Config>> { return std::make_shared<ops::Config>(c); };
    return r;
  }
};

TEST_F(WaitBudgetTest, AConnectionThatStallsMidQueryEndsAtTheBudget) {
  // The relay passes the login and the ping, then stops forwarding at the first statement
  // that names the lead table: no reply and no error ever arrive on the open connection.
  StallingRelay relay(cfg->DatabasePort, "crm_leads");
  const auto r = runCommand(through(relay), {"crm", "status"}, budget(seconds(2)));
  EXPECT_TRUE(relay.stalled());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(field(r.out, "observability_readiness"), "\"unknown\"");
  EXPECT_EQ(notesOf(r.out), std::vector<std::string>{"failed to inspect crm tables"});

  // The handle itself: the wait is cut by the budget, told as such, and the connection is
  // dropped, so the next statement fails at once instead of waiting on it again.
  auto db = ops::openDatabase(Context::background(),
                              [&] {
                                ops::Config c = *cfg;
                                c.DatabaseHost = "127.0.0.1";
                                c.DatabasePort = relay.port();
                                return c;
                              }())
                .value();
  const Context ctx = budget(seconds(1));
  EXPECT_FALSE(db->Ping(ctx).has_value());  // the relay stalls every connection now
  const auto again = db->QueryRow(ctx, "SELECT 1", {});
  std::string ignored;
  const auto scanned = again.Scan({&ignored});
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error().text, "time budget of 1 s spent");
  EXPECT_EQ(scanned.error().kind, ErrorKind::kTimedOut);
}

TEST_F(WaitBudgetTest, ALockedTableCostsTheChainOneBudgetAndOneNote) {
  cleanLeads("Locked", 2);
  OwnerConnection holder;
  holder.exec("BEGIN");
  holder.exec("LOCK TABLE crm_leads IN ACCESS EXCLUSIVE MODE");
  const std::string note = "time budget of 3 s spent; the remaining database and provider reads were skipped";
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"sales", "packet"}, std::vector<std::string>{"sales", "briefing"}}) {
    SCOPED_TRACE(words[1]);
    const auto r = runCommand(cli(), words, budget(seconds(3)));
    EXPECT_EQ(r.code, 0) << r.err;
    const auto notes = notesOf(r.out);
    EXPECT_EQ(countOf(notes, note), 1) << r.out;
    // The statement that met the lock is cut by the budget and reads as a failed read.
    EXPECT_EQ(countOf(notes, "failed to count crm leads"), 1) << r.out;
  }
}

TEST_F(WaitBudgetTest, AProviderThatNeverAnswersCostsTheReadbackOneBudget) {
  SilentPeer provider;
  setting("VAPI_API_KEY", "vapi-key");
  setting("VAPI_BASE_URL", provider.url());
  call("11111111-1111-4111-8111-111111111111", "ringing", "50 minutes");
  call("22222222-2222-4222-8222-222222222222", "queued", "55 minutes");
  const auto r = runCommand(cli(), {"calls", "provider-readback"}, budget(seconds(2)));
  EXPECT_EQ(r.code, 0) << r.err;
  auto v = json::parse(r.out).value();
  ASSERT_EQ(v["items"].size(), 2u) << r.out;
  for (const auto& item : v["items"]) {
    EXPECT_EQ(item["evidence_state"], "readback_error");
    EXPECT_EQ(item["readback_error"], "time budget of 2 s spent");
  }
  EXPECT_EQ(notesOf(r.out), std::vector<std::string>{
                                "time budget of 2 s spent; the remaining database and provider reads were skipped"});
}

TEST_F(WaitBudgetTest, ASpentBudgetReadsNothingAndSaysSoOnce) {
  cleanLeads("Spent", 2);
  const auto r = runCommand(cli(), {"sales", "dashboard"}, Context::background().withBudget(seconds(0)));
  EXPECT_EQ(r.code, 0) << r.err;
  // Every gate that needs a read blocks; the decision says no.
  EXPECT_EQ(field(r.out, "observability_readiness"), "\"blocked\"");
  EXPECT_EQ(field(r.out, "go_no_go"), "\"no_go\"");
  EXPECT_EQ(notesOf(r.out), std::vector<std::string>{
                                "time budget of 0 s spent; the remaining database and provider reads were skipped"});
}

}  // namespace
}  // namespace tl::test
