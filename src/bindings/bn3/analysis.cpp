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
#include "core/os/durable.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarnvale::bn3 {

constexpr std::string_view kLoadingLine = "Loading BirdNET V3.0 (downloads ~570 MB on first use)";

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

}  // namespace

// One analysis, as the steps a reader follows top to bottom in run():
// list the recordings, drop those already analysed, tie the engine's
// processes to the runner, load the model, cap the workers, run the engine
// over the list (retrying what a failed run left with one worker), the
// closing pass, and the status. The job's state lives here and in `st`,
// which the completion handler shares.
class AnalysisJob {
 public:
  // `season`, when given, receives every listed recording and the job's
  // state, for the combined table.
  AnalysisJob(const py::object& args, Season* season, RunSummary& summary)
      : args_(args), season_(season), summary_(summary) {}
  AnalysisJob(const AnalysisJob&) = delete;
  AnalysisJob& operator=(const AnalysisJob&) = delete;
  // However the job ends, its status line leaves the terminal with it.
  ~AnalysisJob() {
    if (st_) end_progress(*st_);
  }

  int run() {
    name_tables();
    filter_.emplace(args_);
    // Listed before anything is written: a file list that cannot be read, or
    // none of whose recordings exists, ends the run here.
    const std::vector<std::string> lines = list_recordings();
    check_combined_target();
    lib_ = engine::bind();
    // A species filter is checked against the model's species first: one it
    // refuses leaves no folder behind.
    if (!filter_->needs_model()) make_output_folder();
    report_list(lines);
    skip_analysed();
    if (files_.empty()) {
      make_output_folder();
      return 0;
    }
    hold_list();
    measure_recordings();
    // Whatever ends the runner from here on ends the engine's processes too.
    tie_ = tie_engine_processes();
    filter_->fetch(lib_, *st_);
    load_model();
    prepare_runs();
    make_output_folder();
    cap_workers();
    start_progress(*st_, wall_clock());
    if (std::optional<int> early = run_engine()) return *early;
    closing_pass();
    return status();
  }

 private:
  void name_tables() {
    st_ = std::make_shared<RunState>();
    st_->out_dir = host::to_native(args_.attr("output"));
    set_table_naming(*st_, args_);
  }

  // A --combined_table that would replace what the run reads or writes, or
  // that cannot be written, is refused before anything is created.
  void check_combined_target() {
    if (!season_) return;
    std::vector<std::string> entries = files_;  // and a file list's further entries, with tables of their own
    for (std::string_view e : st_->further.all()) entries.emplace_back(e);
    check_combined_table(args_.attr("combined_table"), *st_, entries, args_.attr("file_list"));
  }

  // An -o that cannot be a folder (a file in the way, no right to create
  // it, a read-only disk) is one line before the model loads; the status
  // stays 1.
  // Made once, with the folders of the tables (--keep_folders) once the
  // list is held.
  void make_output_folder() {
    if (folder_made_) return;
    try {
      durable::make_folders(st_->out_dir);
    } catch (const platform::OsError& e) {
      usage_exit("cannot create the output folder " + st_->out_dir + ": " + platform::reason_text(e.code), 1);
    }
    folder_made_ = true;
    if (!st_->files.empty()) make_table_folders(*st_, st_->files);
  }

  // The recordings as listed (file list or folder walk), with their stamps;
  // the entries of a file list that name one file as one recording. Returns
  // the lines that report the list after "Found".
  std::vector<std::string> list_recordings() {
    py::object file_list = args_.attr("file_list");
    std::vector<std::optional<platform::FileId>> ids;  // a file list's
    if (is_nonempty_text(file_list))
      files_ = read_file_list_run(file_list, stamps_, ids, season_ ? &season_->gone : nullptr);
    else
      files_ = collect_audio_run(args_.attr("input"), stamps_);
    return settle_recordings(*st_, files_, stamps_, ids);
  }

  void report_list(const std::vector<std::string>& lines) {
    host::print_line("Found " + std::to_string(files_.size()) + " files to analyze");
    for (const std::string& line : lines) host::print_line(line);
    if (season_) {
      season_->files = TextList(files_);
      season_->skipped.assign(files_.size(), 0);
      season_->st = st_;
    }
  }

  // --skip_existing_results: the recordings whose complete table exists are
  // left out of the run.
  void skip_analysed() {
    if (!py::bool_(args_.attr("skip_existing_results"))) {
      if (season_)
        for (std::size_t i = 0; i < files_.size(); ++i) season_->run_to_season.push_back(i);
      return;
    }
    std::vector<std::string> todo;
    std::vector<platform::FileStamp> todo_stamps;
    std::vector<char> kept(files_.size(), 0);
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (!has_complete_tables(*st_, i, files_[i])) {
        kept[i] = 1;
        todo.push_back(std::move(files_[i]));
        todo_stamps.push_back(stamps_[i]);
        if (season_) season_->run_to_season.push_back(i);
      } else if (season_) {
        season_->skipped[i] = 1;
      }
    summary_.skipped = files_.size() - todo.size();
    if (todo.size() < files_.size())
      host::print_line("Skipping " + std::to_string(files_.size() - todo.size()) + " already analysed");
    st_->further.keep_only(kept);
    files_ = std::move(todo);
    stamps_ = std::move(todo_stamps);
  }

