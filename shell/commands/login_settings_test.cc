// The login window's local.cfg sections.
#include "shell/commands/login_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/local_store.h"
#include "testing/shell_env/shell_test_env.h"

namespace miravo {
namespace {

// Every test has its own application folder, so local.cfg is missing until the test or the code
// under test writes it.
class LoginSettingsTest : public ::testing::Test {
 protected:
  TempAppFolder app_;
};

TEST_F(LoginSettingsTest, MissingSectionsReadAsDefaults) {
  LoginSettings login = ReadLoginSettings();
  EXPECT_FALSE(login.remember_pwd);
  EXPECT_FALSE(login.auto_login);
  EXPECT_EQ(login.login_type, 1u);
  EXPECT_EQ(login.network_type, 1u);
  EXPECT_EQ(login.uid, 0u);
  ServerSettings cs = ReadServerSettings();
  EXPECT_EQ(cs.host, "");
  EXPECT_EQ(cs.port, 0);
  EXPECT_EQ(ReadUpdateSettings().link, "");
}

TEST_F(LoginSettingsTest, ReadsTheSectionsAsWritten) {
  // The odd values are deliberate: "TRUE" differs from "true" only in case, and nettype="0" is
  // present but must read like an absent one.
  ASSERT_TRUE(app_.Write("local.cfg",
                         "<cfg><login remember_pwd=\"true\" auto_login=\"TRUE\" logintype=\"2\" nettype=\"0\" "
                         "uid=\"77\"/><cs ip=\"127.0.0.1\" port=\"7001\" anonymous_pwd=\"4321\"/>"
                         "<update ver=\"2015\" link=\"http://u/list\"/></cfg>"));
  LoginSettings login = ReadLoginSettings();
  EXPECT_TRUE(login.remember_pwd);
  EXPECT_FALSE(login.auto_login);  // only "true" exactly
  EXPECT_EQ(login.login_type, 2u);
  EXPECT_EQ(login.network_type, 1u);  // 0 reads as 1
  EXPECT_EQ(login.uid, 77u);
  ServerSettings cs = ReadServerSettings();
  EXPECT_EQ(cs.host, "127.0.0.1");
  EXPECT_EQ(cs.port, 7001);
  EXPECT_EQ(cs.anonymous_password, "4321");
  UpdateSettings update = ReadUpdateSettings();
  EXPECT_EQ(update.version, 2015u);
  EXPECT_EQ(update.link, "http://u/list");
}

TEST_F(LoginSettingsTest, AnonymousNameIsMadeOnceAndKept) {
  const std::string first = AnonymousUserName();
  // 36 characters is the bare GUID form: 32 hex digits and four hyphens, without braces.
  ASSERT_EQ(first.size(), 36u) << first;
  // The second call must find the stored name; a newly generated one would differ.
  EXPECT_EQ(AnonymousUserName(), first);
  EXPECT_EQ(ReadLoginSettings().anonymous, first);
}

TEST_F(LoginSettingsTest, ASuccessfulLoginRecordsTheOptionsAndKeepsTheRest) {
  // auto_login starts as on so that the login below has to remove it, while the anonymous name and
  // the "cs" section must come through untouched.
  ASSERT_TRUE(app_.Write("local.cfg", "<cfg><login auto_login=\"true\" anonymous=\"g\"/><cs ip=\"h\"/></cfg>"));
  ASSERT_TRUE(WriteNetworkType(2));
  ASSERT_TRUE(RecordSuccessfulLogin(true, false, false, 77));
  // Attributes set for the first time follow the existing ones in the order of the calls: nettype,
  // then remember_pwd and uid. The two options passed as false leave no attribute at all.
  EXPECT_EQ(app_.Read("local.cfg"),
            "<cfg><login anonymous=\"g\" nettype=\"2\" remember_pwd=\"true\" uid=\"77\"/><cs ip=\"h\"/></cfg>");
}

TEST_F(LoginSettingsTest, UpdaterGetsTheVersionTextAndTheLinkAsSeparateArguments) {
  EXPECT_EQ(UpdateVersionText(1203), "1.2.03");
  EXPECT_EQ(UpdateVersionText(2015), "2.0.15");
  EXPECT_EQ(UpdateVersionText(0), "0.0.00");
  // The space and the semicolon stay inside one vector element, so the link is neither split nor
  // quoted.
  EXPECT_EQ(UpdaterArguments(1203, "http://u/a b;c"),
            (std::vector<std::string>{"miravo", "1.2.03", "http://u/a b;c", "lumobin.exe"}));
}

}  // namespace
}  // namespace miravo
