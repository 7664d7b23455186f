#include "platform/credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fake_credentials.hpp"

namespace pc = platform::credentials;
using platform::Secret;
using ::testing::HasSubstr;

namespace {

// A session bus the Secret Service can be reached on: named by the environment or at
// the per-user default place.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return run != nullptr && *run != '\0' &&
         std::filesystem::is_socket(std::filesystem::path(run) / "bus", ec);
}

pc::Entry entry(const std::string& account, const std::string& service = "zarnu") {
  auto e = pc::Entry::make(service, account);
  EXPECT_TRUE(e.has_value()) << e.error().message;
  return *e;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Standard output and error of a shell command.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

}  // namespace

TEST(CredentialEntry, RefusesAccountsTheStoreCannotName) {
  struct Case {
    const char* what;
    std::string account;
    bool ok;
  };
  const Case cases[] = {
      {"513 bytes", std::string(513, 'a'), true},
      {"514 bytes", std::string(514, 'a'), false},
      {"514 bytes in 257 two-byte characters", repeat("\xC3\xBC", 257), false},
      {"a NUL character", std::string("al\0ice@srv", 10), false},
      {"invalid UTF-8", "alice\xFF@srv", false},
      {"a surrogate encoded in UTF-8", "alice\xED\xA0\x80@srv", false},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    const auto e = pc::Entry::make("zarnu", c.account);
    EXPECT_EQ(e.has_value(), c.ok) << c.what;
    if (!e) {
      EXPECT_FALSE(e.error().message.empty()) << c.what;
    }
  }
}

TEST(CredentialEntry, TargetIsAccountDotService) {
  EXPECT_EQ(entry("Alice@https://chat.example").target(), "Alice@https://chat.example.zarnu");
}

TEST(Secret, DebugFormsAreRedacted) {
  const Secret s("hunter2-token");
  EXPECT_EQ(fmt::format("{}", s), "<redacted>");
  EXPECT_EQ(fmt::format("[{:>12}]", s), "[  <redacted>]");
  std::ostringstream out;
  out << s;
  EXPECT_EQ(out.str(), "<redacted>");
  EXPECT_EQ(::testing::PrintToString(s), "<redacted>");
}

TEST(Secret, CopyKeepsTextMoveEmptiesSource) {
  Secret a("short");
  Secret b(std::string(100, 'k'));
  Secret copy = a;
  EXPECT_EQ(copy.expose(), "short");
  EXPECT_EQ(a.expose(), "short");
  Secret moved = std::move(b);
  EXPECT_EQ(moved.expose(), std::string(100, 'k'));
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  moved = std::move(a);
  EXPECT_EQ(moved.expose(), "short");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  copy = moved;
  EXPECT_EQ(copy.expose(), "short");
}

// The same behaviour from the fake and from the Secret Service.
struct FakeBackend {
  static bool available() { return true; }
  static pc::Store& store() {
    static pc::FakeStore fake;
    return fake;
  }
};

struct SecretServiceBackend {
  static bool available() { return session_bus_known(); }
  static pc::Store& store() { return pc::system_store(); }
};

template <class Backend>
class StoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Backend::available()) GTEST_SKIP() << "no session bus: no Secret Service to test";
  }
  void TearDown() override {
    for (const auto& e : written_) (void)store().remove(e);
  }

  pc::Store& store() { return Backend::store(); }

  // An account of this test alone, removed again at the end.
  pc::Entry fresh(const std::string& name, const std::string& service = "zarnu") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const char* type = info->type_param() != nullptr ? info->type_param() : "";
    auto e =
        entry(fmt::format("{}-{}{}@zarnu-test-{}.invalid", name, info->name(), type, ::getpid()),
              service);
    written_.push_back(e);
    return e;
  }

 private:
  std::vector<pc::Entry> written_;
};

class BackendNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, FakeBackend> ? "Fake" : "SecretService";
  }
};

using Backends = ::testing::Types<FakeBackend, SecretServiceBackend>;
TYPED_TEST_SUITE(StoreContract, Backends, BackendNames);

TYPED_TEST(StoreContract, WriteReplacesAndReadGivesTheLastSecret) {
  const auto e = this->fresh("alice");
  ASSERT_TRUE(this->store().write(e, Secret("first")));
  ASSERT_TRUE(this->store().write(e, Secret("second")));
  const auto got = this->store().read(e);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->expose(), "second");
}

TYPED_TEST(StoreContract, MissingEntryIsNotFound) {
  const auto e = this->fresh("nobody");
  const auto got = this->store().read(e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, pc::ErrorKind::NotFound);
  const auto removed = this->store().remove(e);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, pc::ErrorKind::NotFound);
}

