// The process-wide list of registered ZirEngine methods, filled during static initialisation
// and read once when the class object is created.
#include "binding/method_registry.h"

#include <algorithm>
#include <set>

namespace zir::binding {

namespace {

std::vector<MethodEntry>& entries() {
  static std::vector<MethodEntry> list;
  return list;
}

std::vector<std::string>& errors() {
  static std::vector<std::string> list;
  return list;
}

}  // namespace

void register_engine_method(MethodEntry entry) { entries().push_back(std::move(entry)); }

void register_method_error(std::string error) { errors().push_back(std::move(error)); }

std::vector<MethodEntry> registered_methods() {
  std::vector<MethodEntry> out = entries();
  std::sort(out.begin(), out.end(), [](const MethodEntry& a, const MethodEntry& b) { return a.name < b.name; });
  return out;
}

const std::vector<std::string>& method_registration_errors() {
  static bool checked = false;
  if (!checked) {
    checked = true;
    std::set<std::string> seen;
    for (const MethodEntry& e : entries()) {
      if (!seen.insert(e.name).second) errors().push_back("ZirEngine." + e.name + "() is registered twice");
    }
  }
  return errors();
}

}  // namespace zir::binding
