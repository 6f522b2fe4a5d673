#include "internal/selfupdate/direct_download.h"

#include <gtest/gtest.h>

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
