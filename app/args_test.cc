/*
 * Exercises Args through parse_or_status with string, int, flag and list options. A successful
 * parse leaves no output and fills the values, help returns 0 with the help text, and errors
 * return 1 with the reason. Duplicate or nameless registrations throw. The exit tests run parse
 * itself in a child process to see the real statuses.
 */
#include "app/args.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

namespace vlt::zeu::common::args {
namespace {

// The service's own option set: -c,--config (required) and -s,--socket-path.
std::shared_ptr<Args> make_service_args(bool remove_help = false) {
  // Each call gets a fresh registry, so cases never share options or parse results.
  auto args = std::make_shared<Args>("ToolArgParser", remove_help);
  args->add_argument<std::string>("c", "config", "configuration file", true);
  args->add_argument<std::string>("s", "socket-path", "socket path", false);
  return args;
}

std::optional<int> parse(Args& args, std::vector<const char*> argv, std::string* out_text) {
  std::ostringstream out;
  // argv.data() points at string literals that outlive the call; the stream collects whatever help
  // or error text is written.
  const auto status = args.parse_or_status(static_cast<int>(argv.size()), argv.data(), out);
  if (out_text != nullptr) {
    *out_text = out.str();
  }
  return status;
}

TEST(ArgsParse, ServiceCommandLines) {
  struct Case {
    const char* label;
    std::vector<const char*> argv;
    std::optional<int> status;
    const char* output_has;  // text the output must contain
    std::optional<std::string> config;
  };
  // Help wins over the missing required --config, and an option with no value is an error even
  // though extras are allowed.
  const Case cases[] = {
      {"config given", {"prog", "-c", "/tmp/p.yaml"}, std::nullopt, "", "/tmp/p.yaml"},
      {"long config", {"prog", "--config", "a.yaml"}, std::nullopt, "", "a.yaml"},
      {"socket accepted", {"prog", "-s", "x", "-c", "p"}, std::nullopt, "", "p"},
      {"unknown option ignored", {"prog", "-c", "p", "--other", "5"}, std::nullopt, "", "p"},
      {"config missing",
       {"prog"},
       1,
       "failed to parse commandline args : --config is required",
       std::nullopt},
      {"config without value",
       {"prog", "-c"},
       1,
       "failed to parse commandline args : ",
       std::nullopt},
      {"help without config", {"prog", "-h"}, 0, "-c,--config", std::nullopt},
      {"long help", {"prog", "--help"}, 0, "Print this help message and exit", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto args = make_service_args();
    std::string text;
    EXPECT_EQ(parse(*args, c.argv, &text), c.status);
    // An empty output_has is found at position 0, so success cases check their text only through
    // the emptiness test below.
    EXPECT_NE(text.find(c.output_has), std::string::npos) << text;
    if (!c.status) {
      EXPECT_TRUE(text.empty()) << text;
      // Only a successful parse is queried; -c and --config read back the same value.
      EXPECT_EQ(args->get<std::string>("config"), c.config);
    }
  }
}

TEST(ArgsParse, SocketPathIsAcceptedAndOnlyKeptWhenGiven) {
  auto args = make_service_args();
  // Options may come in any order; the optional socket path is reported only when present.
  ASSERT_EQ(parse(*args, {"prog", "-s", "x", "-c", "p"}, nullptr), std::nullopt);
  EXPECT_TRUE(args->is_set("socket-path"));
  EXPECT_EQ(args->get<std::string>("socket-path"), "x");

  auto other = make_service_args();
  ASSERT_EQ(parse(*other, {"prog", "-c", "p"}, nullptr), std::nullopt);
  EXPECT_FALSE(other->is_set("socket-path"));
  EXPECT_EQ(other->get<std::string>("socket-path"), std::nullopt);
}

TEST(ArgsGet, ValueOnlyWhenGivenAndOfTheRegisteredType) {
  Args args("ToolArgParser", false);
  args.add_argument<int>("", "random-seed", "random seed value", false);
  args.add_argument<bool>("", "man", "show detailed documentation", false);
  args.add_argument<bool>("", "version", "show version", false);
  args.add_argument<std::string>("", "log-level", "level", false);
  args.add_argument<std::vector<std::string>>("", "configdb", "settings", false);
  // Each repeated --configdb appends one element to the list value.
  ASSERT_EQ(parse(args,
                  {"prog", "--man", "--log-level", "DEBUG", "--configdb", "A:bool:true",
                   "--configdb", "B:string:x"},
                  nullptr),
            std::nullopt);

  EXPECT_EQ(args.get<bool>("man"), true);
  EXPECT_EQ(args.get<bool>("version"), std::nullopt);     // a flag not given is not false
  EXPECT_EQ(args.get<int>("random-seed"), std::nullopt);  // not 0
  EXPECT_EQ(args.get<std::string>("log-level"), "DEBUG");
  EXPECT_EQ(args.get<std::vector<std::string>>("configdb"),
            (std::vector<std::string>{"A:bool:true", "B:string:x"}));

  // Another value type than the registration's, or a name never registered.
  EXPECT_EQ(args.get<int>("log-level"), std::nullopt);
  // A flag queried as a string has no entry in the string map.
  EXPECT_EQ(args.get<std::string>("man"), std::nullopt);
  EXPECT_FALSE(args.is_set("nothing"));
  EXPECT_EQ(args.get<std::string>("nothing"), std::nullopt);
}

TEST(ArgsGet, IntOption) {
  Args args("ToolArgParser", false);
  args.add_argument<int>("", "random-seed", "random seed value", false);
  ASSERT_EQ(parse(args, {"prog", "--random-seed", "42"}, nullptr), std::nullopt);
  EXPECT_EQ(args.get<int>("random-seed"), 42);

  Args bad("ToolArgParser", false);
  bad.add_argument<int>("", "random-seed", "random seed value", false);
  std::string text;
  // abc does not convert to int, so the parse fails with status 1 and the text starts with the
  // prefix (rfind at 0).
  EXPECT_EQ(parse(bad, {"prog", "--random-seed", "abc"}, &text), 1);
  EXPECT_EQ(text.rfind("failed to parse commandline args : ", 0), 0u) << text;
}

TEST(ArgsRegister, OptionNames) {
  Args args("ToolArgParser", false);
  EXPECT_EQ(args.make_option_name("c", "config"), "-c,--config");
  EXPECT_EQ(args.make_option_name("", "log-level"), "--log-level");
  try {
    (void)args.make_option_name("c", "");
    ADD_FAILURE() << "an empty long name must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("name "), std::string::npos) << e.what();
  }
  // The empty long name is refused before CLI11 is reached.
  EXPECT_THROW(args.add_argument<int>("x", "", "no long name", false), std::runtime_error);
}

TEST(ArgsRegister, SecondRegistrationOfANameThrows) {
  auto args = make_service_args();
  EXPECT_THROW(
      args->add_argument<std::string>("", "config", "file to read configuration from", false),
      CLI::OptionAlreadyAdded);
  // CLI11 also refuses a new long name whose short name -c is already taken.
  EXPECT_THROW(args->add_argument<bool>("c", "copy", "short name taken", false),
               CLI::OptionAlreadyAdded);
}

TEST(ArgsParse, RemovedHelpFlagIsAnOrdinaryExtra) {
  auto args = make_service_args(/*remove_help=*/true);
  std::string text;
  // With help removed, -h is a kept extra and the required --config is satisfied, so parsing
  // succeeds silently.
  EXPECT_EQ(parse(*args, {"prog", "-h", "-c", "p"}, &text), std::nullopt);
  EXPECT_TRUE(text.empty()) << text;
  // Without -c the same command line fails on the required option.
  EXPECT_EQ(parse(*make_service_args(true), {"prog", "-h"}, &text), 1);
}

// The real exits, in a child process. Standard output is sent to standard error there so that
// the death-test matcher sees the text.
class ArgsExitTest : public ::testing::Test {
 protected:
  // Threadsafe death tests re-execute the test binary for the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  static void parse_in_child(std::vector<const char*> argv) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    auto args = make_service_args();
    args->parse(static_cast<int>(argv.size()), argv.data());
    std::fprintf(stderr, "parsed config=%s\n", args->get<std::string>("config")->c_str());
    // Status 7 marks that parse returned, as parse's own exits use 0 and 1.
    std::exit(7);
  }
};

TEST_F(ArgsExitTest, HelpExitsWithZero) {
  EXPECT_EXIT(parse_in_child({"prog", "-h"}), ::testing::ExitedWithCode(0),
              "-c,--config.*\n(.|\n)*-s,--socket-path");
}

TEST_F(ArgsExitTest, ParseErrorExitsWithOne) {
  EXPECT_EXIT(parse_in_child({"prog"}), ::testing::ExitedWithCode(1),
              "failed to parse commandline args : --config is required");
}

TEST_F(ArgsExitTest, SuccessfulParseReturns) {
  // The extra positional is accepted, parse returns, and the config value is printed before exit
  // 7.
  EXPECT_EXIT(parse_in_child({"prog", "-c", "x.yaml", "extra"}), ::testing::ExitedWithCode(7),
              "parsed config=x.yaml");
}

}  // namespace
}  // namespace vlt::zeu::common::args