  // From here on the list is held as one block of text in the shared state.
  void hold_list() {
    if (folder_made_) make_table_folders(*st_, files_);
    st_->files = TextList(files_);
    std::vector<std::string>().swap(files_);
    st_->stamps = std::move(stamps_);
    st_->outcome.assign(st_->files.size(), Outcome::kPending);
    platform::release_free_memory();
    summary_.st = st_;
  }

  // Each recording's length, read once: the status line's and the closing
  // line's hours of audio, and the engine's grouping by length; in the same
  // pass its start time, where the combined table or --week_by_date needs it.
  void measure_recordings() {
    st_->progress = terminal_progress();
    st_->read_starts = season_ || py::bool_(args_.attr("week_by_date"));
    read_lengths(*st_);
  }

  void load_model() {
    std::string mem = memory_line();
    if (!mem.empty()) host::print_line(mem);
    print_batch_hint(at_least_one(args_.attr("batch_size")), audio_total(*st_));
    input_check_.emplace(lib_);
    const std::string unread = unread_suffix_line(st_->files, *input_check_);
    if (!unread.empty()) host::print_line(unread);
    host::print_line(kLoadingLine);
    model_ = engine::load_acoustic(lib_);
  }

  // The lookups of the completion handler, its timing cell, the handler
  // itself and what every engine run shares.
  void prepare_runs() {
    cwd_ = host::guarded([] { return platform::cwd(); });
    st_->index_recordings(cwd_, host::host_lower());
    st_->last = wall_clock();
    st_->unreadable.assign(st_->files.size(), 0);
    on_file_ = make_completion_handler(st_);
    settings_.emplace(engine::RunSettings{args_.attr("min_conf"), args_.attr("overlap"), args_.attr("fmin"),
                                          args_.attr("fmax"), args_.attr("audio_speed"), 1,
                                          at_least_one(args_.attr("batch_size"))});
    settings_->species = filter_->for_engine(model_);
    cap_band_to_model(*st_, args_, model_);
    settings_->sensitivity = sensitivity_for_engine(args_);
    // The library refuses a whole call over one input it would not read, so
    // those are kept out of the call (checked just before it) and reported
    // as unreadable. Indexed like st->files.
    refused_ = std::make_shared<std::vector<char>>(st_->files.size(), 0);
  }

  // The library refuses more workers than the machine has logical CPUs, the
  // process may be limited to fewer, and each worker holds its own copy of
  // the model: as many as fit in the memory the process may use.
  void cap_workers() {
    const long long asked = at_least_one(args_.attr("threads"));
    const CpuCap cpus = cap_workers_by_cpus(asked);
    if (!cpus.limit.empty()) host::print_line(cpu_reduction_line(asked, cpus));
    workers_ = cpus.workers;
    const WorkerCap cap = cap_workers_by_memory(model_, settings_->batch_size, workers_);
    const std::string said = memory_reduction_line(workers_, cap);
    if (!said.empty()) host::print_line(said);
    workers_ = cap.workers;
  }

  // The recordings of one engine run: indices into st->files, or all of
  // them when `subset` is null (no index list is held for the first run).
  template <class Fn>
  void each(const std::vector<std::size_t>* subset, Fn&& fn) const {
    if (subset)
      for (std::size_t i : *subset) fn(i);
    else
      for (std::size_t i = 0; i < st_->files.size(); ++i) fn(i);
  }

  // One engine run over `todo`; None when no recording is left to give it.
  py::object predict(const std::vector<std::size_t>* todo, long long n_workers) {
    {
      std::lock_guard<std::mutex> lock(st_->serial);
      each(todo, [&](std::size_t i) { st_->unreadable[i] = 0; });
    }
    EngineInputs inputs{st_, todo ? std::make_shared<const std::vector<std::size_t>>(*todo) : nullptr, refused_,
                        0};
    std::vector<char>& refused = *refused_;
    each(todo, [&](std::size_t i) {
      refused[i] = !input_check_->accepts(std::string(st_->files[i]));
      if (!refused[i]) ++inputs.count;
    });
    if (inputs.count == 0) return py::none();
    std::vector<double> lengths;  // in the order the engine is given them
    lengths.reserve(inputs.count);
    each(todo, [&](std::size_t i) {
      if (!refused[i]) lengths.push_back(st_->seconds[i]);
    });
    engine::RunSettings s = *settings_;
    s.workers = n_workers;
    return engine::predict_files(model_, py::cast(std::move(inputs)), s, on_file_, &lengths);
  }

  static bool engine_failure(py::error_already_set& e) { return e.matches(PyExc_Exception); }

  // The first run and, after its failure, the retry with one worker of what
  // it left. Returns the status when the job ends here (no closing pass).
  std::optional<int> run_engine() {
    try {
      result_ = predict(nullptr, workers_);
      return std::nullopt;
    } catch (py::error_already_set& err) {
      if (!engine_failure(err)) throw;
      py::object first_error = err.value();
      explain(first_error);
    }
    return retry();
  }

