#pragma once
// The crash-event record and its wire forms: the event as JSON (written and read back
// without loss, which the crash reporter's filter relies on), the envelope that carries one
// event and its attachments to the relay, and the endpoint address (DSN) with the
// authentication header it gives.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace ormel::reporting::crashevent {

struct Frame {
  std::string Function;
  std::string Module;
  std::string Filename;
  std::string AbsPath;
  int64_t Lineno = 0;
  std::vector<std::string> PreContext;
  std::string ContextLine;
  std::vector<std::string> PostContext;
  bool InApp = false;
  base::Json Vars;  // an object, or null when none
};

// Frames run from the outermost call to the innermost, which comes last.
struct Stacktrace {
  std::vector<Frame> Frames;
};

struct Exception {
  std::string Type;
  std::string Value;
  std::string Module;
  std::optional<Stacktrace> Stack;
};

struct Thread {
  std::string ID;
  std::string Name;
  bool Crashed = false;
  bool Current = false;
  std::optional<Stacktrace> Stack;
};

struct Breadcrumb {
  std::string Type;
  std::string Category;
  std::string Message;
  std::string Level;
  base::Json Data;  // an object, or null when none
  base::Time Timestamp;
};

struct User {
  std::string ID;
  std::string Email;
  std::string IPAddress;
  std::string Username;
  bool Empty() const { return ID.empty() && Email.empty() && IPAddress.empty() && Username.empty(); }
};

struct Request {
  std::string URL;
  std::string Method;
  std::string QueryString;
  std::string Cookies;
  std::map<std::string, std::string> Headers;
  std::string Data;
};

// Carried beside the event in an envelope, never inside its JSON.
struct Attachment {
  std::string Filename;
  std::string ContentType;
  std::string Payload;
};

struct Event {
  std::string EventID;  // 32 lower-case hex digits, given by the client
  std::string Level;    // "fatal", "error", "warning", "info" or "debug"
  std::string Message;
  std::string Platform;
  std::string Logger;
  base::Time Timestamp;
  std::vector<Exception> Exceptions;  // the outermost error last
  std::vector<Thread> Threads;
  std::vector<Breadcrumb> Breadcrumbs;
  base::Json Extra;                         // an object, or null
  std::map<std::string, base::Json> Contexts;  // each an object
  std::map<std::string, std::string> Tags;
  struct User User;
  std::string Release;
  std::string Dist;
  std::string Environment;
  std::optional<struct Request> Request;
  std::string ServerName;
  std::string Transaction;
  std::map<std::string, std::string> Modules;
  std::vector<std::string> Fingerprint;
  base::Json DebugMeta;  // an object, or null
  std::vector<Attachment> Attachments;
};

// The event's JSON object; empty members are left out, attachments are not part of it.
base::OrderedJson EncodeEvent(const Event& e);
std::string EncodeEventText(const Event& e);
// Reads an event back from its JSON text; a member of the wrong type is an error.
base::Result<Event> DecodeEvent(std::string_view text);

// A fresh event identifier: a version 4 UUID without its hyphens.
std::string NewEventID();

// The endpoint address "https://<public key>@<host>[:port]/<path prefix>/<project>".
struct DSN {
  std::string Scheme;
  std::string PublicKey;
  std::string Host;  // with its port when it has one
  std::string PathPrefix;  // "" or "/a/b"
  std::string ProjectID;

  // Where envelopes go by default: <scheme>://<host><prefix>/api/<project>/envelope/.
  std::string EnvelopeURL() const;
  // The authentication header's value ("X-Sentry-Auth").
  std::string AuthHeader() const;
  std::string String() const;
};
// "invalid crash DSN" for a text without scheme, key, host or a numeric project.
extern const base::Error ErrInvalidDSN;
base::Result<DSN> ParseDSN(std::string_view text);

inline constexpr std::string_view kAuthHeader = "X-Sentry-Auth";
inline constexpr std::string_view kEnvelopeContentType = "application/x-sentry-envelope";

// The envelope of one event: a header line with the event id, the send time and the DSN,
// then an "event" item and one "attachment" item per attachment, each a header line with
// its length followed by its payload.
std::string EncodeEnvelope(const Event& e, const DSN& dsn, base::Time sent_at);

}  // namespace ormel::reporting::crashevent
