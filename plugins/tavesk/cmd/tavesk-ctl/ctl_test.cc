#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "exporter/parked.h"
#include "exporter/requests.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/fs.h"
#include "platform/testing/fs_wrapper.h"
#include "platform/testing/other_user.h"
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
      // Unix time has no leap second, real or not: never the next minute.
      {"2016-12-31T23:59:60Z", std::nullopt},
      {"2026-03-01T14:00:60Z", std::nullopt},
      {"2026-03-01T14:00:59.999Z", 1772373659999},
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

// What a command printed and returned.
struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `c` in `dir` on the file system `fs`, as tavesk-ctl runs its commands
// in the state directory, with "abc" as the next request's ID.
CommandRun RunOn(platform::FileSystem* fs, const std::string& dir, CtlCommand c,
                 std::chrono::milliseconds outcomeWait) {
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
  const CtlWorld world{.fs = fs,
                       .clock = platform::Clock::Default(),
                       .newRequestID = [] { return std::string("abc"); },
                       .outcomeWait = outcomeWait};
  run.status = runCommand(c, world, outFile, errFile);
  std::fclose(outFile);
  std::fclose(errFile);
  run.out.assign(out, outSize);
  run.err.assign(err, errSize);
  std::free(out);
  std::free(err);
  EXPECT_EQ(::chdir(home.c_str()), 0);
  return run;
}

CommandRun RunIn(const std::string& dir, CtlCommand c,
                 std::chrono::milliseconds outcomeWait = kOutcomeWait) {
  return RunOn(platform::FileSystem::Default(), dir, std::move(c), outcomeWait);
}

// Each file step of leaving a request, failed in turn for each command
// that leaves one: the command fails naming the step, and leaves neither
// a request that a camera would carry out after the operator was told it
// failed, nor a temporary file, nor an open descriptor. A directory that
// cannot be opened for its flush leaves the request saved, as every
// state file.
TEST(Request, EachFailedFileStepFailsTheCommandAndLeavesNoRequest) {
  using platform::test_support::FailingFileSystem;
  using platform::test_support::FsStep;
  struct Step {
    FsStep step;
    std::string wantErr;  // after "tavesk-ctl: <command>: "; empty: queued
  };
  const Step steps[] = {
      {FsStep::kCreate, "create request file"},
      {FsStep::kWrite, "encode request"},
      {FsStep::kSync, "sync request"},
      {FsStep::kClose, "close request"},
      {FsStep::kRename, "replace request"},
      {FsStep::kOpenDir, ""},
      {FsStep::kSyncDir, "sync request directory"},
      {FsStep::kCloseDir, "close request directory"},
  };
  for (const char* name : {"skip", "drop", "rewind", "redeliver"}) {
    CtlCommand c;
    c.name = name;
    c.all = c.name == "drop";
    c.toMS = 5;
    c.noWait = true;
    for (const Step& st : steps) {
      SCOPED_TRACE(c.name + " with " + (st.wantErr.empty() ? "open directory"
                                                           : st.wantErr));
      platform::test_support::ScratchDir dir;
      FailingFileSystem fs(st.step);
      const CommandRun run = RunOn(&fs, dir.path(), c, kOutcomeWait);
      EXPECT_THAT(fs.open, ::testing::IsEmpty());
      if (st.wantErr.empty()) {
        EXPECT_EQ(run.status, kExitQueued);
        EXPECT_THAT(platform::test_support::ListDir(dir.path()),
                    ::testing::Contains("request-abc.json"));
        continue;
      }
      EXPECT_EQ(run.status, kExitFailed);
      EXPECT_THAT(run.err, ::testing::StartsWith("tavesk-ctl: " + c.name +
                                                 ": " + st.wantErr +
                                                 ": inject "));
      EXPECT_THAT(platform::test_support::ListDir(dir.path()),
                  ::testing::Each(::testing::Not(::testing::HasSubstr("request"))));
    }
  }
}

