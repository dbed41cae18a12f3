// The GitHub Actions event of the running job and the pull request it concerns,
// and GitHub's vocabulary of check-run states.
//
// `PullRequestInfo` is a pydantic model. pydantic is imported only when the
// class is first asked for (the module's `__getattr__` builds it then and keeps
// it in the namespace), so that loading this module stays free of pydantic.
#include <string>
#include <utility>
#include <vector>

#include "extension/idioms.hpp"

namespace vq::cli_ci_github_models {
namespace py = pybind11;

// Used as the `__module__` of PullRequestInfo and in the AttributeError text of the module's
// `__getattr__`, so it must match the name given to VQ_MODULE below.
constexpr const char* kModule = "velloquin.cli.ci.github_models";
const Globals globals{kModule};

using Members = std::vector<std::pair<std::string, std::string>>;

// Each pair is the member name and its text value; the value also names the `is_<value>` property,
// so "in_progress" gives `is_in_progress`.
const Members kStatus = {{"QUEUED", "queued"}, {"IN_PROGRESS", "in_progress"}, {"COMPLETED", "completed"}};
const Members kConclusion = {{"SUCCESS", "success"},       {"FAILURE", "failure"},
                             {"NEUTRAL", "neutral"},       {"CANCELLED", "cancelled"},
                             {"TIMED_OUT", "timed_out"},   {"ACTION_REQUIRED", "action_required"},
                             {"SKIPPED", "skipped"}};
const Members kMergeState = {{"BEHIND", "behind"}, {"BLOCKED", "blocked"},     {"CLEAN", "clean"},
                             {"DIRTY", "dirty"},   {"DRAFT", "draft"},         {"HAS_HOOKS", "has_hooks"},
                             {"UNKNOWN", "unknown"}, {"UNSTABLE", "unstable"}};

// A text enumeration with one read-only property per member, `is_<value>`:
// whether the member read is that member of the class as the module holds it now.
py::object define_enum(py::module_& m, const char* name, const Members& members, const char* doc = nullptr) {
  py::object cls = make_str_enum(m, name, members);
  if (doc != nullptr) cls.attr("__doc__") = doc;
  std::string class_name = name;
  for (const auto& [key, value] : members) {
    // For example, the TIMED_OUT member of GithubCheckConclusion gets `is_timed_out`, and every
    // member of that class has that property.
    std::string prop = "is_" + value;
    py::object getter = make_function(
        m, prop,
        py::cpp_function([class_name, key = key](py::object self) {
          // The class is looked up in the module at call time rather than captured, so the
          // comparison is against whatever class the module holds when the property is read.
          return py::bool_(self.equal(globals(class_name.c_str()).attr(key.c_str())));
        }),
        {arg("self")}, class_name + "." + prop, py::none(), false);
    set_return_annotation(getter, typing().bool_);
    py::setattr(cls, prop.c_str(), builtin("property")(getter));
  }
  return cls;
}

// ---------------------------------------------------------------------------
// PullRequestInfo

py::object full_repo_path(py::object self) {
  // For example, owner "acme" and repo "widgets" give "acme/widgets".
  return py::str(self.attr("owner")) + py::str("/") + py::str(self.attr("repo"));
}

// For example, owner "acme", repo "widgets" and pr_number 42 give "acme_widgets_42".
py::object pr_id(py::object self) {
  return py::str(self.attr("owner")) + py::str("_") + py::str(self.attr("repo")) + py::str("_") +
         py::str(self.attr("pr_number"));
}

// An API URL such as https://api.github.com/repos/OWNER/REPO/pulls/NUMBER:
// exactly eight "/"-separated pieces, the owner, the repository and the number
// at 4, 5 and 7. A GitHub Enterprise Server has its API under a path
// (https://HOST/api/v3/repos/OWNER/REPO/pulls/NUMBER): a longer URL whose
// fifth piece from the end is "repos" is read from its end.
py::object create_from_pull_request_url(py::dict a) {
  py::list split = a["pull_request_url"].attr("split")("/");
  py::ssize_t count = py::len(split);
  py::object owner, repo, number;
  if (count > 8 && py::object(split[count - 5]).equal(py::str("repos"))) {
    owner = split[count - 4];
    repo = split[count - 3];
    number = split[count - 1];
  } else {
    // Every URL that is not the longer, end-anchored form is read here as exactly eight pieces.
    auto pieces = unpack<8>(split);
    owner = pieces[4];
    repo = pieces[5];
    number = pieces[7];
  }
  // `int` turns the last piece into the number; a piece that is not digits makes `int` raise
  // ValueError.
  return a["cls"](py::arg("owner") = owner, py::arg("repo") = repo, py::arg("pr_number") = builtin("int")(number));
}

py::object build_pull_request_info(py::module_ m) {
  // Importing pydantic only here keeps it out of module loading; this runs on the first request
  // for the class.
  py::object base = import_module("pydantic").attr("BaseModel");
  const Typing& t = typing();
  py::dict ns;
  ns["__module__"] = kModule;
  ns["__qualname__"] = "PullRequestInfo";
  ns["__doc__"] = "Contains information related to a pull request that can be used to construct other objects/URLs";
  py::dict annotations;
  annotations["owner"] = t.str;
  annotations["repo"] = t.str;
  annotations["pr_number"] = t.int_;
  // The three annotated names become the model's fields, which the classmethod passes as keyword
  // arguments.
  ns["__annotations__"] = annotations;
  // Wraps a C++ getter as a read-only property whose return annotation is str.
  auto property_of = [&](const char* name, py::object (*get)(py::object)) {
    py::object fn = make_function(m, name, py::cpp_function(get), {arg("self")},
                                  std::string("PullRequestInfo.") + name, py::none(), false);
    set_return_annotation(fn, t.str);
    return builtin("property")(fn);
  };
  ns["full_repo_path"] = property_of("full_repo_path", &full_repo_path);
  ns["pr_id"] = property_of("pr_id", &pr_id);
  // As a classmethod, `cls` is the class it was called on, so a subclass builds an instance of
  // itself.
  ns["create_from_pull_request_url"] = builtin("classmethod")(make_bound_function(
      m, "create_from_pull_request_url", &create_from_pull_request_url,
      {arg("cls"), ann("pull_request_url", t.str)}, "PullRequestInfo.create_from_pull_request_url", py::none(),
      false));
  // Calling the base's metaclass rather than plain `type` lets pydantic build the model from the
  // annotations in `ns`.
  return py::type::of(base)("PullRequestInfo", py::make_tuple(base), ns);
}

// The class as the module holds it now; built (and kept there) on first use.
py::object pull_request_info_class() { return globals.module().attr("PullRequestInfo"); }

// ---------------------------------------------------------------------------
// GithubEvent

struct Event {};  // all state lives in the instance __dict__

// `get` gives None for a missing key, so the `is_` checks treat an absent section as false instead
// of raising KeyError.
py::object payload_get(py::object self, const char* key) { return self.attr("payload").attr("get")(key); }

bool is_review(py::object self) { return truthy(payload_get(self, "review")); }

bool is_comment(py::object self) {
  py::object comment = payload_get(self, "comment");
  // A comment whose body is missing or empty does not count as a comment event.
  return truthy(comment) && truthy(comment.attr("get")("body"));
}

bool is_pull_request(py::object self) { return truthy(payload_get(self, "pull_request")); }

const char* const kNoUrl = "Unable to determine pull request url";

// The text at `keys` in the event payload; what is missing or wrong on the way
// is named in the error.
py::object url_at(py::object payload, std::initializer_list<const char*> keys) {
  // `at` gathers the dotted path walked so far, e.g. "issue.pull_request.url", for the error text.
  py::object value = payload;
  std::string at;
  std::size_t left = keys.size();
  for (const char* key : keys) {
    // True only on the final key, which must lead to a str; every earlier key must lead to a dict.
    bool last = --left == 0;
    at += (at.empty() ? "" : ".") + std::string(key);
    auto fail = [&](const char* what) {
      raise(PyExc_Exception, std::string(kNoUrl) + ": \"" + at + "\" " + what + " the GitHub Actions event");
    };
    if (!py::isinstance<py::dict>(value)) raise(PyExc_Exception, std::string(kNoUrl) + ": the event is no object");
    py::dict object = py::reinterpret_borrow<py::dict>(value);
    if (!object.contains(key)) fail("is missing from");
    value = object[key];
    if (value.is_none()) fail("is null in");
    if (!last && !py::isinstance<py::dict>(value)) fail("is not an object in");
    if (last && !py::isinstance<py::str>(value)) fail("is not a text in");
  }
  return value;
}

// The checks run in order and the first match decides, so a payload with both "review" and
// "pull_request" takes its URL from the review.
py::object pull_request_url(py::object self) {
  py::object payload = self.attr("payload");
  if (truthy(self.attr("is_review"))) return url_at(payload, {"review", "pull_request_url"});
  if (truthy(self.attr("is_comment"))) return url_at(payload, {"issue", "pull_request", "url"});
  if (truthy(self.attr("is_pull_request"))) return url_at(payload, {"pull_request", "_links", "self", "href"});
  raise(PyExc_Exception, kNoUrl);
}

py::object pull_request_info(py::object self) {
  // None until the first read; after that, the parsed PullRequestInfo is kept on the instance and
  // reused.
  if (!truthy(self.attr("_pull_request_info")))
    self.attr("_pull_request_info") =
        pull_request_info_class().attr("create_from_pull_request_url")(self.attr("pull_request_url"));
  return self.attr("_pull_request_info");
}

py::object define_event(py::module_& m) {
  const Typing& t = typing();
  py::object payload_t = t.Dict[py::make_tuple(t.str, t.Any)];
  // `dynamic_attr` gives instances a `__dict__`, where `payload` and `_pull_request_info` live.
  py::class_<Event> cls_(m, "GithubEvent", py::dynamic_attr());
  cls_.doc() = "Takes a Github Actions event payload and provides a simple interface to access";
  cls_.def(py::init<>());
  py::object cls = cls_;
  py::dict annotations;
  annotations["payload"] = payload_t;
  cls.attr("__annotations__") = annotations;

  def_python_init(cls, m, {arg("self"), ann("payload", payload_t)}, [](py::dict a) {
    py::object self = a["self"];
    self.attr("payload") = a["payload"];
    // Sets the cache to None up front so `pull_request_info` can check it before any URL is
    // parsed.
    self.attr("_pull_request_info") = py::none();
  });

  def_classmethod(
      cls, "from_obj", [](py::dict a) { return a["cls"](py::arg("payload") = a["obj"]); },
      {ann("obj", payload_t)});
  def_classmethod(
      cls, "from_path",
      [](py::dict a) -> py::object {
        py::object path = py::module_::import("pathlib").attr("Path")(a["path"]);
        py::object f = builtin("open")(path);
        // `with_context` runs `json.load` inside the open file's context, so the file is closed
        // even if parsing fails.
        py::object obj = with_context(f, [&] { return py::object(py::module_::import("json").attr("load")(f)); });
        return a["cls"].attr("from_obj")(obj);
      },
      {ann("path", t.Union[py::make_tuple(t.str, py::module_::import("pathlib").attr("Path"))])});
  def_classmethod(
      cls, "from_env",
      [](py::dict a) -> py::object {
        // Gives None when the variable is unset; an empty value fails the same truthiness check.
        py::object path = environ().attr("get")("GITHUB_EVENT_PATH");
        if (!truthy(path))
          raise(PyExc_Exception,
                "GITHUB_EVENT_PATH environment variable not set: it names the file of the GitHub Actions event "
                "that tells which pull request to check");
        return a["cls"].attr("from_path")(path);
      },
      {});

  def_property(cls, "is_review", [](py::object self) { return py::bool_(is_review(self)); });
  def_property(cls, "is_comment", [](py::object self) { return py::bool_(is_comment(self)); });
  def_property(cls, "is_comment_added", [](py::object self) {
    // Any action other than "deleted", including a missing one (None), counts as added.
    return py::bool_(truthy(self.attr("is_comment")) && !payload_get(self, "action").equal(py::str("deleted")));
  });
  def_property(cls, "is_pull_request", [](py::object self) { return py::bool_(is_pull_request(self)); });
  def_property(cls, "is_pull_request_closed", [](py::object self) {
    // Only a pull request event whose action is exactly "closed" gives True.
    return py::bool_(truthy(self.attr("is_pull_request")) && payload_get(self, "action").equal(py::str("closed")));
  });
  def_property(cls, "pull_request_url", &pull_request_url);
  def_property(cls, "pull_request_info", &pull_request_info);
  def_property(cls, "pull_request_comment_body", [](py::object self) -> py::object {
    // None unless `is_comment_added` holds, which guarantees a comment with a non-empty body
    // before it is indexed.
    if (!truthy(self.attr("is_comment_added"))) return py::none();
    return self.attr("payload")["comment"]["body"];
  });
  return cls;
}

}  // namespace vq::cli_ci_github_models