TYPED_TEST(StoreContract, RemoveTakesOnlyItsOwnEntry) {
  const auto mine = this->fresh("alice");
  const auto other = this->fresh("bob");
  ASSERT_TRUE(this->store().write(mine, Secret("a")));
  ASSERT_TRUE(this->store().write(other, Secret("b")));
  ASSERT_TRUE(this->store().remove(mine));
  EXPECT_EQ(this->store().read(mine).error().kind, pc::ErrorKind::NotFound);
  const auto kept = this->store().read(other);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->expose(), "b");
}

TYPED_TEST(StoreContract, NamesAreComparedExactly) {
  const auto lower = this->fresh("alice");
  ASSERT_TRUE(this->store().write(lower, Secret("token")));
  const auto upper = this->fresh("ALICE");
  EXPECT_EQ(this->store().read(upper).error().kind, pc::ErrorKind::NotFound);
  const auto other_service = this->fresh("alice", "zarnu-other");
  EXPECT_EQ(this->store().read(other_service).error().kind, pc::ErrorKind::NotFound);
}

TYPED_TEST(StoreContract, KeepsAnyTextUpToTheLimit) {
  const std::string cases[] = {
      "",
      "p\xC3\xA4sswort \xF0\x9F\x98\x80",  // two-byte and four-byte characters
      std::string(1280, 'x'),              // 2560 bytes as UTF-16
      repeat("\xF0\x9F\x98\x80", 640),     // 640 surrogate pairs: 2560 bytes
  };
  for (const auto& text : cases) {
    const auto e = this->fresh(fmt::format("len{}", text.size()));
    const auto written = this->store().write(e, Secret(text));
    ASSERT_TRUE(written) << text.size() << ": " << written.error().message;
    const auto got = this->store().read(e);
    ASSERT_TRUE(got) << text.size();
    EXPECT_EQ(got->expose(), text);
  }
}

TYPED_TEST(StoreContract, RefusesSecretsItCannotKeep) {
  const std::string cases[] = {
      std::string(1281, 'x'),                 // 2562 bytes as UTF-16
      repeat("\xF0\x9F\x98\x80", 640) + "x",  // 2562 bytes
      "token\xFF",                            // not UTF-8
  };
  for (const auto& text : cases) {
    const auto e = this->fresh(fmt::format("len{}", text.size()));
    const auto written = this->store().write(e, Secret(text));
    ASSERT_FALSE(written) << text.size();
    EXPECT_EQ(written.error().kind, pc::ErrorKind::Failed);
    EXPECT_EQ(this->store().read(e).error().kind, pc::ErrorKind::NotFound) << text.size();
  }
}

// What other Secret Service clients see of an entry, and what they plant.
class SecretServiceItem : public StoreContract<SecretServiceBackend> {};

TEST_F(SecretServiceItem, CarriesServiceAccountAndTargetLabel) {
  const auto e = fresh("alice");
  ASSERT_TRUE(store().write(e, Secret("tok-123")));
  const std::string seen =
      run(fmt::format("secret-tool search --all service zarnu account '{}'", e.account()));
  EXPECT_THAT(seen, HasSubstr("label = " + e.target()));
  EXPECT_THAT(seen, HasSubstr("attribute.service = zarnu"));
  EXPECT_THAT(seen, HasSubstr("attribute.account = " + e.account()));
  EXPECT_EQ(run(fmt::format("secret-tool lookup service zarnu account '{}'", e.account())),
            "tok-123");
}

TEST_F(SecretServiceItem, ReadsAnEntryPlantedByAnotherClient) {
  const auto e = fresh("planted");
  run(
      fmt::format("printf %s planted-secret | secret-tool store --label=x service zarnu "
                  "account '{}'",
                  e.account()));
  const auto got = store().read(e);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->expose(), "planted-secret");
  ASSERT_TRUE(store().remove(e));
  EXPECT_EQ(run(fmt::format("secret-tool lookup service zarnu account '{}'", e.account())), "");
}

// With no session bus at all, every operation fails (and none reports "not found").
TEST(NoSecretService, EveryOperationFails) {
  if (session_bus_known()) GTEST_SKIP() << "a session bus is present";
  auto& store = pc::system_store();
  const auto e = entry("alice@srv");
  const auto written = store.write(e, Secret("token"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, pc::ErrorKind::Failed);
  EXPECT_FALSE(written.error().message.empty());
  const auto got = store.read(e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, pc::ErrorKind::Failed);
  const auto removed = store.remove(e);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, pc::ErrorKind::Failed);
}
