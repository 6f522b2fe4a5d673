/*
 * Checks the JSON layer from text to tree, from tree to typed values, and back to text. Most
 * decode cases go through decodeV, which parses a small document, decodes its member "v" and turns
 * the result into plain error text, so a case can compare the message and the target together.
 * Endpoint and Profile plug into the same path through their own DecodeJson overloads, and
 * Endpoint also has a to_json for writing. The tests share no state; where a target is reused
 * inside one test, the order of the calls matters, because null, missing and failing input can
 * leave the earlier value in place.
 */
#include "internal/base/json.h"

#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ormel::base {
namespace {

// A small record pair in the shape the packages use.
struct Endpoint {
  std::string host;
  // Zero doubles as "not given": to_json writes the port with SetOmitEmpty, so a port of 0
  // disappears from the output.
  uint16_t port = 0;
};

// The path is handed to the reader so that a nested failure names its full position, such as
// primary.port. The reader collects errors along the chain, and Err() hands back the first.
Error DecodeJson(const Json& v, Endpoint& e, std::string_view path) {
  return ObjectReader(v, path).Get("host", e.host).Get("port", e.port).Err();
}

// nlohmann finds this by argument-dependent lookup, which is what lets an Endpoint, or a list of
// them, be passed to ObjectWriter::Set. It takes OrderedJson so that host stays ahead of port.
void to_json(OrderedJson& j, const Endpoint& e) {
  j = ObjectWriter().Set("host", e.host).SetOmitEmpty("port", e.port).Take();
}

// Between them the members cover a plain text, a nested record, a list of records, an optional
// record and a bool that can also be absent.
struct Profile {
  std::string name;
  Endpoint primary;
  std::vector<Endpoint> backups;
  std::optional<Endpoint> proxy;
  std::optional<bool> allowLan;
};

Error DecodeJson(const Json& v, Profile& p, std::string_view path) {
  return ObjectReader(v, path)
      .Get("name", p.name)
      .Get("primary", p.primary)
      .Get("backups", p.backups)
      .Get("proxy", p.proxy)
      .Get("allowLan", p.allowLan)
      .Err();
}

// A parse failure is recorded but does not stop the test; the caller then goes on with a null
// document. ASSERT_TRUE cannot be used here, because it returns void from the enclosing function.
Json mustParse(std::string_view s) {
  auto j = Parse(s);
  EXPECT_TRUE(j.has_value()) << s << ": " << (j ? "" : j.error().Message());
  return j ? *j : Json();
}

// Decodes the member "v" of the document into a target that starts as init; returns the
// error text ("" for none) and leaves the result in out.
template <class T>
std::string decodeV(std::string_view doc, T& out) {
  Error e = Get(mustParse(doc), "v", out);
  return e ? e.Message() : "";
}

TEST(JsonParse, RefusesWhatIsNotOneDocument) {
  // These cover empty input, text after the first value, truncation, syntax JSON does not have,
  // and a number that is well formed but too large for a double.
  for (std::string bad : {"", "   ", "{} x", "1 2", "[1,", R"({"a":})", "nul", "{'a':1}", "[1,]", "1e400"}) {
    auto j = Parse(bad);
    ASSERT_FALSE(j.has_value()) << bad;
    // rfind with a start of 0 can match nowhere but at the front, so a result of 0 means "begins
    // with".
    EXPECT_EQ(j.error().Message().rfind("json: ", 0), 0u) << j.error().Message();
    // nlohmann puts a "[json.exception..." tag in its own messages; it must not show through in
    // ours.
    EXPECT_EQ(j.error().Message().find("[json.exception"), std::string::npos) << j.error().Message();
  }
  EXPECT_TRUE(Parse(" {\"a\": 1}\n").has_value());
  // A byte-order mark is not skipped: files that allow one strip it before parsing.
  auto bom = Parse("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom.has_value());
  // The mark's first byte is 0xEF, and the message shows that byte as the character U+00EF, which
  // is 'ï'.
  EXPECT_EQ(bom.error().Message(), "json: invalid character 'ï' looking for beginning of value");
  EXPECT_TRUE(ParseOrdered("[]").has_value());
}

TEST(JsonParse, InvalidUTF8BecomesReplacementPerByte) {
  // The literal is split before the b because b is a hex digit and would otherwise be read as part
  // of the \xfe escape.
  Json j = mustParse("{\"k\":\"a\xff\xfe" "b\"}");
  EXPECT_EQ(j["k"], "a\uFFFD\uFFFDb");
}

TEST(JsonParse, DeepNestingIsRefusedNotACrash) {
  // Offsets count from 0: the first 512 brackets fill offsets 0 to 511, so the one that goes too
  // deep is at offset 512.
  std::string deep(100000, '[');
  auto j = Parse(deep + std::string(100000, ']'));
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().Message(), "json: exceeded max depth of 512 at offset 512");
  EXPECT_TRUE(IsJSONError(j.error()));
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("\"" + deep + "\"").has_value());
  EXPECT_TRUE(Parse(std::string(200, '[') + std::string(200, ']')).has_value());
}

