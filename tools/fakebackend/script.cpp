/*
 * Turns a JSON array of scripted replies into rules on a FakeBackend. LoadScript has parseEntry
 * check and convert each array element, groups the replies by listener, method and path, and only
 * then registers them. A bad entry therefore stops the load before the backend has changed. The
 * listeners must be added first, since their number bounds the "listener" indexes.
 */
#include "tools/fakebackend/script.h"

#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

namespace ormel::tools {
namespace {

using base::Error;
namespace errors = base::errors;
using nlohmann::json;

std::string dumpJSON(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Entry {
  size_t listener = kAllListeners;
  std::string method;
  std::string path;
  Reply reply;
};

Error parseEntry(const json& e, size_t index, size_t listeners, Entry& out) {
  auto fail = [&](const std::string& why) { return errors::Errorf("entry {}: {}", index, why); };
  if (!e.is_object()) return fail("not an object");
  static const std::set<std::string> known = {"method", "path", "status", "headers", "body", "body_file", "listener"};
  for (const auto& [k, v] : e.items()) {
    // Refusing unknown names makes a misspelt member an error instead of a silently ignored one.
    if (!known.contains(k)) return fail("unknown member \"" + k + "\"");
  }
  // Checked ahead of the reads below, because operator[] on a const json must not be given a
  // missing key.
  for (const char* k : {"method", "path"}) {
    auto it = e.find(k);
    if (it == e.end() || !it->is_string() || it->get<std::string>().empty()) {
      return fail(std::string("\"") + k + "\" must be a non-empty text");
    }
  }
  out.method = e["method"].get<std::string>();
  out.path = e["path"].get<std::string>();
  // "users" becomes "/users", so both spellings share one key in LoadScript; "*" stays as it is.
  if (out.path != "*" && out.path.front() != '/') out.path.insert(out.path.begin(), '/');
  if (auto it = e.find("status"); it != e.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 100 || it->get<int64_t>() > 999) {
      return fail("\"status\" must be an integer from 100 to 999");
    }
    out.reply.status = it->get<int>();
  }
  if (auto it = e.find("headers"); it != e.end()) {
    if (!it->is_object()) return fail("\"headers\" must be an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return fail("header \"" + k + "\" must be a text");
      out.reply.headers.emplace_back(k, v.get<std::string>());
    }
  }
  if (auto it = e.find("body"); it != e.end()) {
    // A text is sent as it stands, any other value as its compact JSON: null gives the four
    // characters null.
    out.reply.body = it->is_string() ? it->get<std::string>() : dumpJSON(*it);
  }
  if (auto it = e.find("body_file"); it != e.end()) {
    if (e.contains("body")) return fail("\"body\" and \"body_file\" exclude each other");
    if (!it->is_string() || it->get<std::string>().empty()) return fail("\"body_file\" must be a non-empty text");
    std::ifstream in(it->get<std::string>(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // Tests the file stream, not ss, which also fails when the file is merely empty.
    if (!in) return fail("\"body_file\" " + it->get<std::string>() + " cannot be read");
    out.reply.body = ss.str();
    // The default type applies only if the entry gave no headers at all; any header, even an
    // unrelated one, suppresses it.
    if (out.reply.headers.empty()) out.reply.headers.emplace_back("Content-Type", "application/octet-stream");
  }
  if (auto it = e.find("listener"); it != e.end()) {
    // The parser stores non-negative integers as unsigned, so -1 and 1.0 are both refused here.
    // With two listeners, 0 and 1 pass.
    if (!it->is_number_unsigned() || it->get<uint64_t>() >= listeners) {
      return fail(fmt::format("\"listener\" must be an index below {}", listeners));
    }
    out.listener = it->get<size_t>();
  }
  return {};
}

}  // namespace

Error LoadScript(FakeBackend& backend, std::string_view json_text) {
  // The false turns off exceptions: malformed text yields a discarded value, tested next.
  json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return errors::New("script: not valid JSON");
  if (!doc.is_array()) return errors::New("script: must be a JSON array of replies");
  size_t listeners = backend.BaseURLs().size();
  using Key = std::tuple<size_t, std::string, std::string>;
  // The map sorts by key, so this keeps the order of first appearance for registration. Entries
  // GET /a, GET /b, GET /a give the order /a, /b, with two replies under /a, which go to
  // OnSequence, and one under /b, which goes to On.
  std::vector<Key> order;
  std::map<Key, std::vector<Reply>> sequences;
  for (size_t i = 0; i < doc.size(); ++i) {
    Entry e;
    if (Error err = parseEntry(doc[i], i, listeners, e)) return errors::Errorf("script: {}", err);
    Key k{e.listener, e.method, e.path};
    auto [it, added] = sequences.try_emplace(k);
    if (added) order.push_back(k);
    it->second.push_back(std::move(e.reply));
  }
  for (const auto& k : order) {
    auto& replies = sequences[k];
    const auto& [listener, method, path] = k;
    if (replies.size() == 1) {
      backend.On(method, path, std::move(replies.front()), listener);
    } else {
      backend.OnSequence(method, path, std::move(replies), listener);
    }
  }
  return {};
}

}  // namespace ormel::tools
