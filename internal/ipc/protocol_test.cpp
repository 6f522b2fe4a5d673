/*
 * Checks the protocol's envelopes, codec and framing against exact texts and byte counts.
 * Envelopes built with NewRequest, Success and Failure are compared with the whole encoded line,
 * while hand-written lines go the other way through the decoders. The limit of 65536 bytes is
 * tested from both sides: LineReader refuses a longer line coming in, EncodeRequestLine one going
 * out. Each test builds its own objects, and none of them opens a pipe.
 */
#include "internal/ipc/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace ormel::ipc {
namespace {

TEST(ProtocolTest, EnvelopesWriteTheirKeysInOrderAndOmitWhatIsAbsent) {
  EXPECT_EQ(*EncodeRequestLine(NewRequest("req-1", method::GetStatus)), "{\"id\":\"req-1\",\"method\":\"GetStatus\"}\n");
  // Both fields of a default StopTunnelParams are left out as empty, but the params themselves are
  // present, so the key is written as {} and not dropped.
  auto stop = NewRequest("req-2", method::StopTunnel, StopTunnelParams{});
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(*EncodeRequestLine(*stop), "{\"id\":\"req-2\",\"method\":\"StopTunnel\",\"params\":{}}\n");

  EXPECT_EQ(EncodeResponseLine(Success("a")), "{\"id\":\"a\",\"ok\":true}\n");
  EXPECT_EQ(EncodeResponseLine(*Success("a", TrafficStats{1, 2})),
            "{\"id\":\"a\",\"ok\":true,\"result\":{\"bytesSent\":1,\"bytesRecv\":2}}\n");
  EXPECT_EQ(EncodeResponseLine(Failure("a", code::Busy, base::errors::New("previous tunnel attempt is still active"))),
            "{\"id\":\"a\",\"ok\":false,\"error\":{\"code\":\"busy\",\"message\":\"previous tunnel attempt is still "
            "active\"}}\n");
  EXPECT_EQ(EncodeResponseLine(Failure("", code::BadJSON, {})),
            "{\"id\":\"\",\"ok\":false,\"error\":{\"code\":\"bad_json\",\"message\":\"\"}}\n");
}

TEST(ProtocolTest, ParamsAreCopiedVerbatimAndDecodedOnDemand) {
  // The keys come in another order than the encoder writes, and inside params z stands before a.
  // The envelope goes back to its own order while params keep theirs. 18446744073709551615 is the
  // largest unsigned 64-bit integer and would change if it passed through a double.
  auto req = DecodeRequestLine(R"({"params":{"z":1,"enabled":true,"a":18446744073709551615},"method":"SetKeepConnected","id":"x"})");
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(*EncodeRequestLine(*req),
            "{\"id\":\"x\",\"method\":\"SetKeepConnected\",\"params\":{\"z\":1,\"enabled\":true,\"a\":"
            "18446744073709551615}}\n");
  // The record has no fields for z and a, and such keys do not make decoding fail.
  auto p = DecodeParams<SetKeepConnectedParams>(*req);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->enabled);

  // Absent and null params are the zero record.
  for (const char* line : {R"({"id":"1","method":"StartTunnel"})", R"({"id":"1","method":"StartTunnel","params":null})"}) {
    auto r = DecodeRequestLine(line);
    ASSERT_TRUE(r.has_value());
    auto sp = DecodeParams<StartTunnelParams>(*r);
    ASSERT_TRUE(sp.has_value()) << line;
    EXPECT_EQ(sp->nodeId, "");
    EXPECT_FALSE(sp->allowLAN.has_value());
  }

  // The envelope decodes, since params are kept as raw JSON; the wrong type only shows when
  // DecodeParams reads them.
  auto bad = DecodeRequestLine(R"({"id":"1","method":"StartTunnel","params":{"killSwitch":"yes"}})");
  ASSERT_TRUE(bad.has_value());
  auto sp = DecodeParams<StartTunnelParams>(*bad);
  ASSERT_FALSE(sp.has_value());
  EXPECT_TRUE(sp.error().Message().starts_with("decode params for StartTunnel: ")) << sp.error().Message();
  EXPECT_NE(sp.error().Message().find("killSwitch"), std::string::npos);
}

