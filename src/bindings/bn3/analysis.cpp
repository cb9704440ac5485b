// The analysis job: the recording list, the engine run over all of it, the
// one retry with a single worker after an engine failure, the closing pass,
// and the status: 0 only when every recording got its table from this run
// or was reported unreadable.
#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/csv.hpp"
#include "core/durable.hpp"
#include "core/fmt.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarnvale::bn3 {

constexpr std::string_view kLoadingLine = "Loading BirdNET V3.0 (downloads ~570 MB on first use)";

std::string memory_line() {
  try {
    py::object vm = py::module_::import("psutil").attr("virtual_memory")();
    double gib = 1073741824.0;
    double total = py::float_(vm.attr("total")).cast<double>() / gib;
    double avail = py::float_(vm.attr("available")).cast<double>() / gib;
    return "Memory: " + fmt::fixed(total, 0) + " GB, " + fmt::fixed(avail, 1) + " GB free";
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return {};
  }
}

namespace {

// A count option (workers, batch size) as the engine takes it: any integer
// the command line accepts, below 1 taken as 1, above kMaxCount (a value
// every integer type of the engine holds) taken as kMaxCount.
constexpr long long kMaxCount = 2147483647;
long long at_least_one(const py::object& v) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return kMaxCount;
  if (overflow < 0) return 1;
  return std::clamp(n, 1LL, kMaxCount);
}

struct EngineInputsIterator {
  EngineInputs inputs;
  std::size_t pos = 0;
};

}  // namespace

void register_engine_inputs(py::module_& m) {
  py::class_<EngineInputs>(m, "_EngineInputs", "The recordings of one engine run, each path text made on demand.")
      .def("__len__", [](const EngineInputs& v) { return v.count; })
      .def("__iter__", [](const EngineInputs& v) { return EngineInputsIterator{v, 0}; });
  py::class_<EngineInputsIterator>(m, "_EngineInputsIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](EngineInputsIterator& it) -> py::str {
        const EngineInputs& v = it.inputs;
        while (it.pos < v.span()) {
          const std::size_t i = v.at(it.pos++);
          if (!(*v.skip)[i]) return host::to_str(v.state->files[i]);
        }
        throw py::stop_iteration();
      });
}

namespace {

// Every listed recording of an analysis (those --skip_existing_results drops
// included), in list order, and what the combined table takes from it: the
// table of a recording skipped as already analysed, or written by this run.
// A recording without a result of its own in this season (unreadable, its
// table not written, changed, not reached) contributes nothing, whatever an
// earlier run left under its name.
struct Season {
  TextList files;
  std::vector<char> skipped;               // indexed like files
  std::vector<std::size_t> run_to_season;  // position in files of each recording the run was given
  std::shared_ptr<const RunState> st;      // the job: its table naming and each recording's outcome

  std::vector<char> contributions() const {
    std::vector<char> out = skipped;
    if (st && st->outcome.size() == run_to_season.size())
      for (std::size_t r = 0; r < run_to_season.size(); ++r)
        if (st->settled(r) == Outcome::kWritten) out[run_to_season[r]] = 1;
    return out;
  }
};

}  // namespace

