/*
 * Checks flag parsing through a helper that registers one flag of each kind on a fresh Parsed, so
 * the cases differ only in their arguments. They cover both ways of giving a value, defaults,
 * repeated flags, refused input and the early stop at the help flag.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace tools {
namespace {

// The initializers double as the flags' defaults, which the tests expect to survive when a flag is
// not given.
struct Parsed {
  std::string name = "def";
  std::int64_t count = 7;
  double share = 0.5;
  bool on = false;
  std::vector<std::string> tags = {"a"};
};

platform::Error Parse(std::vector<const char*> args, Parsed* p,
                      FlagSet* flags) {
  flags->String("name", &p->name, "a name");
  flags->Int("count", &p->count, "a count");
  flags->Double("share", &p->share, "a share");
  flags->Bool("on", &p->on, "a switch");
  flags->Strings("tag", &p->tags, "a tag; again for more");
  // Stands in for argv[0], which FlagSet::Parse skips.
  args.insert(args.begin(), "prog");
  return flags->Parse(static_cast<int>(args.size()), args.data());
}

TEST(FlagSetTest, ParsesBothFormsAndKeepsDefaults) {
  Parsed p;
  FlagSet flags("usage: prog");
  // The empty string after --name is a real value: it replaces "def" and counts as set.
  ASSERT_FALSE(Parse({"--name", "", "--share=0.25", "--on"}, &p, &flags));
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.count, 7);
  EXPECT_EQ(p.share, 0.25);
  EXPECT_TRUE(p.on);
  EXPECT_TRUE(flags.IsSet("name"));
  EXPECT_FALSE(flags.IsSet("count"));
  const std::string usage = flags.Usage();
  EXPECT_NE(usage.find("--count N"), std::string::npos) << usage;
  EXPECT_NE(usage.find("(default 7)"), std::string::npos) << usage;
  EXPECT_NE(usage.find("--help"), std::string::npos) << usage;
}

// Each repetition adds a value; the first replaces the default.
TEST(FlagSetTest, RepeatedFlagGathersItsValues) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> want;
  };
  // The last case puts another flag between repetitions and ends with "--tag=", which adds an
  // empty string rather than nothing.
  const Case cases[] = {
      {{}, {"a"}},
      {{"--tag", "x"}, {"x"}},
      {{"--tag", "x", "--count", "1", "--tag=y", "--tag="}, {"x", "y", ""}},
  };
  for (const Case& tc : cases) {
    Parsed p;
    FlagSet flags("usage: prog");
    ASSERT_FALSE(Parse(tc.args, &p, &flags));
    EXPECT_EQ(p.tags, tc.want);
  }
  FlagSet flags("usage: prog");
  Parsed p;
  ASSERT_FALSE(Parse({}, &p, &flags));
  EXPECT_NE(flags.Usage().find("--tag TEXT"), std::string::npos);
}

// An Error converts to true when it holds a failure, so EXPECT_TRUE here means the arguments were
// refused.
TEST(FlagSetTest, RefusesWhatItCannotRead) {
  for (std::vector<const char*> args :
       std::vector<std::vector<const char*>>{{"--count", "x"},
                                             {"--count=1.5"},
                                             {"--share", "nan"},
                                             {"--on=yes"},
                                             {"--count"},
                                             {"--other", "1"},
                                             {"stray"}}) {
    Parsed p;
    FlagSet flags("usage: prog");
    EXPECT_TRUE(Parse(args, &p, &flags)) << args[0];
  }
  Parsed p;
  FlagSet flags("usage: prog");
  // --bogus would be an unknown flag, but parsing ends at --help before reaching it.
  ASSERT_FALSE(Parse({"--count", "3", "--help", "--bogus"}, &p, &flags));
  EXPECT_TRUE(flags.help_requested());
}

}  // namespace
}  // namespace tools