TEST(ProtocolTest, RequestLinesThatAreNotRequestsAreRefused) {
  // Besides text that does not parse, the list has valid JSON of the wrong shape, such as an array
  // or a number as id. The last line is a full request with text after it, which must not be
  // accepted for its first part.
  for (const char* line : {"", "   ", "not json", "[1,2]", "\"GetStatus\"", "42", R"({"id":5,"method":"GetStatus"})",
                           R"({"id":"1","method":["GetStatus"]})", R"({"id":"1","method":"GetStatus"} trailing)"}) {
    EXPECT_FALSE(DecodeRequestLine(line).has_value()) << line;
  }
  auto null = DecodeRequestLine("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->id, "");
  EXPECT_EQ(null->method, "");
}

// The plain request a client writes is read without a JSON document; every line, plain or
// only nearly so, decodes exactly as the document reader decodes it, errors included.
TEST(ProtocolTest, APlainRequestDecodesAsTheDocumentReaderDecodesIt) {
  // Repeats the path DecodeRequestLine takes when its shortcut fails, so a change to that path has
  // to be made here too.
  const auto byDocument = [](std::string_view line) -> base::Result<Request> {
    auto j = base::ParseOrdered(line);
    if (!j) return base::Fail(j.error());
    Request r;
    if (base::Error e = DecodeJson(*j, r, std::string_view{})) return base::Fail(e);
    return r;
  };
  // Only the first three lines have the shape plainRequest takes. The others miss it in some
  // detail, such as an escape, a byte outside ASCII, a blank, swapped keys or a missing quote, and
  // have to reach the document reader.
  for (std::string line : {
           R"({"id":"req-1","method":"GetStatus"})",
           R"({"id":"","method":""})",
           R"({"id":"a b~!","method":"GetTrafficStats"})",
           R"({"id":"x\"y","method":"GetStatus"})",
           R"({"id":"x\\y","method":"GetStatus"})",
           R"({"id":"\u0041","method":"GetStatus"})",
           "{\"id\":\"caf\xc3\xa9\",\"method\":\"GetStatus\"}",
           "{\"id\":\"bad\xff\",\"method\":\"GetStatus\"}",
           "{\"id\":\"tab\there\",\"method\":\"GetStatus\"}",
           R"({"id":"1","method":"GetStatus"} )",
           R"({"id":"1","method":"GetStatus"}})",
           R"({"id":"1","method":"GetStatus")",
           R"({"id":"1","method":"GetStatus","params":{"a":1}})",
           R"({"id":"1","method":"GetStatus","params":null})",
           R"({"method":"GetStatus","id":"1"})",
           R"({ "id":"1","method":"GetStatus"})",
           R"({"id":"1","method":"GetStatus","id":"2"})",
           R"({"id":"1","method":5})",
           R"({"id":"1,"method":"GetStatus"})",
       }) {
    SCOPED_TRACE(line);
    auto got = DecodeRequestLine(line);
    auto want = byDocument(line);
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().Message());
    // When both fail only the texts are compared, and the loop moves on because neither result
    // holds a request to read.
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      continue;
    }
    EXPECT_EQ(got->id, want->id);
    EXPECT_EQ(got->method, want->method);
    EXPECT_EQ(got->params, want->params);
  }
}

TEST(ProtocolTest, ResultsDecodeOrBecomeTheServiceError) {
  StatusResult s;
  // The leftover value shows that DecodeResult clears the record even for a success that carries
  // no result.
  s.status = "stale";
  EXPECT_FALSE(DecodeResult(Success("x"), s));
  EXPECT_EQ(s.status, "");

  // Built by hand, because Failure always adds an error record and the fallback text would not be
  // reached.
  Response noError{"x", false, std::nullopt, std::nullopt};
  EXPECT_EQ(DecodeResult(noError, s).Message(), "ipc request failed");
  EXPECT_EQ(DecodeResult(Failure("x", code::StartFailed, base::errors::New("service is shutting down")), s).Message(),
            "start_failed: service is shutting down");

  // A result that does not decode: the error, with whatever could be read.
  auto resp = DecodeResponse(R"({"id":"y","ok":true,"result":{"status":"connected","recoveryGeneration":-4}})");
  ASSERT_TRUE(resp.has_value());
  base::Error e = DecodeResult(*resp, s);
  EXPECT_TRUE(e);
  // recoveryGeneration does not take -4, yet the status read from the same result is kept beside
  // the error.
  EXPECT_EQ(s.status, "connected");

  EXPECT_FALSE(DecodeResponse(R"({"id":"y","ok":"true"})").has_value());
  EXPECT_FALSE(DecodeResponse(R"({"id":"y","ok":false,"error":"busy"})").has_value());
}

