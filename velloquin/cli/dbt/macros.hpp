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

#include <pybind11/pybind11.h>

namespace vq::cli_dbt_macros {

// Removes the temporary files that macro runs in `proj` left when their
// process ended without its clean-up (killed, crashed): a killed run's files go
// with the next run. Files of a run whose process is still alive are left to
// it. Once per process and directory; every macro run starts with it.
void remove_orphans(pybind11::handle proj);

// Removes what macro runs left in `proj` (its macro directory and its target
// directory) that nobody will remove any more: the temporary files of this
// process's run that an interruption kept from its own clean-up, and those of
// runs whose process has ended without its clean-up (killed, crashed). Files of
// a run whose process is still alive are left to it.
void remove_leftovers(pybind11::handle proj);

// For a worker process of a batch pool: SIGTERM or SIGHUP (which the calling
// process sends when it is cancelled) ends the worker at once, removing the
// temporary files of its macro run in progress, even while it waits on the
// warehouse; and the worker gets SIGTERM when its parent process `parent_pid`
// ends, however that ends, so that no worker outlives the command.
void end_worker_with_parent(long parent_pid);

}  // namespace vq::cli_dbt_macros
