// What the macro runner (velloquin.cli.dbt.macros) offers other modules beside
// its Python function.
#pragma once

namespace vq::cli_dbt_macros {

// From this call on, every macro run of this process on a project that holds
// dbt's parsed manifest object adds its temporary macro to that object and
// starts dbt from it, instead of having dbt parse the whole project again to
// find one new macro file. Such a parse costs most of a run on a large project,
// and it rewrites dbt's partial-parse state in the target directory, which
// several processes running at once must not do. Called only in the worker
// processes of a batch pool, whose project copy receives the manifest that the
// calling process has just parsed.
void start_runs_from_manifest();

}  // namespace vq::cli_dbt_macros
