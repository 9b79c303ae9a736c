#include "ops/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>


namespace tl::ops {
namespace {

namespace fs = std::filesystem;

// Each test gets a scratch directory and settings of its own, as a run's start from the
// process's.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tl-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* k : kTouched) values_.erase(k);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string env(const char* k) const {
    const auto it = values_.find(std::string_view(k));
    return it == values_.end() ? "<unset>" : it->second;
  }
  void set(const char* k, const std::string& v) { values_[k] = v; }
  Result<void> defaults(const std::string& path) { return applyDotenvDefaults(path, values_); }
  Result<void> overrides(const std::string& path) { return applyDotenvOverrides(path, values_); }
  Result<std::shared_ptr<Config>> load() const { return Load(Settings(values_)); }
  static constexpr const char* kTouched[] = {"DATABASE_NAME", "DATABASE_PORT",
                                             "DATABASE_HOST", "TL_A",
                                             "TL_B",          "TL_C",
                                             "TL_D",          "TL_E",
                                             "TL_F",          "TL_G",
                                             "PORT",          "SHOPIFY_WEBHOOK_CREATE_RETRY_BASE_MS",
                                             "export\tTL_H",  "\xEF\xBB\xBFTL_I",
                                             "TL_I",          "DATABASE_PASSWORD",
                                             "TL_\x1b[1mJ"};
  fs::path dir_;
  Settings::Map values_ = Settings::process()->all();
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
  ASSERT_TRUE(overrides(path).has_value());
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
  set("DATABASE_NAME", "from-env");
  set("DATABASE_PORT", "  ");  // blank: filled from .env
  const std::string dotenv = file(".env", "DATABASE_NAME=from-dotenv\nDATABASE_PORT=6543\nDATABASE_HOST=db.local\n");
  const std::string local = file(".env.local", "DATABASE_HOST=override.local\n");
  ASSERT_TRUE(defaults(dotenv).has_value());
  ASSERT_TRUE(overrides(local).has_value());
  auto cfg = load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  EXPECT_EQ((*cfg)->DatabaseName, "from-env");
  EXPECT_EQ((*cfg)->DatabasePort, 6543);
  EXPECT_EQ((*cfg)->DatabaseHost, "override.local");

  ASSERT_TRUE(overrides(file("more.local", "DATABASE_NAME=staplebox\n")).has_value());
  EXPECT_EQ(load().value()->DatabaseName, "staplebox");
  EXPECT_TRUE(defaults((dir_ / "missing").string()).has_value());
}

TEST_F(ConfigTest, DefaultsFillUnsetAndEmptyKeys) {
  set("DATABASE_PORT", "");
  auto cfg = load().value();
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
      {"2147483648", "5432", "1",
       R"(env: parse error on field "Port" of type "int": parsing "2147483648": value out of range)"},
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
    set("PORT", c.port);
    set("DATABASE_PORT", c.dbPort);
    set("SHOPIFY_WEBHOOK_CREATE_RETRY_BASE_MS", c.retry);
    auto cfg = load();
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

// A NUL byte cannot travel in an environment variable: the value would be cut short there.
TEST_F(ConfigTest, NulBytesAreAnErrorAndErrorLinesEscapeWhatTheyName) {
  const std::string withNul("TL_A=ok\nTL_B=sta\0plebox\nTL_C=after\n", 35);
  const std::string path = file(".env", withNul);
  auto r = overrides(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "setenv \"TL_B\": the value in " + path + " holds a NUL byte");
  EXPECT_EQ(env("TL_A"), "ok");  // lines before the faulty one are applied, later ones not
  EXPECT_EQ(env("TL_B"), "<unset>");
  EXPECT_EQ(env("TL_C"), "<unset>");

  const std::string keyPath = file("key.env", std::string("TL_\x1b[1mJ=a\0b\n", 13));
  auto k = defaults(keyPath);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().text, "setenv \"TL_\\x1b[1mJ\": the value in " + keyPath + " holds a NUL byte");
  const std::string nulKey = file("nulkey.env", std::string("TL_\0D=x\n", 8));
  EXPECT_EQ(overrides(nulKey).error().text,
            "setenv \"TL_\\x00D\": the key in " + nulKey + " holds a NUL byte");

  // A value that does not parse as a number is quoted with its control characters escaped.
  set("PORT", "80\x1b[2J");
  EXPECT_EQ(load().error().text,
            "env: parse error on field \"Port\" of type \"int\": parsing \"80\\x1b[2J\": invalid syntax");
}

// The same key many times, as the defaults and the overrides each see it: one line after the
// other, on a large file.
TEST_F(ConfigTest, ManyLinesApplyInOrder) {
  set("TL_A", "  ");  // blank: .env may fill it
  set("TL_B", "from-env");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "TL_MANY_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  text += "TL_A=first\nTL_A=second\nTL_B=dotenv\nTL_C=\nTL_C=filled\nTL_D=one\n";
  ASSERT_TRUE(defaults(file(".env", text)).has_value());
  EXPECT_EQ(env("TL_A"), "first");
  EXPECT_EQ(env("TL_B"), "from-env");
  EXPECT_EQ(env("TL_C"), "filled");  // an empty value counts as blank for the next line
  EXPECT_EQ(env("TL_MANY_0"), "v0");
  EXPECT_EQ(env("TL_MANY_1999"), "v1999");
  ASSERT_TRUE(overrides(file(".env.local", "TL_D=two\nTL_D=three\nTL_B=local\n")).has_value());
  EXPECT_EQ(env("TL_D"), "three");
  EXPECT_EQ(env("TL_B"), "local");
}

TEST_F(ConfigTest, OverlongLineIsAnErrorNotACrash) {
  const std::string path = file(".env", "TL_A=" + std::string(70000, 'x') + "\nTL_B=after\n");
  auto r = overrides(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "read " + path + ": line longer than 65535 bytes");
  EXPECT_EQ(env("TL_B"), "<unset>");
  EXPECT_TRUE(overrides(file("ok.env", "TL_A=" + std::string(65530, 'y') + "\n")).has_value());

  const std::string dirAsFile = (dir_ / "sub").string();
  std::filesystem::create_directories(dirAsFile);
  EXPECT_FALSE(defaults(dirAsFile).has_value());
}

TEST_F(ConfigTest, TheProcessEnvironmentIsNeverWritten) {
  // The files complete a run's settings only: the process's own stay as they were.
  const std::string path = file(".env", "TL_A=from-dotenv\n");
  ASSERT_TRUE(defaults(path).has_value());
  EXPECT_EQ(env("TL_A"), "from-dotenv");
  EXPECT_EQ(std::getenv("TL_A"), nullptr);
  EXPECT_FALSE(Settings::process()->get("TL_A").has_value());
}

}  // namespace
}  // namespace tl::ops
