/*
 * Tests the database layer: the canonical binding check on Config, the connection string and its
 * redacted form, opening and pinging, scanning a row into each destination type, the read-only
 * session settings, and the health command run through the CLI. The binding tests and the
 * open/ping test need no server. The rest begin with TL_REQUIRE_TEST_DATABASE and use the cfg it
 * declares. base() gives a config that passes the binding check, and each case edits its own copy
 * of it.
 */
#include "ops/database.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ops/cli.h"
#include "support/fake_http.h"
#include "support/pg.h"

namespace tl::ops {
namespace {

// A config that passes the canonical check: the name is exactly staplebox and every other required
// field is set.
Config base() {
  Config c;
  c.DatabaseHost = "db.internal";
  c.DatabasePort = 5432;
  c.DatabaseName = "staplebox";
  c.DatabaseUser = "reader";
  c.DatabasePassword = "pw";
  c.DatabaseSSLMode = "require";
  return c;
}

TEST(Binding, CanonicalCheckNotesInOrder) {
  Config c = base();
  // Blanks around the name are trimmed before the comparison, and an empty password is allowed.
  EXPECT_TRUE(verifyCanonicalConfig(&c).confirmed);
  c.DatabaseName = " staplebox ";
  c.DatabasePassword = "";
  EXPECT_TRUE(verifyCanonicalConfig(&c).confirmed);

  // Case is not folded, so Staplebox fails. A port of -1 counts as missing, and a blank or a lone
  // tab counts as empty. The notes come out in a fixed order: name, host, port, user, SSL mode.
  c.DatabaseName = "Staplebox";
  c.DatabaseHost = " ";
  c.DatabasePort = -1;
  c.DatabaseUser = "\t";
  c.DatabaseSSLMode = "";
  const BindingCheck check = verifyCanonicalConfig(&c);
  EXPECT_FALSE(check.confirmed);
  EXPECT_EQ(check.notes,
            (std::vector<std::string>{"DATABASE_NAME must be the canonical operations database \"staplebox\"",
                                      "DATABASE_HOST is required", "DATABASE_PORT is required",
                                      "DATABASE_USER is required", "DATABASE_SSL_MODE is required"}));
  // A null config gives a failed check with one note.
  const BindingCheck none = verifyCanonicalConfig(nullptr);
  EXPECT_FALSE(none.confirmed);
  EXPECT_EQ(none.notes, std::vector<std::string>{"config could not be loaded"});
}

// Each case pins both outputs. The DSN percent-encodes user, password and host zone, form-encodes
// the SSL mode and includes the port. The redacted form shows the raw trimmed values, always
// writes a :<redacted> password part and leaves out the port.
TEST(Binding, ConnectionStringAndRedactedForm) {
  struct Case {
    std::string name;
    Config cfg;
    std::string dsn, redacted;
  } cases[] = {
      {"plain", base(), "postgres://reader:pw@db.internal:5432/staplebox?sslmode=require",
       "postgres://reader:<redacted>@db.internal/staplebox?sslmode=require"},
      {"ipv6 and encoded parts",
       [] {
         // Traced: the name becomes staple%20box/x@y, so / and @ stay in the path. In the user and
         // password, @ : / and % are escaped while & is kept. The space in the SSL mode becomes +.
         Config c = base();
         c.DatabaseHost = "::1";
         c.DatabaseName = " staple box/x@y ";
         c.DatabaseUser = "us er@x:y";
         c.DatabasePassword = "p@ss:w/rd%&";
         c.DatabaseSSLMode = "verify full";
         return c;
       }(),
       "postgres://us%20er%40x%3Ay:p%40ss%3Aw%2Frd%25&@[::1]:5432/staple%20box/x@y?sslmode=verify+full",
       "postgres://us er@x:y:<redacted>@[::1]/staple box/x@y?sslmode=verify full"},
      // The connection uses the values the binding check judged: trimmed, and an IPv6 host
      // bracketed once whether it was given with brackets or without.
      {"blanks around the judged values",
       [] {
         Config c = base();
         c.DatabaseHost = " db.internal\t";
         c.DatabaseName = " staplebox ";
         c.DatabaseUser = " reader ";
         c.DatabaseSSLMode = " require ";
         return c;
       }(),
       "postgres://reader:pw@db.internal:5432/staplebox?sslmode=require",
       "postgres://reader:<redacted>@db.internal/staplebox?sslmode=require"},
      {"bracketed ipv6 host",
       [] {
         // A host given with brackets is not bracketed a second time.
         Config c = base();
         c.DatabaseHost = " [::1] ";
         return c;
       }(),
       "postgres://reader:pw@[::1]:5432/staplebox?sslmode=require",
       "postgres://reader:<redacted>@[::1]/staplebox?sslmode=require"},
      {"ipv6 host with a zone",
       [] {
         // The % before the zone id is escaped as %25 in the DSN but left raw in the redacted
         // form.
         Config c = base();
         c.DatabaseHost = "[fe80::1%eth0]";
         return c;
       }(),
       "postgres://reader:pw@[fe80::1%25eth0]:5432/staplebox?sslmode=require",
       "postgres://reader:<redacted>@[fe80::1%eth0]/staplebox?sslmode=require"},
      {"no user: no user information",
       [] {
         // A blank user drops the whole user part and its @ from the DSN. The redacted form still
         // writes :<redacted>@, with nothing before the colon.
         Config c = base();
         c.DatabaseUser = "  ";
         return c;
       }(),
       "postgres://db.internal:5432/staplebox?sslmode=require",
       "postgres://:<redacted>@db.internal/staplebox?sslmode=require"},
      {"blank password: no password part",
       [] {
         // A whitespace-only password counts as none: the DSN keeps the user with no colon. The
         // redacted form is the same as with a password.
         Config c = base();
         c.DatabasePassword = " ";
         return c;
       }(),
       "postgres://reader@db.internal:5432/staplebox?sslmode=require",
       "postgres://reader:<redacted>@db.internal/staplebox?sslmode=require"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildDatabaseDSN(c.cfg), c.dsn);
    EXPECT_EQ(redactedDatabaseURL(&c.cfg), c.redacted);
  }
  // With no config, the redacted URL is the empty string.
  EXPECT_EQ(redactedDatabaseURL(nullptr), "");
}

TEST(Database, OpenRefusesUnknownSslModeAndPingFailsOnAClosedPort) {
  Config c = base();
  c.DatabaseSSLMode = "sometimes";
  // An unknown SSL mode is refused when opening, before any connection is made. The error text
  // must not carry the password.
  auto bad = openDatabase(Context::background(), c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text.find("pw"), std::string::npos) << bad.error().text;

  c = base();
  c.DatabaseHost = "127.0.0.1";
  c.DatabasePort = test::closedPort();
  c.DatabaseSSLMode = "disable";
  auto db = openDatabase(Context::background(), c);
  // A valid SSL mode lets openDatabase return a handle to a port nothing answers on. The failure
  // then shows up in Ping, whose error names the host.
  ASSERT_TRUE(db.has_value()) << db.error().text;  // opening does not connect
  auto ping = (*db)->Ping(Context::background());
  ASSERT_FALSE(ping.has_value());
  EXPECT_NE(ping.error().text.find("127.0.0.1"), std::string::npos) << ping.error().text;
  // QueryRow always returns a Row, and the query's failure shows up as the Scan result instead.
  const Row r = (*db)->QueryRow(Context::background(), "SELECT 1", {});
  int64_t n = 0;
  EXPECT_FALSE(r.Scan({&n}).has_value());
}

// Reads one row of seven columns into a bool, an int64, two strings (one from jsonb, one from
// text), two optional strings and a time point, and checks each value.
TEST(Database, QueryRowScansEveryDestinationKind) {
  TL_REQUIRE_TEST_DATABASE(cfg);
  auto db = openDatabase(Context::background(), cfg);
  ASSERT_TRUE(db.has_value()) << db.error().text;
  ASSERT_TRUE((*db)->Ping(Context::background()).has_value());

  // The string holds quotes, a semicolon, a comment marker, a backslash and a non-ASCII letter.
  // Passed only as the bound $1, it must come back unchanged both as text and inside the jsonb
  // array.
  const std::string hostile = "x'); DROP TABLE sales_calls; --\"\\ \u00e9";
  bool b = false;
  int64_t big = 0;
  std::string bytes, text;
  // nullText starts non-empty, so the check after the scan shows that a NULL column resets it to
  // nullopt rather than leaving it alone.
  std::optional<std::string> nullText = "set", someText;
  TimePoint t;
  const Row row = (*db)->QueryRow(
      Context::background(),
      "SELECT true, 9007199254740993::bigint, jsonb_build_array($1::text, 1), $1::text, NULL::text, 'v'::text, "
      "'2025-03-04 05:06:07.120000+02'::timestamptz",
      {hostile});
  ASSERT_TRUE(row.Scan({&b, &big, &bytes, &text, &nullText, &someText, &t}).has_value());
  EXPECT_TRUE(b);
  EXPECT_EQ(big, 9007199254740993);
  EXPECT_EQ(json::parse(bytes).value(), json::Value::array({hostile, 1}));
  EXPECT_EQ(text, hostile);
  EXPECT_FALSE(nullText.has_value());
  EXPECT_EQ(someText, "v");
  using namespace std::chrono;
  // 05:06:07.12 at +02 is 03:06:07.12 UTC. The time point holds that instant, with the fraction
  // kept to the millisecond.
  EXPECT_EQ(t, TimePoint{sys_days{2025y / March / 4} + 3h + 6min + 7s + 120ms});

  // Times read in a session zone other than UTC land on the same instant.
  std::string zone;
  // set_config with false sets the zone for the session, not for one transaction. The returned
  // text is scanned only to complete the call.
  ASSERT_TRUE((*db)
                  ->QueryRow(Context::background(), "SELECT set_config('TimeZone', 'Asia/Kolkata', false)", {})
                  .Scan({&zone})
                  .has_value());
  // The literal is the same instant as t, given in UTC, and is read while the session zone is
  // Kolkata.
  TimePoint kolkata;
  ASSERT_TRUE((*db)
                  ->QueryRow(Context::background(), "SELECT '2025-03-04 03:06:07.12+00'::timestamptz", {})
                  .Scan({&kolkata})
                  .has_value());
  EXPECT_EQ(kolkata, t);

  // A query that returns no rows gives kNoRows at Scan, which callers can tell apart from other
  // failures.
  const Row none = (*db)->QueryRow(Context::background(), "SELECT 1 WHERE $1::text = 'nope'", {hostile});
  int64_t n = 0;
  auto scanned = none.Scan({&n});
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error().kind, ErrorKind::kNoRows);

