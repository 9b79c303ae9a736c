// The SQLite store. One connection, its calls serialised by a mutex; every statement is one
// transaction of its own, and the one that must not be done twice (spending a code or a
// refresh token) is a single conditional UPDATE.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "auth/store.h"
#include "base/sqlite.h"

namespace tl::auth {

namespace {

using sqlite::Blob;
using sqlite::integer;
using sqlite::text;

// The schema script, run on every open; IF NOT EXISTS leaves existing tables and rows untouched.
// credentials.kind stores the CredentialKind integer, so the enum's order must keep matching the
// numbers noted beside that column.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS clients (
  client_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  redirect_uris TEXT NOT NULL,          -- one per line
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pending (
  value_hash TEXT PRIMARY KEY,          -- SHA-256 of the sign-in page's one-time value
  client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  state TEXT NOT NULL,
  challenge TEXT NOT NULL,
  scope TEXT NOT NULL,
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS grants (
  grant_id TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  sandbox INTEGER NOT NULL,
  created INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS grants_client ON grants (client_id);
CREATE TABLE IF NOT EXISTS credentials (
  hash TEXT PRIMARY KEY,                -- SHA-256 of the code or token
  grant_id TEXT NOT NULL,
  kind INTEGER NOT NULL,                -- 0 code, 1 access token, 2 refresh token
  expires INTEGER NOT NULL,
  sealed_key BLOB NOT NULL,             -- the commerce key sealed under a key derived from the credential
  spent INTEGER NOT NULL DEFAULT 0,
  redirect_uri TEXT NOT NULL,
  challenge TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS credentials_grant ON credentials (grant_id);
)sql";

// Splits the stored redirect_uris text back into the list that addClient joined. An empty text
// gives an empty list and a final newline adds no entry, but two newlines in a row give an empty
// entry between them.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::unique_ptr<sqlite::Db> db) : db_(std::move(db)) {}

  Result<size_t> clientCount() override {
    const std::lock_guard lock(mu_);
    auto r = db_->run("SELECT count(*) FROM clients");
    if (!r) return std::unexpected(r.error());
    // count(*) yields one row even for an empty table, so row 0, column 0 holds the count.
    return static_cast<size_t>(integer(r->rows.at(0).at(0)));
  }

  Result<void> addClient(const Client& c) override {
    std::string uris;
    // Joined with a newline only between entries, so {a, b} is stored as a, newline, b; an entry
    // that itself contains a newline would come back from client() split in two.
    for (const auto& u : c.redirectUris) uris.append(uris.empty() ? "" : "\n").append(u);
    const std::lock_guard lock(mu_);
    auto r = db_->run("INSERT INTO clients (client_id, name, redirect_uris, created) VALUES (?1, ?2, ?3, ?4)",
                      {c.id, c.name, uris, c.created});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<std::optional<Client>> client(const std::string& id) override {
    const std::lock_guard lock(mu_);
    auto r = db_->run("SELECT client_id, name, redirect_uris, created FROM clients WHERE client_id = ?1", {id});
    if (!r) return std::unexpected(r.error());
    // An unknown id is a success holding an empty optional, kept apart from a database failure.
    if (r->rows.empty()) return std::optional<Client>();
    const auto& row = r->rows[0];
    return Client{text(row[0]), text(row[1]), lines(text(row[2])), integer(row[3])};
  }

  Result<bool> dropOldestUnusedClient() override {
    const std::lock_guard lock(mu_);
    // The inner query picks the client with the smallest created among those that no grant row
    // names, revoked grants included since revocation keeps the row. When none qualifies it yields
    // NULL, the DELETE matches nothing and the result is false.
    auto r = db_->run(
        "DELETE FROM clients WHERE client_id = (SELECT client_id FROM clients c WHERE NOT EXISTS "
        "(SELECT 1 FROM grants g WHERE g.client_id = c.client_id) ORDER BY created LIMIT 1)");
    if (!r) return std::unexpected(r.error());
    return r->changes > 0;
  }

  Result<void> addPending(const std::string& hash, const PendingRequest& p) override {
    const std::lock_guard lock(mu_);
    auto r = db_->run(
        "INSERT INTO pending (value_hash, client_id, redirect_uri, state, challenge, scope, expires) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {hash, p.clientId, p.redirectUri, p.state, p.challenge, p.scope, p.expires});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<std::optional<PendingRequest>> takePending(const std::string& hash, UnixSeconds now) override {
    const std::lock_guard lock(mu_);
    // DELETE with RETURNING reads and removes the row in one statement, so two submissions of the
    // same form value cannot both receive the request.
    auto r = db_->run(
        "DELETE FROM pending WHERE value_hash = ?1 "
        "RETURNING client_id, redirect_uri, state, challenge, scope, expires",
        {hash});
    if (!r) return std::unexpected(r.error());
    if (r->rows.empty()) return std::optional<PendingRequest>();
    const auto& row = r->rows[0];
    PendingRequest p{text(row[0]), text(row[1]), text(row[2]), text(row[3]), text(row[4]), integer(row[5])};
    // The expiry check comes after the delete, so an expired request is consumed as well and a
    // retry finds nothing; expires equal to now already counts as expired.
    if (p.expires <= now) return std::optional<PendingRequest>();
    return p;
  }

  Result<void> addGrant(const Grant& g) override {
    const std::lock_guard lock(mu_);
    // A new grant always starts unrevoked, whatever g.revoked holds; sandbox goes in as 0 or 1.
    auto r = db_->run(
        "INSERT INTO grants (grant_id, client_id, scope, sandbox, created, revoked) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
        {g.id, g.clientId, g.scope, int64_t{g.sandbox}, g.created});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<std::optional<Grant>> grant(const std::string& id) override {
    const std::lock_guard lock(mu_);
    auto r = db_->run("SELECT grant_id, client_id, scope, sandbox, created, revoked FROM grants WHERE grant_id = ?1",
                      {id});
    if (!r) return std::unexpected(r.error());
    if (r->rows.empty()) return std::optional<Grant>();
    const auto& row = r->rows[0];
    return Grant{text(row[0]), text(row[1]), text(row[2]), integer(row[3]) != 0, integer(row[4]),
                 integer(row[5]) != 0};
  }

  Result<void> revokeGrant(const std::string& id) override {
    const std::lock_guard lock(mu_);
    // The grant stays, marked, so that a token of it met later is known as revoked; what it
    // issued goes.
    auto r = db_->run("UPDATE grants SET revoked = 1 WHERE grant_id = ?1", {id});
    // The delete runs only when the mark succeeded, so a failed mark leaves the credentials in
    // place; the error of whichever statement failed is the one returned.
    if (r) r = db_->run("DELETE FROM credentials WHERE grant_id = ?1", {id});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<void> addCredential(const Credential& c) override {
    const std::lock_guard lock(mu_);
    auto r = db_->run(
        "INSERT INTO credentials (hash, grant_id, kind, expires, sealed_key, spent, redirect_uri, challenge) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {c.hash, c.grantId, static_cast<int64_t>(c.kind), c.expires, Blob{c.sealedKey}, int64_t{c.spent},
         c.redirectUri, c.challenge});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<std::optional<Credential>> credential(const std::string& hash) override {
    const std::lock_guard lock(mu_);
    auto r = db_->run(
        "SELECT hash, grant_id, kind, expires, sealed_key, spent, redirect_uri, challenge FROM credentials "
        "WHERE hash = ?1",
        {hash});
    if (!r) return std::unexpected(r.error());
    if (r->rows.empty()) return std::optional<Credential>();
    const auto& row = r->rows[0];
    Credential c;
    c.hash = text(row[0]);
    c.grantId = text(row[1]);
    c.kind = static_cast<CredentialKind>(integer(row[2]));
    c.expires = integer(row[3]);
    c.sealedKey = text(row[4]);
    c.spent = integer(row[5]) != 0;
    c.redirectUri = text(row[6]);
    c.challenge = text(row[7]);
    return c;
  }

  Result<bool> spend(const std::string& hash) override {
    const std::lock_guard lock(mu_);
    // The spent = 0 condition makes the update a test-and-set done by SQLite itself: of two spends
    // of one code, the first changes one row and the second changes none.
    auto r = db_->run("UPDATE credentials SET spent = 1 WHERE hash = ?1 AND spent = 0", {hash});
    if (!r) return std::unexpected(r.error());
    // False covers both an already spent credential and an unknown hash; this result does not tell
    // them apart.
    return r->changes == 1;
  }

  Result<void> purge(UnixSeconds now) override {
    const std::lock_guard lock(mu_);
    // A spent code or refresh token is kept until it would have expired, so that its reuse is
    // recognised (and revokes its grant) for as long as it could have been used.
    auto r = db_->run("DELETE FROM pending WHERE expires <= ?1", {now});
    // Credentials go by their own expiry, spent or not; pending rows are deleted first, and a
    // failure there skips the credential delete.
    if (r) r = db_->run("DELETE FROM credentials WHERE expires <= ?1", {now});
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  // Serialises every use of the one connection in db_; each method holds it from its first
  // statement to its last.
  std::mutex mu_;
  std::unique_ptr<sqlite::Db> db_;
};

}  // namespace

// Creates or checks the state directory, opens the database file in it, switches to write-ahead
// logging and applies the schema, in that order; the first step that fails ends the open with its
// error.
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("state directory " + dir + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link pointing at a directory fails the S_ISDIR
  // test and the open is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("state directory " + dir + ": not a directory");
  }
  auto db = sqlite::Db::open(dir + "/oauth.sqlite3");
  if (!db) return std::unexpected(db.error());
  // Write-ahead logging: a reader (the token of a request, looked up as its header block is
  // read) never waits on a writer of another process sharing the directory, and a commit
  // appends to the log instead of rewriting pages. SQLite makes the log files with the
  // database file's mode (0600).
  if (auto wal = (*db)->script("PRAGMA journal_mode=WAL;"); !wal) return std::unexpected(wal.error());
  if (auto made = (*db)->script(kSchema); !made) return std::unexpected(made.error());
  return std::unique_ptr<Store>(new SqliteStore(std::move(*db)));
}

}  // namespace tl::auth