TEST(JsonParse, NestingPastTheFixedDepthIsRefused) {
  // 6,000 levels took a 1 MiB stack down when the copy of the tree recursed; 512 is the limit.
  for (int depth : {512, 513, 6000}) {
    // Both shapes are exactly depth levels deep: the innermost array is empty and the innermost
    // object holds the number 1, which adds no level. 512 and 513 sit on either side of the limit.
    std::string arrays = std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(size_t(depth), '}');
    for (const std::string& doc : {arrays, objects}) {
      auto j = Parse(doc);
      auto o = ParseOrdered(doc);
      EXPECT_EQ(j.has_value(), depth <= kMaxJSONDepth) << depth;
      EXPECT_EQ(o.has_value(), depth <= kMaxJSONDepth) << depth;
      if (!j) {
        EXPECT_EQ(j.error().Message().rfind("json: exceeded max depth of 512", 0), 0u) << j.error();
        EXPECT_TRUE(IsJSONError(j.error()));
      }
      // The check that can be run on its own must draw the line at the same depth as the two
      // parsers.
      EXPECT_EQ(CheckJSONInput(doc).IsNil(), depth <= kMaxJSONDepth);
    }
  }
}

TEST(JsonParse, TheWholeInputIsOneValue) {
  // nlohmann's reader stops at a NUL byte: without the check these passed as "{}" or "[1]".
  const std::vector<std::string> bad = {
      std::string("{}\0garbage", 10), std::string("[1]\0", 4), std::string("\0{}", 3),
      std::string("{\"a\":\"x\0y\"}", 11), std::string("{\"a\":1}\n\0{\"b\":2}", 17),
  };
  // The strings above are built with explicit lengths, since a constructor taking just the pointer
  // would stop at the first NUL. "{}", the NUL and "garbage" make 2 + 1 + 7 = 10 bytes.
  for (const auto& doc : bad) {
    auto j = Parse(doc);
    ASSERT_FALSE(j.has_value()) << base::Quote(doc);
    EXPECT_TRUE(IsJSONError(j.error()));
    EXPECT_NE(j.error().Message().find("invalid NUL byte at offset"), std::string::npos) << j.error();
    EXPECT_FALSE(ParseOrdered(doc).has_value());
    EXPECT_TRUE(CheckJSONInput(doc));
  }
}

TEST(JsonParse, ErrorsNameThePositionNotTheContent) {
  // The long tail makes the size check below meaningful: a message that quoted the rest of the
  // input would run well past 200 bytes.
  const std::string secret = "hunter2-session-token-" + std::string(3000, 'x');
  // Each document fails in a different way: a bare word as a value, an unterminated string, a
  // misspelt literal, a number out of range, and text after the document.
  for (const std::string& doc : {"{\"token\": " + secret + "}", "{\"token\": \"" + secret, "[tru " + secret + "]",
                                 "{\"n\": 1e400, \"token\": \"" + secret + "\"}", "{\"a\":1} " + secret}) {
    auto j = Parse(doc);
    ASSERT_FALSE(j.has_value());
    const std::string text = j.error().Message();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("1e400"), std::string::npos) << text;
    EXPECT_LT(text.size(), 200u) << text;
    // nlohmann tells no position for a number out of range; every other error has one.
    EXPECT_TRUE(text.find("line 1, column") != std::string::npos || text == "json: number overflow") << text;
    EXPECT_TRUE(IsJSONError(j.error()));
  }
}

