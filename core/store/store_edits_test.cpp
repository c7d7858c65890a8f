// test-label: store
#include "core/store/store_edits.h"

#include <gtest/gtest.h>

namespace velmoran::core {
namespace {

// Checks the in-memory edits of profiles and overrides on small hand-built lists, without touching
// a file. The builders set only an id and a name on otherwise default profiles and put them into a
// default document. The tests edit such lists and then compare single fields or whole lists; a
// copy taken beforehand shows that an edit with an unknown id changes nothing. Removal and the
// error notes act on every entry with the id, while selection and the setters go by the first.
Profile profile(std::string id, std::string name = "") {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// The active id is stored as given, without a check that one of the profiles carries it.
StoreSchema with_profiles(std::vector<Profile> profiles, std::optional<std::string> active) {
  StoreSchema s = default_store_schema();
  s.profiles = std::move(profiles);
  s.active_profile = std::move(active);
  return s;
}

std::vector<std::string> ids(const StoreSchema& s) {
  std::vector<std::string> out;
  for (const auto& p : s.profiles) out.push_back(p.id);
  return out;
}

TEST(StoreEdits, RemovingProfilesKeepsTheActiveReferenceValid) {
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::optional<std::string> active;
    std::string remove;
    std::vector<std::string> after;
    std::optional<std::string> active_after;
  };
  // In the last case both entries "a" go at once, so the active id passes to "b"; were only the
  // first removed, it would still name the second "a".
  const Case cases[] = {
      {"active removed, first remaining takes over", {"a", "b", "c"}, "b", "b", {"a", "c"}, "a"},
      {"only profile removed", {"a"}, "a", "a", {}, std::nullopt},
      {"inactive removed", {"a", "b"}, "b", "a", {"b"}, "b"},
      {"duplicate ids all go", {"a", "b", "a"}, "a", "a", {"b"}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Profile> ps;
    for (const auto& id : c.before) ps.push_back(profile(id));
    StoreSchema s = with_profiles(ps, c.active);
    ASSERT_TRUE(remove_profile_from_store(s, c.remove));
    EXPECT_EQ(ids(s), c.after);
    EXPECT_EQ(s.active_profile, c.active_after);
  }
  StoreSchema s = with_profiles({profile("a"), profile("b")}, "a");
  const StoreSchema before = s;
  // "A" and "a" differ only in case, so the exact byte comparison finds nothing to remove.
  auto missing = remove_profile_from_store(s, "A");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "profile A not found");
  // Comparing the whole document covers the active id as well as the list.
  EXPECT_EQ(s, before);
}

TEST(StoreEdits, SelectAndSettersMatchExactIdsAndActOnTheFirst) {
  // The two "Home" entries differ in name, which tells below which of them a lookup reached.
  StoreSchema s = with_profiles({profile("Home", "first"), profile("Home", "second"), profile("work")}, "work");
  EXPECT_EQ(select_active_profile(s, "home").error(), "profile home not found");
  // A failed selection leaves the earlier choice in place instead of clearing it.
  EXPECT_EQ(s.active_profile, "work");
  ASSERT_TRUE(select_active_profile(s, "Home"));
  EXPECT_EQ(s.active_profile, "Home");
  EXPECT_EQ(find_profile(s.profiles, "Home")->name, "first");
  // A trailing space is enough to make another id: nothing is trimmed.
  EXPECT_EQ(find_profile(s.profiles, "Home "), nullptr);

  UpdateOutcome outcome{false, std::nullopt, "timeout", 42};
  ASSERT_TRUE(set_profile_last_update(s.profiles, "Home", outcome));
  EXPECT_EQ(s.profiles[0].last_update, outcome);
  // The second "Home" still has no outcome, so the setter stopped at the first match.
  EXPECT_FALSE(s.profiles[1].last_update);
  EXPECT_EQ(set_profile_last_update(s.profiles, "nope", outcome).error(), "profile nope not found");

  // Planted so that the next call has something to clear: passing no traffic removes the old
  // figures rather than keeping them.
  s.profiles[0].traffic = TrafficInfo{1, 2, 3, 4};
  ASSERT_TRUE(set_profile_content(s.profiles, "Home", "new: yaml", 1700000000, std::nullopt));
  EXPECT_EQ(s.profiles[0].content, "new: yaml");
  EXPECT_EQ(s.profiles[0].last_updated, 1700000000u);
  EXPECT_FALSE(s.profiles[0].traffic);
  ASSERT_TRUE(set_profile_content(s.profiles, "Home", "again", 5, TrafficInfo{9, 8, 7, 6}));
  EXPECT_EQ(s.profiles[0].traffic, (TrafficInfo{9, 8, 7, 6}));
  const auto profiles_before = s.profiles;
  EXPECT_FALSE(set_profile_content(s.profiles, "nope", "x", 1, std::nullopt));
  EXPECT_EQ(s.profiles, profiles_before);
}

TEST(StoreEdits, OverrideLastErrorIsSetOnEveryMatchAndCleared) {
  // The two "o" entries stand on either side of "p", whose old note shows whether an edit strays
  // to a neighbour.
  std::vector<OverrideDef> overrides{{"o", "a", OverrideKind::Merge, true, "", std::nullopt},
                                     {"p", "b", OverrideKind::Script, true, "", "old"},
                                     {"o", "c", OverrideKind::Merge, true, "", std::nullopt}};
  set_override_last_error(overrides, "o", "bad yaml");
  EXPECT_EQ(overrides[0].last_error, "bad yaml");
  EXPECT_EQ(overrides[2].last_error, "bad yaml");
  EXPECT_EQ(overrides[1].last_error, "old");
  set_override_last_error(overrides, "p", std::nullopt);
  EXPECT_FALSE(overrides[1].last_error);
  const auto before = overrides;
  set_override_last_error(overrides, "none", "x");
  EXPECT_EQ(overrides, before);
}

// A render on a copy noted o1 and o2; the live document got a newer note for o3 meanwhile.
TEST(StoreEdits, OnlyTheNotesOfTheOverridesARenderRanGoBackToTheLiveDocument) {
  auto def = [](const char* id, std::optional<std::string> note) {
    return OverrideDef{id, id, OverrideKind::Merge, true, "", std::move(note)};
  };
  std::vector<OverrideDef> live{def("o1", "old failure"), def("o2", std::nullopt), def("o3", "validated meanwhile"),
                                def("o4", "untouched")};
  // The copy's o1 has no note, so carrying it over must clear the live "old failure". Its o3 is
  // empty too, but o3 is not among the noted ids and the live note stays.
  const std::vector<OverrideDef> copy{def("o1", std::nullopt), def("o2", "failed now"), def("o3", std::nullopt),
                                      def("o5", "not in the live document")};
  // o5 is noted and present in the copy but not in the live list: it is passed over, not added.
  copy_override_errors(live, copy, std::vector<std::string>{"o1", "o2", "o5"});
  EXPECT_EQ(live, (std::vector<OverrideDef>{def("o1", std::nullopt), def("o2", "failed now"),
                                            def("o3", "validated meanwhile"), def("o4", "untouched")}));
}

}  // namespace
}  // namespace velmoran::core
