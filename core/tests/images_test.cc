// The walk over a request's images: order, the count and budget limits, and
// failures that neither count nor stop it.
#include "core/images.h"

#include <gtest/gtest.h>

#include <map>

namespace qm::core {
namespace {

// Images by path: bytes of a given length, or a failure; any other path is a
// file that changed since it was attached.
class TableLoader final : public ImageSource {
 public:
  // The table is fixed at construction and each path's size is a count of raw bytes, not of Base64
  // characters, which is what the budgets in the tests below are counted in.
  explicit TableLoader(std::map<std::string, size_t> sizes) : sizes_(std::move(sizes)) {}
  Result<LoadedImage, CausedError> load(const ProjectScope&, const std::string& path,
                                        const std::optional<std::string>& sha256) override {
    // Counted before the outcome is known, so a load that fails adds as much as one that succeeds.
    // SkippedImagesAreNotRead relies on this to tell a skipped image from one that was loaded.
    ++calls;
    // The hash is looked at before the path, so "mid" with the hash "stale" fails here although
    // the table has a size for it. A reference without a hash goes straight to the lookup.
    if (sha256 && *sha256 == "stale")
      return Err(CausedError{"this image changed after it was attached", {"look again"}});
    auto it = sizes_.find(path);
    if (it == sizes_.end()) return Err(CausedError{"no such image", {}});
    // The Base64 length depends only on the number of bytes, so the letter repeated here has no
    // bearing on the expected shapes.
    return LoadedImage{"image/png", std::string(it->second, 'q')};
  }
  int calls = 0;

 private:
  std::map<std::string, size_t> sizes_;
};

// Outcomes in short: "I<base64 length>", "S" or "F:<message>".
std::vector<std::string> shape(const LoadedImages& loaded) {
  // One entry comes out per outcome, in the same order. The checks need no else, because a variant
  // holds one alternative at a time.
  std::vector<std::string> out;
  for (const auto& o : loaded.outcomes) {
    if (const auto* d = std::get_if<ImageData>(&o))
      out.push_back("I" + std::to_string(d->base64.size()));
    if (std::holds_alternative<ImageSkipped>(o)) out.push_back("S");
    if (const auto* f = std::get_if<ImageFailed>(&o)) out.push_back("F:" + f->message);
  }
  return out;
}

std::vector<ImageReference> refs(std::initializer_list<const char*> paths) {
  std::vector<ImageReference> out;
  for (const char* p : paths) out.push_back({p, std::nullopt});
  return out;
}

std::vector<ImageReference> many(const std::string& path, int n) {
  return std::vector<ImageReference>(n, {path, {}});
}

std::vector<std::string> repeat(const std::string& item, int n) {
  return std::vector<std::string>(n, item);
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LoadMessageImages, Table) {
  // 3 bytes are 4 Base64 characters; 300 bytes are 400.
  const std::map<std::string, size_t> sizes{{"small", 3}, {"large", 300}, {"mid", 30}};
  struct Case {
    const char* name;
    std::vector<ImageReference> references;
    uint64_t budget;
    std::vector<std::string> expected;
    uint64_t used;
  };
  // The bad reference goes in at index 3, so three small images stand before it and seventeen
  // after. Of the 21 references 20 load, and the last of them is taken only because the failure is
  // not counted; the characters add up to 20 * 4 = 80.
  auto twenty_then_bad = many("small", 20);
  twenty_then_bad.insert(twenty_then_bad.begin() + 3, ImageReference{"missing", std::nullopt});
  auto stale_middle = refs({"small", "mid", "small"});
  stale_middle[1].sha256 = "stale";
  // With a budget of 100, "mid" takes 40, "large" needs 400 and is skipped, and "small" is skipped
  // behind it though its 4 characters would still fit. Two "mid" images need 80, so a budget of 80
  // takes both and 79 only the first.
  const Case cases[] = {
      {"twenty-one small images: the 21st is skipped", many("small", 21), kImageBudget,
       join(repeat("I4", 20), {"S"}), 80},
      {"a first image over the budget skips every later one",
       refs({"large", "small", "small"}),
       100,
       {"S", "S", "S"},
       0},
      {"once one did not fit, a smaller later one is skipped too",
       refs({"mid", "large", "small"}),
       100,
       {"I40", "S", "S"},
       40},
      {"a failed image counts toward neither limit", twenty_then_bad, kImageBudget,
       join(join(repeat("I4", 3), {"F:no such image"}), repeat("I4", 17)), 80},
      {"a changed file fails with the loader's message and its causes",
       stale_middle,
       kImageBudget,
       {"I4", "F:this image changed after it was attached: look again", "I4"},
       8},
      {"exactly the budget fits", refs({"mid", "mid"}), 80, {"I40", "I40"}, 80},
      {"one character over does not", refs({"mid", "mid"}), 79, {"I40", "S"}, 40},
      {"no references", {}, kImageBudget, {}, 0},
  };
  for (const auto& c : cases) {
    auto loader = std::make_shared<TableLoader>(sizes);
    auto loaded = load_message_images({}, c.references, loader, c.budget);
    EXPECT_EQ(shape(loaded), c.expected) << c.name;
    EXPECT_EQ(loaded.bytes_used, c.used) << c.name;
  }
}

TEST(LoadMessageImages, WithoutALoaderEveryImageFailsAndNothingIsSkipped) {
  auto loaded = load_message_images({}, refs({"a.png", "b.png"}), nullptr, kImageBudget);
  EXPECT_EQ(shape(loaded), (std::vector<std::string>{"F:images can't be shown in this app",
                                                     "F:images can't be shown in this app"}));
}

TEST(LoadMessageImages, SkippedImagesAreNotRead) {
  auto loader =
      std::make_shared<TableLoader>(std::map<std::string, size_t>{{"large", 300}, {"small", 3}});
  // The one call is for "large": its 400 characters exceed the budget of 10, and the two small
  // images behind it are skipped without a load.
  load_message_images({}, refs({"large", "small", "small"}), loader, 10);
  EXPECT_EQ(loader->calls, 1);
  load_message_images({}, many("small", 25), loader, kImageBudget);
  // The loader is the same one as above, so its count carries over: 1 from the first walk and 20
  // from the second, where the last five of 25 are skipped unread.
  EXPECT_EQ(loader->calls, 1 + 20);
}

TEST(LoadMessageImages, StandardBase64WithPaddingAndTheLoadersMediaType) {
  class Fixed final : public ImageSource {
   public:
    Result<LoadedImage, CausedError> load(const ProjectScope&, const std::string& path,
                                          const std::optional<std::string>&) override {
      // The path itself is handed back as the file's bytes, so a test picks the bytes to encode by
      // naming them in the reference.
      return LoadedImage{"image/webp", path};
    }
  };
  // One, two and three bytes end in two, one and no padding characters. The bytes FB FF give
  // "+/8=", which pins the standard alphabet, as the URL-safe one would write "-_8=". Four texts
  // of four characters make the 16 used.
  auto loaded =
      load_message_images({}, refs({"a", "ab", "abc", "\xfb\xff"}), std::make_shared<Fixed>(), 100);
  std::vector<std::string> texts;
  for (const auto& o : loaded.outcomes) {
    ASSERT_TRUE(std::holds_alternative<ImageData>(o));
    EXPECT_EQ(std::get<ImageData>(o).media_type, "image/webp");
    texts.push_back(std::get<ImageData>(o).base64);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"YQ==", "YWI=", "YWJj", "+/8="}));
  EXPECT_EQ(loaded.bytes_used, 16u);
}

}  // namespace
}  // namespace qm::core
