#pragma once
// Command-line switches of the console programs: each given with one or two leading dashes,
// a boolean set by naming it (or "-x=true"/"-x=false"), a text switch taking its value as
// "-x=v" or as the next argument, an integer switch likewise. "-h" and "-help" ask for the
// usage text. Parsing stops at "--"; any other argument that is not a switch is refused, unless
// the set stops at the first one (StopAtFirstNonFlag), which then ends the switches.

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::cli {

// Parse's answer to "-h" or "-help" when no switch of that name is defined.
extern const base::Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a switch; the returned pointer stays valid as long as the set and holds the
  // default until Parse sets it.
  bool* Bool(std::string name, bool def, std::string help);
  std::string* String(std::string name, std::string def, std::string help);
  // A whole number in decimal, with an optional sign.
  int* Int(std::string name, int def, std::string help);

  // The first argument that is not a switch ends the switches: it and the ones after it are
  // left to Args, and "--" likewise ends them without an error.
  void StopAtFirstNonFlag(bool stop) { stopAtArgument_ = stop; }
  // What is left after the switches ("--" not included).
  const std::vector<std::string>& Args() const { return rest_; }

  // Parses args (those after the program name). Errors: ErrHelp; "flag provided but not
  // defined: -x"; "flag needs an argument: -x"; "invalid boolean value \"v\" for -x";
  // "invalid value \"v\" for -x: not a whole number"; "unexpected argument \"a\"".
  base::Error Parse(std::span<const std::string> args);
  // Whether the switch was given on the command line.
  bool IsSet(std::string_view name) const;

  // "Usage of <program>:" and every switch in name order with its help text and, for a text
  // switch with a non-empty default or an integer switch with a default other than 0, that
  // default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool isBool = false;
    std::unique_ptr<bool> b;
    std::unique_ptr<std::string> s;
    std::unique_ptr<int> i;
    std::string def;
    bool set = false;
  };
  Flag& define(std::string name, std::string help);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  bool stopAtArgument_ = false;
  std::vector<std::string> rest_;
};

// Parse with the console convention: nullopt to go on; otherwise the exit code after the
// text was written: 0 after the usage text for help on out; 2 after the error and the usage
// text on err.
std::optional<int> ParseOrExit(FlagSet& flags, std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace ormel::cli
