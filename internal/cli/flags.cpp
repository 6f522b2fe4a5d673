/*
 * Turns command-line arguments into typed values that the caller reads through pointers. Bool,
 * String and Int register a switch through define and return a pointer to storage held by the set,
 * so they have to run before Parse, which writes to that storage. Parse goes from left to right
 * and returns at the first error, with the switches before it already stored. ParseOrExit turns
 * its result into printed text and an exit code.
 */
#include "internal/cli/flags.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/base/text.h"

namespace ormel::cli {

namespace errors = base::errors;

// ParseOrExit compares against this value to tell a request for help, exit code 0, from a real
// error, exit code 2.
const base::Error ErrHelp = errors::New("flag: help requested");

namespace {

// Decimal digits with an optional sign, within int's range.
std::optional<int> parseInt(std::string_view v) {
  int n = 0;
  const char* first = v.data();
  const char* last = v.data() + v.size();
  // from_chars reads a minus sign but not a plus, so the plus is skipped here; a lone "+" then
  // leaves nothing to read.
  if (first != last && *first == '+') ++first;
  if (first == last) return std::nullopt;
  auto [end, ec] = std::from_chars(first, last, n);
  // The end check refuses "2x", where reading stops early; ec reports values too large for int.
  if (ec != std::errc{} || end != last) return std::nullopt;
  return n;
}

}  // namespace

FlagSet::Flag& FlagSet::define(std::string name, std::string help) {
  Flag f;
  // Copied, not moved, because name is still needed as the map key below.
  f.name = name;
  f.help = std::move(help);
  auto [it, fresh] = flags_.insert_or_assign(std::move(name), std::move(f));
  // Map entries keep their address when others are added, so the reference holds.
  return it->second;
}

bool* FlagSet::Bool(std::string name, bool def, std::string help) {
  Flag& f = define(std::move(name), std::move(help));
  f.isBool = true;
  f.b = std::make_unique<bool>(def);
  f.def = def ? "true" : "false";
  return f.b.get();
}

std::string* FlagSet::String(std::string name, std::string def, std::string help) {
  Flag& f = define(std::move(name), std::move(help));
  // The value takes a copy first, since the next line moves def away.
  f.s = std::make_unique<std::string>(def);
  f.def = std::move(def);
  return f.s.get();
}

int* FlagSet::Int(std::string name, int def, std::string help) {
  Flag& f = define(std::move(name), std::move(help));
  f.i = std::make_unique<int>(def);
  // A default of 0 is kept as empty text, which Usage leaves out.
  f.def = def == 0 ? "" : std::to_string(def);
  return f.i.get();
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

base::Error FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      if (stopAtArgument_) {
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 1), args.end());
        return {};
      }
      if (i + 1 < args.size()) return errors::Errorf("unexpected argument {}", base::Quote(args[i + 1]));
      return {};
    }
    if (a.size() < 2 || a[0] != '-') {
      if (stopAtArgument_) {
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return {};
      }
      return errors::Errorf("unexpected argument {}", base::Quote(a));
    }
    // One or two dashes are removed; a third stays in body and is refused below.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return errors::Errorf("bad flag syntax: {}", a);
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-mode=a=b" gives the value "a=b".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return ErrHelp;
      return errors::Errorf("flag provided but not defined: -{}", name);
    }
    Flag& f = it->second;
    // A boolean does not take the next argument: in "-stdio false" the word "false" is an argument
    // of its own.
    if (f.isBool) {
      if (!value || *value == "true" || *value == "1") {
        *f.b = true;
      } else if (*value == "false" || *value == "0") {
        *f.b = false;
      } else {
        return errors::Errorf("invalid boolean value {} for -{}", base::Quote(*value), name);
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return errors::Errorf("flag needs an argument: -{}", name);
        // The next argument is taken even if it starts with a dash, and ++i keeps the loop from
        // reading it again.
        value = args[++i];
      }
      if (f.i) {
        std::optional<int> n = parseInt(*value);
        if (!n) return errors::Errorf("invalid value {} for -{}: not a whole number", base::Quote(*value), name);
        *f.i = *n;
      } else {
        *f.s = std::string(*value);
      }
    }
    f.set = true;
  }
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.i) {
      out += " int";
    } else if (!f.isBool) {
      out += " string";
    }
    out += "\n    \t" + f.help;
    if (f.i && !f.def.empty()) {
      out += fmt::format(" (default {})", f.def);
    } else if (f.s && !f.def.empty()) {
      out += fmt::format(" (default {})", base::Quote(f.def));
    }
    out += "\n";
  }
  return out;
}

std::optional<int> ParseOrExit(FlagSet& flags, std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  base::Error e = flags.Parse(args);
  if (!e) return std::nullopt;
  if (e == ErrHelp) {
    std::fputs(flags.Usage().c_str(), out);
    return 0;
  }
  std::fputs((e.Message() + "\n" + flags.Usage()).c_str(), err);
  return 2;
}

}  // namespace ormel::cli
