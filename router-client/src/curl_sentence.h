// What a failed transfer is called in the product's words. libcurl's own
// texts ("SSL peer certificate or SSH remote key was not OK", "Transferred a
// partial file") name its internals, not anything the user can act on; they
// stay out of every failure's text.
#pragma once

#include <curl/curl.h>

#include <string>

namespace qm::router {

// The sentence for a transfer that ended with `code`; `verify_result` is
// the certificate check's own result (an X509_V_ERR_ value, 0 when there
// was none), which tells a certificate out of its dates from one that is
// wrong for other reasons.
std::string curl_sentence(CURLcode code, long verify_result);

// Whether `code` is the server's certificate refused.
bool is_certificate_failure(CURLcode code);
// Whether the certificate check refused a certificate for its dates.
bool is_date_refusal(long verify_result);

}  // namespace qm::router
