// What other modules use of the cloud service client beyond its Python names.
#pragma once

#include "extension/idioms.hpp"

namespace vq::cloud_api {
namespace py = pybind11;

// `text` with every form in which `secret` can travel (as given, URL-encoded
// for a path or a query, escaped inside JSON) replaced by "***". An empty or
// None secret hides nothing.
py::str redact(py::handle text, py::handle secret);

// True for an HTTP reply whose status lies in 200..299.
bool is_success(py::handle response);

// "HTTP status 500" style suffix naming the reply's status.
std::string status_text(py::handle response);

}  // namespace vq::cloud_api
