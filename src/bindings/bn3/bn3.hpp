// The V3.0 runner's units and what they offer one another. Each unit owns
// one step: inputs.cpp (recording lists, tables), tables.cpp (the job's
// tables as a whole: naming, shared names, folders), analysis.cpp (the
// analysis job), completion.cpp (the per-file completion handler), explain.cpp
// (engine failures), species_tools.cpp, species_filter.cpp (what an
// analysis keeps, its sensitivity), season.cpp (the Slurm recipe's steps),
// cancel.cpp, cli.cpp (command line and dispatch), combined.cpp (the
// combined table), resources.cpp (worker count by memory, the memory line,
// process ties) and
// module.cpp (the module's names).
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/lifetime.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"
#include "core/time/start_time.hpp"

namespace tarnvale::engine {
class InputCheck;
}

namespace tarnvale::bn3 {

namespace py = pybind11;

inline constexpr int kCancelled = 130;

inline double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline bool is_nonempty_text(const py::object& v) { return !v.is_none() && py::bool_(v); }

// inputs.cpp
py::list native_list(const std::vector<std::string>& items);
std::vector<std::string> collect_audio_native(const py::object& inp);
py::list collect_audio_list(const py::object& inp);
std::vector<std::string> read_file_list_native(const py::object& list_path);
// The recordings of an analysis run with their stamps as listed (folder walk
// or file list), and for a file list each file's identity where the system
// tells it. A file list that cannot be read ends the program with one line
// naming it and the system's reason (status 1); one that is not valid text,
// or none of whose entries exists, as a usage error of one line. `gone`,
// when given, receives the entries of the list that name no file (a
// recording moved away may still have its table).
std::vector<std::string> collect_audio_run(const py::object& inp, std::vector<platform::FileStamp>& stamps);
std::vector<std::string> read_file_list_run(const py::object& list_path, std::vector<platform::FileStamp>& stamps,
                                            std::vector<std::optional<platform::FileId>>& ids,
                                            std::vector<std::string>* gone = nullptr);
struct RunState;
class TextList;
// The table of `audio` in this job, with the job's naming (every use in the
// job goes through it: the skip filter, the handler, the closing pass).
std::string result_name_native(const RunState& st, std::string_view audio);
void write_rows_native(const std::string& target, const py::handle& rows);
py::tuple split_label(const py::object& label);

// tables.cpp
// Sets the job's table naming from the options (--keep_folders), and with
// --raven_tables the band of the run's selections.
void set_table_naming(RunState& st, const py::object& args);
// With --raven_tables, the selections' band no higher than the acoustic
// model's upper limit over --audio_speed (once the model is loaded).
void cap_band_to_model(RunState& st, const py::object& args, const py::object& model);
// The recordings of a run's list as the job takes them. Entries of a file
// list (`ids` as read_file_list_run gives them; empty for a folder walk)
// that name one file become one recording, at its first entry, with its
// stamp; a later entry asking for a table of another name becomes one of
// its further entries (st.further). Returns the lines that follow "Found":
// one per recording listed more than once, then one per group of
// recordings that share a table.
std::vector<std::string> settle_recordings(RunState& st, std::vector<std::string>& files,
                                           std::vector<platform::FileStamp>& stamps,
                                           const std::vector<std::optional<platform::FileId>>& ids);
// The tables of recording i's further entries, each with its entry.
struct FurtherTable {
  std::string table;
  std::string_view entry;
};
std::vector<FurtherTable> further_tables(const RunState& st, std::size_t i);
// Creates the sub-folders that the tables of `files` and of the further
// entries go into (--keep_folders).
// One line per group of recordings of `files` that share a table (entries
// `ids` tells to name one file share nothing; `ids` empty: told by path).
std::vector<std::string> shared_table_lines(const RunState& st, const std::vector<std::string>& files,
                                            const std::vector<std::optional<platform::FileId>>& ids);
// Makes the sub-folders the tables of `files` go into (--keep_folders); one
// that cannot be made is left to the writes of its tables, which report it.
void make_table_folders(const RunState& st, const std::vector<std::string>& files);
void make_table_folders(const RunState& st, const TextList& files);
// True when the table of `audio` is complete (one that is missing, empty or
// damaged counts as absent: its recording is analysed again).
// With --raven_tables, a result table without its complete selection table
// counts as absent too.
bool has_complete_table(const RunState& st, std::string_view audio);
// True when `table` is complete, and with --raven_tables its selection table too.
bool table_pair_complete(const RunState& st, const std::string& table);
// Writes the header-only tables of a recording without detections: its
// selection table first (--raven_tables), then its result table `table`.
// Throws platform::OsError.
// Before recording tables are written at `table`: with --raven_tables a
// selection table there that does not start as the runner writes one (a
// reviewer's) is moved aside as "reviewed"; without, any selection table
// there is moved aside as "earlier", so no pair contradicts itself. One line
// names each; nothing is deleted. Throws platform::OsError.
void clear_selection_place(const RunState& st, const std::string& table);
void write_header_only_tables(const RunState& st, const std::string& table);
// Same for recording i of the list: its table and those of its further
// entries.
bool has_complete_tables(const RunState& st, std::size_t i, std::string_view audio);

// explain.cpp
py::list library_log(const py::object& err, long long keep);
void explain(const py::object& err);

// combined.cpp: the analysis, then its season table (--combined_table)
int analyse(const py::object& args);

// run_state.cpp
// Registers the type of the engine's input list (iterable, made on demand).
void register_engine_inputs(py::module_& m);

class TextList;
struct RunState;

// inputs.cpp: the line before the model loads that counts the recordings
// whose suffix the library does not read (AIFF named ".aif"); they are
// still given to the run and reported "Could not read". Empty when none.
std::string unread_suffix_line(const TextList& files, const engine::InputCheck& check);

// combined.cpp
// Refuses --combined_table PATH before anything is created or loaded (one
// line on standard error, status 2) when writing it would replace what the
// run reads or writes (a listed recording, the file list, a recording's
// result or selection table, the output folder or a folder of its tables
// that the run makes) or anything but a combined table, or when it cannot
// be written there. `listed`: the recordings as listed, before any
// skipping, with a file list's further entries.
void check_combined_table(const py::object& path_arg, const RunState& naming, const std::vector<std::string>& listed,
                          const py::object& file_list);
// Writes the combined table at path_arg from the result tables (named as the
// job `naming` names them) of the listed recordings, in list order, taking
// recording i only if contributes(i), then those of the entries in `gone`
// (recordings listed but no longer there) whose tables are there; prints a
// line for every table left out, the total, and the count of the recordings
// taken and the entries of `gone` that have no table (when not 0), which
// `missing`, when given, receives. start_of(i) tells recording i's start in
// calendar time.
// False when the system would not take it (one line on standard error; the
// one there before, if any, stays as it was).
using StartFn = std::function<start_time::Start(std::size_t)>;
bool write_combined_table(const py::object& path_arg, const RunState& naming, const TextList& listed,
                          const std::function<bool(std::size_t)>& contributes, const StartFn& start_of,
                          const std::vector<std::string>& gone,
                          std::size_t* missing = nullptr);

// completion.cpp
struct RunState;
py::object make_completion_handler(std::shared_ptr<RunState> st);
// The lines of a recording that gets no table: it changed since it was
// listed; its table could not be written (the system's error code).
std::string changed_line(std::string_view recording);
std::string write_failed_line(std::string_view table, std::string_view recording, int code);
#ifdef TARNVALE_HANDLER_STEPS
// Seconds spent per step of the handler since the last call (the module's
// _handler_steps, in a build made for benchmarks only).
py::dict handler_steps();
#endif

// species_tools.cpp
int species_list(const py::object& args);
// The check of --lat, --lon, --week and --sf_thresh against the ranges the
// geographic model takes (an option absent from `args`, or None, is not
// checked; --week -1 is the whole year). Empty when the model takes them
// all, else one line naming the first option it refuses, its value and the
// model's range. Imports the engine's checks when called; prints nothing.
std::string check_place_options(const py::object& args);
// The species the geographic model expects at --lat/--lon in --week with a
// score of at least --sf_thresh, in its order: the lines of the species list.
std::vector<std::string> location_species(const py::module_& lib, const py::object& args);
// The same from a loaded geographic model, in `week` (None or -1: all year).
std::vector<std::string> location_species_in(const py::object& geo, const py::object& args, py::object week);
int taxonomy(const py::object& args);

// species_filter.cpp
// The usage errors of --filter_by_location (needs --lat and --lon) and
// --sensitivity (0.5-1.5).
void check_filter_options(const py::object& parser, const py::object& args);
// --sensitivity as the engine takes it; None at 1.0, the engine's own.
py::object sensitivity_for_engine(const py::object& args);
// The species an analysis keeps: the names of --slist (which wins over a
// place), or those the geographic model expects at --lat/--lon in --week
// (--filter_by_location), or every species.
class SpeciesFilter {
 public:
  // Reads --slist: a list that cannot be read, is not text or names no
  // species ends the program as a usage error. Call before anything is written.
  explicit SpeciesFilter(const py::object& args);
  // The place's species (--filter_by_location without --slist); none there
  // is a usage error. Call before the acoustic model loads. With
  // --week_by_date, the species of every week the recordings of `st` fall
  // in (their start times read), each recording kept to its own week's.
  void fetch(const py::module_& lib, RunState& st);
  // True when the filter is checked against the model's species (for_engine).
  bool needs_model() const { return kind_ != Kind::kNone; }
  // The names handed to the engine (None: no filter): those the model
  // knows, with a line for the others and the filter's line. A filter of
  // which the model knows no species is a usage error.
  py::object for_engine(const py::object& model) const;

