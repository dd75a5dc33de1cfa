// The real danted as the fixture starts it comes up for the user the tests run as, and for
// a user without privilege: an ordinary uid (not "nobody", which danted may switch to
// anyway), in a child, when the tests run as root (as in CI), so that a configuration only
// root can start fails here too.
#include "testing/socks5/danted_process.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace miravo::testing_socks5 {
namespace {

constexpr uid_t kOrdinaryUser = 4242;  // a uid and gid without privilege, and no account

TEST(DantedProcessTest, ComesUpForTheTestsUserAndForOneWithoutPrivilege) {
  std::string error;
  {
    auto danted = DantedProcess::Start("none", &error);
    ASSERT_NE(danted, nullptr) << error;
  }
  if (geteuid() != 0) return;  // that run already was one without privilege

  int reason[2];
  ASSERT_EQ(pipe(reason), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(reason[0]);
    std::string why = "cannot become uid 4242";
    if (setgroups(0, nullptr) == 0 && setgid(kOrdinaryUser) == 0 && setuid(kOrdinaryUser) == 0) {
      why.clear();
      auto danted = DantedProcess::Start("none", &why);
      const bool up = danted != nullptr;
      danted.reset();  // stops it and removes its folder
      if (up) _exit(0);
    }
    (void)!write(reason[1], why.data(), why.size());
    _exit(1);
  }
  close(reason[1]);
  std::string why;
  char buffer[256];
  for (ssize_t n; (n = read(reason[0], buffer, sizeof(buffer))) > 0;) why.append(buffer, static_cast<size_t>(n));
  close(reason[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as uid 4242: " << why;
}

}  // namespace
}  // namespace miravo::testing_socks5
