// The hostile page corpus (hostile_pages.txt): each case is a line
// "### <name>", a line "expect: <sentence>" (empty when the page passes)
// and the page up to the next case. "CANARY" stands for the host and port
// of a loopback server that must never be asked for anything.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qm::tools::html_test {

struct HostilePage {
  std::string name, expect, html;
};

inline std::vector<HostilePage> hostile_pages(const std::string& canary = "127.0.0.1:9") {
  std::string path = "tools/tests/html/hostile_pages.txt";
  if (const char* src = std::getenv("QM_SOURCE_DIR")) path = std::string(src) + "/" + path;
  std::ifstream in(path, std::ios::binary);
  std::vector<HostilePage> pages;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) {
      pages.push_back({line.substr(4), {}, {}});
      if (std::getline(in, line) && line.rfind("expect:", 0) == 0) {
        pages.back().expect = line.substr(7);
        if (!pages.back().expect.empty() && pages.back().expect[0] == ' ')
          pages.back().expect.erase(0, 1);
      }
      continue;
    }
    if (pages.empty()) continue;
    for (size_t at = line.find("CANARY"); at != std::string::npos; at = line.find("CANARY", at))
      line.replace(at, 6, canary);
    pages.back().html += line + "\n";
  }
  return pages;
}

}  // namespace qm::tools::html_test
