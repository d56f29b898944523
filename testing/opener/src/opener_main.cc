// The test browser as a program: `qm_test_opener <ca file> <page file> <url>`
// opens an address on 127.0.0.1 as open_in_test_browser does and writes the
// status and page it got (or what went wrong) to the page file. Any other
// address (a payment provider's page) is only recorded there, as
// "recorded", a blank line and the address: nothing leaves this computer.
#include <fstream>
#include <iostream>
#include <sstream>

#include "opener/opener.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: qm_test_opener <ca file> <page file> <url>\n";
    return 2;
  }
  const std::string url = argv[3];
  if ((!url.starts_with("https://127.0.0.1:") && !url.starts_with("http://127.0.0.1:")) ||
      url.find('@') != std::string::npos) {
    const std::string tmp = std::string(argv[2]) + ".part";
    std::ofstream(tmp, std::ios::binary) << "recorded\n\n" << url;
    std::rename(tmp.c_str(), argv[2]);
    return 0;
  }
  std::ifstream ca_file(argv[1], std::ios::binary);
  std::stringstream ca;
  ca << ca_file.rdbuf();
  const auto page = qm::testing::open_in_test_browser(argv[3], ca.str());
  const std::string tmp = std::string(argv[2]) + ".part";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << page.status << "\n" << page.error << "\n" << page.body;
  }
  std::rename(tmp.c_str(), argv[2]);
  return page.error.empty() ? 0 : 1;
}
