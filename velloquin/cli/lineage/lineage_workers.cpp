// Worker processes for the lineage of large selections (module
// `velloquin.cli.lineage.lineage`).
//
// Each model's processing (parse, qualify, optimize) and column graph depend on
// its SQL text, the project-wide replacement table and schema, the dialect and
// the names of the selected models; nothing else. So the calling
// process prepares, hands each worker those tables once and then the models a
// few at a time (their SQL text only: a tree would cost more to move than to
// make), and merges what comes back in the one-process walk's order.
//
// The workers are started with "spawn" and talk over one pipe each; a worker is
// given its next models only after it has answered, so neither side ever waits
// on a full pipe. No worker outlives the call: they are ended on every path,
// ignore SIGINT (the caller's KeyboardInterrupt ends them), and the kernel kills
// them when the calling process dies, whatever killed it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extension/idioms.hpp"
#include "velloquin/cli/lineage/lineage.hpp"
#include "velloquin/cli/lineage/parse.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::cli_lineage_workers {
namespace py = pybind11;

const Globals globals{cli_lineage_lineage::kModule};

// Never more workers than this, whatever the machine has.
constexpr int kMostWorkers = 8;

struct Pickle {
  py::object dumps, loads, protocol;
  Pickle() {
    py::module_ pickle = import_module("pickle");
    dumps = pickle.attr("dumps");
    loads = pickle.attr("loads");
    protocol = pickle.attr("HIGHEST_PROTOCOL");
  }
  py::object operator()(py::handle value) const { return dumps(value, protocol); }
};

int usable_cores() {
  py::module_ os = vq::os();
  if (py::hasattr(os, "sched_getaffinity")) return static_cast<int>(py::len(os.attr("sched_getaffinity")(0)));
  py::object count = os.attr("cpu_count")();
  return count.is_none() ? 1 : count.cast<int>();
}

int workers_for(py::ssize_t models) {
  py::module_ m = globals.module();
  if (models < py::getattr(m, "_POOL_MIN_MODELS").cast<py::ssize_t>()) return 0;
  // A daemonic process (a worker of another pool) may not start processes.
  if (truthy(import_module("multiprocessing").attr("current_process")().attr("daemon"))) return 0;
  py::ssize_t per_worker = std::max<py::ssize_t>(1, py::getattr(m, "_POOL_MODELS_PER_WORKER").cast<py::ssize_t>());
  py::ssize_t count = std::min<py::ssize_t>({py::getattr(m, "_POOL_MAX_WORKERS").cast<py::ssize_t>(), kMostWorkers,
                                             usable_cores(), models / per_worker});
  return count >= 2 ? static_cast<int>(count) : 0;
}

// ---------------------------------------------------------------------------
// The worker's side

// What a worker keeps between its tasks: the tables every model reads.
struct Tables {
  py::object dialect, find_replace_dict, schema_replaced, node_lookup_inv, process;
  cli_lineage_lineage::WalkContext walk;

  explicit Tables(py::handle message)
      : dialect(message[py::int_(1)]),
        find_replace_dict(message[py::int_(2)]),
        schema_replaced(message[py::int_(3)]),
        node_lookup_inv(message[py::int_(5)]),
        process(import_module("velloquin.cli.lineage.parse").attr("process_sql_item")),
        walk(py::object(message[py::int_(1)]), py::object(message[py::int_(4)])) {}
};

// One task: the models that share one replacement name (usually one), processed
// in the order of the compiled SQL (each with the names under which it reads
// shared relations, or None), and the walk of the last one that came through,
// as the one-process maps keep it. Answers (records by model position,
// outcome): outcome None, ("graph", nodes, edges), ("cycle", text, sql, unique id)
// or ("failed", record) when the walk itself failed.
py::tuple run_task(const Tables& t, py::handle task) {
  auto [name, walk, models] = unpack<3>(task);
  py::list records;
  py::object tree = py::none(), sql = py::none(), relation = py::none();
  for (py::handle model : models) {
    auto [position, k, v, reads_as] = unpack<4>(model);
    auto [asts, sqls, errors] = unpack<3>(t.process(k, v, t.dialect, t.find_replace_dict, t.schema_replaced,
                                                    py::list(), t.node_lookup_inv, py::arg("full_optimize") = true));
    if (py::len(errors) > 0) records.append(py::make_tuple(position, errors));
    for (py::handle value : asts.attr("values")()) {
      tree = py::reinterpret_borrow<py::object>(value);
      if (!reads_as.is_none()) cli_lineage_parse::read_relations_as(tree, reads_as);
    }
    for (py::handle value : sqls.attr("values")()) sql = py::reinterpret_borrow<py::object>(value);
    if (py::len(asts) > 0) relation = k;
  }
  if (!truthy(walk) || tree.is_none()) return py::make_tuple(records, py::none());
  cli_lineage_lineage::ModelGraph m;
  py::object node_id = t.node_lookup_inv.attr("get")(relation, name);
  if (const char* why = cli_lineage_parse::untraceable(tree, t.dialect))
    return py::make_tuple(records,
                          py::make_tuple("failed", cli_lineage_parse::untraceable_record(node_id, why, sql, t.dialect)));
  try {
    m = cli_lineage_lineage::model_graph(name, tree, t.walk);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    return py::make_tuple(records, py::make_tuple("failed", cli_lineage_parse::walk_failure_record(
                                                                node_id, e.value(), sql, t.dialect)));
  }
  if (!m.cycle.is_none()) return py::make_tuple(records, py::make_tuple("cycle", m.cycle, sql, node_id));
  return py::make_tuple(records, py::make_tuple("graph", py::list(m.graph.attr("nodes")),
                                                py::list(m.graph.attr("edges")(py::arg("data") = true))));
}

