// The readers of ProjectIcon and of update_project's change, and the rules
// a change passes before it touches the settings.
#include "desktop/projects/project_records.h"

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

// Puts table rows of JSON through read_project_change, then applies the ones that read to a sample
// project's settings with apply_project_change, and compares the exact error text or the resulting
// fields. Reading and applying are tested apart: the reader judges only the shape of the JSON, so
// an empty title reads well and is refused when applied. The settings from base_config start with
// an image icon and a colour, so a change that drops or keeps either of them shows. The last two
// tests check the text written for an icon and the base64 encoder.
tools::ProjectConfig base_config() {
  tools::ProjectConfig c;
  c.title = "Old";
  c.icon = tools::ProjectIcon{"image", std::nullopt, "icon.png"};
  c.color = "blue";
  return c;
}

// The reader takes an object with its keys in either order, or a list by position, such as
// ["title","x"]. A list must be complete, so a look without its colour fails with "expected 3
// elements", while the object form may leave the colour out or give null. A name given with an
// "initials" icon is ignored.
TEST(ProjectChangeReader, Table) {
  struct Case {
    const char* json;
    const char* error;  // null: reads
  } cases[] = {
      {R"({"field":"title","title":"x"})", nullptr},
      {R"({"title":"x","field":"title"})", nullptr},
      {R"({"field":"look","icon":{"kind":"initials","name":"ignored"}})", nullptr},
      {R"({"field":"look","icon":{"kind":"preset","name":"sun"},"color":null})", nullptr},
      {R"({"field":"look","icon":{"kind":1,"name":"sun"}})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"(["look",{"kind":"preset","name":"sun"},"red"])", nullptr},
      {R"(["title","x"])", nullptr},
      {R"(["look",{"kind":"initials"}])", "invalid length 2, expected 3 elements"},
      {R"({"field":"colour"})", "unknown variant \"colour\", expected `title` or `look`"},
      {R"({"field":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"title":"x"})", "missing field `field`"},
      {R"({"field":"title"})", "missing field `title`"},
      {R"({"field":"look"})", "missing field `icon`"},
      {R"({"field":"look","icon":{}})", "missing field `kind`"},
      {R"({"field":"look","icon":{"kind":"preset"}})", "missing field `name`"},
      {R"({"field":"look","icon":{"kind":"image"}})", "missing field `file`"},
      {R"({"field":"look","icon":["preset"]})",
       "invalid length 0, expected struct variant ProjectIcon::Preset with 1 element"},
      {R"({"field":"title","title":5})", "invalid type: integer `5`, expected a string"},
      {R"("title")", "invalid type: string \"title\", expected a project change"},
  };
  for (const auto& c : cases) {
    // Json::parse gets well-formed text in each row, so an error here comes from the reader and
    // not from the JSON parser.
    auto got = read_project_change(Json::parse(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << c.json << ": " << (got.ok() ? "" : got.error());
    } else {
      // The assertion is fatal because the next line takes the error, which exists only when the
      // read failed.
      ASSERT_FALSE(got.ok()) << c.json;
      EXPECT_EQ(got.error(), c.error) << c.json;
    }
  }
}

// The limits sit between neighbouring rows: a colour of 24 letters (a to x) applies and one of 25
// (a to y) is refused. Capitals, an underscore and an empty colour are refused too. An image icon
// may name only icon.png here; other.png gets the sentence that asks for an image.
TEST(ProjectChangeRules, Table) {
  struct Case {
    const char* json;
    const char* error;  // null: applies
  } cases[] = {
      {R"({"field":"title","title":"  Q3  "})", nullptr},
      {R"({"field":"title","title":""})", kEnterProjectTitle},
      {R"({"field":"look","icon":{"kind":"initials"}})", nullptr},
      {R"({"field":"look","icon":{"kind":"initials"},"color":"abcdefghijklmnopqrstuvwx"})",
       nullptr},
      {R"({"field":"look","icon":{"kind":"initials"},"color":"abcdefghijklmnopqrstuvwxy"})",
       kColourNotOffered},
      {R"({"field":"look","icon":{"kind":"initials"},"color":"Blue"})", kColourNotOffered},
      {R"({"field":"look","icon":{"kind":"initials"},"color":"sea_green"})", kColourNotOffered},
      {R"({"field":"look","icon":{"kind":"initials"},"color":""})", kColourNotOffered},
      {R"({"field":"look","icon":{"kind":"preset","name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})",
       nullptr},
      {R"({"field":"look","icon":{"kind":"preset","name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})",
       kIconNotOffered},
      {R"({"field":"look","icon":{"kind":"preset","name":"Sun"}})", kIconNotOffered},
      {R"({"field":"look","icon":{"kind":"image","file":"icon.png"},"color":"red"})", nullptr},
      {R"({"field":"look","icon":{"kind":"image","file":"other.png"}})", kChooseImage},
  };
  for (const auto& c : cases) {
    auto change = read_project_change(Json::parse(c.json));
    // A row that doesn't even read would say nothing about the rules, so it ends the test.
    ASSERT_TRUE(change.ok()) << c.json;
    auto config = base_config();
    // The copy is taken before the change so that a refusal can be shown to leave the settings
    // whole, with no field half applied.
    const auto before = config;
    auto applied = apply_project_change(config, *change);
    if (c.error == nullptr) {
      EXPECT_TRUE(applied.ok()) << c.json;
    } else {
      ASSERT_FALSE(applied.ok()) << c.json;
      EXPECT_EQ(applied.error(), c.error) << c.json;
      EXPECT_EQ(config, before) << c.json;
    }
  }
}

// Both changes go to the same config in turn, so the second starts from the title "Q3" and the
// colour blue that the first left.
TEST(ProjectChangeRules, EffectsOnTheSettings) {
  auto config = base_config();
  ASSERT_TRUE(apply_project_change(config, *read_project_change(Json::parse(
                                               R"({"field":"title","title":"  Q3  "})")))
                  .ok());
  EXPECT_EQ(config.title, "Q3");
  // A title change leaves the look alone. This has to be checked before the second change, which
  // clears the colour.
  EXPECT_EQ(config.color, "blue");
  ASSERT_TRUE(apply_project_change(
                  config, *read_project_change(Json::parse(
                              R"({"field":"look","icon":{"kind":"initials","name":"x"}})")))
                  .ok());
  // A look replaces the icon as a whole: the old file icon.png is gone, and the stray name "x"
  // isn't stored.
  EXPECT_EQ(config.icon, (tools::ProjectIcon{"initials", std::nullopt, std::nullopt}));
  // Leaving the colour out of a look removes the stored one; it doesn't mean "keep blue".
  EXPECT_EQ(config.color, std::nullopt);
}

// The dumped text is compared, so the key order counts, and a field without a value must be left
// out and not written as null.
TEST(ProjectRecords, IconJson) {
  EXPECT_EQ(project_icon_json({"initials", std::nullopt, std::nullopt}).dump(),
            R"({"kind":"initials"})");
  EXPECT_EQ(project_icon_json({"preset", "sun", std::nullopt}).dump(),
            R"({"kind":"preset","name":"sun"})");
  EXPECT_EQ(project_icon_json({"image", std::nullopt, "icon.png"}).dump(),
            R"({"kind":"image","file":"icon.png"})");
}

// One, two and three input bytes cover both lengths of padding and none. The bytes FF FE FD give
// the six-bit values 63, 63, 59 and 61, so "//79" shows the standard alphabet with its slash and
// that bytes above 7F aren't taken as negative numbers.
TEST(ProjectRecords, Base64) {
  std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_standard(in), out);
}

}  // namespace
}  // namespace qm::desktop