// The analysis proper. `season`, when given, receives every listed recording
// and the job's state, for the combined table.
static int analyse_recordings(const py::object& args, Season* season) {
  py::module_ lib = engine::bind();

  auto st = std::make_shared<RunState>();
  st->out_dir = host::to_native(args.attr("output"));
  host::guarded([&] {
    durable::make_folders(st->out_dir);
    return 0;
  });
  set_table_naming(*st, args);

  std::vector<std::string> files;
  std::vector<platform::FileStamp> stamps;  // as listed, like `files`
  py::object file_list = args.attr("file_list");
  if (is_nonempty_text(file_list))
    files = read_file_list_run(file_list, stamps);
  else
    files = collect_audio_run(args.attr("input"), stamps);
  host::print_line("Found " + std::to_string(files.size()) + " files to analyze");
  report_shared_tables(*st, files);
  if (season) {
    season->files = TextList(files);
    season->skipped.assign(files.size(), 0);
    season->st = st;
  }

  auto has_table = [&](std::string_view p) { return has_complete_table(*st, p); };

  if (py::bool_(args.attr("skip_existing_results"))) {
    std::vector<std::string> todo;
    std::vector<platform::FileStamp> todo_stamps;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!has_table(files[i])) {
        todo.push_back(std::move(files[i]));
        todo_stamps.push_back(stamps[i]);
        if (season) season->run_to_season.push_back(i);
      } else if (season) {
        season->skipped[i] = 1;
      }
    if (todo.size() < files.size())
      host::print_line("Skipping " + std::to_string(files.size() - todo.size()) + " already analysed");
    files = std::move(todo);
    stamps = std::move(todo_stamps);
  } else if (season) {
    for (std::size_t i = 0; i < files.size(); ++i) season->run_to_season.push_back(i);
  }
  if (files.empty()) return 0;
  make_table_folders(*st, files);
  // From here on the list is held as one block of text.
  st->files = TextList(files);
  std::vector<std::string>().swap(files);
  st->stamps = std::move(stamps);
  st->outcome.assign(st->files.size(), Outcome::kPending);
  platform::release_free_memory();

  // Whatever ends the runner from here on ends the engine's processes too.
  std::unique_ptr<lifetime::ProcessTie> tie = tie_engine_processes();

  std::string mem = memory_line();
  if (!mem.empty()) host::print_line(mem);
  host::print_line(kLoadingLine);
  py::object model = engine::load_acoustic(lib);

  const TextList& listed = st->files;
  std::string cwd = host::guarded([] { return platform::cwd(); });
  st->index_recordings(cwd, host::host_lower());
  st->last = wall_clock();
  st->unreadable.assign(listed.size(), 0);

  py::object on_file = make_completion_handler(st);
  engine::InputCheck input_check(lib);

  engine::RunSettings settings{args.attr("min_conf"), args.attr("overlap"),     args.attr("fmin"),
                               args.attr("fmax"),     args.attr("audio_speed"), 1,
                               at_least_one(args.attr("batch_size"))};
  // The library refuses more workers than the machine has logical CPUs.
  long long workers = std::min(at_least_one(args.attr("threads")), engine::max_workers());
  // Each worker holds its own copy of the model: as many as fit in memory.
  const WorkerCap cap = cap_workers_by_memory(model, settings.batch_size, workers);
  if (cap.workers < workers)
    host::print_line("Reducing -t from " + std::to_string(workers) + " to " + std::to_string(cap.workers) +
                     ": each worker needs about " + fmt::fixed(cap.per_worker / 1073741824.0, 1) + " GB, " +
                     fmt::fixed(cap.available / 1073741824.0, 1) + " GB free");
  workers = cap.workers;

  // The library refuses a whole call over one input it would not read, so
  // those are kept out of the call (checked just before it) and reported as
  // unreadable. Indexed like st->files.
  auto refused_flags = std::make_shared<std::vector<char>>(listed.size(), 0);
  std::vector<char>& refused = *refused_flags;

  // The recordings of one engine run: indices into st->files, or all of
  // them when `subset` is null (no index list is held for the first run).
  auto each = [&](const std::vector<std::size_t>* subset, auto&& fn) {
    if (subset)
      for (std::size_t i : *subset) fn(i);
    else
      for (std::size_t i = 0; i < listed.size(); ++i) fn(i);
  };
  // Returns None when no recording is left to give the engine.
  auto run = [&](const std::vector<std::size_t>* todo, long long n_workers) -> py::object {
    {
      std::lock_guard<std::mutex> lock(st->serial);
      each(todo, [&](std::size_t i) { st->unreadable[i] = 0; });
    }
    EngineInputs inputs{st, todo ? std::make_shared<const std::vector<std::size_t>>(*todo) : nullptr,
                        refused_flags, 0};
    each(todo, [&](std::size_t i) {
      refused[i] = !input_check.accepts(std::string(st->files[i]));
      if (!refused[i]) ++inputs.count;
    });
    if (inputs.count == 0) return py::none();
    engine::RunSettings s = settings;
    s.workers = n_workers;
    return engine::predict_files(model, py::cast(std::move(inputs)), s, on_file);
  };
  auto engine_failure = [](py::error_already_set& e) { return e.matches(PyExc_Exception); };
  // 0 when every recording was written or reported unreadable. A recording
  // whose table could not be written, or that changed, was reported when it
  // happened; one the engine never finished was explained with its failure.
  auto status = [&] {
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const Outcome o = st->settled(i);
      if (o != Outcome::kWritten && o != Outcome::kUnreadable) return 1;
    }
    return 0;
  };

  std::optional<std::vector<std::size_t>> current;  // none: all of them

  py::object result;
  try {
    result = run(nullptr, workers);
  } catch (py::error_already_set& err) {
    if (!engine_failure(err)) throw;
    py::object first_error = err.value();
    explain(first_error);
    // What this run has not finished, whatever tables an earlier run left.
    // A table that could not be written is not retried: the same name or
    // the same full disk would refuse it again.
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < listed.size(); ++i)
      if (st->settled(i) == Outcome::kPending) rest.push_back(i);
    if (rest.empty()) return status();
    if (workers == 1) return 1;
    host::print_line("Retrying " + std::to_string(rest.size()) + " file(s) with 1 worker");
    st->last = wall_clock();
    try {
      result = run(&rest, 1);
    } catch (py::error_already_set& err2) {
      if (!engine_failure(err2)) throw;
      py::object second_error = err2.value();
      explain(second_error);
      return 1;
    }
    current = std::move(rest);
  }

  // Closing pass: report unreadable recordings (kept from the engine, listed
  // by it, or found so by the completion handler), give every other
  // recording the engine left without a table a header-only one, except
  // where this run failed to write that table or the recording changed.
  std::unordered_set<std::string> failed_tables;
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (st->outcome[i] == Outcome::kWriteFailed) failed_tables.insert(result_name_native(*st, listed[i]));
  std::unordered_set<std::string> bad;
  if (!result.is_none())
    if (std::optional<py::list> unread = engine::unprocessed_files(result))
      for (py::handle f : *unread) bad.insert(host::to_text_bytes(py::str(f)));
  each(current ? &*current : nullptr, [&](std::size_t i) {
    const std::string p(st->files[i]);
    if (refused[i] || st->unreadable[i] ||
        (!bad.empty() && (bad.count(paths::absolute(p, cwd, kNativeFlavor)) || bad.count(p)))) {
      host::print_line("Could not read " + p);
      st->outcome[i] = Outcome::kUnreadable;
      return;
    }
    if (st->settled(i) != Outcome::kPending) return;
    std::string rp = result_name_native(*st, p);
    if (failed_tables.count(rp)) return;
    if (st->changed_since_listing(i)) {
      st->outcome[i] = Outcome::kChanged;
      host::print_line(changed_line(p));
      return;
    }
    if (!csv::table_complete(rp)) {
      try {
        csv::TableWriter empty(rp);
        empty.commit();
      } catch (const platform::OsError& e) {
        st->outcome[i] = Outcome::kWriteFailed;
        host::print_line(write_failed_line(rp, p, e.code));
        return;
      }
      host::print_line("Finished " + p + " in 0.00 seconds");
    }
    st->outcome[i] = Outcome::kWritten;
  });
  return status();
}

// ---- --combined_table hook -------------------------------------------------
// Once the analysis has ended, completed or failed (a cancel ends the process
// before this), the combined table is rebuilt from the tables of every listed
// recording that has a result in this season (see Season).
int analyse(const py::object& args) {
  const bool combined = is_nonempty_text(args.attr("combined_table"));
  Season season;
  const int status = analyse_recordings(args, combined ? &season : nullptr);
  if (combined) {
    const std::vector<char> takes = season.contributions();
    write_combined_table(args.attr("combined_table"), *season.st, season.files,
                         [&](std::size_t i) { return takes[i] != 0; });
  }
  return status;
}
// ---- end of the --combined_table hook ---------------------------------------

}  // namespace tarnvale::bn3