// The failure as the caller will raise it: the exception itself when it
// survives pickling both ways, else a RuntimeError with its type and text.
py::object failure_reply(const Pickle& pickle, py::handle error) {
  try {
    py::object payload = pickle(py::make_tuple("failed", error));
    pickle.loads(payload);
    return payload;
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
  }
  py::str text = py::str("{}: {}").format(py::type::of(error).attr("__name__"), py::str(error));
  return pickle(py::make_tuple("failed", builtin("RuntimeError")(text)));
}

py::object worker_main(py::dict a) {
  py::object connection = a["connection"];
  // Die with the calling process, however it ends, and leave interrupts to it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != a["parent_pid"].cast<pid_t>()) vq::os().attr("_exit")(1);
  py::module_ signal = import_module("signal");
  signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_IGN"));
  cli_lineage_parse::RecursionRoom room;

  // Load what every model needs while the caller prepares the tables.
  lineage_sqlglot::names();
  import_module("networkx");
  import_module("velloquin.cli.lineage.parse").attr("RULES");

  Pickle pickle;
  std::unique_ptr<Tables> tables;
  for (;;) {
    py::object data;
    try {
      data = connection.attr("recv_bytes")();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_EOFError) || e.matches(PyExc_OSError)) break;
      throw;
    }
    if (py::len(data) == 0) break;
    py::object message = pickle.loads(data);
    if (py::str(message[py::int_(0)]).equal(py::str("tables"))) {
      tables = std::make_unique<Tables>(message);
      continue;
    }
    py::object reply;
    try {
      py::list results;
      for (py::handle task : message[py::int_(1)]) results.append(run_task(*tables, task));
      reply = pickle(py::make_tuple("done", results));
    } catch (py::error_already_set& e) {
      if (!caught_by_except_exception(e)) throw;
      reply = failure_reply(pickle, e.value());
    }
    connection.attr("send_bytes")(reply);
  }
  // Nothing to flush or finalize: leave at once.
  vq::os().attr("_exit")(0);
  return py::none();
}

// ---------------------------------------------------------------------------
// The calling process's side

Workers::Workers(int count, py::handle directory) {
  py::object context = import_module("multiprocessing").attr("get_context")("spawn");
  py::object entry = globals("_lineage_worker");
  py::object parent_pid = vq::os().attr("getpid")();
  try {
    for (int i = 0; i < count; ++i) {
      auto [ours, theirs] = unpack<2>(context.attr("Pipe")());
      py::object process =
          context.attr("Process")(py::arg("target") = entry, py::arg("args") = py::make_tuple(theirs, parent_pid),
                                  py::arg("name") = py::str("velloquin-lineage-{}").format(i + 1),
                                  py::arg("daemon") = true);
      processes_.push_back(process);
      connections_.push_back(ours);
      cli_utils_files_and_directories::starting_processes_from(directory, [&] { return process.attr("start")(); });
      theirs.attr("close")();
    }
  } catch (...) {
    stop();
    throw;
  }
}

void Workers::stop() {
  // Called on failure paths too: nothing here may raise past the caller's error.
  auto quietly = [](auto&& step) {
    try {
      step();
    } catch (py::error_already_set&) {
    }
  };
  for (auto& process : processes_) {
    quietly([&] {
      if (process.attr("pid").is_none()) return;  // never started
      if (truthy(process.attr("is_alive")())) process.attr("kill")();
      process.attr("join")();
      process.attr("close")();
    });
  }
  for (auto& connection : connections_) quietly([&] { connection.attr("close")(); });
  connections_.clear();
  processes_.clear();
}

