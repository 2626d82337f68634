/*
 * Checks that success is an empty value, that a message keeps its kind, and that chains carry text
 * and kind separately. Wrapping puts new text in front of the cause's text, while a composed
 * message replaces it; in both, the kind is still found through the cause. Expected texts for
 * system failures come from strerror on the running system, or are spelled out for ENOENT.
 */
#include "platform/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_FALSE(ok.Is(ErrorKind::kNotExist));
  // Success matches no kind, not even the catch-all kOther, so a kind test on its own already
  // implies a failure.
  EXPECT_FALSE(ok.Is(ErrorKind::kOther));
}

TEST(ErrorTest, MsgKeepsTextAndKind) {
  Error plain = Error::Msg("camera_id is required");
  EXPECT_TRUE(plain);
  EXPECT_EQ(plain.message(), "camera_id is required");
  EXPECT_TRUE(plain.Is(ErrorKind::kOther));

  Error canceled = Error::Msg("context canceled", ErrorKind::kCanceled);
  EXPECT_TRUE(canceled.Is(ErrorKind::kCanceled));
  EXPECT_FALSE(canceled.Is(ErrorKind::kDeadlineExceeded));
}

// The system's reason with its first letter in lower case, as messages
// begin in lower case.
std::string Reason(int errnum) {
  std::string r = std::strerror(errnum);
  // tolower is defined only for unsigned char values and EOF, so a negative char has to be
  // converted first.
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

TEST(ErrorTest, WrapChainsTextsAndKeepsEveryCause) {
  const std::string reason = "no such file or directory";
  Error os = Error::FromErrno("open", "/state/cursor.json", ENOENT);
  Error read = Error::Wrap("read state", os);
  Error load = Error::Wrap("load cursor", read);

  EXPECT_EQ(load.message(),
            "load cursor: read state: open /state/cursor.json: " + reason);
  // The kind sits two wraps down, in the error made from ENOENT.
  EXPECT_TRUE(load.Is(ErrorKind::kNotExist));
  EXPECT_FALSE(load.Is(ErrorKind::kExist));
}

TEST(ErrorTest, WithCauseUsesTheGivenTextOnly) {
  Error cause = Error::Msg("deadline", ErrorKind::kDeadlineExceeded);
  Error joined = Error::WithCause("poll failed; save cursor: deadline", cause);
  EXPECT_EQ(joined.message(), "poll failed; save cursor: deadline");
  EXPECT_TRUE(joined.Is(ErrorKind::kDeadlineExceeded));
}

TEST(ErrorTest, FromErrnoKindsAndText) {
  struct Case {
    int errnum;
    ErrorKind kind;
  };
  for (const Case& c : {Case{ENOENT, ErrorKind::kNotExist},
                        Case{EEXIST, ErrorKind::kExist},
                        Case{EACCES, ErrorKind::kOther},
                        Case{ENOSPC, ErrorKind::kOther}}) {
    SCOPED_TRACE(c.errnum);
    Error err = Error::FromErrno("rename", "a.tmp", c.errnum);
    EXPECT_EQ(err.message(), "rename a.tmp: " + Reason(c.errnum));
    EXPECT_TRUE(err.Is(c.kind));
  }
  // With an empty path the space before it goes too: "pipe: ", not "pipe : ".
  EXPECT_EQ(Error::FromErrno("pipe", "", EMFILE).message(),
            "pipe: " + Reason(EMFILE));
}

}  // namespace
}  // namespace platform