TEST(JsonDecode, TypeMismatchIsAJSONError) {
  int64_t i = 0;
  Error e = Get(mustParse(R"({"v":"1"})"), "v", i);
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsJSONError(e));
  // The kind is read from the error object, so callers can tell a wrong type from other JSON
  // errors without comparing text.
  EXPECT_EQ(errors::As<JSONError>(e)->GetKind(), JSONError::Kind::kType);
  // Recognition goes by the error's type: a message that merely starts with "json: " does not
  // count.
  EXPECT_FALSE(IsJSONError(errors::New("json: look-alike")));
}

TEST(JsonNumbers, Uint64AndInt64RoundTripExactly) {
  // These are the ends of the two 64-bit ranges. Passing through a double, which holds 53
  // significant bits, would change the last digits of 18446744073709551615.
  for (std::string s : {"18446744073709551615", "-9223372036854775808", "9223372036854775807",
                        R"({"bytes":18446744073709551615})"}) {
    EXPECT_EQ(Dump(mustParse(s)), s);
  }
  uint64_t u = 0;
  EXPECT_EQ(decodeV(R"({"v":18446744073709551615})", u), "");
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ObjectWriter().Set("v", u).Dump(), R"({"v":18446744073709551615})");
}

TEST(JsonDump, NeverThrowsAndSortsGenericObjects) {
  // nlohmann's default dump throws on invalid UTF-8 such as the lone \xff; Dump must write U+FFFD
  // instead. Keys sort by byte value, so "B" (0x42) comes before "a" (0x61).
  Json j = {{"b", 1}, {"a", "x\xff" "y"}, {"B", true}};
  EXPECT_EQ(Dump(j), "{\"B\":true,\"a\":\"x\uFFFDy\",\"b\":1}");
  EXPECT_EQ(Dump(Json("日本")), "\"日本\"");  // no \u escapes for printable text
  EXPECT_EQ(DumpIndent(mustParse(R"({"b":[1,2],"a":{}})")), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}");
  // The ordered type keeps insertion order, so z stays ahead of a. The \xc3 is the first half of a
  // two-byte character with nothing after it and becomes one replacement character.
  OrderedJson o = OrderedJson::object();
  o["z"] = "\xc3";
  o["a"] = 1;
  EXPECT_EQ(Dump(o), "{\"z\":\"\uFFFD\",\"a\":1}");
}

TEST(JsonDecode, IntegersAreStrict) {
  struct Case {
    std::string doc, err;  // err "" for success
    // The value expected afterwards. The target starts at 7, so 7 in a failing row shows that the
    // error left it untouched.
    int64_t want;
  };
  // What counts is how the number is written, not whether it is whole: 2.0 and 1e2 are held as
  // floating point and refused. The message prints the parsed number, so 1e2 is reported as 100.0.
  // 9223372036854775808 is one more than int64 can hold.
  const Case cases[] = {
      {R"({"v":5})", "", 5},
      {R"({"v":-5})", "", -5},
      {R"({"v":9223372036854775807})", "", std::numeric_limits<int64_t>::max()},
      {R"({"v":1.5})", "json: cannot unmarshal number 1.5 into field v of type int64", 7},
      {R"({"v":2.0})", "json: cannot unmarshal number 2.0 into field v of type int64", 7},
      {R"({"v":1e2})", "json: cannot unmarshal number 100.0 into field v of type int64", 7},
      {R"({"v":"1"})", "json: cannot unmarshal string into field v of type int64", 7},
      {R"({"v":true})", "json: cannot unmarshal bool into field v of type int64", 7},
      {R"({"v":[1]})", "json: cannot unmarshal array into field v of type int64", 7},
      {R"({"v":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field v of type int64", 7},
      {R"({"v":null})", "", 7},   // null leaves the value
      {R"({"w":1})", "", 7},      // so does a missing key
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a value decoded by one row cannot hide a missed write in
    // the next.
    int64_t v = 7;
    EXPECT_EQ(decodeV(c.doc, v), c.err) << c.doc;
    EXPECT_EQ(v, c.want) << c.doc;
  }

  uint64_t u = 3;
  EXPECT_EQ(decodeV(R"({"v":-1})", u), "json: cannot unmarshal number -1 into field v of type uint64");
  EXPECT_EQ(u, 3u);
  // 65535 is the largest uint16. A plain cast would turn 65536 into 0, so the range has to be
  // checked before narrowing.
  uint16_t port = 0;
  EXPECT_EQ(decodeV(R"({"v":65535})", port), "");
  EXPECT_EQ(port, 65535);
  EXPECT_EQ(decodeV(R"({"v":65536})", port), "json: cannot unmarshal number 65536 into field v of type uint16");
  // One past each end of int32 must fail, while the lowest value itself, -2147483648, must pass.
  int32_t i32 = 0;
  EXPECT_NE(decodeV(R"({"v":2147483648})", i32), "");
  EXPECT_NE(decodeV(R"({"v":-2147483649})", i32), "");
  EXPECT_EQ(decodeV(R"({"v":-2147483648})", i32), "");
  EXPECT_EQ(i32, std::numeric_limits<int32_t>::min());
}