VQ_MODULE("velloquin.cli.ci.github_models") {
  namespace py = pybind11;
  namespace ns = vq::cli_ci_github_models;
  // These modules are exposed as attributes of this module.
  m.attr("json") = py::module_::import("json");
  m.attr("os") = py::module_::import("os");
  m.attr("pathlib") = py::module_::import("pathlib");
  m.attr("t") = py::module_::import("typing");

  ns::define_enum(m, "GithubCheckStatus", ns::kStatus);
  ns::define_enum(m, "GithubCheckConclusion", ns::kConclusion);
  ns::define_enum(m, "MergeStateStatus", ns::kMergeState,
                  "The merge state status of a pull request, as GitHub's GraphQL API names it: "
                  "https://docs.github.com/en/graphql/reference/enums#mergestatestatus");
  // Built with `type` as a plain Exception subclass; `__module__` makes it report this module as
  // its home.
  py::object exception = vq::builtin("type")(
      "TestFailure", py::make_tuple(vq::builtin("Exception")), py::dict(py::arg("__module__") = m.attr("__name__")));
  m.attr("TestFailure") = exception;
  ns::define_event(m);

  // PullRequestInfo is built when first asked for; afterwards it is an
  // ordinary name of the module.
  m.attr("__getattr__") = py::cpp_function(
      [](py::str name) -> py::object {
        if (name.equal(py::str("PullRequestInfo"))) {
          py::module_ module = ns::globals.module();
          py::object cls = ns::build_pull_request_info(module);
          // Storing the class makes later reads return this same object instead of building a new
          // model class.
          module.attr("PullRequestInfo") = cls;
          return cls;
        }
        // Any other name raises AttributeError, as a module without this hook would, so `hasattr`
        // and `getattr` defaults still work.
        PyErr_SetObject(PyExc_AttributeError,
                        py::str("module '{}' has no attribute '{}'").format(ns::kModule, name).ptr());
        throw py::error_already_set();
      },
      py::arg("name"));
}