// A changing command leaves its request for the camera and reports the
// camera's outcome as its own result; without a camera to answer, it says
// the request waits.
TEST(Request, TheCamerasOutcomeIsTheCommandsResult) {
  using exporter::Outcome;
  const Outcome parked{.ID = "abc",
                       .Command = "skip",
                       .OK = true,
                       .Text = "parked cam:e2 of 1970-01-01T00:00:02.000Z; "
                               "the camera goes on after it",
                       .DoneMS = 5};
  const Outcome refused{.ID = "abc",
                        .Command = "redeliver",
                        .OK = false,
                        .Text = "redelivered cam:a\nredeliver cam:\x1b" "b: "
                                "post webhook: HTTP 400; 1 events stay parked",
                        .DoneMS = 5};
  struct Case {
    const char* name;
    const char* command;
    bool running;
    bool noWait;
    std::optional<Outcome> answer;
    int wantStatus;
    std::string wantOut;
    std::string wantErr;  // its start
  };
  const Case cases[] = {
      {"answered", "skip", true, false, parked, 0,
       "parked cam:e2 of 1970-01-01T00:00:02.000Z; the camera goes on after "
       "it\n",
       ""},
      {"failed: the cause on stderr", "redeliver", true, false, refused,
       kExitFailed, "redelivered cam:a\n",
       "tavesk-ctl: redeliver cam:\\x1bb: post webhook: HTTP 400; 1 events "
       "stay parked\n"},
      {"no camera runs", "skip", false, false, std::nullopt, kExitQueued, "",
       "tavesk-ctl: request abc (skip) queued: no tavesk runs on "},
      {"the camera does not answer", "skip", true, false, std::nullopt,
       kExitNoAnswer, "",
       "tavesk-ctl: the camera has not answered request abc (skip) within 0 "
       "s; it stays queued"},
      {"no wait, camera running", "redeliver", true, true, std::nullopt, 0,
       "request abc (redeliver) queued; the camera carries it out within "
       "seconds (see show)\n",
       ""},
      {"no wait, no camera", "redeliver", false, true, std::nullopt,
       kExitQueued, "",
       "tavesk-ctl: request abc (redeliver) queued: no tavesk runs on "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::test_support::ScratchDir dir;
    platform::FileSystem* fs = platform::FileSystem::Default();
    int lock = -1;
    if (tc.running) {
      ASSERT_FALSE(exporter::LockStateDir(fs, platform::Clock::Default(),
                                          dir.path(),
                                          std::chrono::milliseconds(0), &lock));
    }
    if (tc.answer) {
      ASSERT_FALSE(exporter::SaveOutcome(fs, dir.path(), *tc.answer));
    }
    CtlCommand c;
    c.name = tc.command;
    c.noWait = tc.noWait;
    const CommandRun run = RunIn(dir.path(), c, std::chrono::milliseconds(0));
    if (lock >= 0) ::close(lock);
    EXPECT_EQ(run.status, tc.wantStatus);
    EXPECT_EQ(run.out, tc.wantOut);
    EXPECT_THAT(run.err, ::testing::StartsWith(tc.wantErr));
    if (tc.wantErr.empty()) {
      EXPECT_EQ(run.err, "");
    }
    // The request stays for the camera, answered or not: only the camera
    // removes it.
    std::vector<exporter::Request> waiting;
    ASSERT_FALSE(exporter::ListRequests(fs, dir.path(), &waiting));
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].ID, "abc");
    EXPECT_EQ(waiting[0].Command, tc.command);
    EXPECT_FALSE(waiting[0].Resolved);
  }
}

// Each option reaches the request as given, and nothing else: a request
// holds no setting and no secret.
// Another local user can open the state directory (0755) and lock it, as
// the camera's process once did: that is no camera running. Only the lock
// file the process holds, which only the owner can open, tells one runs.
TEST(Request, OnlyTheProcesssOwnLockTellsACameraRuns) {
  platform::test_support::ScratchDir dir;
  const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  CtlCommand c;
  c.name = "claim";
  c.noWait = true;
  CommandRun run = RunIn(dir.path(), c, std::chrono::milliseconds(0));
  EXPECT_EQ(run.status, kExitQueued) << run.err;

  int lock = -1;
  ASSERT_FALSE(exporter::LockStateDir(platform::FileSystem::Default(),
                                      platform::Clock::Default(), dir.path(),
                                      std::chrono::milliseconds(0), &lock));
  run = RunIn(dir.path(), c, std::chrono::milliseconds(0));
  ::close(lock);
  ::close(other);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::HasSubstr("(claim) queued; the camera"));
}

