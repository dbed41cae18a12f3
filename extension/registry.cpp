#include "extension/registry.hpp"

#include <cstring>

#include "extension/idioms.hpp"

// Init functions of the modules, each defined in the module's own file.
VQ_MODULE(cli_main);
VQ_MODULE(cli_modify_yaml);
VQ_MODULE(cli_project);
VQ_MODULE(cli_transition);
VQ_MODULE(cli_dbt_commands);
VQ_MODULE(cli_dbt_dialect);
VQ_MODULE(cli_dbt_errors);
VQ_MODULE(cli_dbt_macros);
VQ_MODULE(cli_dbt_profile_helpers);
VQ_MODULE(cli_dbt_templates);
VQ_MODULE(cli_dbt_utils);
VQ_MODULE(cli_lib_errors);
VQ_MODULE(cli_lib_install);
VQ_MODULE(cli_lib_logger);
VQ_MODULE(cli_utils_dataframes);
VQ_MODULE(cli_utils_dictionaries);
VQ_MODULE(cli_utils_files_and_directories);
VQ_MODULE(cli_utils_functions);
VQ_MODULE(cli_utils_graphs);
VQ_MODULE(cli_utils_iterators);
VQ_MODULE(cli_utils_numbers);
VQ_MODULE(cli_utils_packages);
VQ_MODULE(cli_utils_text);
VQ_MODULE(cli_utils_venvs);

namespace vq::registry {
namespace table {

// `velloquin` itself is the extension; `velloquin.__main__` is served by the
// finder from source text (see finder.cpp) and has no entry here.
const Entry kEntries[] = {
    {"velloquin.cli", nullptr, true},
    {"velloquin.cli.main", &vq_init_cli_main, false},
    {"velloquin.cli.modify_yaml", &vq_init_cli_modify_yaml, false},
    {"velloquin.cli.project", &vq_init_cli_project, false},
    {"velloquin.cli.transition", &vq_init_cli_transition, false},
    {"velloquin.cli.dbt", nullptr, true},
    {"velloquin.cli.dbt.commands", &vq_init_cli_dbt_commands, false},
    {"velloquin.cli.dbt.dialect", &vq_init_cli_dbt_dialect, false},
    {"velloquin.cli.dbt.errors", &vq_init_cli_dbt_errors, false},
    {"velloquin.cli.dbt.macros", &vq_init_cli_dbt_macros, false},
    {"velloquin.cli.dbt.profile_helpers", &vq_init_cli_dbt_profile_helpers, false},
    {"velloquin.cli.dbt.templates", &vq_init_cli_dbt_templates, false},
    {"velloquin.cli.dbt.utils", &vq_init_cli_dbt_utils, false},
    {"velloquin.cli.lib", nullptr, true},
    {"velloquin.cli.lib.errors", &vq_init_cli_lib_errors, false},
    {"velloquin.cli.lib.install", &vq_init_cli_lib_install, false},
    {"velloquin.cli.lib.logger", &vq_init_cli_lib_logger, false},
    {"velloquin.cli.utils", nullptr, true},
    {"velloquin.cli.utils.dataframes", &vq_init_cli_utils_dataframes, false},
    {"velloquin.cli.utils.dictionaries", &vq_init_cli_utils_dictionaries, false},
    {"velloquin.cli.utils.files_and_directories", &vq_init_cli_utils_files_and_directories, false},
    {"velloquin.cli.utils.functions", &vq_init_cli_utils_functions, false},
    {"velloquin.cli.utils.graphs", &vq_init_cli_utils_graphs, false},
    {"velloquin.cli.utils.iterators", &vq_init_cli_utils_iterators, false},
    {"velloquin.cli.utils.numbers", &vq_init_cli_utils_numbers, false},
    {"velloquin.cli.utils.packages", &vq_init_cli_utils_packages, false},
    {"velloquin.cli.utils.text", &vq_init_cli_utils_text, false},
    {"velloquin.cli.utils.venvs", &vq_init_cli_utils_venvs, false},
};

}  // namespace table

const Entry* entries() { return table::kEntries; }
std::size_t size() { return sizeof(table::kEntries) / sizeof(table::kEntries[0]); }

const Entry* find(const char* name) {
  for (const auto& e : table::kEntries)
    if (std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

}  // namespace vq::registry
