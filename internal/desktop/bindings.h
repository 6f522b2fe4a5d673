#pragma once
// The front-end bridge's table of bound operations: every operation the web front end may call
// on the App, by the numeric identifier the front end's binding table holds.
//
// The identifier is the 32-bit FNV-1a hash of "ormel-win/internal/desktop.App." and the
// operation's name; this table is the only source of them (the front end's table is generated
// from it). A call brings its arguments as one JSON array; they are checked against the
// operation's parameters (count and JSON type) before anything runs, and a mismatch is an
// AppError of kind "validation" that names the argument. A JSON null stands for the
// parameter's zero value (an omitted trailing argument of the front end arrives as null).
//
// Results travel as JSON text; failures as the error's text, which for an AppError is its own
// JSON: every failure is translated once here, at the edge.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::desktop {

class App;

inline constexpr std::string_view kBindingPrefix = "ormel-win/internal/desktop.App.";

// FNV-1a 32 of the text (offset basis 2166136261, prime 16777619).
uint32_t fnv1a32(std::string_view text);
// The identifier of a bound operation's name.
uint32_t BindingID(std::string_view name);

enum class ParamKind { kText, kFlag, kNumber, kRecord };

struct Param {
  std::string_view name;
  ParamKind kind;
};

// The checked arguments, one JSON value per parameter (null already replaced by the zero value
// of its kind).
using BoundArgs = std::vector<base::Json>;
using BoundHandler = std::function<base::Result<base::OrderedJson>(App&, const base::Context&, const BoundArgs&)>;

struct BoundOperation {
  std::string_view name;
  uint32_t id = 0;
  std::vector<Param> params;
  BoundHandler handler;
  // The handler's errors reach the front end as their plain text, not as an AppError.
  bool plainErrors = false;
};

// The 109 bound operations in name order.
const std::vector<BoundOperation>& BoundOperations();
// The operation of an identifier; nullptr for none.
const BoundOperation* FindBoundOperation(uint32_t id);

// The AppError of an operation that is not built yet:
// {kind "not_implemented", message "<name> is not available yet"}.
base::Error notAvailable(std::string_view name);

// Runs the operation of the identifier with the arguments (a JSON array text; an empty text
// means none) under ctx: its result as JSON text, or an error whose text is an AppError's JSON.
base::Result<std::string> Dispatch(App& app, const base::Context& ctx, uint32_t id, std::string_view args_json);

}  // namespace ormel::desktop
