/*
 * Converts crash events to and from JSON, parses the DSN that says where they go, and packs an
 * event with its attachments into an envelope. EncodeEvent and DecodeEvent mirror each other
 * member by member, so a new field has to be added to both. Attachments are the exception: they
 * travel as envelope items, not in the event's JSON. ParseDSN splits the text into the parts from
 * which the DSN methods build the URL and the auth header, and EncodeEnvelope joins the header
 * line, the event and the attachments.
 */
#include "internal/reporting/crash_event.h"

#include <algorithm>

#include "internal/api/url.h"
#include "internal/base/timefmt.h"
#include "internal/ids/ids.h"

namespace ormel::reporting::crashevent {

const base::Error ErrInvalidDSN = base::errors::New("invalid crash DSN");

namespace {

using base::ObjectWriter;
using base::OrderedJson;

OrderedJson encodeStack(const Stacktrace& st) {
  OrderedJson frames = OrderedJson::array();
  for (const Frame& f : st.Frames) {
    ObjectWriter w;
    // in_app goes through Set, not SetOmitEmpty, so a false is still written while an unset name
    // or line is left out.
    w.SetOmitEmpty("function", f.Function)
        .SetOmitEmpty("module", f.Module)
        .SetOmitEmpty("filename", f.Filename)
        .SetOmitEmpty("abs_path", f.AbsPath)
        .SetOmitEmpty("lineno", f.Lineno)
        .SetOmitEmpty("pre_context", f.PreContext)
        .SetOmitEmpty("context_line", f.ContextLine)
        .SetOmitEmpty("post_context", f.PostContext)
        .Set("in_app", f.InApp)
        .SetOmitEmpty("vars", f.Vars);
    frames.push_back(w.Take());
  }
  return ObjectWriter().Set("frames", frames).Take();
}

// Reads a stack into out, which is set only once every frame has been read. A null v succeeds and
// leaves it unset, so an entry without a stack differs from one whose frame list is empty.
base::Error decodeStack(const base::Json& v, std::string_view path, std::optional<Stacktrace>& out) {
  if (v.is_null()) return {};
  Stacktrace st;
  base::Json frames;
  base::ObjectReader r(v, path);
  r.Get("frames", frames);
  if (base::Error e = r.Err()) return e;
  // A null list counts as no frames; any other value that is not a list is an error.
  if (!frames.is_null() && !frames.is_array()) return base::errors::Errorf("{}.frames: not a list", path);
  for (const auto& fv : frames) {
    Frame f;
    base::ObjectReader fr(fv, path);
    fr.Get("function", f.Function)
        .Get("module", f.Module)
        .Get("filename", f.Filename)
        .Get("abs_path", f.AbsPath)
        .Get("lineno", f.Lineno)
        .Get("pre_context", f.PreContext)
        .Get("context_line", f.ContextLine)
        .Get("post_context", f.PostContext)
        .Get("in_app", f.InApp)
        .Get("vars", f.Vars);
    if (base::Error e = fr.Err()) return e;
    st.Frames.push_back(std::move(f));
  }
  out = std::move(st);
  return {};
}

// The list under "values" of a member such as "exception": {"values": [...]}.
base::Error valuesOf(const base::Json& doc, std::string_view key, base::Json& out) {
  base::Json holder;
  if (base::Error e = base::Get(doc, key, holder)) return e;
  // Success without touching out: a caller that reuses its variable has to clear it first, as
  // DecodeEvent does.
  if (holder.is_null()) return {};
  if (base::Error e = base::Get(holder, "values", out)) return e;
  if (!out.is_null() && !out.is_array()) return base::errors::Errorf("{}.values: not a list", key);
  return {};
}

}  // namespace

// Members are added in a fixed order and the empty ones left out, so an event with only the level
// "error" and the message "x" gives those two and nothing else.
OrderedJson EncodeEvent(const Event& e) {
  ObjectWriter w;
  w.SetOmitEmpty("event_id", e.EventID)
      .SetOmitEmpty("level", e.Level)
      .SetOmitEmpty("message", e.Message)
      .SetOmitEmpty("platform", e.Platform)
      .SetOmitEmpty("logger", e.Logger);
  // A zero time means unset, so it is left out rather than sent as a real date; any other is
  // written in UTC.
  if (!e.Timestamp.IsZero()) w.Set("timestamp", base::FormatRFC3339Nano(e.Timestamp.UTC()));
  if (!e.Exceptions.empty()) {
    OrderedJson values = OrderedJson::array();
    for (const Exception& x : e.Exceptions) {
      ObjectWriter xw;
      xw.SetOmitEmpty("type", x.Type).SetOmitEmpty("value", x.Value).SetOmitEmpty("module", x.Module);
      // Tests the optional, not the frames: a present stack without frames is still written, with
      // an empty list, and decodeStack reads it back as present.
      if (x.Stack) xw.Set("stacktrace", encodeStack(*x.Stack));
      values.push_back(xw.Take());
    }
    w.Set("exception", ObjectWriter().Set("values", values));
  }
  if (!e.Threads.empty()) {
    OrderedJson values = OrderedJson::array();
    for (const Thread& t : e.Threads) {
      ObjectWriter tw;
      tw.SetOmitEmpty("id", t.ID).SetOmitEmpty("name", t.Name).SetOmitEmpty("crashed", t.Crashed).SetOmitEmpty("current", t.Current);
      if (t.Stack) tw.Set("stacktrace", encodeStack(*t.Stack));
      values.push_back(tw.Take());
    }
    w.Set("threads", ObjectWriter().Set("values", values));
  }
  if (!e.Breadcrumbs.empty()) {
    OrderedJson values = OrderedJson::array();
    for (const Breadcrumb& b : e.Breadcrumbs) {
      ObjectWriter bw;
      bw.SetOmitEmpty("type", b.Type)
          .SetOmitEmpty("category", b.Category)
          .SetOmitEmpty("message", b.Message)
          .SetOmitEmpty("level", b.Level)
          .SetOmitEmpty("data", b.Data);
      if (!b.Timestamp.IsZero()) bw.Set("timestamp", base::FormatRFC3339Nano(b.Timestamp.UTC()));
      values.push_back(bw.Take());
    }
    w.Set("breadcrumbs", ObjectWriter().Set("values", values));
  }
  w.SetOmitEmpty("extra", e.Extra);
  if (!e.Contexts.empty()) {
    OrderedJson contexts = OrderedJson::object();
    for (const auto& [k, v] : e.Contexts) contexts[k] = OrderedJson(v);
    w.Set("contexts", contexts);
  }
  w.SetOmitEmpty("tags", e.Tags);
  if (!e.User.Empty()) {
    w.Set("user", ObjectWriter()
                      .SetOmitEmpty("id", e.User.ID)
                      .SetOmitEmpty("email", e.User.Email)
                      .SetOmitEmpty("ip_address", e.User.IPAddress)
                      .SetOmitEmpty("username", e.User.Username));
  }
  w.SetOmitEmpty("release", e.Release).SetOmitEmpty("dist", e.Dist).SetOmitEmpty("environment", e.Environment);
  if (e.Request) {
    const auto& r = *e.Request;
    w.Set("request", ObjectWriter()
                         .SetOmitEmpty("url", r.URL)
                         .SetOmitEmpty("method", r.Method)
                         .SetOmitEmpty("query_string", r.QueryString)
                         .SetOmitEmpty("cookies", r.Cookies)
                         .SetOmitEmpty("headers", r.Headers)
                         .SetOmitEmpty("data", r.Data));
  }
  w.SetOmitEmpty("server_name", e.ServerName)
      .SetOmitEmpty("transaction", e.Transaction)
      .SetOmitEmpty("modules", e.Modules)
      .SetOmitEmpty("fingerprint", e.Fingerprint)
      .SetOmitEmpty("debug_meta", e.DebugMeta);
  return w.Take();
}

std::string EncodeEventText(const Event& e) { return base::Dump(EncodeEvent(e)); }

// Stops at the first fault and returns its error, so a caller never gets a half-read event. The
// flat members are read in one chain with a single check of Err; the nested ones are held as raw
// JSON and taken apart below.
base::Result<Event> DecodeEvent(std::string_view text) {
  auto doc = base::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(base::errors::New("crash event is not a JSON object"));
  Event e;
  std::string timestamp;
  base::Json contexts;
  base::Json user;
  base::Json request;
  base::ObjectReader r(*doc);
  r.Get("event_id", e.EventID)
      .Get("level", e.Level)
      .Get("message", e.Message)
      .Get("platform", e.Platform)
      .Get("logger", e.Logger)
      .Get("timestamp", timestamp)
      .Get("extra", e.Extra)
      .Get("contexts", contexts)
      .Get("tags", e.Tags)
      .Get("user", user)
      .Get("release", e.Release)
      .Get("dist", e.Dist)
      .Get("environment", e.Environment)
      .Get("request", request)
      .Get("server_name", e.ServerName)
      .Get("transaction", e.Transaction)
      .Get("modules", e.Modules)
      .Get("fingerprint", e.Fingerprint)
      .Get("debug_meta", e.DebugMeta);
  if (base::Error err = r.Err()) return base::Fail(err);
  // The time is read as text and parsed here; empty text leaves the time as it was, and malformed
  // text fails the whole event.
  if (!timestamp.empty()) {
    auto t = base::ParseRFC3339(timestamp);
    if (!t) return base::Fail(t.error());
    e.Timestamp = *t;
  }
  if (!contexts.is_null()) {
    if (!contexts.is_object()) return base::Fail(base::errors::New("contexts: not an object"));
    for (const auto& [k, v] : contexts.items()) e.Contexts[k] = v;
  }
  if (!user.is_null()) {
    base::ObjectReader ur(user, "user");
    ur.Get("id", e.User.ID).Get("email", e.User.Email).Get("ip_address", e.User.IPAddress).Get("username", e.User.Username);
    if (base::Error err = ur.Err()) return base::Fail(err);
  }
  if (!request.is_null()) {
    struct Request q;
    base::ObjectReader qr(request, "request");
    qr.Get("url", q.URL)
        .Get("method", q.Method)
        .Get("query_string", q.QueryString)
        .Get("cookies", q.Cookies)
        .Get("headers", q.Headers)
        .Get("data", q.Data);
    if (base::Error err = qr.Err()) return base::Fail(err);
    e.Request = std::move(q);
  }

  base::Json values;
  if (base::Error err = valuesOf(*doc, "exception", values)) return base::Fail(err);
  for (const auto& xv : values) {
    Exception x;
    base::Json st;
    base::ObjectReader xr(xv, "exception");
    xr.Get("type", x.Type).Get("value", x.Value).Get("module", x.Module).Get("stacktrace", st);
    if (base::Error err = xr.Err()) return base::Fail(err);
    if (base::Error err = decodeStack(st, "exception.stacktrace", x.Stack)) return base::Fail(err);
    e.Exceptions.push_back(std::move(x));
  }
  // valuesOf leaves values alone when the member is null, so without this reset the exceptions
  // would be read again as threads.
  values = nullptr;
  if (base::Error err = valuesOf(*doc, "threads", values)) return base::Fail(err);
  for (const auto& tv : values) {
    Thread t;
    base::Json st;
    base::ObjectReader tr(tv, "threads");
    tr.Get("id", t.ID).Get("name", t.Name).Get("crashed", t.Crashed).Get("current", t.Current).Get("stacktrace", st);
    if (base::Error err = tr.Err()) return base::Fail(err);
    if (base::Error err = decodeStack(st, "threads.stacktrace", t.Stack)) return base::Fail(err);
    e.Threads.push_back(std::move(t));
  }
  values = nullptr;
  if (base::Error err = valuesOf(*doc, "breadcrumbs", values)) return base::Fail(err);
  for (const auto& bv : values) {
    Breadcrumb b;
    std::string ts;
    base::ObjectReader br(bv, "breadcrumbs");
    br.Get("type", b.Type)
        .Get("category", b.Category)
        .Get("message", b.Message)
        .Get("level", b.Level)
        .Get("data", b.Data)
        .Get("timestamp", ts);
    if (base::Error err = br.Err()) return base::Fail(err);
    if (!ts.empty()) {
      auto t = base::ParseRFC3339(ts);
      if (!t) return base::Fail(t.error());
      b.Timestamp = *t;
    }
    e.Breadcrumbs.push_back(std::move(b));
  }
  return e;
}

// The standard 36-character UUID text loses its 4 dashes, which leaves 32 hexadecimal digits.
std::string NewEventID() {
  std::string id = ids::NewUUID();
  std::erase(id, '-');
  return id;
}

// Wants an http or https scheme, a key, a host and a path that ends in a numeric project id. Each
// fault gives the same ErrInvalidDSN, whichever check finds it.
base::Result<DSN> ParseDSN(std::string_view text) {
  auto u = api::ParseURL(text);
  if (!u || (u->Scheme != "https" && u->Scheme != "http") || !u->HasUser || u->Host.empty()) return base::Fail(ErrInvalidDSN);
  DSN d;
  d.Scheme = u->Scheme;
  // "key:secret" keeps "key"; without a colon find gives npos and substr keeps the whole text.
  d.PublicKey = u->User.substr(0, u->User.find(':'));
  d.Host = u->Host;
  std::string path = u->Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The last segment is the project: "/relay/42/" lost its end slash above and splits into the
  // prefix "/relay" and the id "42", while "/42" has an empty prefix. An empty path has no slash
  // and is refused below.
  size_t slash = path.rfind('/');
  if (d.PublicKey.empty() || slash == std::string::npos) return base::Fail(ErrInvalidDSN);
  d.ProjectID = path.substr(slash + 1);
  d.PathPrefix = path.substr(0, slash);
  if (d.ProjectID.empty() || !std::all_of(d.ProjectID.begin(), d.ProjectID.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail(ErrInvalidDSN);
  }
  return d;
}

// The prefix goes ahead of "/api/": "/relay" and project 42 give the path
// "/relay/api/42/envelope/". The key is not part of it; AuthHeader carries that.
std::string DSN::EnvelopeURL() const { return Scheme + "://" + Host + PathPrefix + "/api/" + ProjectID + "/envelope/"; }

std::string DSN::AuthHeader() const {
  return "Sentry sentry_version=7, sentry_client=ormel-crash/1.0, sentry_key=" + PublicKey;
}

// Rebuilt from the parsed parts, so a password or trailing slashes in the parsed text do not come
// back.
std::string DSN::String() const { return Scheme + "://" + PublicKey + "@" + Host + PathPrefix + "/" + ProjectID; }

// The envelope's own header line comes first, then for each item a header line and its payload,
// each closed by a newline. The event is the first item and the attachments follow in their order.
std::string EncodeEnvelope(const Event& e, const DSN& dsn, base::Time sent_at) {
  std::string out = ObjectWriter()
                        .Set("event_id", e.EventID)
                        .Set("sent_at", base::FormatRFC3339Nano(sent_at.UTC()))
                        .Set("dsn", dsn.String())
                        .Dump();
  out += '\n';
  // Encoded before its item header is written, since that header states the size.
  std::string body = EncodeEventText(e);
  out += ObjectWriter().Set("type", "event").Set("length", body.size()).Dump();
  out += '\n';
  out += body;
  out += '\n';
  for (const Attachment& a : e.Attachments) {
    // The length counts the payload's bytes without the closing newline: three bytes with a
    // newline in the middle give 3, and the inner newline does not end the item. An empty payload
    // gives 0 and leaves a blank line.
    out += ObjectWriter()
               .Set("type", "attachment")
               .Set("length", a.Payload.size())
               .Set("filename", a.Filename)
               .SetOmitEmpty("content_type", a.ContentType)
               .Dump();
    out += '\n';
    out += a.Payload;
    out += '\n';
  }
  return out;
}

}  // namespace ormel::reporting::crashevent
