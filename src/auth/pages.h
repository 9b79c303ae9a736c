// The pages a person sees while signing in: the sign-in form and the error page, as HTML whose
// every outside text is escaped, with the headers that keep them out of caches, frames and
// referrers.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"

namespace tl::auth {

struct SignInPage {
  std::string clientName;  // as registered (escaped here)
  std::string scope;       // "catalog" or "catalog checkout"
  std::string formValue;   // the one-time value of this rendering
  std::string notice;      // why the page is shown again; empty the first time
};

// 200 with the sign-in form: one POST form to /authorize with the one-time value, an api_key
// field, and the choice of the read-only sandbox instead.
HttpResponse signInPage(const SignInPage& p, int status = 200);

// `status` with a page that says the sign-in cannot go on and why.
HttpResponse errorPage(int status, std::string_view why);

// Texts shown on the sign-in page when it is shown again.
inline constexpr std::string_view kKeyRefused = "The Tradeloom commerce service did not accept this API key.";
inline constexpr std::string_view kServiceUnreachable =
    "The Tradeloom commerce service could not be reached to check the key. Please try again.";
inline constexpr std::string_view kKeyMissing = "Please enter your Tradeloom API key, or choose the read-only sandbox.";

}  // namespace tl::auth
