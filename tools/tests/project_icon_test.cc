// The one reader of a project's icon, as project.json holds it: the tagged
// object, the positional form and the reader's sentence for every other.
#include <gtest/gtest.h>

#include "tools/project_config.h"

namespace qm::tools::project_icon_test {
namespace {

// Each icon is read inside a full project.json text, and a good one is read again by
// read_project_icon from its JSON alone, so the two ways in cannot drift apart. Bad icons go
// through the config only.
TEST(ProjectIconReader, Table) {
  // In the tagged form a field the kind has no use for is ignored whatever its type: `initials`
  // reads with name 7 and file []. The positional form is strict instead, and its lengths count
  // what follows the kind, so ["preset","sun","moon"] is reported as length 2.
  struct Case {
    const char* icon;
    // Filled in the order kind, name, file, so {"preset", "sun", nullopt} is the preset called
    // sun. Error rows leave it empty and it is not compared.
    ProjectIcon read;  // when `error` is null
    // Compared whole with the config error's cause, so a change of wording in the reader breaks
    // the row.
    const char* error;
  } cases[] = {
      {R"({"kind":"initials"})", {"initials", std::nullopt, std::nullopt}, nullptr},
      {R"({"kind":"initials","name":7,"file":[]})",
       {"initials", std::nullopt, std::nullopt},
       nullptr},
      {R"({"name":"sun","kind":"preset"})", {"preset", "sun", std::nullopt}, nullptr},
      {R"({"kind":"image","file":"icon.png","name":5})",
       {"image", std::nullopt, "icon.png"},
       nullptr},
      {R"(["initials"])", {"initials", std::nullopt, std::nullopt}, nullptr},
      {R"(["preset","sun"])", {"preset", "sun", std::nullopt}, nullptr},
      {R"(["image","icon.png"])", {"image", std::nullopt, "icon.png"}, nullptr},
      {R"({})", {}, "missing field `kind`"},
      {R"([])", {}, "missing field `kind`"},
      {R"({"kind":"preset","kind":"image","name":"sun"})", {}, "duplicate field `kind`"},
      {R"({"kind":"preset","name":"a","name":"b"})", {}, "duplicate field `name`"},
      {R"({"kind":1})", {}, "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":null})", {}, "invalid type: null, expected variant identifier"},
      {R"([true,"sun"])", {}, "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":"Preset","name":"sun"})",
       {},
       "unknown variant `Preset`, expected one of `initials`, `preset`, `image`"},
      {R"(["emoji","x"])",
       {},
       "unknown variant `emoji`, expected one of `initials`, `preset`, `image`"},
      {R"({"kind":"preset"})", {}, "missing field `name`"},
      {R"({"kind":"image","name":"icon.png"})", {}, "missing field `file`"},
      {R"({"kind":"preset","name":["sun"]})", {}, "invalid type: sequence, expected a string"},
      {R"(["image",{"file":"x"}])", {}, "invalid type: map, expected a string"},
      {R"(7)", {}, "invalid type: integer `7`, expected internally tagged enum ProjectIcon"},
      {R"("preset")",
       {},
       "invalid type: string \"preset\", expected internally tagged enum ProjectIcon"},
      {R"(["preset"])",
       {},
       "invalid length 0, expected struct variant ProjectIcon::Preset with 1 element"},
      {R"(["image"])",
       {},
       "invalid length 0, expected struct variant ProjectIcon::Image with 1 element"},
      {R"(["preset","sun","moon"])", {}, "invalid length 2, expected 1 element in sequence"},
      {R"(["initials","x"])", {}, "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon);
    // The icon is joined in as raw text, so a repeated `kind` or `name` reaches the parser as
    // written. The rows that read show that the fields around it are valid, which leaves the icon
    // as the reason for an error.
    const std::string text = R"({"schema_version":2,"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                             R"("title":"T","created_by":"x","icon":)" +
                             std::string(c.icon) + "}";
    auto config = parse_project_config(text);
    if (c.error == nullptr) {
      ASSERT_TRUE(config.ok()) << config.error().cause;
      EXPECT_EQ(config->icon, c.read);
      // The page's form of the same icon reads the same.
      auto sent = read_project_icon(Json::parse(c.icon));
      ASSERT_TRUE(sent.ok()) << sent.error();
      EXPECT_EQ(*sent, c.read);
    } else {
      ASSERT_FALSE(config.ok());
      // The message is the same general sentence for each bad icon; what was wrong with it is in
      // the cause.
      EXPECT_EQ(config.error().message, "the project's settings can't be read");
      EXPECT_EQ(config.error().cause, c.error);
    }
  }
}

}  // namespace
}  // namespace qm::tools::project_icon_test
