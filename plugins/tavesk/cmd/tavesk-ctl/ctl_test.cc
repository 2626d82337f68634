#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "env_file.h"
#include "exporter/parked.h"
#include "gtest/gtest.h"
#include "platform/fs.h"
#include "platform/testing/recording_server.h"
#include "platform/testing/scratch_dir.h"
#include "times.h"

namespace tavesk {
namespace {

TEST(ParseTimeArg, RFC3339AndUnixSeconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1772373600", 1772373600000},
      {"1772373600.25", 1772373600250},
      {"1772373600.2519", 1772373600251},
      {"2026-03-01T14:00:00Z", 1772373600000},
      {"2026-03-01t14:00:00z", 1772373600000},
      {"2026-03-01 14:00:00Z", 1772373600000},
      {"2026-03-01T14:00:00.5Z", 1772373600500},
      {"2026-03-01T15:00:00+01:00", 1772373600000},
      {"2026-03-01T13:30:00.123-00:30", 1772373600123},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-03-01T14:00:00", std::nullopt},  // no zone
      {"2026-02-30T14:00:00Z", std::nullopt},
      {"2026-13-01T14:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T14:00:00Zjunk", std::nullopt},
      {"2026-03-01", std::nullopt},
      {"-5", std::nullopt},
      {"1772373600.", std::nullopt},
      {"12e3", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(parseTimeArg(tc.text), tc.want) << tc.text;
  }
}

TEST(FormatTimeMS, UTCWithMilliseconds) {
  EXPECT_EQ(formatTimeMS(1772373600250), "2026-03-01T14:00:00.250Z");
  EXPECT_EQ(formatTimeMS(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(formatTimeMS(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(parseTimeArg(formatTimeMS(1772373600250)), 1772373600250);
}

TEST(ParseEnvFile, TheUnitsEnvironmentFileForm) {
  std::map<std::string, std::string> got;
  ASSERT_FALSE(parseEnvFile("# a comment\n"
                            "\n"
                            "  ; another\n"
                            "WEBHOOK_URL=https://h.example/x?a=b\n"
                            " CAMERA_ID = front door \r\n"
                            "WEBHOOK_SECRET=\" s3cret \"\n"
                            "EVENT_TYPE='motion'\n"
                            "EMPTY=\n"
                            "ODD=\"unclosed",
                            &got));
  const std::map<std::string, std::string> want = {
      {"WEBHOOK_URL", "https://h.example/x?a=b"},
      {"CAMERA_ID", "front door"},
      {"WEBHOOK_SECRET", " s3cret "},
      {"EVENT_TYPE", "motion"},
      {"EMPTY", ""},
      {"ODD", "\"unclosed"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(parseEnvFile("A=1\nno equals sign\n", &got).message(),
            "line 2 is not NAME=value");
  EXPECT_EQ(parseEnvFile("=1\n", &got).message(), "line 1 is not NAME=value");
}

// What a command printed and returned.
struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `c` in `dir`, as tavesk-ctl runs its commands in the state directory.
CommandRun RunIn(const std::string& dir, CtlCommand c) {
  const std::filesystem::path home = std::filesystem::current_path();
  CommandRun run;
  if (::chdir(dir.c_str()) != 0) {
    ADD_FAILURE() << "cannot enter " << dir;
    return run;
  }
  char* out = nullptr;
  char* err = nullptr;
  std::size_t outSize = 0;
  std::size_t errSize = 0;
  std::FILE* outFile = open_memstream(&out, &outSize);
  std::FILE* errFile = open_memstream(&err, &errSize);
  c.stateDir = dir;
  run.status = runCommand(c, outFile, errFile);
  std::fclose(outFile);
  std::fclose(errFile);
  run.out.assign(out, outSize);
  run.err.assign(err, errSize);
  std::free(out);
  std::free(err);
  EXPECT_EQ(::chdir(home.c_str()), 0);
  return run;
}

std::vector<std::string> Lines(const std::vector<exporter::ParkedEvent>& evs) {
  std::vector<std::string> lines;
  for (const exporter::ParkedEvent& ev : evs) {
    lines.push_back(platform::json::Marshal(ev));
  }
  return lines;
}

// Each parked event goes out oldest first until the first failure, which
// stops and leaves the rest; the one that failed shows that failure in the
// list from then on.
TEST(Redeliver, SendsOldestFirstAndRecordsTheFailureThatStops) {
  using platform::test_support::Reply;
  constexpr std::int64_t kNow = 1772373600000;
  const exporter::ParkedEvent a{.DeliveryID = "cam:a",
                                .TimeMS = 100,
                                .FirstFailureMS = 1000,
                                .LastFailureMS = 2000,
                                .Attempts = 3,
                                .LastError = "post webhook: HTTP 400",
                                .Body = R"({"n":1})"};
  const exporter::ParkedEvent b{.DeliveryID = "cam:b",
                                .TimeMS = 200,
                                .FirstFailureMS = 3000,
                                .LastFailureMS = 3000,
                                .Attempts = 0,
                                .LastError = "skipped by tavesk-ctl",
                                .Body = R"({"n":2})"};
  exporter::ParkedEvent aAgain = a;
  aAgain.Attempts = 4;
  aAgain.LastFailureMS = kNow;
  aAgain.LastError = "post webhook: HTTP 422";
  exporter::ParkedEvent bAgain = b;
  bAgain.Attempts = 1;
  bAgain.LastFailureMS = kNow;
  bAgain.LastError = "post webhook: HTTP 503";
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t wantSent;  // requests, oldest event first
    int wantStatus;
    std::string wantOut;
    std::string wantErr;
    std::vector<exporter::ParkedEvent> wantLeft;
  };
  const Case cases[] = {
      {"all accepted", {Reply(200)}, 2, 0,
       "redelivered cam:a\nredelivered cam:b\n", "", {}},
      {"the oldest refused again", {Reply(422)}, 1, kExitFailed, "",
       "tavesk-ctl: redeliver cam:a: post webhook: HTTP 422; 2 events stay "
       "parked\n",
       {aAgain, b}},
      {"the next one failing", {Reply(200), Reply(503)}, 2, kExitFailed,
       "redelivered cam:a\n",
       "tavesk-ctl: redeliver cam:b: post webhook: HTTP 503; 1 events stay "
       "parked\n",
       {bAgain}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::test_support::ScratchDir dir;
    platform::test_support::RecordingServer hook(
        platform::test_support::Replies(tc.replies));
    const std::string parked = dir.Path("parked.jsonl");
    exporter::ParkedList ab;
    ab.events = {a, b};
    ASSERT_FALSE(exporter::SaveParked(parked, ab, platform::FileSystem::Default()));
    const std::map<std::string, std::string> settings = {
        {"OMRIK_BASE_URL", "http://127.0.0.1:1"},
        {"WEBHOOK_URL", hook.URL("/hook")},
        {"WEBHOOK_SECRET", "s3cret"},
        {"CAMERA_ID", "cam"}};
    CtlCommand c;
    c.name = "redeliver";
    c.settings = [&](const char* name) {
      auto it = settings.find(name);
      return it == settings.end() ? std::string() : it->second;
    };
    c.nowMS = [] { return kNow; };

    const CommandRun run = RunIn(dir.path(), c);
    EXPECT_EQ(run.status, tc.wantStatus);
    EXPECT_EQ(run.out, tc.wantOut);
    EXPECT_EQ(run.err, tc.wantErr);
    std::vector<std::string> sent;
    for (const auto& req : hook.requests()) sent.push_back(req.body);
    std::vector<std::string> wantSent = {a.Body, b.Body};
    wantSent.resize(tc.wantSent);
    EXPECT_EQ(sent, wantSent);
    exporter::ParkedList left;
    ASSERT_FALSE(exporter::LoadParked(parked, &left,
                                      platform::FileSystem::Default()));
    EXPECT_EQ(Lines(left.events), Lines(tc.wantLeft));
    EXPECT_TRUE(left.unreadable.empty());
  }
}

// IDs and errors come from the recorder and the webhook: a control byte
// is shown escaped, and a backslash doubled, so that an ID spelling an
// escape cannot pass for the real byte.
TEST(Parked, ListsEachEventOnALineNoIDCanForge) {
  platform::test_support::ScratchDir dir;
  exporter::ParkedList list;
  std::vector<exporter::ParkedEvent>& events = list.events;
  events.resize(2);
  events[0].DeliveryID = "cam:\x1b[2J";
  events[0].TimeMS = 1000;
  events[0].Attempts = 2;
  events[0].LastError = "post webhook: HTTP 413\n";
  events[1].DeliveryID = "cam:\\x1b[2J";
  events[1].TimeMS = 2000;
  // A C1 control and a bidirectional override, which a terminal obeys too.
  events[1].LastError = "\xC2\x9B" "2J \xE2\x80\xAE" "cba";
  ASSERT_FALSE(exporter::SaveParked(dir.Path("parked.jsonl"), list,
                                    platform::FileSystem::Default()));
  CtlCommand c;
  c.name = "parked";
  const CommandRun run = RunIn(dir.path(), c);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "1970-01-01T00:00:01.000Z  cam:\\x1b[2J  attempts=2  post "
            "webhook: HTTP 413\\x0a\n"
            "1970-01-01T00:00:02.000Z  cam:\\\\x1b[2J  attempts=0  "
            "\\u009b2J \\u202ecba\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace tavesk