TEST(JsonDecode, ScalarsRefuseOtherTypes) {
  bool b = false;
  EXPECT_EQ(decodeV(R"({"v":"true"})", b), "json: cannot unmarshal string into field v of type bool");
  EXPECT_EQ(decodeV(R"({"v":1})", b), "json: cannot unmarshal number 1 into field v of type bool");
  EXPECT_EQ(decodeV(R"({"v":true})", b), "");
  EXPECT_TRUE(b);

  // Null and empty text differ: null leaves "keep" in place, while "" is a real value and
  // overwrites it.
  std::string s = "keep";
  EXPECT_EQ(decodeV(R"({"v":5})", s), "json: cannot unmarshal number 5 into field v of type string");
  EXPECT_EQ(decodeV(R"({"v":null})", s), "");
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(decodeV(R"({"v":""})", s), "");
  EXPECT_EQ(s, "");

  double d = 0;
  // A whole number is accepted for a floating-point target, though the reverse, 2.0 into an
  // integer, is refused.
  EXPECT_EQ(decodeV(R"({"v":1})", d), "");
  EXPECT_EQ(d, 1.0);
  EXPECT_EQ(decodeV(R"({"v":0.25})", d), "");
  EXPECT_EQ(d, 0.25);
  EXPECT_EQ(decodeV(R"({"v":"0.25"})", d), "json: cannot unmarshal string into field v of type float64");
  float f = 0;
  // 1e39 is a valid double but is beyond the largest float, about 3.4e38.
  EXPECT_NE(decodeV(R"({"v":1e39})", f), "");

  Time t;
  EXPECT_EQ(decodeV(R"({"v":"2026-01-01T01:00:00+01:00"})", t), "");
  // 01:00 at one hour ahead of UTC is midnight UTC, so the offset has to be subtracted to reach
  // this number.
  EXPECT_EQ(t.Unix(), 1767225600);
  std::string err = decodeV(R"({"v":"yesterday"})", t);
  // The test fixes the start of the message and leaves the time parser's closing detail open.
  EXPECT_EQ(err.rfind("json: field v: parsing time \"yesterday\"", 0), 0u) << err;
  EXPECT_EQ(decodeV(R"({"v":5})", t), "json: cannot unmarshal number 5 into field v of type time");
}