// show, run by a user who may read the directory but not open its lock
// file, says it cannot tell rather than that no camera runs.
TEST(Show, AnotherUserCannotTellWhetherACameraRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  platform::test_support::ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  CtlCommand c;
  c.name = "show";
  EXPECT_THAT(RunIn(dir.path(), c).out,
              ::testing::HasSubstr("\nprocess: none holds the directory\n"));
  EXPECT_EQ(platform::test_support::AsOtherUser([&] {
              const CommandRun run = RunIn(dir.path(), c);
              return run.out.find("\nprocess: cannot tell: open ") !=
                             std::string::npos
                         ? 0
                         : 1;
            }),
            0);
}

TEST(Request, CarriesTheCommandsOptions) {
  struct Case {
    const char* command;
    std::int64_t toMS;
    bool skipForward;
    const char* id;
    bool all;
  };
  const Case cases[] = {
      {"rewind", 1772373600000, true, "", false},
      {"rewind", 1000, false, "", false},
      {"drop", 0, false, "cam:e1", false},
      {"drop", 0, false, "", true},
  };
  for (const Case& tc : cases) {
    platform::test_support::ScratchDir dir;
    CtlCommand c;
    c.name = tc.command;
    c.toMS = tc.toMS;
    c.skipForward = tc.skipForward;
    c.id = tc.id;
    c.all = tc.all;
    c.noWait = true;
    EXPECT_EQ(RunIn(dir.path(), c).status, kExitQueued);
    std::vector<exporter::Request> waiting;
    ASSERT_FALSE(exporter::ListRequests(platform::FileSystem::Default(),
                                        dir.path(), &waiting));
    ASSERT_EQ(waiting.size(), 1u);
    const exporter::Request& r = waiting[0];
    EXPECT_EQ(r.Command, tc.command);
    EXPECT_EQ(r.ToMS, tc.toMS);
    EXPECT_EQ(r.SkipForward, tc.skipForward);
    EXPECT_EQ(r.DeliveryID, tc.id);
    EXPECT_EQ(r.All, tc.all);
    EXPECT_GT(r.AskedMS, 0);
  }
}

// A line of the parked list that cannot be read is named with its number
// and left alone.
TEST(Parked, NamesTheLinesThatCannotBeReadAndKeepsThem) {
  platform::test_support::ScratchDir dir;
  const std::string text =
      "{\"delivery_id\":\"cam:a\",\"time_ms\":1000}\n"
      "{\"delivery_id\":\"cam:b\",\"ti\n"
      "{\"delivery_id\":\"cam:c\",\"time_ms\":2000}\n"
      "not json\n";
  platform::test_support::WriteFile(dir.Path("parked.jsonl"), text);
  CtlCommand c;
  c.name = "parked";
  const CommandRun run = RunIn(dir.path(), c);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "1970-01-01T00:00:01.000Z  cam:a  attempts=0  \n"
            "1970-01-01T00:00:02.000Z  cam:c  attempts=0  \n");
  EXPECT_EQ(run.err,
            "tavesk-ctl: parked.jsonl: 2 lines cannot be read and are kept "
            "(line 2, 4): an append cut short, or a damaged line\n");
  c.name = "show";
  EXPECT_THAT(RunIn(dir.path(), c).out,
              ::testing::HasSubstr("parked: 2 events, oldest "
                                   "1970-01-01T00:00:01.000Z (cam:a)\n"
                                   "parked.jsonl: 2 lines cannot be read"));
  EXPECT_EQ(platform::test_support::ReadFile(dir.Path("parked.jsonl")), text);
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
