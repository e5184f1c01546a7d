/*
 * Compares two JSON trees recursively, with the existing tree deciding which fields matter.
 * Derivative dispatches on the kind of the existing value: objects go field by field through
 * ObjectDerivative, lists element by element, and leaves to ScalarEqual or SameQuantity. The
 * quantities flag travels down from a "limits" or "requests" key so that the entries below are
 * compared by amount and not by text.
 */
#include "pkg/worker-manager/poolmanager/compare.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/common/k8sclient/quantity.h"

namespace taskweave::worker_manager::poolmanager {

namespace {

using nlohmann::json;

bool Optional(std::string_view key) {
  return std::find(kOptionalScalarFields.begin(), kOptionalScalarFields.end(), key) !=
         kOptionalScalarFields.end();
}

// Zero and false are not empty here: they are real values and still get compared.
bool Empty(const json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

// Compares parsed amounts, so "500m" equals "0.5". A side that does not parse makes the result
// false, even if both texts are the same.
bool SameQuantity(const json& e, const json& d) {
  auto text = [](const json& v) {
    return v.is_string() ? v.get<std::string>() : v.is_number() ? v.dump() : std::string();
  };
  auto a = common::k8sclient::Quantity::Parse(text(e));
  auto b = common::k8sclient::Quantity::Parse(text(d));
  return a && b && *a == *b;
}

bool Derivative(const json& e, const json& d, bool quantities);

// A null d means the field is absent, which matches false or 0 but no text.
bool ScalarEqual(const json& e, const json* d) {
  if (e.is_boolean()) return e.get<bool>() == (d != nullptr && d->is_boolean() && d->get<bool>());
  if (e.is_number()) {
    if (d == nullptr) return e == 0;
    return d->is_number() && *d == e;
  }
  return d != nullptr && *d == e;
}

bool ObjectDerivative(const json& e, const json& d, bool quantities) {
  static const json kNull;
  for (auto it = e.begin(); it != e.end(); ++it) {
    const json& ev = it.value();
    const json* dv = d.is_object() && d.contains(it.key()) ? &d.at(it.key()) : nullptr;
    // An unset existing field places no demand on the desired side, whatever that side holds.
    if (Empty(ev)) continue;
    const bool q = quantities || it.key() == "limits" || it.key() == "requests";
    if (ev.is_boolean() || ev.is_number()) {
      // An absent optional is unset rather than zero, so it is not compared as 0 or false.
      if (dv == nullptr && Optional(it.key())) continue;
      if (!ScalarEqual(ev, dv)) return false;
      continue;
    }
    // An absent desired field is passed as null: a non-empty text then differs, while an object
    // holding only zero fields still matches.
    if (!Derivative(ev, dv == nullptr ? kNull : *dv, q)) return false;
  }
  // Plain numbers and booleans only the desired side sets differ from the existing side's zero.
  if (d.is_object()) {
    for (auto it = d.begin(); it != d.end(); ++it) {
      // Keys the existing side has were handled by the loop above; an optional one it lacks is
      // ignored.
      if (e.contains(it.key()) || Optional(it.key())) continue;
      const json& dv = it.value();
      if ((dv.is_boolean() && dv.get<bool>()) || (dv.is_number() && dv != 0)) return false;
    }
  }
  return true;
}

bool Derivative(const json& e, const json& d, bool quantities) {
  if (Empty(e)) return true;
  if (e.is_object()) {
    // Only the existing side's entries are checked, so a resource that just the desired side names
    // does not count as a change.
    if (quantities && d.is_object()) {
      for (auto it = e.begin(); it != e.end(); ++it) {
        if (!d.contains(it.key()) || !SameQuantity(it.value(), d.at(it.key()))) return false;
      }
      return true;
    }
    return ObjectDerivative(e, d, false);
  }
  if (e.is_array()) {
    // Lists are matched by position, so the same elements in another order count as a change.
    if (!d.is_array() || d.size() != e.size()) return false;
    for (std::size_t i = 0; i < e.size(); ++i) {
      // A list element is a value, not an optional: an empty one still has its zero fields.
      const bool same =
          e[i].is_object() ? ObjectDerivative(e[i], d[i], false) : Derivative(e[i], d[i], false);
      if (!same) return false;
    }
    return true;
  }
  if (quantities) return SameQuantity(e, d);
  return ScalarEqual(e, &d);
}

}  // namespace

bool SpecUnchanged(const common::k8sclient::Object& existing,
                   const common::k8sclient::Object& desired) {
  return Derivative(existing, desired, false);
}

}  // namespace taskweave::worker_manager::poolmanager
