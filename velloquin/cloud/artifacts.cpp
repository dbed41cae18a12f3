// A project's dbt artifacts travel through the cloud service as one zip
// archive of its target directory: `save_artifacts` refreshes and
// uploads them (main-branch runs), `get_artifacts` downloads and unpacks them
// (pull-request runs).
#include "extension/idioms.hpp"

#include "velloquin/cloud/api.hpp"

#include <string>

namespace vq::cloud_artifacts {
namespace py = pybind11;

const Globals globals{"velloquin.cloud.artifacts"};

const char* const kArchiveName = "artifacts.zip";
const char* const kRefused = "Refusing the downloaded artifact archive: ";

py::object os_module() { return globals("os"); }
py::object shutil() { return globals("shutil"); }

[[noreturn]] void refuse(const std::string& why) { raise(PyExc_Exception, kRefused + why); }

std::string quoted(py::handle name) { return py::cast<std::string>(py::repr(name)); }

// ---------------------------------------------------------------------------
// Upload

// What dbt writes into its target directory: the files at its top, and the
// folders of compiled and run SQL, taken whole. Nothing else there is packed
// (a DuckDB database file that a profile keeps there, say).
const char* const kArtifactFiles[] = {"manifest.json",         "catalog.json",    "run_results.json",
                                      "sources.json",          "semantic_manifest.json", "graph.gpickle",
                                      "graph_summary.json",    "partial_parse.msgpack",  "perf_info.json",
                                      "index.html",            "static_index.html"};
const char* const kArtifactFolders[] = {"compiled", "run"};

// A regular file, not a link (to whatever it might point at).
bool is_plain_file(py::handle path) {
  py::module_ stat = py::module_::import("stat");
  return truthy(stat.attr("S_ISREG")(os_module().attr("lstat")(path).attr("st_mode")));
}

// Writes the zip archive `archive` of dbt's artifacts in `target`, member
// names relative to it. Links are never followed: a link, to a file or a
// folder, inside or outside the target directory, is left out.
void pack_artifacts(py::object target, py::object archive) {
  py::object path = os_module().attr("path");
  if (!truthy(path.attr("isdir")(target)))
    raise(PyExc_FileNotFoundError, "The target directory to upload does not exist: " + py::cast<std::string>(py::str(target)));
  py::module_ zipfile = py::module_::import("zipfile");
  py::object out = zipfile.attr("ZipFile")(archive, "w", zipfile.attr("ZIP_DEFLATED"));
  with_context(out, [&] {
    for (const char* name : kArtifactFiles) {
      py::object file = path_join(target, name);
      if (truthy(path.attr("lexists")(file)) && is_plain_file(file)) out.attr("write")(file, name);
    }
    for (const char* name : kArtifactFolders) {
      py::object folder = path_join(target, name);
      if (truthy(path.attr("islink")(folder)) || !truthy(path.attr("isdir")(folder))) continue;
      // os.walk does not descend into linked folders; they show up among the
      // names and are skipped with the linked files.
      for (py::handle entry : os_module().attr("walk")(folder)) {
        auto [directory, folders, files] = unpack<3>(entry);
        py::list sorted_files = builtin("sorted")(files);
        for (py::handle file_name : sorted_files) {
          py::object file = path_join(directory, file_name);
          if (is_plain_file(file)) out.attr("write")(file, path.attr("relpath")(file, target));
        }
      }
    }
  });
}

// dbt's docs generation with compilation refreshes the artifacts; when it
// fails, its outcome is logged and nothing is uploaded, so that the artifacts
// stored last (those of a main branch that built) stay the latest.
void generate_docs(py::object project, py::object logger) {
  auto [out, err, success] = unpack<3>(project.attr("dbt_docs_generate")(py::arg("compile") = true));
  if (truthy(success)) return;
  logger.attr("error")("❌ dbt docs generate failed");
  logger.attr("info")(out);
  logger.attr("error")(err);
  raise(PyExc_Exception, "dbt docs generate failed");
}

// The upload reply's JSON body; a reply that is not JSON raises an error that
// says so, with the reply's status, type and start.
py::object reply_json(py::object response, py::handle token) {
  try {
    return response.attr("json")();
  } catch (py::error_already_set& e) {
    if (!e.matches(import_module("requests").attr("exceptions").attr("JSONDecodeError"))) throw;
    // Every secret goes before the cut: one it halved would no longer be found.
    py::str text = cloud_api::redact_secrets(response.attr("text"), token);
    constexpr py::ssize_t kStart = 200;
    py::object start = text[py::slice(0, kStart, 1)];
    std::string rest;
    if (py::len(text) > kStart)
      rest = "... [" + std::to_string(py::len(text) - kStart) + " more characters left out]";
    py::object type = response.attr("headers").attr("get")("Content-Type", "no content type");
    raise(PyExc_Exception, "The Velloquin Cloud service answered the upload with a reply that is not JSON (" +
                               cloud_api::status_text(response) + ", " + py::cast<std::string>(py::str(type)) +
                               "): " + py::cast<std::string>(py::repr(start)) + rest);
  }
}

// Refreshes the artifacts with dbt's docs generation, packs dbt's artifacts of
// the target directory and uploads them. The archive is built in a directory
// of its own, so it can neither end up inside the directory it packs nor meet
// the archive of another run; it is then left in the working directory as
// "artifacts.zip".
py::object save_artifacts(py::dict a) {
  py::object project = a["dbt_project"];
  py::object logger = globals("logger");
  generate_docs(project, logger);

  logger.attr("info")("[artifacts] zipping artifacts...");
  py::object tempdir = py::module_::import("tempfile").attr("mkdtemp")(py::arg("prefix") = "velloquin-artifacts-");
  return with_cleanup(
      [&]() -> py::object {
        py::object archive = path_join(tempdir, kArchiveName);
        pack_artifacts(project.attr("target_path"), archive);
        py::object client =
            globals("VelloquinCloudAPI")(py::arg("org") = a["org"], py::arg("token") = a["token"]);
        logger.attr("info")("[artifacts] saving artifacts...");
        py::object file = builtin("open")(archive, "rb");
        return with_context(file, [&]() -> py::object {
          // The open file keeps reading this run's archive after it is moved.
          shutil().attr("move")(archive, kArchiveName);
          py::object response = client.attr("upload_artifacts")(py::arg("ref") = a["ref"], py::arg("file_buffer") = file);
          return with_context(response, [&]() -> py::object {
            if (!cloud_api::is_success(response))
              raise(PyExc_Exception, "Error uploading artifacts: " +
                                         py::cast<std::string>(cloud_api::quoted_reply(response, a["token"])) +
                                         " (" + cloud_api::status_text(response) + ")");
            return reply_json(response, a["token"]);
          });
        });
      },
      [&] { shutil().attr("rmtree")(tempdir, py::arg("ignore_errors") = true); });
}

// ---------------------------------------------------------------------------
// Download

std::string number(py::handle value) { return py::cast<std::string>(py::str(value)); }

// The downloaded archive at `archive_path`, opened, once every member has been
// found safe to unpack into `target`: at most MAX_ARCHIVE_MEMBERS members; no
// absolute path, no "..", no link, no member that resolves outside the target
// (through links already there), none named like the archive file itself; a
// total size within MAX_ARCHIVE_BYTES and at most MAX_EXPANSION_RATIO times
// the archive's own; and every member readable with a good checksum. Nothing
// is written here.
py::object checked_archive(py::object archive_path, py::object target) {
  py::module_ zipfile = py::module_::import("zipfile");
  py::module_ re = py::module_::import("re");
  py::object path = os_module().attr("path");
  py::object archive;
  try {
    archive = zipfile.attr("ZipFile")(archive_path);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    refuse("it is not a zip archive (" + py::cast<std::string>(py::str(e.value())) + ")");
  }
  try {
    py::list members = archive.attr("infolist")();
    py::object most = globals("MAX_ARCHIVE_MEMBERS");
    if (py::int_(py::len(members)) > most)
      refuse("it holds " + std::to_string(py::len(members)) + " members, more than the limit of " + number(most));

    py::object base = path.attr("realpath")(target);
    py::object total = py::int_(0);
    for (py::handle info : members) {
      py::object name = info.attr("filename");
      std::string shown = quoted(name);
      if (truthy(re.attr("match")(R"([/\\]|[A-Za-z]:)", name))) refuse("member " + shown + " has an absolute path");
      py::list parts = re.attr("split")(R"([/\\])", name);
      if (parts.contains(py::str(".."))) refuse("member " + shown + " climbs out of the target directory");
      py::object kind = (py::object(info.attr("external_attr")) >> py::int_(16)) & py::int_(0170000);
      if (kind.equal(py::int_(0120000))) refuse("member " + shown + " is a link");
      py::object destination = path.attr("realpath")(path.attr("join")(base, name));
      if (!path.attr("commonpath")(py::make_tuple(base, destination)).equal(base))
        refuse("member " + shown + " would be written outside the target directory");
      py::list named;
      for (py::handle part : parts)
        if (py::len(part) > 0 && !part.equal(py::str("."))) named.append(part);
      if (py::len(named) == 1 && py::object(named[0]).equal(py::str(kArchiveName)))
        refuse("member " + shown + " would replace the downloaded archive itself");
      total = total + info.attr("file_size");
    }
    py::object limit = globals("MAX_ARCHIVE_BYTES");
    if (total > limit)
      refuse("its members unpack to " + number(total) + " bytes, more than the limit of " + number(limit));
    py::object size = path.attr("getsize")(archive_path);
    py::object ratio = globals("MAX_EXPANSION_RATIO");
    if (total > size * ratio)
      refuse("its members unpack to " + number(total) + " bytes, more than " + number(ratio) +
             " times the archive's own " + number(size) + " bytes");
    py::object damaged;
    try {
      damaged = archive.attr("testzip")();
    } catch (py::error_already_set& e) {
      if (!caught_by_except_exception(e)) throw;
      refuse("it cannot be read (" + py::cast<std::string>(py::str(e.value())) + ")");
    }
    if (!damaged.is_none()) refuse("member " + quoted(damaged) + " is damaged");
  } catch (...) {
    archive.attr("close")();
    throw;
  }
  return archive;
}

// Writes the body of the download `response` into a new temporary file, piece
// by piece, and returns its path. The file lies outside the target directory,
// so that a refused archive leaves nothing there. A body larger than
// MAX_DOWNLOAD_BYTES is refused; one that stops arriving, or crawls, is given
// up (see cloud_api::TransferWatch), however long a body that keeps arriving
// at a pace takes.
py::object download_to_temporary(py::object response, py::handle token) {
  py::object osm = os_module();
  auto [fd, temporary] = unpack<2>(py::module_::import("tempfile").attr("mkstemp")(
      py::arg("prefix") = "velloquin-download-", py::arg("suffix") = ".zip"));
  try {
    py::object limit = globals("MAX_DOWNLOAD_BYTES");
    py::object file = osm.attr("fdopen")(fd, "wb");
    with_context(file, [&] {
      py::object written = py::int_(0);
      try {
        cloud_api::TransferWatch watch;
        for (;;) {
          py::bytes chunk = cloud_api::next_piece(response);
          if (py::len(chunk) == 0) break;
          written = written + py::int_(py::len(chunk));
          if (written > limit) refuse("it is larger than the limit of " + number(limit) + " bytes");
          file.attr("write")(chunk);
        }
      } catch (py::error_already_set& e) {
        if (!cloud_api::is_stall(e)) throw;
        cloud_api::raise_stalled("GET " + py::cast<std::string>(cloud_api::redact(response.attr("url"), token)),
                                 "the archive", "arriving", number(written) + " bytes");
      }
    });
  } catch (...) {
    try {
      osm.attr("remove")(temporary);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  return temporary;
}

// Moves the file `source` to `destination` in `directory` so that a reader
// never sees half an archive: a rename on the same file system, else a copy
// beside the destination renamed into place. A link at `destination` is
// replaced, never written through.
void move_into_place(py::object source, py::object directory, py::object destination) {
  py::object osm = os_module();
  try {
    osm.attr("replace")(source, destination);
    return;
  } catch (py::error_already_set& e) {
    py::object errno_ = py::getattr(e.value(), "errno", py::none());
    if (!e.matches(PyExc_OSError) || !errno_.equal(py::module_::import("errno").attr("EXDEV"))) throw;
  }
  auto [fd, temporary] = unpack<2>(py::module_::import("tempfile").attr("mkstemp")(
      py::arg("dir") = directory, py::arg("prefix") = ".artifacts-", py::arg("suffix") = ".part"));
  try {
    py::object out = osm.attr("fdopen")(fd, "wb");
    with_context(out, [&] {
      py::object in = builtin("open")(source, "rb");
      with_context(in, [&] { shutil().attr("copyfileobj")(in, out); });
    });
    osm.attr("replace")(temporary, destination);
  } catch (...) {
    try {
      osm.attr("remove")(temporary);
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

py::object get_artifacts(py::dict a) {
  py::object target = a["target_filepath"];
  py::object client = globals("VelloquinCloudAPI")(py::arg("org") = a["org"], py::arg("token") = a["token"]);
  py::object response = truthy(a["artifact_id"])
                            ? client.attr("get_artifacts")(py::arg("artifact_id") = a["artifact_id"])
                            : client.attr("get_latest_artifacts")();
  py::object downloaded = with_context(response, [&]() -> py::object {
    if (!cloud_api::is_success(response))
      raise(PyExc_Exception, "Error downloading artifacts: " +
                                 py::cast<std::string>(cloud_api::quoted_reply(response, a["token"])) + " (" +
                                 cloud_api::status_text(response) + ")");
    return download_to_temporary(response, a["token"]);
  });

  return with_cleanup(
      [&]() -> py::object {
        bool unzip = truthy(a["unzip"]);
        py::object archive = unzip ? checked_archive(downloaded, target) : py::none();
        auto unpack_into_target = [&] {
          os_module().attr("makedirs")(target, py::arg("exist_ok") = true);
          move_into_place(downloaded, target, path_join(target, kArchiveName));
          if (unzip) archive.attr("extractall")(target);
        };
        if (unzip)
          with_context(archive, unpack_into_target);
        else
          unpack_into_target();
        return target;
      },
      [&] {
        // Left only when the archive was refused or copied across file systems.
        if (truthy(os_module().attr("path").attr("lexists")(downloaded))) os_module().attr("remove")(downloaded);
      });
}

}  // namespace vq::cloud_artifacts

VQ_MODULE("velloquin.cloud.artifacts") {
  namespace py = pybind11;
  namespace ns = vq::cloud_artifacts;
  using vq::ann;
  using vq::arg;
  m.attr("os") = py::module_::import("os");
  m.attr("shutil") = py::module_::import("shutil");
  vq::import_names(m, "velloquin.cli.project", {"DBTProject"});
  vq::import_names(m, "velloquin.cloud.api", {"VelloquinCloudAPI"});
  vq::import_names(m, "velloquin.cli.lib.logger", {"Logger"});
  // The largest total size, in bytes, that a downloaded archive may unpack to,
  // and the largest archive downloaded.
  m.attr("MAX_ARCHIVE_BYTES") = py::int_(4LL * 1024 * 1024 * 1024);
  m.attr("MAX_DOWNLOAD_BYTES") = py::int_(4LL * 1024 * 1024 * 1024);
  // The most members a downloaded archive may hold, and how many times its own
  // size its members may unpack to (dbt's artifacts pack to a tenth or so).
  m.attr("MAX_ARCHIVE_MEMBERS") = 50000;
  m.attr("MAX_EXPANSION_RATIO") = 100;
  m.attr("logger") = m.attr("Logger")(py::arg("org") = "");

  vq::make_bound_function(m, "save_artifacts", ns::save_artifacts,
                          {arg("org"), arg("ref"), arg("token"), ann("dbt_project", m.attr("DBTProject"))});
  vq::make_bound_function(m, "get_artifacts", ns::get_artifacts,
                          {arg("token"), arg("org"), arg("target_filepath"), arg("artifact_id", py::none()),
                           arg("unzip", py::bool_(true))});
}