  // Text into an int64, NULL into a plain string and invalid SQL all fail. None of them reports
  // kNoRows, and the server's syntax message reaches the error text.
  auto wrongType = (*db)->QueryRow(Context::background(), "SELECT 'abc'::text", {}).Scan({&n});
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_NE(wrongType.error().kind, ErrorKind::kNoRows);
  auto nullIntoText = (*db)->QueryRow(Context::background(), "SELECT NULL::text", {}).Scan({&text});
  EXPECT_FALSE(nullIntoText.has_value());
  auto syntax = (*db)->QueryRow(Context::background(), "SELEC 1", {}).Scan({&n});
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(syntax.error().text.find("syntax error"), std::string::npos) << syntax.error().text;
  (*db)->Close();
}

// The session refuses writes whatever role it logs in as: the owner role below may write to
// every table, yet nothing it sends through the program's connection can.
TEST(Database, SessionsAreReadOnlyWithAStatementTimeout) {
  TL_REQUIRE_TEST_DATABASE(cfg);
  Config owner = cfg;
  // The owner credentials come from the environment. Without them the assert below fails the test
  // rather than skipping it.
  owner.DatabaseUser = std::getenv("TL_TEST_PG_OWNER_USER") ? std::getenv("TL_TEST_PG_OWNER_USER") : "";
  owner.DatabasePassword = std::getenv("TL_TEST_PG_OWNER_PASSWORD") ? std::getenv("TL_TEST_PG_OWNER_PASSWORD") : "";
  ASSERT_FALSE(owner.DatabaseUser.empty());
  auto db = openDatabase(Context::background(), owner);
  ASSERT_TRUE(db.has_value()) << db.error().text;
  // Reads a session setting as text through SHOW.
  const auto show = [&](const char* setting) {
    std::string v;
    auto r = (*db)->QueryRow(Context::background(), std::string("SHOW ") + setting, {}).Scan({&v});
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return v;
  };
  // The values are checked in the server's text form: "on", and "20s" for the timeout.
  EXPECT_EQ(show("default_transaction_read_only"), "on");
  EXPECT_EQ(show("statement_timeout"), "20s");

  int64_t n = 0;
  // WHERE false means the UPDATE would touch no rows, so the refusal comes from the read-only
  // default and not from data or privileges. RETURNING gives the statement a row for QueryRow to
  // scan.
  auto write =
      (*db)
          ->QueryRow(Context::background(), "UPDATE sales_calls SET status = status WHERE false RETURNING 1", {})
          .Scan({&n});
  ASSERT_FALSE(write.has_value());
  EXPECT_NE(write.error().text.find("cannot execute UPDATE in a read-only transaction"), std::string::npos)
      << write.error().text;
  // PostgreSQL refuses CREATE in a read-only transaction even for a temporary table. Only the
  // shared part of the message is matched.
  auto create = (*db)->QueryRow(Context::background(), "CREATE TEMP TABLE tl_probe AS SELECT 1 AS x", {}).Scan({&n});
  ASSERT_FALSE(create.has_value());
  EXPECT_NE(create.error().text.find("in a read-only transaction"), std::string::npos) << create.error().text;
  (*db)->Close();
}

// Settings the binding check confirms are the settings the connection uses: blanks around the
// name, the user, the SSL mode and the host neither fail the check nor the connection.
TEST(Database, ConfirmedSettingsWithBlanksConnect) {
  TL_REQUIRE_TEST_DATABASE(cfg);
  Config padded = cfg;
  padded.DatabaseName = " " + cfg.DatabaseName + " ";
  padded.DatabaseUser = " " + cfg.DatabaseUser + "\t";
  padded.DatabaseSSLMode = " " + cfg.DatabaseSSLMode + " ";
  padded.DatabaseHost = " " + cfg.DatabaseHost + " ";
  // The padded config must pass the binding check first. The health run then shows that the
  // connection uses the same trimmed values.
  ASSERT_TRUE(verifyCanonicalConfig(&padded).confirmed);
  auto out = std::make_shared<StringWriter>();
  CLI cli = New().WithDependencies(out, std::make_shared<StringWriter>());
  // Replacing loadConfig makes the CLI run with this config instead of loading one. Ready status
  // with no notes means the padded values connected.
  cli.loadConfig = [&]() -> Result<std::shared_ptr<Config>> { return std::make_shared<Config>(padded); };
  EXPECT_EQ(cli.Run(Context::background(), {"health"}), 0);
  EXPECT_NE(out->text.find("\"observability_readiness\": \"ready\""), std::string::npos) << out->text;
  EXPECT_EQ(out->text.find("\"notes\""), std::string::npos) << out->text;
}

TEST(Database, HealthIsReadyAgainstTheServer) {
  TL_REQUIRE_TEST_DATABASE(cfg);
  auto out = std::make_shared<StringWriter>();
  auto err = std::make_shared<StringWriter>();
  CLI cli = New().WithDependencies(out, err);
  cli.loadConfig = [&]() -> Result<std::shared_ptr<Config>> { return std::make_shared<Config>(cfg); };
  EXPECT_EQ(cli.Run(Context::background(), {"health"}), 0);
  EXPECT_EQ(err->text, "");
  EXPECT_NE(out->text.find("\"observability_readiness\": \"ready\""), std::string::npos) << out->text;
  // Pins the pretty-printed layout: reachable is followed directly by checked_at, indented four
  // spaces inside its object.
  EXPECT_NE(out->text.find("\"reachable\": true,\n    \"checked_at\": \""), std::string::npos) << out->text;
  EXPECT_EQ(out->text.find("\"notes\""), std::string::npos);
  // The password does not appear anywhere in the output.
  EXPECT_EQ(out->text.find(cfg.DatabasePassword), std::string::npos);

  // A wrong password still exits 0. Health reports the ping failure as a note, not through the
  // exit code.
  Config wrongPassword = cfg;
  wrongPassword.DatabasePassword = "not-the-password";
  cli.loadConfig = [&]() -> Result<std::shared_ptr<Config>> { return std::make_shared<Config>(wrongPassword); };
  // Clearing the output keeps the first run's text from matching the search below.
  out->text.clear();
  EXPECT_EQ(cli.Run(Context::background(), {"health"}), 0);
  EXPECT_NE(out->text.find("\"notes\": [\n    \"database ping failed\"\n  ]"), std::string::npos) << out->text;
}

}  // namespace
}  // namespace tl::ops