 private:
  enum class Kind { kNone, kList, kPlace };
  std::string place() const;
  bool by_date() const;

  py::object args_;
  Kind kind_ = Kind::kNone;
  std::string source_;  // the list's path as given
  std::vector<std::string> names_;
};

// resources.cpp
// "Memory: {total} GB, {available} GB free" of the machine; empty when it
// cannot be told.
std::string memory_line();
// Ties the processes the engine starts from now on to the runner's life
// (and keeps the machine awake) until the result is destroyed.
std::unique_ptr<lifetime::ProcessTie> tie_engine_processes();
// The worker count capped by the memory available: each worker is expected
// to hold `per_worker` bytes, `available` were free (both 0 when unknown):
// the machine's available memory or, where less, the room under the
// process's own memory limit (`limit`, 0 when the machine's counted).
// Where not even one worker fits with the run's `batch`, `batch_that_fits`
// is the largest -b with which one would (0: none); -1 where one fits.
struct WorkerCap {
  long long workers = 1;
  std::uint64_t per_worker = 0;
  std::uint64_t available = 0;
  std::uint64_t limit = 0;
  long long batch = 1;
  long long batch_that_fits = -1;
};
WorkerCap cap_workers_by_memory(const py::object& model, long long batch_size, long long workers);
// The one line about memory before the run, empty when it takes every
// worker of `from`: "Reducing -t from {from} to ...", naming the process's
// limit where it counted, and where not even one worker fits, the -b that
// would.
std::string memory_reduction_line(long long from, const WorkerCap& cap);
// The worker count capped by the CPUs: the machine's logical CPUs (the
// engine's own limit), fewer where the process's CPU affinity or its control
// groups' quota allow fewer (`limit` names the one that took workers, the machine's own included).
struct CpuCap {
  long long workers = 1;
  long long cpus = 1;
  std::string limit;
};
CpuCap cap_workers_by_cpus(long long requested);
std::string cpu_reduction_line(long long from, const CpuCap& cap);

// progress.cpp
class Progress;
// True when standard output is a terminal: the process's own stream 1,
// which the host's sys.stdout writes to.
bool stdout_is_terminal();
// The status line of a run on this terminal; null when none is drawn (no
// terminal, or TERM=dumb). It takes itself off when destroyed.
std::shared_ptr<Progress> terminal_progress();
// Each recording's length in seconds (st.seconds; negative where it cannot
// be told) and sample rate (st.rates; 0 where it cannot), read once for the
// whole job, with the reading shown on a terminal.
void read_lengths(RunState& st);
double audio_total(const RunState& st);
// On a terminal, when a batch of 1 meets more than an hour of audio: the
// line saying a larger batch usually runs several times faster.
void print_batch_hint(long long batch_size, double audio_seconds);
// The status line from the engine's start (now); one recording finished
// (the completion handler, now its completion time); taken off at the end.
void start_progress(RunState& st, double now);
void note_finished(const RunState& st, std::size_t i, double now);
void end_progress(RunState& st);
// Takes any status line off the terminal for good (a cancel).
void clear_status_line();
// Gives standard error back to the terminal, after writing what the engine's
// processes wrote to it while the status line was drawn.
void end_stderr_lines();
// What the closing line tells of an analysis that ran (st null: none ran).
struct RunSummary {
  std::shared_ptr<const RunState> st;
  std::size_t skipped = 0;  // recordings --skip_existing_results left out
};
// "Done: ..." with the run's counts, audio, wall time since `started` and
// speed; nothing when no analysis ran.
void print_closing_line(const RunSummary& run, double started);
// analysis.cpp: the analysis itself; `season`, when given, receives every
// listed recording and the job's state for the combined table.
struct Season;
int analyse_recordings(const py::object& args, Season* season, RunSummary& summary);

// cancel.cpp
// Ends the process (a request arriving while one is handled is absorbed).
void stop(py::object sig, py::object frame);
// Standard output's reader is gone (a closed pipe): the engine's processes
// end as in a cancel, one line on standard error, status 1.
void output_closed();
// The console's close or log-off (Windows), called on the system's thread:
// the same cancel.
void console_closed();
// The right to finish a result table and print its lines. The cancel handler
// takes it before "Cancelled" and keeps it until the process ends, so nothing
// is printed or moved into place after that line. Waits without holding the
// host's lock; the holder's own thread may take it again.
std::unique_lock<std::recursive_mutex> hold_last_word();
// A file that a cancel removes before ending the process (null: none).
// Set and cleared on the main thread, where the cancel handler runs.
void set_unfinished_file(const std::string* path);

// calendar.cpp
// --week_by_date: the weeks of the recordings of `st` (their starts read),
// the lines naming them, st.weeks set; returns the union of the weeks'
// species lists (those without a time take --week, or all year).
std::vector<std::string> weekly_species(const py::module_& lib, const py::object& args, RunState& st);
// False when --week_by_date drops a detection of `label` from recording i
// (not of its week's species).
bool week_keeps(const RunState& st, std::size_t i, py::handle label);
// The start of listed recording i (path as listed) for the combined table:
// as the run read it, where the run was given it as its run_to_season[r]
// (ascending) and read starts, else read now (a recording that
// --skip_existing_results left out).
start_time::Start listed_start(const std::vector<std::size_t>& run_to_season, const RunState* st, std::size_t i,
                               std::string_view path);
// --list_times: each recording's start and its source, a line counting
// those without one; analyses and writes nothing.
int list_times(const py::object& args);

// season.cpp
// --list_only: the recordings an analysis with these options would take,
// made absolute, each ended by a NUL byte on standard output ("Not found"
// lines on standard error). Status 3, listing nothing, when recordings of
// the list would share a table (each group named on standard error).
int list_recordings(const py::object& args);
// --task_check: the options every task of a season split will be given,
// checked once, and printed back for the tasks (task_check.cpp).
int check_task_options(const py::object& parser, const py::object& args);
// The options of an analysis that need no INPUT: the overlap and the
// species filter's.
void check_run_options(const py::object& parser, const py::object& args);
// --update_combined: the combined table (--combined_table) of the listed
// recordings from the tables in the output folder; analyses nothing.
int combine_tables(const py::object& args);

// cli.cpp
int main_entry();
// Ends the program with one line on standard error ("PROG: error:
// MESSAGE"), status 2 (a usage error) unless another is given. `message` is
// native text.
[[noreturn]] void usage_exit(std::string_view message, int status = 2);
// One line on standard error, "PROG: error: MESSAGE"; the run goes on.
void error_line(const std::string& message);
// Runs the host's process-resource finalizers that a normal exit runs (the
// engine's named semaphores are released).
// tracker_ended: the host's resource tracker was ended with the engine's
// process tree (a cancel), so it is not told of the names released.
void release_process_resources(bool tracker_ended);
// Stops the runner from telling the host's resource tracker anything more.
void forget_resource_tracker();
[[noreturn]] void run_entry();

}  // namespace tarnvale::bn3
