#include <gtest/gtest.h>

#include <string>

#include "activity/activity.hpp"

namespace zarnu::activity {
namespace {

TEST(ActivityCleanTitle, Table) {
  struct Case {
    std::string title;
    std::string name;
  } cases[] = {
      {"Some Game\u2122 - v1.10.1", "Some Game"},
      {"Some Game | DX12", "Some Game"},
      {"Some Game - (Early Access)", "Some Game"},
      {"Some Game - Chapter 1", "Some Game - Chapter 1"},
      {"Game - Build 1234", "Game"},
      {"Game - Build notes", "Game - Build notes"},
      {"Game - 2", "Game - 2"},
      {"Game - 1.0", "Game"},
      {"Game \u2014 [Demo]", "Game"},
      {"Game \u2013 Ver. 3", "Game"},
      {"Game - Update", "Game - Update"},
      {"Game - Demo2", "Game - Demo2"},  // the word goes on with a digit
      {"Game - Steam: online", "Game"},
      {"Game - steamy", "Game - steamy"},
      {"Game - 64 bit", "Game"},
      {"Game - v2_beta", "Game"},
      {"Game - 2b", "Game - 2b"},        // no "v" and no "."
      {"Game - ()", "Game"},             // an empty tail is noise
      {" - v1.0", "- v1.0"},             // an empty head keeps the text
      {"A - B - v1.0", "A - B - v1.0"},  // only the first separator is tried
      {"  Big\t\tGame\u00ae\x01 Two \u00a9 ", "Big Game Two"},
      {"Game\x7f\xc2\x85Two", "Game Two"},
      {"", ""},
      {"\u2122", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.title), c.name) << c.title;
}

TEST(ActivityCleanTitle, Shorten) {
  const std::string sixty(60, 'x');
  EXPECT_EQ(shorten(sixty), std::string(47, 'x') + "\u2026");
  EXPECT_EQ(clean_title(sixty), std::string(47, 'x') + "\u2026");
  const std::string fortyeight(48, 'y');
  EXPECT_EQ(shorten(fortyeight), fortyeight);
  // Trailing spaces before the cut go; characters count, not bytes.
  EXPECT_EQ(shorten(std::string(45, 'a') + "  " + std::string(10, 'b')),
            std::string(45, 'a') + "\u2026");
  std::string accents;
  for (int i = 0; i < 49; ++i) accents += "\u00e9";
  std::string cut;
  for (int i = 0; i < 47; ++i) cut += "\u00e9";
  EXPECT_EQ(shorten(accents), cut + "\u2026");
}

TEST(ActivityNameFromExe, Table) {
  struct Case {
    std::string file;
    std::string name;
  } cases[] = {
      {"space_miner 2.exe", "Space Miner 2"},
      {"game", "Game"},
      {".hidden", ".hidden"},
      {"__a__b.x.exe", "A B.x"},
      {"mygame.x86_64", "Mygame"},
      {"___.exe", ""},
      {"\u00e9t\u00e9.exe", "\u00e9t\u00e9"},
      {std::string(60, 'q') + ".exe", "Q" + std::string(46, 'q') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_from_exe(c.file), c.name) << c.file;
}

TEST(ActivityLists, LauncherFoldersAndTools) {
  EXPECT_TRUE(in_launcher_folder("c:\\program files (x86)\\steam\\steamapps\\common\\g\\g.exe"));
  EXPECT_TRUE(in_launcher_folder("/home/u/.local/share/Steam/steamapps/common/Game/game"));
  EXPECT_TRUE(in_launcher_folder("d:/games/battle.net/x.exe"));
  EXPECT_TRUE(in_launcher_folder("c:\\xboxgames\\halo\\halo.exe"));
  EXPECT_FALSE(in_launcher_folder("/home/u/steamapps/game"));
  EXPECT_FALSE(in_launcher_folder("c:\\games\\epic gamesx\\a.exe"));

  struct Case {
    SteamGame game;
    bool tool;
  } cases[] = {
      {{431960, "Wallpaper Engine"}, true},
      {{7, std::nullopt}, true},
      {{1628350, "Some Game"}, true},
      {{999, "  Proton 8.0 "}, true},
      {{999, "Steam Linux Runtime 3.0 (sniper)"}, true},
      {{999, "SteamVR"}, true},
      {{999, "Lossless Scaling"}, true},
      {{999, "Steam Deck Tools"}, false},
      {{999, std::nullopt}, false},
      {{570, "Dota 2"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_steam_tool(c.game), c.tool) << c.game.app_id;
  EXPECT_TRUE(is_excluded_exe("firefox.exe"));
  EXPECT_FALSE(is_excluded_exe("firefox"));
}

}  // namespace
}  // namespace zarnu::activity