  // What the failed run has not finished, whatever tables an earlier run
  // left. A table that could not be written is not retried: the same name
  // or the same full disk would refuse it again.
  std::optional<int> retry() {
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < st_->files.size(); ++i)
      if (st_->settled(i) == Outcome::kPending) rest.push_back(i);
    if (rest.empty()) return status();
    if (workers_ == 1) return 1;
    host::print_line("Retrying " + std::to_string(rest.size()) + " file(s) with 1 worker");
    st_->last = wall_clock();
    try {
      result_ = predict(&rest, 1);
    } catch (py::error_already_set& err2) {
      if (!engine_failure(err2)) throw;
      py::object second_error = err2.value();
      explain(second_error);
      return 1;
    }
    current_ = std::move(rest);
    return std::nullopt;
  }

  // Closing pass: report unreadable recordings (kept from the engine, listed
  // by it, or found so by the completion handler), give every other
  // recording the engine left without a table a header-only one, except
  // where this run failed to write that table or the recording changed.
  void closing_pass() {
    for (std::size_t i = 0; i < st_->files.size(); ++i)
      if (st_->outcome[i] == Outcome::kWriteFailed)
        failed_tables_.insert(result_name_native(*st_, st_->files[i]));
    if (!result_.is_none())
      if (std::optional<py::list> unread = engine::unprocessed_files(result_))
        for (py::handle f : *unread) bad_.insert(host::to_text_bytes(py::str(f)));
    each(current_ ? &*current_ : nullptr, [&](std::size_t i) { close_recording(i); });
  }

  bool reported_unreadable(std::size_t i, const std::string& p) const {
    return (*refused_)[i] || st_->unreadable[i] ||
           (!bad_.empty() && (bad_.count(paths::absolute(p, cwd_, kNativeFlavor)) || bad_.count(p)));
  }

  void close_recording(std::size_t i) {
    const std::string p(st_->files[i]);
    if (reported_unreadable(i, p)) {
      host::print_line("Could not read " + p);
      st_->outcome[i] = Outcome::kUnreadable;
      return;
    }
    if (st_->settled(i) != Outcome::kPending) return;
    std::string rp = result_name_native(*st_, p);
    if (failed_tables_.count(rp)) return;
    if (st_->changed_since_listing(i)) {
      st_->outcome[i] = Outcome::kChanged;
      host::print_line(changed_line(p));
      return;
    }
    if (!has_complete_table(*st_, p)) {
      if (!write_empty_table(i, rp, p)) return;
      host::print_line("Finished " + p + " in 0.00 seconds");
    }
    // The entries that list the recording again under another table name.
    for (const FurtherTable& t : further_tables(*st_, i))
      if (!table_pair_complete(*st_, t.table) && !write_empty_table(i, t.table, t.entry)) return;
    st_->outcome[i] = Outcome::kWritten;
  }

  // A header-only table for recording i as `entry` names it; false when it
  // could not be written (reported).
  bool write_empty_table(std::size_t i, const std::string& table, std::string_view entry) {
    try {
      write_header_only_tables(*st_, table);
    } catch (const platform::OsError& e) {
      st_->outcome[i] = Outcome::kWriteFailed;
      host::print_line(write_failed_line(e.path.empty() ? table : e.path, entry, e.code));
      return false;
    }
    return true;
  }

  // 0 when every recording was written or reported unreadable. A recording
  // whose table could not be written, or that changed, was reported when it
  // happened; one the engine never finished was explained with its failure.
  int status() const {
    for (std::size_t i = 0; i < st_->files.size(); ++i) {
      const Outcome o = st_->settled(i);
      if (o != Outcome::kWritten && o != Outcome::kUnreadable) return 1;
    }
    return 0;
  }

  // Declared in the order the job acquires them: the engine's processes
  // are tied until the model, the handler and the runs are let go.
  const py::object& args_;
  Season* season_;
  RunSummary& summary_;
  std::optional<SpeciesFilter> filter_;
  py::module_ lib_;
  std::shared_ptr<RunState> st_;
  std::vector<std::string> files_;          // the list until hold_list()
  std::vector<platform::FileStamp> stamps_;  // as listed, like files_
  std::unique_ptr<lifetime::ProcessTie> tie_;
  py::object model_;
  std::string cwd_;
  py::object on_file_;
  std::optional<engine::InputCheck> input_check_;
  std::optional<engine::RunSettings> settings_;
  long long workers_ = 1;
  bool folder_made_ = false;
  std::shared_ptr<std::vector<char>> refused_;
  py::object result_;
  std::optional<std::vector<std::size_t>> current_;  // the retry's recordings; none: all of them
  std::unordered_set<std::string> failed_tables_;
  std::unordered_set<std::string> bad_;
};

int analyse_recordings(const py::object& args, Season* season, RunSummary& summary) {
  AnalysisJob job(args, season, summary);
  return job.run();
}

}  // namespace tarnvale::bn3
