#include "extension/registry.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vq::registry {
namespace state {

// Filled by the declarations before main() runs; read only after that.
std::vector<std::pair<std::string, InitFunction>>& declared() {
  static auto* modules = new std::vector<std::pair<std::string, InitFunction>>();
  return *modules;
}

std::vector<Entry> build() {
  auto modules = declared();
  std::sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> out;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (i > 0 && modules[i].first == modules[i - 1].first)
      throw std::runtime_error("velloquin: module declared twice: " + modules[i].first);
    out.push_back({modules[i].first, modules[i].second, false});
  }
  // Every proper prefix below "velloquin" of a declared name is a package;
  // a declared module that is such a prefix keeps its own content.
  std::vector<std::string> packages;
  for (const auto& e : out) {
    for (auto dot = e.name.find('.', 10); dot != std::string::npos; dot = e.name.find('.', dot + 1))
      packages.push_back(e.name.substr(0, dot));
  }
  for (const auto& p : packages) {
    auto it = std::lower_bound(out.begin(), out.end(), p, [](const Entry& e, const std::string& n) { return e.name < n; });
    if (it != out.end() && it->name == p)
      it->is_package = true;
    else
      out.insert(it, Entry{p, nullptr, true});
  }
  return out;
}

}  // namespace state

Declaration::Declaration(const char* name, InitFunction init) { state::declared().emplace_back(name, init); }

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = state::build();
  return table;
}

const Entry* find(std::string_view name) {
  const auto& table = entries();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != table.end() && it->name == name ? &*it : nullptr;
}

}  // namespace vq::registry
