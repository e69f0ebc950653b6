/*
 * Checks the service-manager calls that install a service as a systemd unit. Each test points
 * kUnitDirEnv at a fresh directory, creates "OxaTestService" through OpenSCManagerA and
 * CreateServiceA, and reads back the unit file and its wants link. Description and working
 * directory go in through ChangeServiceConfig2A after the unit exists. A failure shows as a false
 * result with errno set: EEXIST for an existing unit, EINVAL for refused arguments, ENOENT for a
 * missing unit directory.
 */
#include "platform/service/service_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vlt::zeu::platform::service {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs, and the tests of one run, from sharing a
    // directory. remove_all clears what an earlier run with the same pid and name left behind.
    dir_ = fs::temp_directory_path() /
           ("oxa_units_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv(kUnitDirEnv, dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kUnitDirEnv);
    fs::remove_all(dir_);
  }
  // Creates an auto-start service with the given command line. The returned handle is null when
  // the call refuses; the manager is checked with EXPECT only, so the test goes on to report the
  // create's result.
  SC_HANDLE create(const char* binary) {
    auto manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_TRUE(manager);
    return CreateServiceA(manager, "OxaTestService", "Oxa Test Service", SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                          binary, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  fs::path dir_;
};

TEST_F(Install, WritesAnEnabledNotifyUnit) {
  // The quotes keep the path with a space as one argument, and ExecStart carries them unchanged.
  auto service = create("\"/opt/oxa 1/bin/OxaProxyService\"");
  ASSERT_TRUE(service);
  const SERVICE_DESCRIPTIONA description{"Serves 100% of inferences."};
  EXPECT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description));
  // OXA_PROGRAMDATA is set only around the call, so the C:\ProgramData prefix is mapped when the
  // working directory is applied: C:\ProgramData\Veltro\Proxy becomes /srv/data/Veltro/Proxy, with
  // backslashes turned to slashes.
  const SERVICE_WORKING_DIRECTORYA working{"C:\\ProgramData\\Veltro\\Proxy"};
  ::setenv("OXA_PROGRAMDATA", "/srv/data", 1);
  EXPECT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_WORKING_DIRECTORY, &working));
  ::unsetenv("OXA_PROGRAMDATA");
  EXPECT_TRUE(CloseServiceHandle(service));

  // The description becomes a leading comment line, so its % stays single. The '-' before the
  // WorkingDirectory path makes systemd ignore a directory that does not exist.
  EXPECT_EQ(read(dir_ / "OxaTestService.service"),
            "# Serves 100% of inferences.\n"
            "[Unit]\n"
            "Description=Oxa Test Service\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/oxa 1/bin/OxaProxyService\"\n"
            "LimitNOFILE=65536\n"
            "WorkingDirectory=-/srv/data/Veltro/Proxy\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // Enabling is a symlink under multi-user.target.wants that points at the unit file's full path,
  // matching WantedBy.
  const fs::path link = dir_ / "multi-user.target.wants" / "OxaTestService.service";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), dir_ / "OxaTestService.service");
}

TEST_F(Install, SystemdSpecialCharactersAreEscaped) {
  // The command "/opt/a%b\c"d" must come out as "/opt/a%%b\\c"d": each % and each backslash is
  // doubled, and the quotes are kept.
  ASSERT_TRUE(create("\"/opt/a%b\\c\"d\""));
  const std::string unit = read(dir_ / "OxaTestService.service");
  EXPECT_NE(unit.find("ExecStart=\"/opt/a%%b\\\\c\"d\"\n"), std::string::npos) << unit;
}

TEST_F(Install, AnExistingUnitIsAlreadyExistsAndStaysUnchanged) {
  const fs::path unit = dir_ / "OxaTestService.service";
  {
    std::ofstream(unit) << "[Unit]\nDescription=hand made\n";
  }
  // Cleared first, so the check sees the errno this create sets rather than one left from before.
  errno = 0;
  EXPECT_FALSE(create("\"/opt/OxaProxyService\""));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read(unit), "[Unit]\nDescription=hand made\n");
  // A refused create leaves no wants link behind either.
  EXPECT_FALSE(fs::exists(dir_ / "multi-user.target.wants" / "OxaTestService.service"));
}

TEST_F(Install, RefusedArguments) {
  auto manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(manager);
  struct Case {
    const char* label;
    const char* name;
    const char* binary;
    const char* account;
  };
  // Each case breaks one rule: a name with a path part, an empty name, a command whose line break
  // would add a unit directive, and a non-null account.
  const Case cases[] = {
      {"path in the name", "../evil", "/bin/true", nullptr},
      {"empty name", "", "/bin/true", nullptr},
      {"line break in the command", "OxaTestService", "/bin/true\nExecStartPre=/bin/false",
       nullptr},
      {"an account", "OxaTestService", "/bin/true", "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    errno = 0;
    EXPECT_FALSE(CreateServiceA(manager, c.name, "d", SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, c.binary, nullptr, nullptr, nullptr,
                                c.account, nullptr));
    EXPECT_EQ(errno, EINVAL);
  }
  // None of the refused calls wrote a file or a link.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Install, MissingUnitDirectoryCannotBeOpened) {
  ::setenv(kUnitDirEnv, (dir_ / "missing").c_str(), 1);
  errno = 0;
  // The directory is checked when the manager opens, not only when a service is created.
  EXPECT_FALSE(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  EXPECT_EQ(errno, ENOENT);
  // The variable's value is returned even when that directory does not exist; without the
  // variable, the built-in default applies.
  EXPECT_EQ(systemd_unit_directory(), (dir_ / "missing").string());
  ::unsetenv(kUnitDirEnv);
  EXPECT_EQ(systemd_unit_directory(), kDefaultUnitDir);
}

}  // namespace
}  // namespace vlt::zeu::platform::service
