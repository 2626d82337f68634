/*
 * Runs configFromEnv against small in-memory environments and checks the Config it fills or the
 * exact text of the error it returns. A case starts from ValidEnv, changes or removes a few names
 * and goes through Load, so nothing is set in the process itself. The loader stops at its first
 * error, so cases with two bad settings also fix the order of the checks: moving a check or
 * rewording a message breaks them. The tests on secret files, the claim directory and the metrics
 * file touch the real file system, the first two in a ScratchDir, the last relying on /tmp.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/testing/env.h"
#include "platform/testing/scratch_dir.h"

namespace tavesk {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Env = platform::test_support::EnvMap;

// A complete, valid environment that each case modifies.
Env ValidEnv() {
  // These four are exactly the names requiredSettings insists on, so every other setting stays at
  // its default until a case adds it. The state directory need not exist on the machine: the
  // loader only joins file names to it.
  return {{"OMRIK_BASE_URL", "http://127.0.0.1:8080"},
          {"WEBHOOK_URL", "http://127.0.0.1:8787/hook"},
          {"CAMERA_ID", "cam-1"},
          {"OMRIK_PLUGIN_STATE_DIR", "/var/lib/tavesk"}};
}

// Passes the map as the lookup in place of the default platform::GetEnv, so variables of the shell
// running the tests cannot change a result. The error comes back as it is, for the caller to test
// or compare.
platform::Error Load(const Env& env, Config* c) {
  return configFromEnv(c, platform::test_support::MapEnv(env));
}

// Of the plain settings, none is trimmed: token, secret and camera ID must come back byte for
// byte, blanks included. The single blank in WEBHOOK_SECRET is therefore a secret of one character
// and not an unset one.
TEST(ConfigFromEnv, DefaultsAndUntrimmedValues) {
  Env env = ValidEnv();
  env["OMRIK_API_TOKEN"] = " tok ";
  env["WEBHOOK_SECRET"] = " ";
  env["CAMERA_ID"] = " cam 1 ";
  env["EVENT_TYPE"] = "motion";
  // An empty value counts as unset: intSetting returns before it parses anything, which leaves the
  // default of 5 seconds in place instead of giving the "positive integer" error.
  env["POLL_SECONDS"] = "";
  Config c;
  ASSERT_FALSE(Load(env, &c));
  EXPECT_EQ(c.pollInterval, seconds(5));
  EXPECT_EQ(c.lookback, seconds(60));
  EXPECT_EQ(c.omrikToken, " tok ");
  EXPECT_EQ(c.webhookSecret, " ");
  EXPECT_EQ(c.cameraID, " cam 1 ");
  EXPECT_EQ(c.eventType, "motion");
  EXPECT_EQ(c.cursorPath, "/var/lib/tavesk/cursor.json");
}

// Shows which spellings of a number are accepted: a leading plus, leading zeros and "-0", which
// parses to 0 and so meets LOOKBACK_SECONDS' minimum of 0. POLL_SECONDS has a minimum of 1, so its
// smallest accepted value here is "1".
TEST(ConfigFromEnv, Numbers) {
  struct Case {
    const char* poll;
    const char* lookback;
    nanoseconds wantPoll;
    nanoseconds wantLookback;
  };
  // The most whole seconds that fit: INT64_MAX is 9223372036854775807 nanoseconds, and divided by
  // 1000000000 that gives 9223372036. One second more would be 9223372037000000000, past the
  // limit, so Seconds lowers the count before it multiplies; multiplying first would overflow.
  const nanoseconds kCap{9223372036LL * 1000000000LL};
  const Case cases[] = {
      {"+7", "0", seconds(7), seconds(0)},
      {"007", "-0", seconds(7), seconds(0)},
      {"1", "3600", seconds(1), seconds(3600)},
      {"9223372036", "9223372036", kCap, kCap},
      // Values that parse but do not fit a nanosecond duration are capped.
      {"9223372037", "9223372036854775807", kCap, kCap},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.poll) + " / " + tc.lookback);
    Env env = ValidEnv();
    env["POLL_SECONDS"] = tc.poll;
    env["LOOKBACK_SECONDS"] = tc.lookback;
    Config c;
    ASSERT_FALSE(Load(env, &c));
    EXPECT_EQ(c.pollInterval, tc.wantPoll);
    EXPECT_EQ(c.lookback, tc.wantLookback);
  }
}

TEST(ConfigFromEnv, RetryAttempts) {
  struct Case {
    const char* setting;  // null: unset
    int want;
  };
  // "010" has to give 10, since a leading zero does not make the number octal; read that way it
  // would be 8. It is also the largest count allowed, so the upper bound itself is covered as
  // accepted.
  const Case cases[] = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"3", 3}, {"+3", 3}, {"010", 10},
      {"10", 10},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.setting == nullptr ? "unset" : tc.setting);
    Env env = ValidEnv();
    // A null setting leaves the name out of the map altogether, which is a different case from the
    // empty string in the next row, though both must give 0. The test for null is needed because a
    // std::string cannot be assigned from a null pointer.
    if (tc.setting != nullptr) env["RETRY_ATTEMPTS"] = tc.setting;
    Config c;
    ASSERT_FALSE(Load(env, &c));
    EXPECT_EQ(c.retryAttempts, tc.want);
  }
}

// The key depends on the form of the secret. With the whsec_ prefix the rest is decoded from
// Base64, so "whsec_c2VjcmV0" gives "secret"; without the prefix the text itself is the key,
// blanks included. While the setting is off no key is made, so a secret that would not decode is
// no error.
TEST(ConfigFromEnv, StandardSignature) {
  struct Case {
    const char* setting;
    const char* secret;
    bool wantOn;
    std::string wantKey;
  };
  const Case cases[] = {
      {"", "", false, ""},
      {"false", "s3cret", false, ""},
      {"0", "s3cret", false, ""},
      // Off, the secret is used as ever, whatever it looks like.
      {"false", "whsec_not base64", false, ""},
      {"true", " s3cret ", true, " s3cret "},
      {"1", "s3cret", true, "s3cret"},
      {"true", "whsec_c2VjcmV0", true, "secret"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.setting) + " / " + tc.secret);
    Env env = ValidEnv();
    env["WEBHOOK_STANDARD_SIGNATURE"] = tc.setting;
    env["WEBHOOK_SECRET"] = tc.secret;
    Config c;
    ASSERT_FALSE(Load(env, &c));
    EXPECT_EQ(c.webhookStandardSignature, tc.wantOn);
    EXPECT_EQ(c.webhookStandardKey, tc.wantKey);
    // Making the key must leave the configured text alone: webhookSecret still holds
    // "whsec_c2VjcmV0" while webhookStandardKey holds "secret".
    EXPECT_EQ(c.webhookSecret, tc.secret);
  }
}

// The order these rows fix is: poll and lookback numbers, the signature switch, the required
// settings, the secrets and their keys, the retry count, then the metrics file. A new check
// belongs after those whose messages should still win when both settings are wrong.
TEST(ConfigFromEnv, Failures) {
  const char* kPoll = "POLL_SECONDS must be a positive integer";
  const char* kLook = "LOOKBACK_SECONDS must be a non-negative integer";
  const char* kStd = "WEBHOOK_STANDARD_SIGNATURE must be true or false";
  const char* kNeeds = "WEBHOOK_STANDARD_SIGNATURE needs WEBHOOK_SECRET";
  const char* kWhsec = "WEBHOOK_SECRET must be whsec_ followed by Base64";
  const char* kRetry = "RETRY_ATTEMPTS must be an integer from 0 to 10";
  const char* kProm = "METRICS_FILE must be an absolute path ending in .prom";
  struct Case {
    Env changes;
    std::vector<std::string> unset;
    const char* want;
  };
  // Some values look odd for a reason. 9223372036854775808 is one above INT64_MAX, so it fails to
  // parse and is not capped. 18446744073709551619 is 2^64 + 3, which would pass as 3 if the parser
  // wrapped around. "/tmp/.prom" has nothing before the suffix, and "/tmp/cam.prom/" has an empty
  // name after its last slash. /dev/null exists but is no directory, so the check must look at the
  // type and not only at existence.
  const Case cases[] = {
      {{{"POLL_SECONDS", "0"}}, {}, kPoll},
      {{{"POLL_SECONDS", "-3"}}, {}, kPoll},
      {{{"POLL_SECONDS", " 5"}}, {}, kPoll},
      {{{"POLL_SECONDS", "5 "}}, {}, kPoll},
      {{{"POLL_SECONDS", "5s"}}, {}, kPoll},
      {{{"POLL_SECONDS", "1_0"}}, {}, kPoll},
      {{{"POLL_SECONDS", "0x10"}}, {}, kPoll},
      {{{"POLL_SECONDS", "+"}}, {}, kPoll},
      {{{"POLL_SECONDS", "9223372036854775808"}}, {}, kPoll},
      {{{"LOOKBACK_SECONDS", "-1"}}, {}, kLook},
      {{{"LOOKBACK_SECONDS", "1.5"}}, {}, kLook},
      // The number checks come before the required values.
      {{{"POLL_SECONDS", "x"}}, {"OMRIK_BASE_URL"}, kPoll},
      {{{"LOOKBACK_SECONDS", "x"}}, {"WEBHOOK_URL"}, kLook},
      {{}, {"OMRIK_BASE_URL", "WEBHOOK_URL", "CAMERA_ID"},
       "OMRIK_BASE_URL is required"},
      {{}, {"WEBHOOK_URL", "CAMERA_ID"}, "WEBHOOK_URL is required"},
      {{{"CAMERA_ID", ""}}, {}, "CAMERA_ID is required"},
      {{}, {"OMRIK_PLUGIN_STATE_DIR"}, "OMRIK_PLUGIN_STATE_DIR is required"},
      {{{"OMRIK_PLUGIN_STATE_DIR", " \t\u3000"}}, {},
       "OMRIK_PLUGIN_STATE_DIR is required"},
      {{{"WEBHOOK_STANDARD_SIGNATURE", "yes"}}, {}, kStd},
      {{{"WEBHOOK_STANDARD_SIGNATURE", "TRUE"}}, {}, kStd},
      {{{"WEBHOOK_STANDARD_SIGNATURE", " true"}}, {}, kStd},
      {{{"WEBHOOK_STANDARD_SIGNATURE", "2"}}, {}, kStd},
      // The setting is checked after the numbers, before the required values.
      {{{"POLL_SECONDS", "x"}, {"WEBHOOK_STANDARD_SIGNATURE", "yes"}}, {},
       kPoll},
      {{{"WEBHOOK_STANDARD_SIGNATURE", "yes"}}, {"OMRIK_BASE_URL"}, kStd},
      {{{"WEBHOOK_STANDARD_SIGNATURE", "true"}}, {}, kNeeds},
      {{{"WEBHOOK_STANDARD_SIGNATURE", "1"}, {"WEBHOOK_SECRET", ""}}, {},
       kNeeds},
      {{{"WEBHOOK_STANDARD_SIGNATURE", "true"},
        {"WEBHOOK_SECRET", "whsec_n0t~b64"}},
       {},
       kWhsec},
      {{{"WEBHOOK_STANDARD_SIGNATURE", "true"}, {"WEBHOOK_SECRET", "whsec_"}},
       {},
       kWhsec},
      // What the secret means is checked after every other setting.
      {{{"WEBHOOK_STANDARD_SIGNATURE", "true"}}, {"CAMERA_ID"},
       "CAMERA_ID is required"},
      {{{"WEBHOOK_STANDARD_SIGNATURE", "true"},
        {"WEBHOOK_SECRET", "whsec_n0t~b64"}},
       {"OMRIK_PLUGIN_STATE_DIR"},
       "OMRIK_PLUGIN_STATE_DIR is required"},
      {{{"RETRY_ATTEMPTS", "11"}}, {}, kRetry},
      {{{"RETRY_ATTEMPTS", "-1"}}, {}, kRetry},
      {{{"RETRY_ATTEMPTS", " 3"}}, {}, kRetry},
      {{{"RETRY_ATTEMPTS", "3.0"}}, {}, kRetry},
      {{{"RETRY_ATTEMPTS", "three"}}, {}, kRetry},
      {{{"RETRY_ATTEMPTS", "18446744073709551619"}}, {}, kRetry},
      // Checked after every earlier setting, so their messages come first.
      {{{"RETRY_ATTEMPTS", "x"}, {"POLL_SECONDS", "x"}}, {}, kPoll},
      {{{"RETRY_ATTEMPTS", "x"}}, {"CAMERA_ID"}, "CAMERA_ID is required"},
      {{{"RETRY_ATTEMPTS", "x"},
        {"WEBHOOK_STANDARD_SIGNATURE", "true"},
        {"WEBHOOK_SECRET", "whsec_n0t~b64"}},
       {},
       kWhsec},
      {{{"METRICS_FILE", "cam.prom"}}, {}, kProm},
      {{{"METRICS_FILE", "./cam.prom"}}, {}, kProm},
      {{{"METRICS_FILE", " /tmp/cam.prom"}}, {}, kProm},
      {{{"METRICS_FILE", "/tmp/cam.prom "}}, {}, kProm},
      {{{"METRICS_FILE", "/tmp/cam.txt"}}, {}, kProm},
      {{{"METRICS_FILE", "/tmp/cam.prom/"}}, {}, kProm},
      {{{"METRICS_FILE", "/tmp/.prom"}}, {}, kProm},
      {{{"METRICS_FILE", "/"}}, {}, kProm},
      {{{"METRICS_FILE", "/nonexistent-tavesk-dir/cam.prom"}}, {},
       "METRICS_FILE: directory /nonexistent-tavesk-dir does not exist"},
      {{{"METRICS_FILE", "/dev/null/cam.prom"}}, {},
       "METRICS_FILE: directory /dev/null does not exist"},
      // Checked after every other setting, the meaning of the secret too.
      {{{"METRICS_FILE", "x"}}, {"CAMERA_ID"}, "CAMERA_ID is required"},
      {{{"METRICS_FILE", "x"}, {"WEBHOOK_STANDARD_SIGNATURE", "true"}},
       {},
       kNeeds},
      {{{"METRICS_FILE", "x"}, {"RETRY_ATTEMPTS", "x"}}, {}, kRetry},
      // The secret being rotated out signs only where several signatures
      // fit, with a key of the same form as the current one's.
      {{{"WEBHOOK_SECRET_PREVIOUS", "whsec_b2xk"}}, {},
       "WEBHOOK_SECRET_PREVIOUS needs WEBHOOK_STANDARD_SIGNATURE"},
      {{{"WEBHOOK_SECRET_PREVIOUS", "whsec_b2xk"}, {"WEBHOOK_SECRET", "s"}},
       {},
       "WEBHOOK_SECRET_PREVIOUS needs WEBHOOK_STANDARD_SIGNATURE"},
      {{{"WEBHOOK_STANDARD_SIGNATURE", "true"},
        {"WEBHOOK_SECRET", "whsec_c2VjcmV0"},
        {"WEBHOOK_SECRET_PREVIOUS", "whsec_n0t~b64"}},
       {},
       "WEBHOOK_SECRET_PREVIOUS must be whsec_ followed by Base64"},
      {{{"WEBHOOK_STANDARD_SIGNATURE", "true"},
        {"WEBHOOK_SECRET_PREVIOUS", "whsec_b2xk"}},
       {},
       kNeeds},
      {{{"WEBHOOK_SECRET_PREVIOUS", "whsec_n0t~b64"},
        {"WEBHOOK_SECRET_PREVIOUS_FILE", "/nonexistent"}},
       {},
       "set WEBHOOK_SECRET_PREVIOUS or WEBHOOK_SECRET_PREVIOUS_FILE, not both"},
  };
  for (const Case& tc : cases) {
    Env env = ValidEnv();
    for (const auto& [k, v] : tc.changes) env[k] = v;
    // Removal comes after the changes, so a name given in both lists would end up unset.
    for (const auto& k : tc.unset) env.erase(k);
    Config c;
    platform::Error err = Load(env, &c);
    ASSERT_TRUE(err) << tc.want;
    EXPECT_EQ(err.message(), tc.want);
    // "n0t~b64" is the marker the bad secrets carry; "~" is outside the Base64 alphabet, so the
    // key is refused. Error texts may end up in logs, so the message may name the setting but must
    // not quote its value.
    EXPECT_EQ(err.message().find("n0t~b64"), std::string::npos);
    // configFromEnv fills a Config of its own and moves it to the output after the last check has
    // passed. A late failure, such as a bad METRICS_FILE, must therefore leave none of the
    // settings read before it in the output.
    EXPECT_TRUE(c.omrikBaseURL.empty() && c.cursorPath.empty());
    EXPECT_TRUE(c.webhookSecret.empty() && c.webhookStandardKey.empty());
  }
}

TEST(ConfigFromEnv, MetricsFile) {
  // An accepted path is kept as written: the double slash is not cleaned and the blank in the name
  // stays. "/x.prom" covers a file directly under the root, whose directory is "/". The empty
  // string means metrics are off, the same as unset.
  const char* cases[] = {"", "/tmp/cam.prom", "/tmp//cam 1.prom", "/x.prom"};
  for (const char* file : cases) {
    Env env = ValidEnv();
    env["METRICS_FILE"] = file;
    Config c;
    ASSERT_FALSE(Load(env, &c)) << file;
    EXPECT_EQ(c.metricsFile, file);
  }
  Config c;
  ASSERT_FALSE(Load(ValidEnv(), &c));
  EXPECT_EQ(c.metricsFile, "");
}

// The required settings are only checked for being empty, so values made of blanks load. The state
// directory differs: it is trimmed first, and blanks alone there count as missing.
TEST(ConfigFromEnv, BlankValuesPassHere) {
  Env env = ValidEnv();
  env["OMRIK_BASE_URL"] = " ";
  env["CAMERA_ID"] = "  ";
  Config c;
  EXPECT_FALSE(Load(env, &c));
}

TEST(ConfigFromEnv, StateDirectoryIsTrimmedJoinedAndCleaned) {
  struct Case {
    const char* dir;
    const char* want;
    const char* state_dir;  // what is locked: the same directory
  };
  // Only blanks are taken off stateDir; its slashes and dots stay as given. The cursor path is
  // cleaned when the file name is joined on, so "/var//lib/./x/../tavesk" loses "." and "x/.." and
  // becomes "/var/lib/tavesk/cursor.json". A relative directory is accepted, and "." disappears
  // from the joined path.
  const Case cases[] = {
      {"  /var/lib/tavesk  ", "/var/lib/tavesk/cursor.json", "/var/lib/tavesk"},
      {"/var/lib/tavesk/", "/var/lib/tavesk/cursor.json", "/var/lib/tavesk/"},
      {"/var//lib/./x/../tavesk", "/var/lib/tavesk/cursor.json",
       "/var//lib/./x/../tavesk"},
      {"state", "state/cursor.json", "state"},
      {".", "cursor.json", "."},
      {"/", "/cursor.json", "/"},
  };
  for (const Case& tc : cases) {
    Env env = ValidEnv();
    env["OMRIK_PLUGIN_STATE_DIR"] = tc.dir;
    Config c;
    ASSERT_FALSE(Load(env, &c));
    EXPECT_EQ(c.cursorPath, tc.want) << tc.dir;
    EXPECT_EQ(c.stateDir, tc.state_dir) << tc.dir;
  }
}

// Under systemd's StateDirectory= the unit's directory holds, whatever an
// env file says; a different OMRIK_PLUGIN_STATE_DIR is reported, not used.
TEST(ConfigFromEnv, StateDirectoryOfTheUnitWins) {
  struct Case {
    const char* own;    // OMRIK_PLUGIN_STATE_DIR; nullptr: unset
    const char* units;  // STATE_DIRECTORY
    const char* want;
    const char* warning;  // nullptr: none
  };
  // The two directories are compared after cleaning, so the trailing slash in the second row is no
  // difference and gives no warning. STATE_DIRECTORY may hold several directories separated by
  // colons; the text before the first colon is used, so "/var/lib/a:/var/lib/b" gives
  // "/var/lib/a". An empty STATE_DIRECTORY falls back to the plugin's own setting.
  const Case cases[] = {
      {nullptr, "/var/lib/tavesk/cam", "/var/lib/tavesk/cam", nullptr},
      {"/var/lib/tavesk/cam/", "/var/lib/tavesk/cam", "/var/lib/tavesk/cam", nullptr},
      {"/srv/x", "/var/lib/tavesk/cam", "/var/lib/tavesk/cam",
       "OMRIK_PLUGIN_STATE_DIR=/srv/x is ignored: the state directory is "
       "STATE_DIRECTORY, /var/lib/tavesk/cam"},
      {"/srv/x", "/var/lib/a:/var/lib/b", "/var/lib/a",
       "OMRIK_PLUGIN_STATE_DIR=/srv/x is ignored: the state directory is "
       "STATE_DIRECTORY, /var/lib/a"},
      {"/srv/x", "", "/srv/x", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.units);
    Env env = ValidEnv();
    // ValidEnv already sets this name, so it has to go first; otherwise a row with nullptr would
    // still carry "/var/lib/tavesk" and produce a warning.
    env.erase("OMRIK_PLUGIN_STATE_DIR");
    if (tc.own) env["OMRIK_PLUGIN_STATE_DIR"] = tc.own;
    env["STATE_DIRECTORY"] = tc.units;
    Config c;
    ASSERT_FALSE(Load(env, &c));
    EXPECT_EQ(c.stateDir, tc.want);
    EXPECT_EQ(c.cursorPath, std::string(tc.want) + "/cursor.json");
    if (tc.warning) {
      // Compares the whole list, so a second, unexpected warning fails the case as well.
      EXPECT_EQ(c.warnings, std::vector<std::string>{tc.warning});
    } else {
      EXPECT_TRUE(c.warnings.empty());
    }
  }
}

// Under the unit, an env file that sets STATE_DIRECTORY overrides the
// service manager's own, and one with OMRIK_PLUGIN_STATE_DIR would be the
// next thing tried: either naming another directory than the one the unit's
// ExecStart line passes is refused, so that no copy of the cursor starts
// over elsewhere.
TEST(ConfigFromEnv, EnvFileCannotMoveTheUnitsStateDirectory) {
  const char* kUnit = "/var/lib/tavesk/cam";
  struct Case {
    const char* units;  // STATE_DIRECTORY; nullptr: unset
    const char* own;    // OMRIK_PLUGIN_STATE_DIR; nullptr: unset
    const char* err;    // nullptr: the unit's directory is used
  };
  // Repeating the unit's directory is allowed, in other spellings too: "/var/lib/tavesk//cam" and
  // a trailing slash clean to the same path. With both other names unset the unit's value is
  // enough by itself, though OMRIK_PLUGIN_STATE_DIR is otherwise required.
  const Case cases[] = {
      {"/var/lib/tavesk/cam", nullptr, nullptr},
      {"/var/lib/tavesk/cam/", "/var/lib/tavesk//cam", nullptr},
      {nullptr, nullptr, nullptr},
      {"/var/tmp/cam", nullptr,
       "STATE_DIRECTORY=/var/tmp/cam cannot move the unit's state directory "
       "/var/lib/tavesk/cam: remove it from the env file"},
      {"/var/lib/tavesk/cam", "/srv/cam",
       "OMRIK_PLUGIN_STATE_DIR=/srv/cam cannot move the unit's state "
       "directory /var/lib/tavesk/cam: remove it from the env file"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.units ? tc.units : "unset");
    Env env = ValidEnv();
    env.erase("OMRIK_PLUGIN_STATE_DIR");
    env["TAVESK_UNIT_STATE_DIR"] = kUnit;
    if (tc.units) env["STATE_DIRECTORY"] = tc.units;
    if (tc.own) env["OMRIK_PLUGIN_STATE_DIR"] = tc.own;
    Config c;
    platform::Error err = Load(env, &c);
    if (tc.err) {
      // In contrast to the conflict without a unit directory, which gives a warning and loads,
      // this one stops the start, and the refused directory must not be left in stateDir.
      EXPECT_EQ(err.message(), tc.err);
      EXPECT_TRUE(c.stateDir.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(c.stateDir, kUnit);
    EXPECT_TRUE(c.warnings.empty());
  }
  // The number checks still come first.
  Env env = ValidEnv();
  // The state directory is worked out before the numbers are read, but its error is held back
  // until the required settings are checked. With both wrong, the message about POLL_SECONDS is
  // the one returned.
  env["TAVESK_UNIT_STATE_DIR"] = kUnit;
  env["STATE_DIRECTORY"] = "/var/tmp/cam";
  env["POLL_SECONDS"] = "0";
  Config c;
  EXPECT_EQ(Load(env, &c).message(), "POLL_SECONDS must be a positive integer");
}

// The file's content with one trailing line end (LF or CRLF) dropped, byte
// for byte otherwise; a file others can read is reported. A link to the
// file, as a credential may be, is followed.
TEST(ConfigFromEnv, SecretFiles) {
  platform::test_support::ScratchDir dir;
  struct Case {
    std::string content;
    unsigned mode;
    std::string want;
  };
  // 4096 bytes is the limit for the file as a whole, line end included. This secret fills it with
  // no line end; the last row has 4094 bytes of secret and 2 of CRLF, which is again 4096.
  const std::string longest(4096, 'k');
  const Case cases[] = {
      {"s3cret\n", 0600, "s3cret"},
      {"s3cret", 0400, "s3cret"},
      {"s3cret\r\n", 0600, "s3cret"},
      {"s3 cr\tet\n", 0600, "s3 cr\tet"},
      {"s3cret\n", 0640, "s3cret"},
      {longest, 0600, longest},
      {longest.substr(2) + "\r\n", 0600, longest.substr(2)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.content.substr(0, 16));
    const std::string token = dir.Path("token"), secret = dir.Path("secret");
    const std::string link = dir.Path("secret-link");
    for (const std::string& path : {token, secret}) {
      platform::test_support::WriteFile(path, tc.content);
      // The mode is set explicitly after writing, since the mode a new file gets depends on the
      // umask of whoever runs the tests.
      ASSERT_EQ(::chmod(path.c_str(), tc.mode), 0);
    }
    ::unlink(link.c_str());
    // The target is relative, so it is resolved from the directory the link is in. The link of the
    // previous row has to be removed first, as symlink fails when the name already exists.
    ASSERT_EQ(::symlink("secret", link.c_str()), 0);
    Env env = ValidEnv();
    env["OMRIK_API_TOKEN_FILE"] = token;
    env["WEBHOOK_SECRET_FILE"] = link;
    Config c;
    ASSERT_FALSE(Load(env, &c));
    EXPECT_EQ(c.omrikToken, tc.want);
    EXPECT_EQ(c.webhookSecret, tc.want);
    // 0044 is the read bit of the group and of others; either one set is enough for the warning.
    // Of the modes used here only 0640 has one.
    if (tc.mode & 0044) {
      // The warnings come in the order the secrets are read, token before webhook secret. The
      // second names the link, as the setting does, while the mode shown is that of the file
      // behind it.
      EXPECT_EQ(c.warnings,
                (std::vector<std::string>{
                    "OMRIK_API_TOKEN_FILE: " + token +
                        " can be read by others than its owner (mode 0640)",
                    "WEBHOOK_SECRET_FILE: " + link +
                        " can be read by others than its owner (mode 0640)"}));
    } else {
      EXPECT_TRUE(c.warnings.empty());
    }
  }
}

TEST(ConfigFromEnv, SecretFileFailures) {
  platform::test_support::ScratchDir dir;
  const std::string file = dir.Path("secret"), missing = dir.Path("missing");
  platform::test_support::WriteFile(file, "whsec_n0t~b64\n");
  struct Case {
    Env changes;
    std::string want;
  };
  // Giving a secret both ways is refused before the file is opened, so neither source silently
  // wins. In the other rows the reader's own message follows the name of the setting, which tells
  // the operator which of the files is meant.
  const Case cases[] = {
      {{{"OMRIK_API_TOKEN", "tok"}, {"OMRIK_API_TOKEN_FILE", file}},
       "set OMRIK_API_TOKEN or OMRIK_API_TOKEN_FILE, not both"},
      {{{"WEBHOOK_SECRET", "s"}, {"WEBHOOK_SECRET_FILE", file}},
       "set WEBHOOK_SECRET or WEBHOOK_SECRET_FILE, not both"},
      {{{"WEBHOOK_SECRET_FILE", missing}},
       "WEBHOOK_SECRET_FILE: open " + missing + ": no such file or directory"},
      {{{"OMRIK_API_TOKEN_FILE", dir.path()}},
       "OMRIK_API_TOKEN_FILE: read " + dir.path() + ": not a regular file"},
      // The secret read from the file is what the Standard Webhooks check
      // sees, and the required settings come first.
      {{{"WEBHOOK_SECRET_FILE", file}, {"WEBHOOK_STANDARD_SIGNATURE", "true"}},
       "WEBHOOK_SECRET must be whsec_ followed by Base64"},
      {{{"WEBHOOK_SECRET_FILE", missing}, {"CAMERA_ID", ""}},
       "CAMERA_ID is required"},
  };
  for (const Case& tc : cases) {
    Env env = ValidEnv();
    for (const auto& [k, v] : tc.changes) env[k] = v;
    Config c;
    platform::Error err = Load(env, &c);
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_EQ(err.message().find("n0t~b64"), std::string::npos);
    // Holds for the first two rows too, where a secret was given directly and had already been
    // read: a failed load hands back neither secret.
    EXPECT_TRUE(c.webhookSecret.empty() && c.omrikToken.empty());
  }
}

// What a secret file must be, shown with the files that once hung the
// start, aborted it, or let deliveries go out unsigned or refused: each a
// clear configuration error at once, naming the setting and never the
// secret. The same rules for every secret file.
TEST(ConfigFromEnv, SecretFilesThatAreRefused) {
  platform::test_support::ScratchDir dir;
  const std::string fifo = dir.Path("fifo");
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait forever and
  // the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.Path("secret");
  const std::string kWhite = " has white space before or after the secret";
  struct Case {
    std::string content;  // written to `file` unless `path` is given
    std::string path;
    std::string want;  // after "<setting>: "
  };
  // One line end is removed and what is left is judged. "k3y-5ecret\n\n" keeps a line feed, and a
  // lone "\r" is not a line end, so both count as white space after the secret. The rows with
  // escaped bytes are the UTF-8 forms of a no-break space and an ideographic space, so trimming
  // must know more than ASCII blanks. 4095 bytes and CRLF make 4097: the size is checked before
  // the line end is dropped.
  const Case cases[] = {
      {"", "", file + " holds no secret"},
      {"\n", "", file + " holds no secret"},
      {"\r\n", "", file + " holds no secret"},
      {"k3y-5ecret\n\n", "", file + kWhite},
      {"k3y-5ecret\r", "", file + kWhite},
      {"k3y-5ecret \r\n", "", file + kWhite},
      {" k3y-5ecret\n", "", file + kWhite},
      {"\tk3y-5ecret", "", file + kWhite},
      {"\xC2\xA0k3y-5ecret", "", file + kWhite},
      {"k3y-5ecret\xE3\x80\x80", "", file + kWhite},
      {std::string(4097, 'k'), "", "read " + file + ": more than 4096 bytes"},
      {std::string(4095, 'k') + "\r\n", "",
       "read " + file + ": more than 4096 bytes"},
      {"", "/dev/zero", "read /dev/zero: not a regular file"},
      {"", fifo, "read " + fifo + ": not a regular file"},
  };
  for (const char* setting : {"OMRIK_API_TOKEN_FILE", "WEBHOOK_SECRET_FILE",
                              "WEBHOOK_SECRET_PREVIOUS_FILE"}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(setting) + " " + tc.want);
      if (tc.path.empty()) platform::test_support::WriteFile(file, tc.content);
      Env env = ValidEnv();
      env["WEBHOOK_STANDARD_SIGNATURE"] = "true";
      env["WEBHOOK_SECRET"] = "whsec_c2VjcmV0";
      // With the direct setting still there, the load would stop at "set WEBHOOK_SECRET or
      // WEBHOOK_SECRET_FILE, not both" and never look at the file.
      if (std::string(setting) == "WEBHOOK_SECRET_FILE") env.erase("WEBHOOK_SECRET");
      env[setting] = tc.path.empty() ? file : tc.path;
      Config c;
      platform::Error err = Load(env, &c);
      EXPECT_EQ(err.message(), std::string(setting) + ": " + tc.want);
      EXPECT_EQ(err.message().find("k3y-5ecret"), std::string::npos);
      EXPECT_TRUE(c.webhookSecret.empty() && c.omrikToken.empty());
    }
  }
}

// The secret being rotated out signs beside the current one, in the
// Standard Webhooks headers only: it is their key that is kept.
TEST(ConfigFromEnv, PreviousSecret) {
  platform::test_support::ScratchDir dir;
  const std::string file = dir.Path("previous");
  platform::test_support::WriteFile(file, "whsec_b2xk\n");
  struct Case {
    Env changes;
    const char* want;  // the key
  };
  // "b2xk" is Base64 for "old". The row with the file also shows that its line feed is dropped
  // before decoding, and "plain" that a secret without the prefix is its own key, as for the
  // current one. An empty value means that no secret is being rotated out.
  const Case cases[] = {
      {{}, ""},
      {{{"WEBHOOK_SECRET_PREVIOUS", ""}}, ""},
      {{{"WEBHOOK_SECRET_PREVIOUS", "whsec_b2xk"}}, "old"},
      {{{"WEBHOOK_SECRET_PREVIOUS_FILE", file}}, "old"},
      {{{"WEBHOOK_SECRET_PREVIOUS", "plain"}}, "plain"},
  };
  for (const Case& tc : cases) {
    Env env = ValidEnv();
    env["WEBHOOK_STANDARD_SIGNATURE"] = "true";
    env["WEBHOOK_SECRET"] = "whsec_c2VjcmV0";
    for (const auto& [k, v] : tc.changes) env[k] = v;
    Config c;
    ASSERT_FALSE(Load(env, &c)) << tc.want;
    // Must hold in each row: the previous secret is added beside the current key and never
    // replaces it.
    EXPECT_EQ(c.webhookStandardKey, "secret");
    EXPECT_EQ(c.webhookPreviousStandardKey, tc.want);
  }
}

TEST(ConfigFromEnv, LockDirectory) {
  Config c;
  ASSERT_FALSE(Load(ValidEnv(), &c));
  EXPECT_STREQ(c.lockDir.c_str(), kDefaultLockDir);
  Env env = ValidEnv();
  env["LOCK_DIR"] = "/srv/locks";
  // The same Config is loaded twice; configFromEnv resets it first, so nothing of the first load
  // remains. The lock directory is taken without a look at the disk, which is why /srv/locks need
  // not exist, unlike the directories of CLAIM_DIR and METRICS_FILE.
  ASSERT_FALSE(Load(env, &c));
  EXPECT_EQ(c.lockDir, "/srv/locks");
}

TEST(ConfigFromEnv, ClaimDirectory) {
  platform::test_support::ScratchDir dir;
  Env env = ValidEnv();
  env["CLAIM_DIR"] = dir.path();
  Config c;
  ASSERT_FALSE(Load(env, &c));
  EXPECT_EQ(c.claimDir, dir.path());
  // A directory asked for by name but missing is an error. Only the default may be absent, and
  // then claims are off; that case depends on the machine and is not tested here.
  env["CLAIM_DIR"] = dir.Path("missing");
  EXPECT_EQ(Load(env, &c).message(),
            "CLAIM_DIR: directory " + dir.Path("missing") + " does not exist");
}

// The settle window and parking: off unless set, then whole numbers in
// their ranges, checked after every earlier setting.
TEST(ConfigFromEnv, SettleAndParkSettings) {
  const char* kSettle = "SETTLE_SECONDS must be an integer from 0 to 86400";
  const char* kPark = "PARK_AFTER_FAILURES must be an integer from 0 to 1000";
  struct Case {
    Env changes;
    const char* wantErr;  // null: loads
    std::chrono::milliseconds wantSettle;
    int wantPark;
  };
  // The settings are in seconds and the field in milliseconds, so "10" is expected as 10'000 and
  // the largest window, 86400, as 86'400'000. Both upper bounds are accepted and one more is
  // refused, not capped as a long poll interval is. In the rows with an error the last two columns
  // are not looked at.
  const Case cases[] = {
      {{}, nullptr, std::chrono::milliseconds(0), 0},
      {{{"SETTLE_SECONDS", ""}, {"PARK_AFTER_FAILURES", ""}}, nullptr,
       std::chrono::milliseconds(0), 0},
      {{{"SETTLE_SECONDS", "10"}, {"PARK_AFTER_FAILURES", "3"}}, nullptr,
       std::chrono::milliseconds(10'000), 3},
      {{{"SETTLE_SECONDS", "86400"}, {"PARK_AFTER_FAILURES", "1000"}}, nullptr,
       std::chrono::milliseconds(86'400'000), 1000},
      {{{"SETTLE_SECONDS", "86401"}}, kSettle, {}, 0},
      {{{"SETTLE_SECONDS", "-1"}}, kSettle, {}, 0},
      {{{"SETTLE_SECONDS", "2.5"}}, kSettle, {}, 0},
      {{{"PARK_AFTER_FAILURES", "1001"}}, kPark, {}, 0},
      {{{"PARK_AFTER_FAILURES", "-1"}}, kPark, {}, 0},
      {{{"PARK_AFTER_FAILURES", "three"}}, kPark, {}, 0},
      {{{"PARK_AFTER_FAILURES", "x"}, {"RETRY_ATTEMPTS", "x"}},
       "RETRY_ATTEMPTS must be an integer from 0 to 10", {}, 0},
  };
  for (const Case& tc : cases) {
    Env env = ValidEnv();
    for (const auto& [name, value] : tc.changes) env[name] = value;
    Config c;
    platform::Error err = Load(env, &c);
    if (tc.wantErr != nullptr) {
      EXPECT_EQ(err.message(), tc.wantErr);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(c.settle, tc.wantSettle);
    EXPECT_EQ(c.parkAfterFailures, tc.wantPark);
    // The path is set whether or not parking is on, so it is checked in the rows with 0 too.
    EXPECT_EQ(c.parkedPath, c.stateDir + "/parked.jsonl");
  }
}

}  // namespace
}  // namespace tavesk
