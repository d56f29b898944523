// What of a drag's URI list reaches the page as paths.
#include "dropped_files.h"

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

// Checks that file URIs come back as decoded paths in their given order, "draft%20one" as "draft
// one", while other entries are skipped without failing the rest: three of eight remain.
TEST(DroppedFiles, LocalFilesOnlyInOrder) {
  EXPECT_EQ(dropped_paths({"file:///home/u/Letters/draft%20one.docx", "https://example.com/a.pdf",
                           "file:///tmp/%E2%82%AC.txt", "file://otherhost/share/x", "not a uri", "",
                           "file:///home/u/a%00b", "file:///home/u/Notes"}),
            (std::vector<std::string>{"/home/u/Letters/draft one.docx", "/tmp/\u20ac.txt",
                                      "/home/u/Notes"}));
  EXPECT_TRUE(dropped_paths({}).empty());
}

TEST(DroppedFiles, AtMostTheCap) {
  // Ten over the cap with one repeated URI, so duplicates must count separately.
  std::vector<std::string> many(kMaxDroppedFiles + 10, "file:///tmp/x");
  EXPECT_EQ(dropped_paths(many).size(), kMaxDroppedFiles);
}

}  // namespace
}  // namespace qm::desktop
