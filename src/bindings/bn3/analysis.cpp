// The analysis job: the recording list, the engine run over all of it, the
// one retry with a single worker after an engine failure, and the closing pass.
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

int analyse(const py::object& args) {
  py::module_ lib = engine::bind();

  auto st = std::make_shared<RunState>();
  st->out_dir = host::to_native(args.attr("output"));
  host::guarded([&] {
    platform::make_dirs(st->out_dir);
    return 0;
  });

  std::vector<std::string> files;
  py::object file_list = args.attr("file_list");
  if (is_nonempty_text(file_list))
    files = read_file_list_native(file_list);
  else
    files = collect_audio_native(args.attr("input"));
  host::print_line("Found " + std::to_string(files.size()) + " files to analyze");

  auto has_table = [&](std::string_view p) { return platform::exists(result_name_native(st->out_dir, p)); };

  if (py::bool_(args.attr("skip_existing_results"))) {
    std::vector<std::string> todo;
    for (const std::string& p : files)
      if (!has_table(p)) todo.push_back(p);
    if (todo.size() < files.size())
      host::print_line("Skipping " + std::to_string(files.size() - todo.size()) + " already analysed");
    files = std::move(todo);
  }
  if (files.empty()) return 0;
  // From here on the list is held as one block of text.
  st->files = TextList(files);
  std::vector<std::string>().swap(files);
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

  std::optional<std::vector<std::size_t>> current;  // none: all of them

  py::object result;
  try {
    result = run(nullptr, workers);
  } catch (py::error_already_set& err) {
    if (!engine_failure(err)) throw;
    py::object first_error = err.value();
    explain(first_error);
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < listed.size(); ++i)
      if (!has_table(st->files[i])) rest.push_back(i);
    if (rest.empty()) return 0;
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
  // recording without a table a header-only one.
  std::unordered_set<std::string> bad;
  if (!result.is_none())
    if (std::optional<py::list> unread = engine::unprocessed_files(result))
      for (py::handle f : *unread) bad.insert(host::to_text_bytes(py::str(f)));
  each(current ? &*current : nullptr, [&](std::size_t i) {
    const std::string p(st->files[i]);
    if (refused[i] || st->unreadable[i] ||
        (!bad.empty() && (bad.count(paths::absolute(p, cwd, kNativeFlavor)) || bad.count(p)))) {
      host::print_line("Could not read " + p);
      return;
    }
    std::string rp = result_name_native(st->out_dir, p);
    if (!platform::exists(rp)) {
      write_rows_native(rp, py::list());
      host::print_line("Finished " + p + " in 0.00 seconds");
    }
  });
  return 0;
}

}  // namespace tarnvale::bn3
