// DBTProject.get_dbt_connection: an adapter connection opened through dbt's own
// configuration loader, without a dbt run.
#include "velloquin/cli/project.hpp"

namespace vq::project_connection {
namespace py = pybind11;

// 100 letters drawn with the general-purpose generator: the name only has to
// differ between connections.
py::str connection_name() {
  py::object choice = import_module("random").attr("choice");
  py::object letters = import_module("string").attr("ascii_letters");
  std::string name;
  name.reserve(100);
  for (int i = 0; i < 100; ++i) name += choice(letters).cast<std::string>();
  return py::str(name);
}

py::object get_dbt_connection(py::dict a) {
  py::object self = a["self"];
  py::object factory = import_module("dbt.adapters.factory");
  py::object runtime_config = import_module("dbt.config").attr("RuntimeConfig");
  py::object set_from_args = import_module("dbt.flags").attr("set_from_args");
  py::object event_manager = import_module("dbt_common.events.functions").attr("get_event_manager")();

  py::object profiles_dir = self.attr("get_profiles_dir")();
  py::object record = vq::project::globals("DBTArgs")(profiles_dir, self.attr("dbt_root_path"), py::none(),
                                                     py::none(), py::dict(), py::none());
  set_from_args(record.attr("to_namespace")(), record);
  // dbt renders env_var() in profiles against the invocation context, which its
  // command line sets up before loading; without it no profile using env_var loads.
  import_module("dbt_common.context").attr("set_invocation_context")(environ());
  auto [project, profile] = unpack<2>(runtime_config.attr("collect_parts")(record));
  py::object config = runtime_config.attr("from_parts")(project, profile, record);
  factory.attr("reset_adapters")();

  // dbt's loggers stay quiet while the adapter registers, and come back (the same
  // list object) whether or not registration succeeds.
  py::object kept = event_manager.attr("loggers");
  event_manager.attr("loggers") = py::list();
  with_cleanup(
      [&] { factory.attr("register_adapter")(config, import_module("dbt.mp_context").attr("get_mp_context")()); },
      [&] { event_manager.attr("loggers") = kept; });

  py::object adapter = factory.attr("get_adapter")(config);
  py::object connection = adapter.attr("connections").attr("set_connection_name")(connection_name());
  self.attr("connection") = connection;
  return py::none();
}

}  // namespace vq::project_connection

namespace vq::project {

void add_connection_methods(pybind11::object cls) {
  def_method(cls, "get_dbt_connection", &vq::project_connection::get_dbt_connection, {});
}

}  // namespace vq::project