TEST(JsonDecode, OptionalsListsAndMaps) {
  // One variable runs through the whole sequence, and each step depends on the state left by the
  // step before it.
  std::optional<bool> ob;
  EXPECT_EQ(decodeV(R"({})", ob), "");
  EXPECT_FALSE(ob.has_value());
  EXPECT_EQ(decodeV(R"({"v":false})", ob), "");
  ASSERT_TRUE(ob.has_value());  // present and false is not absent
  EXPECT_FALSE(*ob);
  EXPECT_EQ(decodeV(R"({"w":1})", ob), "");
  EXPECT_TRUE(ob.has_value());  // a missing key leaves it
  EXPECT_EQ(decodeV(R"({"v":null})", ob), "");
  EXPECT_FALSE(ob.has_value());  // null clears it
  EXPECT_EQ(decodeV(R"({"v":"false"})", ob), "json: cannot unmarshal string into field v of type bool");
  EXPECT_FALSE(ob.has_value());

  std::vector<int64_t> list;
  // The index is part of the path, and the failing element keeps its slot with the default 0, so
  // later elements do not move down.
  EXPECT_EQ(decodeV(R"({"v":[1,"x",3]})", list), "json: cannot unmarshal string into field v[1] of type int64");
  EXPECT_EQ(list, (std::vector<int64_t>{1, 0, 3}));  // the other elements still decode
  // For a list null means empty, unlike a plain number or text, where it leaves the old value.
  EXPECT_EQ(decodeV(R"({"v":null})", list), "");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(decodeV(R"({"v":{}})", list), "json: cannot unmarshal object into field v of type []int64");

  std::map<std::string, bool> flags;
  EXPECT_EQ(decodeV(R"({"v":{"b":true,"a":false}})", flags), "");
  EXPECT_EQ(flags, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
  // Map keys join the path with a dot, as record members do, giving v.a.
  EXPECT_EQ(decodeV(R"({"v":{"a":1}})", flags), "json: cannot unmarshal number 1 into field v.a of type bool");
  EXPECT_EQ(decodeV(R"({"v":[]})", flags), "json: cannot unmarshal array into field v of type map[string]bool");

  // A Json target accepts a value of whatever shape and receives the subtree unchanged.
  Json raw;
  EXPECT_EQ(decodeV(R"({"v":{"x":[1,2]}})", raw), "");
  EXPECT_EQ(Dump(raw), R"({"x":[1,2]})");

  // The two layers mean different things: the outer result is empty on a decode error, and the
  // inner optional is empty when the member is missing.
  auto got = GetOptional<int64_t>(mustParse(R"({"n":5})"), "n");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::optional<int64_t>(5));
  EXPECT_EQ(*GetOptional<int64_t>(mustParse(R"({})"), "n"), std::nullopt);
  EXPECT_FALSE(GetOptional<int64_t>(mustParse(R"({"n":"5"})"), "n").has_value());
}

