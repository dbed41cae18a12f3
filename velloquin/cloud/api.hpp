// What other modules use of the cloud service client beyond its Python names.
#pragma once

#include <string>
#include <vector>

#include "extension/idioms.hpp"

namespace vq::cloud_api {
namespace py = pybind11;

// `text` with every form in which `secret` can travel (as given, URL-encoded
// for a path or a query, escaped inside JSON) replaced by "***". An empty or
// None secret hides nothing.
py::str redact(py::handle text, py::handle secret);

// While a SecretScope lives, its secrets are hidden from every text that
// leaves the process through `redact_secrets`: log records, check-run output,
// the bot's comment, the error a command ends with. Scopes nest; a secret stays
// hidden until the last scope that holds it ends. Empty secrets are ignored.
class SecretScope {
 public:
  explicit SecretScope(const std::vector<py::object>& secrets);
  ~SecretScope();
  SecretScope(const SecretScope&) = delete;
  SecretScope& operator=(const SecretScope&) = delete;

 private:
  std::vector<std::string> held_;
};

// `text` with every secret of the live scopes redacted as `redact` does.
py::str redact_secrets(py::handle text);

// Whether any scope holds a secret now.
bool any_live_secrets();

// True for an HTTP reply whose status lies in 200..299.
bool is_success(py::handle response);

// "HTTP status 500" style suffix naming the reply's status.
std::string status_text(py::handle response);

}  // namespace vq::cloud_api
