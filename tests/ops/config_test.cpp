#include "ops/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tl::ops {
namespace {

namespace fs = std::filesystem;

// Each test gets a scratch directory and a clean set of the variables it touches.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tl-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* k : kTouched) ::unsetenv(k);
  }
  void TearDown() override {
    for (const char* k : kTouched) ::unsetenv(k);
    fs::remove_all(dir_);
  }
  std::string file(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  static std::string env(const char* k) {
    const char* v = std::getenv(k);
    return v ? v : "<unset>";
  }
  static constexpr const char* kTouched[] = {"DATABASE_NAME", "DATABASE_PORT", "DATABASE_HOST", "TL_A", "TL_B",
                                             "TL_C",          "TL_D",          "TL_E",          "TL_F", "TL_G",
                                             "PORT",          "SHOPIFY_WEBHOOK_CREATE_RETRY_BASE_MS",
                                             "export\tTL_H",  "\xEF\xBB\xBFTL_I", "TL_I", "DATABASE_PASSWORD"};
  fs::path dir_;
};

TEST_F(ConfigTest, DotenvLinesAreReadByTheirRules) {
  const std::string path = file(".env",
                                "# comment\n"
                                "   # indented comment\n"
                                "TL_A=plain\n"
                                "export TL_B = spaced value \r\n"
                                "export\tTL_H=kept-prefix\n"
                                "TL_C=\"'quoted'\"\n"
                                "TL_D=in\"ner'quote\n"
                                "TL_E=a=b=c # not a comment\n"
                                "BAD KEY=x\n"
                                "no equals sign\n"
                                "=empty key\n"
                                "TL_F=\n"
                                "\xEF\xBB\xBFTL_I=bom\n"
                                "TL_G=last line without break");
  ASSERT_TRUE(applyDotenvOverrides(path).has_value());
  EXPECT_EQ(env("TL_A"), "plain");
  EXPECT_EQ(env("TL_B"), "spaced value");
  EXPECT_EQ(env("TL_C"), "quoted");
  EXPECT_EQ(env("TL_D"), "in\"ner'quote");
  EXPECT_EQ(env("TL_E"), "a=b=c # not a comment");
  EXPECT_EQ(env("TL_F"), "");
  EXPECT_EQ(env("TL_G"), "last line without break");
  EXPECT_EQ(env("TL_I"), "<unset>");  // the byte-order mark stays part of the key
  EXPECT_EQ(env("\xEF\xBB\xBFTL_I"), "bom");
  EXPECT_EQ(env("export\tTL_H"), "<unset>");
}

TEST_F(ConfigTest, PrecedenceLocalOverEnvironmentOverDotenvOverDefault) {
  ::setenv("DATABASE_NAME", "from-env", 1);
  ::setenv("DATABASE_PORT", "  ", 1);  // blank: filled from .env
  const std::string defaults = file(".env", "DATABASE_NAME=from-dotenv\nDATABASE_PORT=6543\nDATABASE_HOST=db.local\n");
  const std::string overrides = file(".env.local", "DATABASE_HOST=override.local\n");
  ASSERT_TRUE(applyDotenvDefaults(defaults).has_value());
  ASSERT_TRUE(applyDotenvOverrides(overrides).has_value());
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  EXPECT_EQ((*cfg)->DatabaseName, "from-env");
  EXPECT_EQ((*cfg)->DatabasePort, 6543);
  EXPECT_EQ((*cfg)->DatabaseHost, "override.local");

  ASSERT_TRUE(applyDotenvOverrides(file("more.local", "DATABASE_NAME=staplebox\n")).has_value());
  EXPECT_EQ(Load().value()->DatabaseName, "staplebox");
  EXPECT_TRUE(applyDotenvDefaults((dir_ / "missing").string()).has_value());
}

TEST_F(ConfigTest, DefaultsFillUnsetAndEmptyKeys) {
  ::setenv("DATABASE_PORT", "", 1);
  auto cfg = Load().value();
  EXPECT_EQ(cfg->Port, 8080);
  EXPECT_EQ(cfg->Environment, "development");
  EXPECT_EQ(cfg->DatabaseHost, "localhost");
  EXPECT_EQ(cfg->DatabasePort, 5432);
  EXPECT_EQ(cfg->DatabaseName, "tradeloom");
  EXPECT_EQ(cfg->DatabaseUser, "tradeloom");
  EXPECT_EQ(cfg->DatabasePassword, "");
  EXPECT_EQ(cfg->DatabaseSSLMode, "disable");
  EXPECT_EQ(cfg->DatabasePoolMaxConns, 12);
  EXPECT_EQ(cfg->ShopifyAPIVersion, "2026-01");
  EXPECT_EQ(cfg->ShopifyWebhookCreateRetryBaseMS, 200);
  EXPECT_EQ(cfg->FromEmail, "Tradeloom <hello@tradeloom.example>");
  EXPECT_EQ(cfg->WebsiteBaseURL, "https://tradeloom.example");
  EXPECT_EQ(cfg->PubSubProject, "");
}

TEST_F(ConfigTest, IntegerFailuresAreCollectedInFieldOrder) {
  struct Case {
    std::string port, dbPort, retry;
    std::string want;  // "" for success
  } cases[] = {
      {"2147483647", "-2147483648", "+7", ""},
      {"2147483648", "5432", "1", R"(env: parse error on field "Port" of type "int": parsing "2147483648": value out of range)"},
      {"abc", " 1", "1.5",
       R"(env: parse error on field "Port" of type "int": parsing "abc": invalid syntax; )"
       R"(parse error on field "DatabasePort" of type "int": parsing " 1": invalid syntax; )"
       R"(parse error on field "ShopifyWebhookCreateRetryBaseMS" of type "int": parsing "1.5": invalid syntax)"},
      {"-", "99999999999999999999999", "1",
       R"(env: parse error on field "Port" of type "int": parsing "-": invalid syntax; )"
       R"(parse error on field "DatabasePort" of type "int": parsing "99999999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + " " + c.dbPort + " " + c.retry);
    ::setenv("PORT", c.port.c_str(), 1);
    ::setenv("DATABASE_PORT", c.dbPort.c_str(), 1);
    ::setenv("SHOPIFY_WEBHOOK_CREATE_RETRY_BASE_MS", c.retry.c_str(), 1);
    auto cfg = Load();
    if (c.want.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
      EXPECT_EQ((*cfg)->Port, 2147483647);
      EXPECT_EQ((*cfg)->DatabasePort, -2147483648);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().text, c.want);
    }
  }
}

TEST_F(ConfigTest, OverlongLineIsAnErrorNotACrash) {
  const std::string path = file(".env", "TL_A=" + std::string(70000, 'x') + "\nTL_B=after\n");
  auto r = applyDotenvOverrides(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "read " + path + ": line longer than 65535 bytes");
  EXPECT_EQ(env("TL_B"), "<unset>");
  EXPECT_TRUE(applyDotenvOverrides(file("ok.env", "TL_A=" + std::string(65530, 'y') + "\n")).has_value());

  const std::string dirAsFile = (dir_ / "sub").string();
  std::filesystem::create_directories(dirAsFile);
  EXPECT_FALSE(applyDotenvDefaults(dirAsFile).has_value());
}

}  // namespace
}  // namespace tl::ops
