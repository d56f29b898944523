// libcurl comes into the process with the first request, not when the
// program starts or makes its clients: this executable links the client
// alone, as the program does.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "curl_library.h"
#include "fake_router/fake_router.h"
#include "router-client/http_client.h"
#include "router-client/router.h"

namespace qm::router::curl_library_test {
namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/" + library) != std::string::npos) return true;
  }
  return false;
}

TEST(CurlLibrary, IsMappedOnlyOnceTheFirstRequestGoesOut) {
  testing::FakeRouter router(testing::options_for(testing::Wire::https));
  router.push(testing::ScriptedReply::with_status(200, "first"));
  HttpSettings settings;
  settings.connect_timeout = Millis(5000);
  settings.read_timeout = Millis(5000);
  settings.trusted_roots_pem = router.ca_pem();
  HttpClient client(settings);
  EXPECT_FALSE(mapped("libcurl")) << "libcurl is mapped before any request";
  EXPECT_FALSE(curl_opened());

  HttpRequest request;
  request.url = router.base_url() + "/v1/x";
  auto response = client.post(request, {});
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(*read_all(**response, {}, 1u << 20), "first");
  EXPECT_TRUE(mapped("libcurl"));
  EXPECT_TRUE(curl_opened());
  // The address checks answer as before through the library opened.
  EXPECT_TRUE(may_carry_token(router.base_url()));
  EXPECT_FALSE(may_carry_token("http://example.com/v1"));
  EXPECT_EQ(router_host_of("https://router.example.com:8443/v1"), "router.example.com");
}

}  // namespace
}  // namespace qm::router::curl_library_test
