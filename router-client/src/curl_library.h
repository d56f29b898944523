// libcurl, opened the first time a request or an address needs it rather
// than when the program starts: it and what it brings (its TLS library,
// and gnutls, LDAP, SSH and RTMP through it) cost about a megabyte of
// pages at every start, and a program at rest on its welcome screen sends
// nothing. Only the calls below are used; each is libcurl's own, called
// through the table.
#pragma once

#include <curl/curl.h>

namespace qm::router {

// clang-format off
#define QM_CURL_CALLS(X)                                                                  \
  X(global_init) X(easy_init) X(easy_setopt) X(easy_getinfo) X(easy_reset) X(easy_cleanup) \
  X(easy_pause) X(easy_strerror) X(multi_init) X(multi_add_handle) X(multi_remove_handle)  \
  X(multi_perform) X(multi_poll) X(multi_wakeup) X(multi_info_read) X(multi_strerror)      \
  X(multi_cleanup) X(share_init) X(share_setopt) X(share_cleanup) X(slist_append)          \
  X(slist_free_all) X(url) X(url_set) X(url_get) X(url_cleanup) X(free)
// clang-format on

struct CurlCalls {
#define QM_CURL_FIELD(name) decltype(&::curl_##name) name = nullptr;
  QM_CURL_CALLS(QM_CURL_FIELD)
#undef QM_CURL_FIELD
};

// The calls, libcurl opened at the first; the program stops with a message
// when it cannot be (it is a dependency of the package, as it was of the
// executable). Safe from any thread.
const CurlCalls& curl();

// Whether libcurl has been opened in this process (tests).
bool curl_opened();

}  // namespace qm::router
