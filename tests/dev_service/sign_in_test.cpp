/*
 * Tests SignIn's password sign-in and its sessions kept in a SQLite store. start() simulates a
 * service restart by reopening the store in the same folder, with a clock the test moves through
 * now_s_. The tests check the cookies that are accepted, session expiry across restarts, and that
 * neither tokens nor the password reach the disk in plain form.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "sign_in.h"
#include "store.h"
#include "support/temp_dir.h"

namespace devsvc {
namespace {
namespace fs = std::filesystem;

constexpr const char* kPassword = "cavalo correto bateria 25";

// Concatenates the bytes of every regular file under dir, so a plain-text search covers the
// database and any side files.
std::string everything_under(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

class DevServiceSignIn : public ::testing::Test {
 protected:
  // The hash is computed once for the whole suite and shared by every test through the static
  // pointer.
  static void SetUpTestSuite() {
    auto hash = hash_password(kPassword);
    ASSERT_TRUE(hash.ok());
    hash_ = new std::string(*hash);
  }
  static void TearDownTestSuite() { delete hash_; }

  void SetUp() override {
    dir_ = lumo::testing::fresh_test_dir("dev-service-sign-in-" +
                                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    start();
  }
  // A service start: the store opened again, a new SignIn on the same clock.
  void start() {
    // sign_in_ is released before store_ because it was given store_'s raw pointer.
    sign_in_.reset();
    store_.reset();
    auto opened = open_sqlite_store(dir_);
    ASSERT_TRUE(opened.ok());
    store_ = std::move(opened).value();
    // The clock reads now_s_ at each call, so advancing now_s_ moves time for the live SignIn.
    sign_in_ = std::make_unique<SignIn>(*hash_, [this] { return now_s_; });
    sign_in_->keep_sessions_in(store_.get());
  }
  static std::string cookie(const std::string& value) { return std::string(SignIn::kCookie) + "=" + value; }

  static std::string* hash_;
  fs::path dir_;
  int64_t now_s_ = 1'800'000'000;
  std::unique_ptr<Store> store_;
  std::unique_ptr<SignIn> sign_in_;
};
std::string* DevServiceSignIn::hash_ = nullptr;

TEST_F(DevServiceSignIn, ASessionOutlivesARestartUntilItEnds) {
  EXPECT_FALSE(sign_in_->sign_in("senha errada"));
  auto issued = sign_in_->sign_in(kPassword);
  ASSERT_TRUE(issued);
  // An issued session value is 64 characters, which the cut-short case below relies on.
  EXPECT_EQ(issued->size(), 64u);
  EXPECT_TRUE(sign_in_->signed_in(cookie(*issued)));

  start();
  const struct {
    const char* name;
    std::string header;
    bool accepted;
  } cases[] = {
      {"the cookie issued", cookie(*issued), true},
      {"among other cookies", "tema=escuro; " + cookie(*issued) + "; idioma=pt", true},
      {"unknown session", cookie(std::string(64, '0')), false},
      {"the cookie cut short", cookie(issued->substr(0, 63)), false},
      {"empty value", cookie(""), false},
      {"the value under another name", "outra=" + *issued, false},
      {"no cookie", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign_in_->signed_in(c.header), c.accepted);
  }

  // A session is still accepted one second before kSessionSeconds have passed and refused at
  // exactly that age. It stays refused after a restart.
  now_s_ += SignIn::kSessionSeconds - 1;
  start();
  EXPECT_TRUE(sign_in_->signed_in(cookie(*issued)));
  now_s_ += 1;
  EXPECT_FALSE(sign_in_->signed_in(cookie(*issued)));
  start();
  EXPECT_FALSE(sign_in_->signed_in(cookie(*issued)));
}

TEST_F(DevServiceSignIn, EachSignInIsItsOwnSessionKeptOnlyAsAHash) {
  auto first = sign_in_->sign_in(kPassword);
  now_s_ += 10;
  auto second = sign_in_->sign_in(kPassword);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // A later sign-in clears out ended sessions, never live ones.
  now_s_ += SignIn::kSessionSeconds - 5;
  ASSERT_TRUE(sign_in_->sign_in(kPassword));
  EXPECT_FALSE(sign_in_->signed_in(cookie(*first)));
  EXPECT_TRUE(sign_in_->signed_in(cookie(*second)));

  // Both objects are destroyed before the scan, so the store has closed its files.
  sign_in_.reset();
  store_.reset();
  const std::string written = everything_under(dir_);
  EXPECT_EQ(written.find(*first), std::string::npos);
  EXPECT_EQ(written.find(*second), std::string::npos);
  EXPECT_EQ(written.find(kPassword), std::string::npos);
}

TEST_F(DevServiceSignIn, WithoutAStoreNobodySignsIn) {
  // With a password hash but no store, sign-in is required yet can never succeed. Without a hash,
  // required() is false.
  SignIn alone(*hash_);
  EXPECT_TRUE(alone.required());
  EXPECT_FALSE(alone.sign_in(kPassword));
  EXPECT_FALSE(SignIn(std::nullopt).required());
}

}  // namespace
}  // namespace devsvc