void Workers::walk(const cli_lineage_parse::Prepared& prepared, py::handle dag, py::handle order, py::handle dialect,
                   py::object col_graph, py::list errors) {
  Pickle pickle;
  const auto workers = connections_.size();

  // The models by the name their results take (relations may share one), each
  // with its position in the compiled SQL.
  py::dict groups;
  std::size_t positions = 0;
  for (auto item : prepared.compiled_sql) {
    std::size_t position = positions++;
    if (!cli_lineage_parse::has_contents(item.second)) continue;
    py::object name = prepared.find_replace_dict.attr("get")(item.first, item.first);
    if (!groups.contains(name)) groups[name] = py::list();
    groups[name].attr("append")(
        py::make_tuple(position, item.first, item.second, prepared.reads_as.attr("get")(item.first)));
  }
  // The walked models in walk order, then those no walk reads (for their records).
  py::list tasks;
  for (py::handle name : order)
    if (groups.contains(name)) tasks.append(py::make_tuple(name, true, groups.attr("pop")(name)));
  for (auto item : groups) tasks.append(py::make_tuple(item.first, false, item.second));

  // A few models at a time: enough to keep each worker busy between answers,
  // fewer towards the end, so that the workers finish together.
  const std::size_t total = tasks.size();
  std::vector<py::list> chunks;
  for (std::size_t i = 0; i < total;) {
    std::size_t size = std::clamp<std::size_t>((total - i) / (workers * 4), 1, 16);
    py::list chunk;
    for (std::size_t j = i; j < std::min(total, i + size); ++j) chunk.append(tasks[j]);
    chunks.push_back(chunk);
    i += size;
  }

  py::object tables = pickle(py::make_tuple("tables", dialect, prepared.find_replace_dict, prepared.schema_replaced,
                                           py::set(py::reinterpret_borrow<py::object>(dag)), prepared.node_lookup_inv));
  for (auto& connection : connections_) connection.attr("send_bytes")(tables);

  std::vector<long> in_flight(workers, -1);
  std::size_t next = 0;
  auto send_next = [&](std::size_t w) {
    if (next >= chunks.size()) return;
    connections_[w].attr("send_bytes")(pickle(py::make_tuple("models", chunks[next])));
    in_flight[w] = static_cast<long>(next++);
  };
  for (std::size_t w = 0; w < workers; ++w) send_next(w);

  std::vector<py::object> records(positions);
  py::list cycles;  // and walk failures: the records of the walk, in walk order
  auto merge = [&](py::handle results) {
    for (py::handle result : results) {
      for (py::handle entry : result[py::int_(0)])
        records[entry[py::int_(0)].cast<std::size_t>()] = entry[py::int_(1)];
      py::object outcome = result[py::int_(1)];
      if (outcome.is_none()) continue;
      py::str kind(outcome[py::int_(0)]);
      if (kind.equal(py::str("graph")))
        cli_lineage_lineage::merge_into(col_graph, outcome[py::int_(1)], outcome[py::int_(2)]);
      else if (kind.equal(py::str("failed")))
        cycles.append(outcome[py::int_(1)]);
      else
        cycles.append(
            cli_lineage_lineage::cycle_record(outcome[py::int_(3)], outcome[py::int_(1)], outcome[py::int_(2)], dialect));
    }
  };

  py::object wait = import_module("multiprocessing.connection").attr("wait");
  std::map<std::size_t, py::object> answered;
  std::size_t merged = 0;
  while (merged < chunks.size()) {
    py::list busy;
    for (std::size_t w = 0; w < workers; ++w)
      if (in_flight[w] >= 0) busy.append(connections_[w]);
    for (py::handle ready : wait(busy)) {
      std::size_t w = 0;
      while (!connections_[w].is(ready)) ++w;
      py::object reply;
      try {
        reply = pickle.loads(ready.attr("recv_bytes")());
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_EOFError) && !e.matches(PyExc_OSError)) throw;
        raise(PyExc_RuntimeError, "A lineage worker process ended before it answered");
      }
      std::size_t chunk = static_cast<std::size_t>(in_flight[w]);
      in_flight[w] = -1;
      if (py::str(reply[py::int_(0)]).equal(py::str("failed"))) raise_object(reply[py::int_(1)]);
      send_next(w);  // before merging: the worker goes on meanwhile
      answered.emplace(chunk, reply[py::int_(1)]);
    }
    for (auto it = answered.find(merged); it != answered.end(); it = answered.find(merged)) {
      merge(it->second);
      answered.erase(it);
      ++merged;
    }
  }

  for (auto& connection : connections_) connection.attr("send_bytes")(py::bytes(""));
  for (auto& process : processes_) process.attr("join")(py::arg("timeout") = 5);
  stop();

  for (auto& found : records)
    if (found) errors.attr("extend")(found);
  errors.attr("extend")(cycles);
}

void define(py::module_& m) {
  // Measured (bench/lineage_scale.py --threshold): a worker's start costs about
  // what a dozen models do, so each worker takes at least that many, and a
  // selection of fewer models than two workers' share stays in the calling
  // process, where it is faster. At most this many workers (never more than 8).
  m.attr("_POOL_MIN_MODELS") = py::int_(24);
  m.attr("_POOL_MODELS_PER_WORKER") = py::int_(12);
  m.attr("_POOL_MAX_WORKERS") = py::int_(kMostWorkers);
  make_bound_function(m, "_lineage_worker", &worker_main, {arg("connection"), arg("parent_pid")});
}

}  // namespace vq::cli_lineage_workers
