#include "internal/selfupdate/direct_download.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"

namespace ormel::selfupdate {
namespace {

constexpr std::string_view kHost = "downloads.example.test";
const std::string kDigest(64, 'a');

DirectDownload good() {
  return DirectDownload{"1.2.0", "120", "https://downloads.example.test/win/KoraviVPN-1.2.0.exe", kDigest, 4096};
}

std::string code(const base::Error& e) {
  auto* u = base::errors::As<Error>(e);
  return u ? u->Code() : "";
}

TEST(CheckURL, AcceptsOnlyHTTPSOnTheAssetHost) {
  struct Case {
    std::string url;
    std::string message;  // "" when accepted
  };
  const Case cases[] = {
      {"https://downloads.example.test/a.exe", ""},
      {"HTTPS://Downloads.Example.TEST/a.exe", ""},
      {"https://downloads.example.test:443/dir/a.exe", ""},
      {"  HTTPS://DOWNLOADS.example.test:443/a.exe?x=1#f \n", ""},
      {"https://downloads.example.test/", "host_not_allowed: url has no file path"},
      {"https://downloads.example.test///", "host_not_allowed: url has no file path"},
      {"http://downloads.example.test/a.exe",
       "host_not_allowed: url \"http://downloads.example.test/a.exe\" is not under https://downloads.example.test/"},
      {"https://downloads.example.test:8443/a.exe",
       "host_not_allowed: url \"https://downloads.example.test:8443/a.exe\" is not under "
       "https://downloads.example.test/"},
      {"https://evil.test/a.exe", "host_not_allowed: url \"https://evil.test/a.exe\" is not under "
                                  "https://downloads.example.test/"},
      {"https://downloads.example.test.evil.test/a.exe",
       "host_not_allowed: url \"https://downloads.example.test.evil.test/a.exe\" is not under "
       "https://downloads.example.test/"},
      // The password never reaches the message.
      {"https://me:secret@downloads.example.test/a.exe",
       "host_not_allowed: url \"https://me:xxxxx@downloads.example.test/a.exe\" is not under "
       "https://downloads.example.test/"},
  };
  for (const auto& c : cases) {
    base::Error e = CheckURL(c.url, kHost);
    EXPECT_EQ(e.Message(), c.message) << c.url;
    if (!c.message.empty()) {
      EXPECT_EQ(code(e), "host_not_allowed") << c.url;
    }
  }
  base::Error bad = CheckURL("https://downloads.example.test/%zz", kHost);
  EXPECT_EQ(code(bad), "host_not_allowed");
  EXPECT_TRUE(CheckURL("https://downloads.example.test/a.exe", "").Message().find("host_not_allowed") == 0);
}

TEST(Validate, ChecksInOrderAndChangesNothing) {
  EXPECT_FALSE(Validate(good(), " 1.2.0 ", kHost));
  DirectDownload blanks = good();
  blanks.Version = "\t1.2.0 ";
  EXPECT_FALSE(Validate(blanks, "1.2.0", kHost));

  struct Case {
    std::string name;
    void (*mutate)(DirectDownload&);
    std::string message;
  };
  const Case cases[] = {
      {"version", [](DirectDownload& d) { d.Version = "1.1.9"; },
       "invalid_package: version \"1.1.9\" does not match latest \"1.2.0\""},
      {"host", [](DirectDownload& d) { d.URL = "https://other.test/a.exe"; },
       "host_not_allowed: url \"https://other.test/a.exe\" is not under https://downloads.example.test/"},
      {"digest upper case", [](DirectDownload& d) { d.SHA256 = std::string(64, 'A'); },
       "invalid_package: sha256 must be 64 lowercase hex characters"},
      {"digest short", [](DirectDownload& d) { d.SHA256 = std::string(63, 'a'); },
       "invalid_package: sha256 must be 64 lowercase hex characters"},
      {"size", [](DirectDownload& d) { d.SizeBytes = 0; }, "invalid_package: size_bytes must be positive"},
      {"negative size", [](DirectDownload& d) { d.SizeBytes = -5; }, "invalid_package: size_bytes must be positive"},
      // The message quotes both versions as received.
      {"other version with blanks", [](DirectDownload& d) { d.Version = " 1.3 "; },
       "invalid_package: version \" 1.3 \" does not match latest \"1.2.0\""},
      {"user name", [](DirectDownload& d) { d.URL = "https://me@downloads.example.test/a.exe"; },
       "host_not_allowed: url \"https://me@downloads.example.test/a.exe\" is not under https://downloads.example.test/"},
      {"path of slash", [](DirectDownload& d) { d.URL = "https://downloads.example.test/"; },
       "host_not_allowed: url has no file path"},
      // Two faults: the earlier check speaks.
      {"version before size",
       [](DirectDownload& d) {
         d.Version = "2";
         d.SizeBytes = -1;
       },
       "invalid_package: version \"2\" does not match latest \"1.2.0\""},
  };
  for (const auto& c : cases) {
    DirectDownload d = good();
    c.mutate(d);
    std::optional<DirectDownload> in = d;
    EXPECT_EQ(Validate(in, "1.2.0", kHost).Message(), c.message) << c.name;
    EXPECT_EQ(*in, d) << c.name;
  }
  EXPECT_EQ(Validate(std::nullopt, "1.2.0", kHost).Message(), "invalid_package: missing");
  // An empty version matches nothing, not even an empty latest version.
  DirectDownload empty = good();
  empty.Version = " ";
  EXPECT_EQ(Validate(empty, "", kHost).Message(), "invalid_package: version \" \" does not match latest \"\"");
}

TEST(UpdateError, TextUnwrappingAndCodeOf) {
  base::Error bare = base::errors::Make<Error>("storage", base::Error{});
  EXPECT_EQ(bare.Message(), "storage");
  base::Error wrapped = fail(kCodeCancelled, base::Canceled);
  EXPECT_EQ(wrapped.Message(), "cancelled: context canceled");
  EXPECT_TRUE(base::errors::Is(wrapped, base::Canceled));

  struct Case {
    base::Error err;
    std::string code;
  } cases[] = {
      {{}, ""},
      {fail(kCodeHashMismatch, "sha256 mismatch"), "hash_mismatch"},
      // The first update error in the chain decides, however deep.
      {base::errors::Errorf("outer: {}", fail(kCodeStorage, base::Canceled)), "storage"},
      {base::errors::Errorf("get: {}", base::Canceled), "cancelled"},
      {base::errors::New("connection reset"), "network"},
      {base::errors::Errorf("x: {}", base::DeadlineExceeded), "network"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeOf(c.err), c.code) << c.err;
}

TEST(DirectDownloadJSON, RoundTripsAndOmitsEmptyBuild) {
  DirectDownload d = good();
  d.Build.clear();
  base::OrderedJson j = d;
  EXPECT_EQ(base::Dump(j), R"({"version":"1.2.0","url":"https://downloads.example.test/win/KoraviVPN-1.2.0.exe",)"
                           R"("sha256":")" + kDigest + R"(","size_bytes":4096})");
  auto back = base::DecodeAs<DirectDownload>(*base::Parse(base::Dump(j)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_FALSE(base::DecodeAs<DirectDownload>(*base::Parse(R"({"size_bytes":"12"})")));
}

}  // namespace
}  // namespace ormel::selfupdate
