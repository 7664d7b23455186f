/*
 * Checks the functions that turn raw system facts into the text for the operating system and the
 * graphics adapters. The formatting functions take plain strings, so their tests are tables of
 * inputs with the exact text expected. The functions that read files take their paths or root
 * directory as arguments, which lets the fixture build a small tree in a temporary directory and
 * point them at it. The check of os_version and kernel_release reads the machine the test runs on,
 * so it asks for no more than text that is not empty.
 */
#include "sysinfo/sysinfo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace si = zarnu::sysinfo;

namespace {

// Gives each test its own directory, made by SetUp and removed with its contents by TearDown.
// Suites use it through aliases, so each has its own name while the code is shared.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zarnu-sysinfo-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Parent directories come first because ofstream does not create them. The temporary stream
  // closes at the end of its statement, so the file is complete when this returns.
  void write(const fs::path& relative, std::string_view content) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }

  fs::path root_;
};

TEST(FormatWindowsVersion, Examples) {
  struct Case {
    const char *product, *display, *build;
    // Without a value no revision is added. With one it still needs a build to follow: an empty
    // build and 4317 give just "Windows".
    std::optional<std::uint32_t> ubr;
    const char* expected;
  };
  // The build decides between 10 and 11, whatever the product says: 21999 stays Windows 10 and
  // 22000 becomes Windows 11. A server name keeps its own year even at build 26100.
  const Case cases[] = {
      {"Windows 10 Pro", "23H2", "22631", 4317, "Windows 11 Pro 23H2 build 22631.4317"},
      {"Windows 10 Pro", "23H2", "19045", 5011, "Windows 10 Pro 23H2 build 19045.5011"},
      {"Windows 10 Pro", "", "21999", std::nullopt, "Windows 10 Pro build 21999"},
      {"Windows 10 Pro", "", "22000", std::nullopt, "Windows 11 Pro build 22000"},
      {"Windows 10", "21H2", "22000", 1, "Windows 11 21H2 build 22000.1"},
      {"Windows Server 2022 Datacenter", "21H2", "26100", 7,
       "Windows Server 2022 Datacenter 21H2 build 26100.7"},
      {"", "", "", std::nullopt, "Windows"},
      {"", "", "", 4317, "Windows"},
      {"Windows 10 Pro", "22H2", "", 4317, "Windows 10 Pro 22H2"},
      // Trimmed parts; a build with "+" still parses as a number.
      {"  Windows 10 Home\t", " 23H2 ", " +22631 ", 1, "Windows 11 Home 23H2 build +22631.1"},
      // A build that is no 32-bit number keeps the product.
      {"Windows 10 Pro", "", "4294967296", std::nullopt, "Windows 10 Pro build 4294967296"},
      {"Windows 10 Pro", "", "22631a", std::nullopt, "Windows 10 Pro build 22631a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(si::format_windows_version(c.product, c.display, c.build, c.ubr), c.expected)
        << c.product << "|" << c.display << "|" << c.build;
}

TEST(FormatOsVersion, NameVersionKernel) {
  EXPECT_EQ(si::format_os_version("Debian GNU/Linux", "12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm) kernel 6.1.0-18-amd64");
  EXPECT_EQ(si::format_os_version(" Arch Linux ", "", "6.9.1"), "Arch Linux kernel 6.9.1");
  // An empty name becomes "Linux", while an empty version or kernel leaves out its whole part, the
  // word "kernel" included.
  EXPECT_EQ(si::format_os_version("", "", ""), "Linux");
  EXPECT_EQ(si::format_os_version("", "12", ""), "Linux 12");
}

TEST(PickGpuName, DistinctNamesWithoutSoftwareAdapter) {
  struct Case {
    std::vector<std::string> names;
    const char* expected;
  };
  // Names are trimmed before they are compared, so " D " and "D" count once, and the order of
  // first appearance is kept.
  const Case cases[] = {
      {{"D", "Microsoft Basic Render Driver", "D"}, "D"},
      {{"D", "E"}, "D, E"},
      {{" D ", "D", "E", "  "}, "D, E"},
      {{}, "unknown"},
      {{"Microsoft Basic Render Driver", ""}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(si::pick_gpu_name(c.names), c.expected);
}

TEST(OsReleaseValue, ShellStyleAssignments) {
  const std::string content =
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION='12 (bookworm)'\n"
      "ID=debian\n"
      "  PRETTY_NAME=\"say \\\"hi\\\" \\$5 \\n\"  \n"
      "VERSION_ID=1\n"
      "VERSION_ID=2\n"
      "EMPTY=\n"
      "#HOME_URL=x";
  EXPECT_EQ(si::os_release_value(content, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(si::os_release_value(content, "VERSION"), "12 (bookworm)");
  EXPECT_EQ(si::os_release_value(content, "ID"), "debian");
  // Inside double quotes a backslash is dropped before a quote or a dollar sign, but the sequence
  // \n stays as two characters and does not become a line break.
  EXPECT_EQ(si::os_release_value(content, "PRETTY_NAME"), "say \"hi\" $5 \\n");
  // The later of two assignments wins.
  EXPECT_EQ(si::os_release_value(content, "VERSION_ID"), "2");
  EXPECT_EQ(si::os_release_value(content, "EMPTY"), "");
  // A commented assignment and an absent key both read as empty, the same as EMPTY above.
  EXPECT_EQ(si::os_release_value(content, "HOME_URL"), "");
  EXPECT_EQ(si::os_release_value(content, "VERSION_CODENAME"), "");
}

using ReadOsRelease = TempDir;

TEST_F(ReadOsRelease, FirstFileThatExists) {
  write("usr/os-release", "NAME=Fallback\nVERSION=1\n");
  const std::string etc = (root_ / "etc/os-release").string();
  const std::string usr = (root_ / "usr/os-release").string();
  // The views point into etc and usr, which must outlive the array. The etc file does not exist
  // yet, so the first lookup has to go on to the second path.
  const std::array<std::string_view, 2> files = {etc, usr};
  EXPECT_EQ(si::read_os_release("NAME", files), "Fallback");

  write("etc/os-release", "NAME=First\n");
  EXPECT_EQ(si::read_os_release("NAME", files), "First");
  EXPECT_EQ(si::read_os_release("VERSION", files), "") << "only the first file counts";

  const std::array<std::string_view, 1> none = {"/nonexistent/os-release"};
  EXPECT_EQ(si::read_os_release("NAME", none), "");
}

TEST(OsVersion, NeverEmpty) {
  EXPECT_FALSE(si::os_version().empty());
  EXPECT_FALSE(si::kernel_release().empty());
}

TEST(FormatDrmAdapter, IdsVendorAndDriver) {
  // The ids lose their 0x prefix and line break and come out in lower case, so 0x10DE becomes
  // 10de.
  EXPECT_EQ(si::format_drm_adapter("0x8086\n", "0x46a6\n", "i915"), "Intel 8086:46a6 (i915)");
  EXPECT_EQ(si::format_drm_adapter("0x10DE", "0x2684", ""), "NVIDIA 10de:2684");
  // A vendor without a known name leaves the ids to stand alone.
  EXPECT_EQ(si::format_drm_adapter("0x1d0f", "0x1111", "efidrm"), "1d0f:1111 (efidrm)");
  EXPECT_EQ(si::format_drm_adapter("", "", "vc4"), "vc4");
  // One id that does not parse discards both, and the driver name is all that remains.
  EXPECT_EQ(si::format_drm_adapter("garbage", "0x1", "vc4"), "vc4");
  EXPECT_EQ(si::format_drm_adapter("", "", ""), "");
}

using AdapterNames = TempDir;

TEST_F(AdapterNames, CardsInOrderWithoutConnectorsOrSoftwareDevices) {
  // An empty vendor or device writes no file at all, which is how card3 ends up with a driver and
  // no ids.
  auto card = [&](const std::string& name, std::string_view vendor, std::string_view device,
                  std::string_view driver) {
    if (!vendor.empty()) write(name + "/device/vendor", vendor);
    if (!device.empty()) write(name + "/device/device", device);
    write(name + "/device/uevent", "MAJOR=226\nDRIVER=" + std::string(driver) + "\nPCI_ID=x\n");
  };
  // Written out of order on purpose: the cards must come back by number, with card10 last, where a
  // plain text sort would put it before card2.
  card("card10", "0x1002", "0x73bf", "amdgpu");
  card("card2", "0x10de", "0x2684", "nvidia");
  card("card0", "0x8086", "0x46a6", "i915");
  card("card1", "", "", "vkms");
  card("card3", "", "", "vc4");
  write("card0-DP-1/status", "connected\n");
  write("renderD128/dev", "226:128\n");
  write("version", "drm 1.1.0\n");
  fs::create_directories(root_ / "card4");  // nothing readable

  const std::vector<std::string> expected = {"Intel 8086:46a6 (i915)", "NVIDIA 10de:2684 (nvidia)",
                                             "vc4", "AMD 1002:73bf (amdgpu)"};
  EXPECT_EQ(si::adapter_names(root_), expected);
  EXPECT_EQ(si::gpu_name(root_),
            "Intel 8086:46a6 (i915), NVIDIA 10de:2684 (nvidia), vc4, AMD 1002:73bf (amdgpu)");
}

TEST_F(AdapterNames, NoDevicesGiveUnknown) {
  EXPECT_TRUE(si::adapter_names(root_ / "missing").empty());
  EXPECT_EQ(si::gpu_name(root_), "unknown");
}

}  // namespace