TEST(JsonDecode, RecordsNameTheFullPath) {
  // The "unknown" member has no matching field and must be ignored without an error. The first
  // backup gives no port and so keeps the default.
  auto p = DecodeAs<Profile>(mustParse(R"({
    "name": "home", "unknown": [1, 2],
    "primary": {"host": "a.example", "port": 443},
    "backups": [{"host": "b.example"}, {"host": "c.example", "port": 8443}],
    "proxy": {"host": "127.0.0.1", "port": 10808},
    "allowLan": false})"));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->name, "home");
  EXPECT_EQ(p->primary.port, 443);
  ASSERT_EQ(p->backups.size(), 2u);
  EXPECT_EQ(p->backups[1].port, 8443);
  ASSERT_TRUE(p->proxy.has_value());
  EXPECT_EQ(p->proxy->port, 10808);
  EXPECT_EQ(p->allowLan, std::optional<bool>(false));

  struct Case {
    std::string doc, err;
  };
  // Paths grow as decoding descends: backups, then [1], then .host. In the last row the document
  // itself has the wrong type, so there is no field to name and the text says "value".
  const Case cases[] = {
      {R"({"primary":{"port":"443"}})", "json: cannot unmarshal string into field primary.port of type uint16"},
      {R"({"backups":[{},{"host":5}]})", "json: cannot unmarshal number 5 into field backups[1].host of type string"},
      {R"({"primary":[]})", "json: cannot unmarshal array into field primary of type object"},
      {R"({"proxy":{"port":70000}})", "json: cannot unmarshal number 70000 into field proxy.port of type uint16"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Profile out;
    Error e = DecodeJson(mustParse(c.doc), out, "");
    EXPECT_EQ(e.Message(), c.err) << c.doc;
  }

  // The first error is kept, and the members after it are still read.
  Profile out;
  Error e = DecodeJson(mustParse(R"({"name":1,"allowLan":"no","primary":{"host":"h"}})"), out, "");
  EXPECT_EQ(e.Message(), "json: cannot unmarshal number 1 into field name of type string");
  EXPECT_EQ(out.primary.host, "h");

  // A null document reads as an empty one.
  EXPECT_FALSE(DecodeJson(Json(nullptr), out, ""));
}

TEST(JsonWrite, FieldOrderAndOmitEmpty) {
  // Used twice below to show the contrast: SetOmitEmpty drops an absent optional, while Set writes
  // it as null.
  std::optional<Endpoint> noProxy;
  std::optional<bool> lanFalse = false;
  std::string invalid = "bad\xff";
  OrderedJson rec = ObjectWriter()
                        .Set("zeta", 1)
                        .Set("alpha", "x")
                        .SetOmitEmpty("emptyText", std::string())
                        .SetOmitEmpty("zero", 0)
                        .SetOmitEmpty("falseFlag", false)
                        .SetOmitEmpty("absent", noProxy)
                        .SetOmitEmpty("emptyList", std::vector<int>{})
                        .SetOmitEmpty("emptyMap", std::map<std::string, int>{})
                        .SetOmitEmpty("nullJson", Json())
                        .SetOmitEmpty("emptyObject", Json::object())
                        .SetOmitEmpty("allowLan", lanFalse)  // present and false is not empty
                        .Set("proxy", noProxy)               // absent and not omitted: null
                        .Set("at", Time::FromUnix(1767225600, 120000000))
                        .Set("zeroTime", Time{})
                        .Set("backups", std::vector<Endpoint>{{"b", 0}, {"c", 8443}})
                        .Set("counts", std::map<std::string, int>{{"z", 1}, {"a", 2}})
                        .Set("emptyArray", std::vector<std::string>{})
                        .Set("nested", ObjectWriter().Set("k", "v"))
                        .SetOmitEmpty("raw", Json{{"b", 1}, {"a", 2}})  // a generic object stays sorted
                        .Set("text", invalid)
                        .Take();
  // Members come out in the order they were set, zeta before alpha. 120000000 nanoseconds print as
  // .12 without trailing zeros, the zero time is still written because Set never omits, and backup
  // "b" loses its port of 0.
  EXPECT_EQ(Dump(rec),
            "{\"zeta\":1,\"alpha\":\"x\",\"allowLan\":false,\"proxy\":null,"
            "\"at\":\"2026-01-01T00:00:00.12Z\",\"zeroTime\":\"0001-01-01T00:00:00Z\","
            "\"backups\":[{\"host\":\"b\"},{\"host\":\"c\",\"port\":8443}],\"counts\":{\"a\":2,\"z\":1},"
            "\"emptyArray\":[],\"nested\":{\"k\":\"v\"},\"raw\":{\"a\":2,\"b\":1},\"text\":\"bad\uFFFD\"}");

  // Records with a to_json go anywhere a value goes.
  OrderedJson list = std::vector<Endpoint>{{"x", 1}};
  EXPECT_EQ(Dump(list), R"([{"host":"x","port":1}])");
  // In(3600) moves the displayed clock one hour ahead without changing the instant, so Unix time 0
  // prints as 01:00 with its offset.
  Json t = Time::FromUnix(0).In(3600);
  EXPECT_EQ(Dump(t), R"("1970-01-01T01:00:00+01:00")");
  EXPECT_EQ(DumpIndent(ObjectWriter().Set("b", 1).Set("a", 2).Take()), "{\n  \"b\": 1,\n  \"a\": 2\n}");
}

TEST(JsonFormatValue, PlainValueText) {
  Json j = mustParse(R"({"s":"text","i":-3,"u":18446744073709551615,"f":1.5,"big":1e6,"small":0.00001,
                        "fixed":123456.0,"tiny":0.0001,"b":true,"n":null,"list":[1,"a",[]],"m":{"z":0,"a":{}}})");
  // The floats sit on both sides of the switch to exponent form: 123456 and 0.0001 stay plain,
  // while 1e6 and 0.00001 get exponents of at least two digits. Map keys are sorted at each level.
  EXPECT_EQ(FormatValue(j),
            "map[b:true big:1e+06 f:1.5 fixed:123456 i:-3 list:[1 a []] m:map[a:map[] z:0] n:<nil> s:text "
            "small:1e-05 tiny:0.0001 u:18446744073709551615]");
  OrderedJson o = OrderedJson::object();
  o["z"] = 1;
  o["a"] = "x";
  EXPECT_EQ(FormatValue(o), "map[a:x z:1]");  // sorted like a map, whatever the insertion order
  EXPECT_EQ(FormatValue(Json("plain")), "plain");
  EXPECT_EQ(FormatValue(Json()), "<nil>");
  EXPECT_EQ(FormatValue(Json(1e21)), "1e+21");
  // Exponent form still keeps all nine digits; nothing is rounded to a fixed precision.
  EXPECT_EQ(FormatValue(Json(123456789.0)), "1.23456789e+08");
}

}  // namespace
}  // namespace ormel::base
