/*
 * Turns a curl result code, and for certificate failures the verify result beside it, into one
 * sentence for the user. curl_sentence settles certificate codes first, through
 * is_certificate_failure and is_date_refusal, and words the rest in a switch. Nothing here keeps
 * state, so the calls need no order.
 */
#include "curl_sentence.h"

#include <openssl/x509_vfy.h>

namespace qm::router {

bool is_certificate_failure(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_PINNEDPUBKEYNOTMATCH ||
         code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_INVALIDCERTSTATUS;
}

// Takes both ends of the validity period, for the certificate and for a revocation list (CRL),
// since a wrong clock can trip either.
bool is_date_refusal(long verify_result) {
  return verify_result == X509_V_ERR_CERT_HAS_EXPIRED ||
         verify_result == X509_V_ERR_CERT_NOT_YET_VALID ||
         verify_result == X509_V_ERR_CRL_HAS_EXPIRED ||
         verify_result == X509_V_ERR_CRL_NOT_YET_VALID;
}

std::string curl_sentence(CURLcode code, long verify_result) {
  // Has to come before the switch, which has no certificate cases: CURLE_PEER_FAILED_VERIFICATION
  // would otherwise read "the request failed (code 60)". verify_result counts only in this branch.
  if (is_certificate_failure(code)) {
    // A certificate outside its dates is most often a clock that is wrong
    // on this computer, not a server that is: say so, as it is the one
    // thing the user can mend.
    if (is_date_refusal(verify_result)) {
      return "the server's certificate could not be checked; the date and time on this "
             "computer may be wrong";
    }
    return "the server's certificate could not be checked";
  }
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
      return "a secure connection to the server could not be made";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the server's name could not be found";
    case CURLE_COULDNT_CONNECT:
      return "the server could not be reached";
    case CURLE_OPERATION_TIMEDOUT:
      return "the server took too long to answer";
    case CURLE_PARTIAL_FILE:
      return "the connection ended before the whole reply arrived";
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without answering";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return "the connection to the server broke off";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return "the server's reply could not be read";
    case CURLE_TOO_MANY_REDIRECTS:
      return "the server redirected the request too many times";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the address is not one that can be used";
    case CURLE_OUT_OF_MEMORY:
      return "this computer ran out of memory for the request";
    // The number keeps unlisted codes apart. CURLE_OK is unlisted too and would read as a failure,
    // so pass only the code of a failed transfer.
    default:
      return "the request failed (code " + std::to_string(static_cast<int>(code)) + ")";
  }
}

}  // namespace qm::router
