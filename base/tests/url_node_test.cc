// Compares the parser with Node's URL (the WHATWG parser of a browser
// engine) over addresses that parsers commonly get wrong. Where the
// standard moved after the installed Node (a "^" in a path is now encoded,
// punycode labels are taken as they stand) the web-platform-tests data
// decides instead, so the corpus leaves those forms out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/url.h"

namespace qm::url {
namespace {

const std::vector<std::string> kCorpus = {
    // Numeric hosts: hex, octal, dotless, short forms, out of range.
    "http://0x7f.0.0.1/",
    "http://0x7F000001/",
    "http://017700000001/",
    "http://2130706433/",
    "http://127.1/",
    "http://127.0.1/",
    "http://0177.0.0.01/",
    "http://0x100000000/",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.256/",
    "http://1.2.3.4.5/",
    "http://09.1.1.1/",
    "http://0x/",
    "http://1.2.3.4./",
    "http://1.2.3.4../",
    "http://example.0x10/",
    "http://123.example/",
    // IPv6.
    "http://[::1]/",
    "http://[0:0:0:0:0:0:0:1]:8080/",
    "http://[::ffff:192.168.0.1]/",
    "http://[2001:db8:0:0:1:0:0:1]/",
    "http://[2001:DB8::]/",
    "http://[1:0:0:2::3:0]/",
    "http://[::127.0.0.1]/",
    "http://[1::2::3]/",
    "http://[::1/",
    "http://[::1]x/",
    "http://[0000:0000::1]:80/",
    // IDNA and full-width letters.
    "https://b\u00fccher.example/",
    "https://B\u00dcCHER.example/",
    "https://\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45\uff0e\uff43\uff4f\uff4d/",
    "https://\u0444\u0443\u043d\u043a\u0446\u0438\u044f.\u0440\u0444/",
    "https://\u4f8b\u3048.\u30c6\u30b9\u30c8/",
    "https://fa\u00df.de/",
    "https://%E2%98%83.net/",
    "https://%zz.net/",
    "https://\uff10\uff58\uff17\uff46\uff0e\uff11/",
    "https://xn--bcher-kva.example/",
    "https://a\u3002b\uff0ec\uff61d/",
    // Trailing dots, case, ports, credentials.
    "http://example.com./",
    "http://example.com../",
    "HTTP://EXAMPLE.COM:80/a",
    "https://example.com:443/",
    "https://example.com:0443/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://user:pa%20ss@Example.com:8080/p?q#f",
    "http://@example.com/",
    "http://a@b@c/",
    "http://:@example.com/",
    // Paths, backslashes, dot segments, encoding.
    "http://example.com/a/./b/../c",
    "http://example.com/%2e%2E/x",
    "http:\\\\example.com\\a\\b",
    "http://example.com/a b?c d#e f",
    "http://example.com/\u00e9?\u00e9#\u00e9",
    "http://example.com/{}`|",
    "http://example.com?'\"",
    "http:example.com/a",
    "https://example.com#",
    "https://example.com?",
    "  https://example.com/\t\n ",
    // Other schemes.
    "file:///C:/x/../y",
    "file://localhost/etc",
    "mailto:a@b.c",
    "javascript:alert(1)",
    "data:text/plain,hi",
    "ws://x/",
    "wss://x:443/",
    "ftp://x:21/",
    "foo://Host/P",
    "sc:/a/../b",
    "not a url",
    "",
    "//example.com/",
    "ht tp://x/",
};

std::string run_node(const std::string& corpus_path) {
  const std::string script =
      "const fs=require('fs');const list=JSON.parse(fs.readFileSync(process.argv[1],'utf8'));"
      "console.log(JSON.stringify(list.map(s=>{try{return new URL(s).href}catch(e){return "
      "null}})))";
  const std::string command = "node -e \"" + script + "\" " + corpus_path + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

TEST(UrlParser, AgreesWithNode) {
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed";
  }
  char path[] = "/tmp/qm-url-corpus-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string corpus = Json(kCorpus).dump();
  ASSERT_EQ(write(fd, corpus.data(), corpus.size()), static_cast<ssize_t>(corpus.size()));
  close(fd);
  const std::string output = run_node(path);
  unlink(path);
  const Json expected = Json::parse(output, nullptr, false);
  ASSERT_TRUE(expected.is_array()) << output;
  ASSERT_EQ(expected.size(), kCorpus.size());
  for (size_t i = 0; i < kCorpus.size(); ++i) {
    const auto url = parse(kCorpus[i]);
    if (expected[i].is_null()) {
      EXPECT_FALSE(url.has_value()) << kCorpus[i] << " gave " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << kCorpus[i] << " should be " << expected[i];
      EXPECT_EQ(url->href(), expected[i].get<std::string>()) << kCorpus[i];
    }
  }
}

}  // namespace
}  // namespace qm::url