// A line, with its line feed and any carriage return, fits in 65,536 bytes.
TEST(ProtocolTest, LineReaderEnforcesTheExactLimit) {
  struct Case {
    size_t body;
    const char* ending;
    bool ok;
  };
  // The limit counts the ending: 65535 + 1 and 65534 + 2 both make 65536 and pass, one byte more
  // fails. Without an ending 65535 bytes pass as the last line, while 65536 already fill the limit
  // with no line feed.
  for (const Case& c : std::vector<Case>{{65535, "\n", true},
                                         {65536, "\n", false},
                                         {65534, "\r\n", true},
                                         {65535, "\r\n", false},
                                         {65535, "", true},
                                         {65536, "", false}}) {
    LineReader r;
    std::string body(c.body, 'x');
    std::string data = body + c.ending;
    // Fed in pieces, as a socket delivers it.
    for (size_t i = 0; i < data.size(); i += 4096) r.Append(std::string_view(data).substr(i, 4096));
    // The cases without an ending need this: otherwise 65535 bytes would count as an unfinished
    // line and Next would return nullopt.
    r.Finish();
    auto line = r.Next();
    if (c.ok) {
      ASSERT_TRUE(line.has_value()) << c.body << " " << std::string_view(c.ending).size();
      ASSERT_TRUE(line->has_value());
      EXPECT_EQ(**line, body);
    } else {
      ASSERT_FALSE(line.has_value()) << c.body << " " << std::string_view(c.ending).size();
      EXPECT_EQ(line.error(), ErrLineTooLong);
    }
  }
}

TEST(ProtocolTest, LineReaderSplitsLinesAndDropsOneCarriageReturn) {
  LineReader r;
  r.Append("a\r\nb\n\nc\r\r\n");
  r.Append("d");
  std::vector<std::string> got;
  while (true) {
    auto l = r.Next();
    ASSERT_TRUE(l.has_value());
    // The Result tells of an error; the optional inside it is empty when more bytes are needed.
    // Here d is held back for lack of a line feed, and the later e joins it.
    if (!*l) break;
    got.push_back(**l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c\r"}));
  r.Append("e");
  r.Finish();
  EXPECT_EQ(**r.Next(), "de");
  EXPECT_FALSE(*r.Next());
}

TEST(ProtocolTest, JSONValueEndFindsOneValueWithoutTheLineFeed) {
  struct Case {
    std::string data;
    std::optional<std::string> value;  // the prefix up to the value's end
  };
  // The expected value keeps leading blanks, because the end is an index into data. Braces inside
  // strings must not count, and a doubled backslash must not hide the quote after it. 123 has no
  // end, since another digit may follow, while the line feed ends null at 4.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"x","ok":true})", R"({"id":"x","ok":true})"},
           {R"(  {"a":"}\"{"} garbage)", R"(  {"a":"}\"{"})"},
           {R"({"a":[1,{"b":2}]}{"next":1})", R"({"a":[1,{"b":2}]})"},
           {"null\n", "null"},
           {R"("a\\\"b" )", R"("a\\\"b")"},
           {R"({"a\\":"}"})", R"({"a\\":"}"})"},
           {R"({"a":"open)", std::nullopt},
           {R"({"a":{})", std::nullopt},
           {"123", std::nullopt},
           {"", std::nullopt},
       }) {
    auto end = JSONValueEnd(c.data);
    // Fed one byte at a time, so that every escape and string ends on a boundary.
    JSONValueScanner scanner;
    std::optional<size_t> fed;
    // Each prefix starts at the first byte of data, as Scan requires, and grows by one. The first
    // end found must equal that of the single pass.
    for (size_t n = 1; n <= c.data.size() && !fed; ++n) fed = scanner.Scan(std::string_view(c.data).substr(0, n));
    EXPECT_EQ(fed, end) << c.data;
    if (!c.value) {
      EXPECT_FALSE(end.has_value()) << c.data;
    } else {
      ASSERT_TRUE(end.has_value()) << c.data;
      EXPECT_EQ(c.data.substr(0, *end), *c.value);
    }
  }
}

TEST(ProtocolTest, OversizedRequestLinesAreRefusedBeforeSending) {
  // {"id":"req-1","method":"StartTunnel","params":{"configJson":"<n>","nodeId":""}}\n
  const size_t overhead = std::string(R"({"id":"req-1","method":"StartTunnel","params":{"configJson":"","nodeId":""}})").size() + 1;
  StartTunnelParams p;
  // An x needs no escaping and adds one byte, so the body fills exactly what overhead leaves. The
  // 1 in overhead is the line feed.
  p.configJson.assign(kMaxLineBytes - overhead, 'x');
  auto req = NewRequest("req-1", method::StartTunnel, p);
  auto line = EncodeRequestLine(*req);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->size(), kMaxLineBytes);

  p.configJson.push_back('x');
  // Building the request still works; only the encoding refuses it, naming the size of 65537. The
  // error is matched with Is because it is wrapped.
  auto over = EncodeRequestLine(*NewRequest("req-1", method::StartTunnel, p));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::errors::Is(over.error(), ErrRequestTooLarge));
  EXPECT_NE(over.error().Message().find("65537"), std::string::npos) << over.error().Message();
}

}  // namespace
}  // namespace ormel::ipc
