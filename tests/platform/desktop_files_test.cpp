// Steam's files through the bounded KeyValues reader, and process images under Wine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <platform/desktop.hpp>
#include <platform/keyvalues.hpp>

namespace {

namespace fs = std::filesystem;
namespace kv = platform::keyvalues;

TEST(PlatformKeyValues, ReadsNestedPairs) {
  auto root = kv::parse(R"(// comment
"Registry" { "HKCU" { Software { "Valve" { "Steam" {
  "RunningAppID"  "620"   [$LINUX]
  "Apps" { "620" { "name" "Rocket \"League\"\\x" } }
} } } } })");
  ASSERT_TRUE(root) << root.error();
  const auto* name =
      root->find_path({"registry", "hkcu", "software", "valve", "steam", "apps", "620", "NAME"});
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->value, "Rocket \"League\"\\x");
  EXPECT_EQ(
      root->find_path({"Registry", "HKCU", "Software", "Valve", "Steam", "RunningAppID"})->value,
      "620");
}

TEST(PlatformKeyValues, MalformedAndOverLimits) {
  std::string deep;
  for (int i = 0; i < 33; ++i) deep += "\"k\" { ";
  for (int i = 0; i < 33; ++i) deep += "} ";
  std::string ok_deep;
  for (int i = 0; i < 32; ++i) ok_deep += "\"k\" { ";
  for (int i = 0; i < 32; ++i) ok_deep += "} ";
  const std::string long_token = "\"k\" \"" + std::string(kv::MAX_TOKEN_BYTES + 1, 'a') + "\"";
  const std::string fine_token = "\"k\" \"" + std::string(kv::MAX_TOKEN_BYTES, 'a') + "\"";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"\"a\" { \"b\" \"c\"", false},  // cut short inside a block
      {"\"a\" \"unterminated", false},
      {"\"a\"", false},
      {"} ", false},
      {"{ \"a\" \"b\" }", false},
      {deep, false},
      {ok_deep, true},
      {long_token, false},
      {fine_token, true},
      {"", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kv::parse(c.text).has_value(), c.ok) << c.text.substr(0, 40);
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zarnu-steam-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / ".steam" / "steam" / "steamapps");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  static std::string registry(const std::string& running, const std::string& apps = "") {
    return "\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" { \"RunningAppID\" \"" +
           running + "\" \"Apps\" { " + apps + " } } } } } }";
  }
  fs::path dir_;
};

using PlatformSteamGame = TempHome;

TEST_F(PlatformSteamGame, RegistryNameThenManifest) {
  using platform::desktop::SteamGame;
  EXPECT_EQ(platform::desktop::steam_running_game(dir_), std::nullopt);  // no registry.vdf
  write(".steam/registry.vdf", registry("0"));
  EXPECT_EQ(platform::desktop::steam_running_game(dir_), std::nullopt);
  write(".steam/registry.vdf", registry("620", "\"620\" { \"name\" \"  Rocket League \" }"));
  EXPECT_EQ(platform::desktop::steam_running_game(dir_), (SteamGame{620, "Rocket League"}));

  write(".steam/registry.vdf", registry("570", "\"570\" { \"name\" \"\" }"));
  EXPECT_EQ(platform::desktop::steam_running_game(dir_), (SteamGame{570, std::nullopt}));
  const fs::path library = dir_ / "games";
  write(".steam/steam/steamapps/libraryfolders.vdf",
        "\"libraryfolders\" { \"0\" { \"path\" \"" + (dir_ / "none").string() +
            "\" } \"1\" { \"path\" \"" + library.string() + "\" } }");
  write("games/steamapps/appmanifest_570.acf",
        "\"AppState\" { \"appid\" \"570\" \"name\" \"Dota 2\" }");
  EXPECT_EQ(platform::desktop::steam_running_game(dir_), (SteamGame{570, "Dota 2"}));
}

TEST_F(PlatformSteamGame, MalformedMeansNoGame) {
  write(".steam/registry.vdf", registry("abc"));
  EXPECT_EQ(platform::desktop::steam_running_game(dir_), std::nullopt);
  write(".steam/registry.vdf", registry("620").substr(0, 60));  // cut short
  EXPECT_EQ(platform::desktop::steam_running_game(dir_), std::nullopt);
  // 5 MiB of valid text is over the file bound.
  std::string big = registry("620", "\"620\" { \"name\" \"Rocket\" }") + " ";
  big.resize(5 * 1024 * 1024, ' ');
  write(".steam/registry.vdf", big);
  EXPECT_EQ(platform::desktop::steam_running_game(dir_), std::nullopt);
  write(".steam/registry.vdf", registry("570"));
  write(".steam/steam/steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" {");
  EXPECT_EQ(platform::desktop::steam_running_game(dir_), std::nullopt);
}

TEST(PlatformProcessImage, WineProgramAndPlainImages) {
  using platform::desktop::image_from;
  using namespace std::string_literals;
  EXPECT_EQ(image_from("/usr/bin/game", ""), "/usr/bin/game");
  EXPECT_EQ(image_from("/usr/lib/wine/wine64-preloader", "C:\\Games\\Rocket\\rocket.exe\0-x\0"s),
            "C:\\Games\\Rocket\\rocket.exe");
  EXPECT_EQ(image_from("/usr/bin/wine", "/usr/bin/wine\0Z:\\home\\u\\g.exe\0"s),
            "Z:\\home\\u\\g.exe");
  EXPECT_EQ(image_from("/usr/bin/wine-preloader", ""), std::nullopt);
  EXPECT_EQ(platform::desktop::process_image(static_cast<std::uint32_t>(::getpid())),
            fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(platform::desktop::process_image(0), std::nullopt);
}

}  // namespace
