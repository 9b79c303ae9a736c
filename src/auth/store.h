// Where the sign-in state lives: registered clients, authorization requests waiting for their
// sign-in form, grants, and the codes and tokens issued for them. Behind one interface, so
// that several replicas can share a store of another kind; this one is a SQLite file.
//
// Nothing here holds a usable secret: codes and tokens are kept as their SHA-256 hashes, the
// one-time values of the sign-in form likewise, and a grant's commerce key only sealed under
// a key derived from the code or token that carries it (see auth/tokens.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tl::auth {

using UnixSeconds = int64_t;

struct Client {
  std::string id;
  std::string name;  // as registered; escaped wherever it is shown
  std::vector<std::string> redirectUris;
  UnixSeconds created = 0;
};

// An authorization request whose sign-in page was shown, waiting for its form; found by the
// hash of the page's one-time value, and taken once.
struct PendingRequest {
  std::string clientId;
  std::string redirectUri;
  std::string state;
  std::string challenge;  // PKCE S256
  std::string scope;
  UnixSeconds expires = 0;
};

// What a person granted a client: a scope, and either a commerce key or the sandbox.
struct Grant {
  std::string id;
  std::string clientId;
  std::string scope;  // "catalog" or "catalog checkout"
  bool sandbox = false;
  UnixSeconds created = 0;
  bool revoked = false;
};

enum class CredentialKind { kCode, kAccess, kRefresh };

// A code or token of a grant, by the hash of its text.
struct Credential {
  std::string hash;
  std::string grantId;
  CredentialKind kind = CredentialKind::kAccess;
  UnixSeconds expires = 0;
  std::string sealedKey;    // the grant's commerce key sealed for this credential; empty for the sandbox
  bool spent = false;       // a code exchanged, a refresh token rotated
  std::string redirectUri;  // codes: the redirect URI of their request
  std::string challenge;    // codes: the PKCE challenge of their request
};

class Store {
 public:
  virtual ~Store() = default;

  virtual Result<size_t> clientCount() = 0;
  virtual Result<void> addClient(const Client& c) = 0;
  virtual Result<std::optional<Client>> client(const std::string& id) = 0;
  // Ends the registration of the oldest client that never got a grant; false when there is none.
  virtual Result<bool> dropOldestUnusedClient() = 0;

  virtual Result<void> addPending(const std::string& hash, const PendingRequest& p) = 0;
  // The request of that one-time value, removed so that it is taken once; none when unknown or
  // expired by `now`.
  virtual Result<std::optional<PendingRequest>> takePending(const std::string& hash, UnixSeconds now) = 0;

  virtual Result<void> addGrant(const Grant& g) = 0;
  virtual Result<std::optional<Grant>> grant(const std::string& id) = 0;
  virtual Result<void> revokeGrant(const std::string& id) = 0;

  virtual Result<void> addCredential(const Credential& c) = 0;
  virtual Result<std::optional<Credential>> credential(const std::string& hash) = 0;
  // Marks a credential spent; true for the one caller that did so first.
  virtual Result<bool> spend(const std::string& hash) = 0;

  // Drops expired pending requests, codes and tokens, and what belongs to revoked grants.
  virtual Result<void> purge(UnixSeconds now) = 0;
};

// The SQLite store in `dir` (made with mode 0700 when missing), file "oauth.sqlite3" with mode
// 0600. Safe for use from several threads. Fails with "state directory %s: %s" or the
// database's failure.
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& dir);

}  // namespace tl::auth
