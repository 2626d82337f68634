#include <map>
#include <optional>
#include <string>

#include "env_file.h"
#include "gtest/gtest.h"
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

}  // namespace
}  // namespace tavesk
