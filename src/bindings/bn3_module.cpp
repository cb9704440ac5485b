// The BirdNET V3.0 runner: command line, jobs (analysis, species list,
// taxonomy), per-file completion handler, failure explanation and the
// cancel handler. The heavy lifting (paths, walking, tables, log excerpts,
// number text) is in the native core; this unit wires it to the host.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/csv.hpp"
#include "core/fmt.hpp"
#include "core/logscan.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/walk.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarnvale::bn3 {
namespace {

constexpr std::string_view kDescription = "BirdNET V3.0 for Tarnvale";
// Compiled case-insensitively into the module's FAILURE_MARK; library_log keeps the log lines that
// this pattern matches anywhere in them.
constexpr std::string_view kFailurePattern =
    "encountered an exception|callback raised|Error during inference|exceeds|died|Traceback";
// Printed just before the acoustic model loads, and only when there is at least one recording left
// to analyse.
constexpr std::string_view kLoadingLine = "Loading BirdNET V3.0 (downloads ~570 MB on first use)";
// library_log reads the log up to 20 times with a 0.1 s pause after each failed read, so it waits
// at most about 2 s for the log to hold lines.
constexpr int kLogAttempts = 20;
constexpr double kLogPause = 0.1;
// The cancel handler waits up to 3 s in all for the child processes it killed.
constexpr double kStopWait = 3.0;
// Exit status for a cancel, used both by the signal handler and by run_entry when a
// KeyboardInterrupt reaches it.
constexpr int kCancelled = 130;

#ifdef _WIN32
// Line end of the species tools' text files only; detection rows always end in "\r\n" (see
// write_detections).
constexpr std::string_view kTextNewline = "\r\n";
#else
constexpr std::string_view kTextNewline = "\n";
#endif

// Seconds since the epoch as a double; only differences of two readings are ever printed.
double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// None and any false value (an empty string) both count as not given.
bool is_nonempty_text(const py::object& v) { return !v.is_none() && py::bool_(v); }

// ---------------------------------------------------------------------------
// Recording lists and result tables

py::list native_list(const std::vector<std::string>& items) {
  // The list is sized first and filled by index, so the order of `items` is kept.
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = host::to_str(items[i]);
  return out;
}

// Converts the host path to native text, then walks it for recordings, handing the walk the host's
// lowering function and a poll hook.
std::vector<std::string> collect_audio_native(const py::object& inp) {
  std::string root = host::to_native(inp);
  // Lets the host run its signal handlers between folders, so a cancel
  // request is honoured during a long walk of a slow share.
  auto poll = [] {
    // PyErr_CheckSignals runs pending host signal handlers; if one raises, the walk is unwound
    // with that error.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
  return host::guarded([&] { return walk::collect_audio(root, host::host_lower(), poll); });
}

// Each listed entry is checked on disk: only entries that are regular files are kept, so a folder
// or a missing path is reported as "Not found, skipped" and dropped.
std::vector<std::string> read_file_list_native(const py::object& list_path) {
  std::string path = host::to_native(list_path);
  std::vector<std::string> out;
  for (const std::string& entry : host::file_list_entries(path)) {
    platform::Kind kind = host::guarded([&] { return platform::kind_of(entry); });
    if (kind == platform::Kind::kFile) {
      out.push_back(paths::pure_text(entry, kNativeFlavor));
    } else {
      host::print_line("Not found, skipped: " + entry);
    }
  }
  return out;
}

// The result table path of a recording under `out_dir`, in the platform's path flavour.
std::string result_name_native(std::string_view out_dir, std::string_view audio) {
  return paths::result_name(out_dir, audio, kNativeFlavor);
}

// Text of one table field as csv.writer would give it.
std::string_view field_text(py::handle v, py::object& keep) {
  if (v.is_none()) return {};
  if (!PyUnicode_Check(v.ptr())) {
    keep = py::str(v);
    v = keep;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  if (!s) throw py::error_already_set();
  return {s, static_cast<std::size_t>(n)};
}

// Per row, each field's temporary str lives in `keep` until table.row has used the views. When
// `keep` grows, only handles move, not the strings, so earlier views remain valid. Both vectors
// are cleared and reused for the next row.
void write_rows_native(const std::string& target, const py::handle& rows) {
  host::guarded([&] {
    csv::TableWriter table(target);
    std::vector<std::string_view> fields;
    std::vector<py::object> keep;
    for (py::handle row : rows) {
      fields.clear();
      keep.clear();
      for (py::handle v : row) {
        keep.emplace_back();
        fields.push_back(field_text(v, keep.back()));
      }
      table.row(fields);
    }
    table.commit();
    return 0;
  });
}

// Splits at the first underscore. "Turdus merula_Eurasian Blackbird" gives ("Turdus merula",
// "Eurasian Blackbird"). "Turdus merula" or "Turdus merula_" gives the scientific name twice.
// Anything but a str raises TypeError naming its type.
py::tuple split_label(const py::object& label) {
  if (!PyUnicode_Check(label.ptr()))
    throw py::type_error(std::string("species label must be text, not ") + Py_TYPE(label.ptr())->tp_name);
  py::str s = py::reinterpret_borrow<py::str>(label);
  py::tuple parts = s.attr("partition")("_");
  py::object latin = parts[0];
  py::object rest = parts[2];
  return py::make_tuple(latin, py::len(rest) ? rest : latin);
}

// ---------------------------------------------------------------------------
// Failure explanation

py::object failure_mark() { return py::module_::import("tarnvale_core.bn3").attr("FAILURE_MARK"); }

// Finds a log path in the error's text and returns an excerpt of it built with `keep` and
// FAILURE_MARK. The result is an empty list when no path is found, when the path holds a NUL, or
// when the file never holds lines within the attempts. A `keep` below 1 raises ValueError.
py::list library_log(const py::object& err, long long keep) {
  if (keep < 1) throw py::value_error("keep must be at least 1");
  std::string message = host::to_text_bytes(py::str(err));
  std::optional<std::string> log = logscan::find_log_path(message);
  py::list out;
  // A path with a NUL byte cannot name a file: no log to show.
  if (!log || log->find('\0') != std::string::npos) return out;
  const std::string& path = *log;
  py::object sleep = py::module_::import("time").attr("sleep");
  std::string bytes;
  bool found = false;
  // A read error and a file without lines both count as not found yet; the loop stops at the first
  // read that has lines.
  for (int attempt = 0; attempt < kLogAttempts; ++attempt) {
    try {
      bytes = platform::read_file(path);
      found = logscan::has_lines(bytes);
    } catch (const platform::OsError&) {
      found = false;
    }
    if (found) break;
    sleep(kLogPause);
  }
  if (!found) return out;
  py::object mark = failure_mark();
  // The predicate handed to the excerpt is true exactly for a line that FAILURE_MARK's search
  // matches.
  auto non_ascii = [&](std::string_view line) {
    return !mark.attr("search")(py::str(line.data(), line.size())).is_none();
  };
  for (const std::string& line : logscan::excerpt(bytes, static_cast<std::size_t>(keep), non_ascii))
    out.append(py::str(line));
  return out;
}

// Always prints the stop line; the library's excerpt follows between two marker lines only when it
// is not empty.
void explain(const py::object& err) {
  host::print_line(py::str("BirdNET V3.0 stopped: ") + py::str(err));
  py::list detail = library_log(err, static_cast<long long>(logscan::kKeep));
  if (py::len(detail) == 0) return;
  host::print_line(py::str("--- from the BirdNET library's own log ---"));
  for (py::handle line : detail) host::print_line(line);
  host::print_line(py::str("---"));
}

// ---------------------------------------------------------------------------
// Memory report

std::string memory_line() {
  // When psutil is not importable or fails with any Exception, an empty string is returned so the
  // caller prints no memory line. Other host errors propagate. Total is shown in whole GB and
  // available memory to one decimal, both divided by 2^30; 17179869184 bytes shows as "16".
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

// ---------------------------------------------------------------------------
// Per-file completion handler

struct RunState {
  // Folder the result tables go into, shared with result_name_native for each recording.
  std::string out_dir;
  std::vector<std::string> files;  // recordings of the run, as listed (native text)
  // Absolute path of each listed recording to its index. Filled with operator[], so a path listed
  // twice maps to its last index.
  std::unordered_map<std::string, std::size_t> by_input;
  // Lowered final name of each recording to its index. Two recordings with the same name in
  // different folders map to the later one.
  std::unordered_map<std::string, std::size_t> by_name;
  // Time of the previous "Finished" line, or of the run start. Each printed duration is the gap
  // since then, not the file's own analysis time.
  double last = 0.0;
  std::mutex serial;  // completion calls are handled one at a time
};

// Cuts at the last '/' or '\\' whatever the platform, so "a/b\\c.wav" gives "c.wav".
std::string_view final_component_any(std::string_view p) {
  std::size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

// First tries the reported text as an exact absolute path. It then falls back to its lowered final
// name, matched through by_name.
std::optional<std::size_t> find_recording(const RunState& st, const std::string& reported, const LowerFn& lower) {
  if (auto it = st.by_input.find(reported); it != st.by_input.end()) return it->second;
  std::string key = tarnvale::lower(final_component_any(reported), lower);
  if (auto it = st.by_name.find(key); it != st.by_name.end()) return it->second;
  return std::nullopt;
}

// A detection table as the handler reads it. A table of up to kWholeRows rows
// is taken from the host in one call, as a 2-D array of objects, so that a
// typical recording costs one host call instead of one per column; a larger
// table is read column by column, numeric columns from their float64 buffers
// (boxing every value of a large table would cost more than it saves).
constexpr py::ssize_t kWholeRows = 512;

// One column of the detection table: a float64 buffer (numeric column of a
// large table), or the values as objects (formatted by the host where they
// are not plain numbers, so results and errors stay those of format()).
struct Column {
  // Keeps alive the object whose memory `objects` or the numeric copy came from: the list, the 2-D
  // array or the series.
  py::object owner;
  std::vector<double> num;
  const char* objects = nullptr;  // PyObject* items, `stride` bytes apart
  py::ssize_t stride = 0;
  bool numeric = false;

  // Wraps a pointer to PyObject* items without copying; the caller passes the owner that keeps
  // them valid.
  static Column of_objects(py::object owner, const char* first, py::ssize_t stride) {
    Column c;
    c.owner = std::move(owner);
    c.objects = first;
    c.stride = stride;
    return c;
  }

  // Float, signed and unsigned integer columns are converted to float64 and their values copied
  // into `num`. Any other kind, and any column asked for as objects, goes through tolist(). With
  // as_objects the dtype is not even looked at.
  static Column take(const py::object& df, const char* name, py::ssize_t rows, bool as_objects) {
    py::object series = df[py::str(name)];
    std::string kind = as_objects ? std::string() : std::string(py::str(series.attr("dtype").attr("kind")));
    if (kind == "f" || kind == "i" || kind == "u") {
      Column c;
      py::object arr = series.attr("to_numpy")("dtype"_a = "float64");
      py::buffer_info info = py::buffer(arr).request();
      const char* data = static_cast<const char*>(info.ptr);
      // A buffer without strides is taken as contiguous doubles.
      py::ssize_t step = info.strides.empty() ? sizeof(double) : info.strides[0];
      c.num.resize(static_cast<std::size_t>(rows));
      for (py::ssize_t i = 0; i < rows; ++i)
        c.num[static_cast<std::size_t>(i)] = *reinterpret_cast<const double*>(data + i * step);
      c.numeric = true;
      c.owner = series;
      return c;
    }
    py::list items = series.attr("tolist")();
    // PySequence_Fast_ITEMS gives the list's own item array. It stays valid because `items`
    // becomes the owner and nothing resizes it.
    const char* first = reinterpret_cast<const char*>(PySequence_Fast_ITEMS(items.ptr()));
    return of_objects(std::move(items), first, static_cast<py::ssize_t>(sizeof(PyObject*)));
  }

  // Borrowed handle: no reference is taken, so it is only valid while `owner` lives.
  py::handle obj(std::size_t i) const {
    return *reinterpret_cast<PyObject* const*>(objects + static_cast<py::ssize_t>(i) * stride);
  }

  // Object values that are not exact floats are tested with v != v, which is true for NaN-like
  // values. None compares equal to itself, so it is not NaN. Errors from the comparison or its
  // truth test are raised.
  bool is_nan(std::size_t i) const {
    if (numeric) return std::isnan(num[i]);
    py::handle v = obj(i);
    if (PyFloat_CheckExact(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    PyObject* ne = PyObject_RichCompare(v.ptr(), v.ptr(), Py_NE);
    if (!ne) throw py::error_already_set();
    int truth = PyObject_IsTrue(ne);
    Py_DECREF(ne);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  }

  // Exact floats and ints are formatted natively. Anything else goes through builtins.format with
  // ".<digits>f", e.g. digits 4 gives ".4f", so a text value fails as format() would.
  void append_fixed(std::string& out, std::size_t i, int digits) const {
    if (numeric) {
      fmt::append_fixed(out, num[i], digits);
      return;
    }
    py::handle v = obj(i);
    if (PyFloat_CheckExact(v.ptr())) {
      fmt::append_fixed(out, PyFloat_AS_DOUBLE(v.ptr()), digits);
      return;
    }
    if (PyLong_CheckExact(v.ptr())) {
      // format() turns an int into the nearest float first (and fails the
      // same way for one too large), so integer columns stay native too.
      double d = PyLong_AsDouble(v.ptr());
      if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      fmt::append_fixed(out, d, digits);
      return;
    }
    py::object spec = py::str("." + std::to_string(digits) + "f");
    py::str text = py::module_::import("builtins").attr("format")(v, spec);
    out += std::string(text);
  }

  // Key of a start time in the set of unscored windows.
  double key(std::size_t i) const {
    if (numeric) return num[i];
    // Object values go through float(), so an int start of 3 and a float 3.0 give the same key.
    return py::float_(py::reinterpret_borrow<py::object>(obj(i))).cast<double>();
  }
};

// The columns of one detection table, by name.
class Frame {
 public:
  // Only tables of 1 to kWholeRows rows get the whole-table view. A table of another size, or an
  // array with an unexpected layout, falls back to reading columns one at a time.
  Frame(py::object df, py::ssize_t rows) : df_(std::move(df)), rows_(rows) {
    if (rows_ < 1 || rows_ > kWholeRows) return;
    // The item pointers are read straight out of this object array's buffer, so the array is kept
    // in whole_.
    whole_ = df_.attr("to_numpy")("dtype"_a = py::module_::import("builtins").attr("object"));
    py::buffer_info info = py::buffer(whole_).request();
    // The buffer must be two-dimensional, one row per table row, and hold pointer-sized items,
    // since items are read as PyObject*.
    if (info.ndim != 2 || info.shape[0] != rows_ || info.itemsize != static_cast<py::ssize_t>(sizeof(PyObject*))) {
      whole_ = py::object();
      return;
    }
    base_ = static_cast<const char*>(info.ptr);
    row_step_ = info.strides[0];
    col_step_ = info.strides[1];
    columns_ = df_.attr("columns");
  }

  // as_objects: the values themselves, whatever the column's type.
  Column column(const char* name, bool as_objects = false) const {
    if (whole_) {
      // A missing name raises the host's KeyError, as indexing the table does.
      py::object at = columns_.attr("get_loc")(py::str(name));
      if (PyLong_CheckExact(at.ptr())) {
        py::ssize_t j = at.cast<py::ssize_t>();
        return Column::of_objects(whole_, base_ + j * col_step_, row_step_);
      }
    }
    return Column::take(df_, name, rows_, as_objects);
  }

  // The `input` value of the first row.
  py::object first_input() const {
    // Callers ask for this only when there is at least one row.
    if (whole_) return py::reinterpret_borrow<py::object>(column("input").obj(0));
    return df_[py::str("input")].attr("iloc")[py::int_(0)];
  }

 private:
  py::object df_;
  py::ssize_t rows_;
  py::object whole_;
  py::object columns_;
  const char* base_ = nullptr;
  py::ssize_t row_step_ = 0;
  py::ssize_t col_step_ = 0;
};

class FileHandler {
 public:
  // The host's lowering function is taken once, when the handler is made, and used for every
  // lookup by name.
  explicit FileHandler(std::shared_ptr<RunState> st) : st_(std::move(st)), lower_(host::host_lower()) {}

  void operator()(const py::object& res) {
    // Serialise completion calls even if an engine delivers them from several
    // threads: wait for the lock without holding the host's lock.
    std::unique_lock<std::mutex> lock(st_->serial, std::defer_lock);
    {
      py::gil_scoped_release release;
      lock.lock();
    }
    host::guarded([&] {
      handle(res);
      return 0;
    });
  }

 private:
  // The recording is found from the first row's input, otherwise from the first matching item of
  // the result's inputs. A result that matches no listed recording is dropped, with no table and
  // no line. A table is written even when there are no rows.
  void handle(const py::object& res) {
    py::object df = engine::to_dataframe(res);
    double now = wall_clock();
    py::ssize_t rows = py::len(df);

    Frame frame(df, rows);
    std::optional<std::size_t> src;
    if (rows > 0) src = find_recording(*st_, host::to_text_bytes(py::str(frame.first_input())), lower_);
    if (!src) {
      py::object inputs = engine::result_inputs(res);
      if (!inputs.is_none() && py::bool_(inputs)) {
        for (py::handle item : inputs) {
          src = find_recording(*st_, host::to_text_bytes(py::str(item)), lower_);
          if (src) break;
        }
      }
    }
    if (!src) return;
    const std::string& recording = st_->files[*src];
    std::string_view file_name = paths::name(recording, kNativeFlavor);
    std::string target = result_name_native(st_->out_dir, recording);

    // The writer's scope ends before anything is printed, so the "Finished" line follows the
    // commit.
    std::size_t unscored = 0;
    {
      csv::TableWriter table(target);
      if (rows > 0) unscored = write_detections(frame, static_cast<std::size_t>(rows), file_name, table);
      host::guarded([&] {
        table.commit();
        return 0;
      });
    }
    if (unscored > 0)
      host::print_line(std::string(file_name) + ": " + std::to_string(unscored) +
                       " window(s) of digital silence, not scored");
    // For example, last 100.0 and now 103.456 print a gap of 3.456 s with two decimals.
    host::print_line("Finished " + recording + " in " + fmt::fixed(now - st_->last, 2) + " seconds");
    st_->last = now;
  }

  // Appends the detection rows to the table; returns the number of distinct
  // start times of unscored (digital silence) windows.
  std::size_t write_detections(const Frame& frame, std::size_t rows, std::string_view file_name,
                               csv::TableWriter& table) {
    Column conf = frame.column("confidence");
    Column start = frame.column("start_time");
    // A NaN confidence marks a window of digital silence. Such rows are counted by start time and
    // not written.
    std::vector<char> silent(rows);
    bool any_scored = false;
    std::vector<double> silent_starts;
    std::size_t silent_nan_starts = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      silent[i] = conf.is_nan(i);
      if (silent[i]) {
        // NaN starts are counted apart so they never enter the sort; each one counts as a distinct
        // window.
        double k = start.key(i);
        if (std::isnan(k))
          ++silent_nan_starts;  // every NaN is its own set member
        else
          silent_starts.push_back(k);
      } else {
        any_scored = true;
      }
    }
    // The end and label columns are fetched only when some row is scored, so a table of only
    // silent rows needs neither column.
    if (any_scored) {
      Column end = frame.column("end_time");
      // Labels are taken as objects because split_label needs the host str of each value.
      Column labels = frame.column("species_name", true);
      std::string row;
      for (std::size_t i = 0; i < rows; ++i) {
        if (silent[i]) continue;
        py::tuple split = split_label(py::reinterpret_borrow<py::object>(labels.obj(i)));
        std::string_view latin = utf8_view(split[0]);
        std::string_view common = utf8_view(split[1]);
        // Fields go straight into the writer's buffer in HEADER's order: start and end with 1
        // decimal, names, confidence with 4 decimals, file name, model tag.
        std::string& out = table.buffer();
        start.append_fixed(out, i, 1);
        out += ',';
        end.append_fixed(out, i, 1);
        out += ',';
        csv::append_field(out, latin);
        out += ',';
        csv::append_field(out, common);
        out += ',';
        conf.append_fixed(out, i, 4);
        out += ',';
        csv::append_field(out, file_name);
        out += ',';
        out += csv::kModelTag;
        // Rows end in "\r\n" on every platform, unlike the species tools' text files.
        out += "\r\n";
        host::guarded([&] {
          // Called after every row, so the writer can write out its buffer before the whole table
          // is built.
          table.maybe_flush();
          return 0;
        });
      }
    }
    // Distinct start times: starts 3.0, 3.0 and 6.0 plus one NaN start count 2 + 1 = 3.
    std::sort(silent_starts.begin(), silent_starts.end());
    auto last = std::unique(silent_starts.begin(), silent_starts.end());
    return static_cast<std::size_t>(last - silent_starts.begin()) + silent_nan_starts;
  }

  // A view into the str's UTF-8 form. In write_detections the `split` tuple keeps the strs alive
  // until the row is in the buffer.
  static std::string_view utf8_view(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return {p, static_cast<std::size_t>(n)};
  }

  std::shared_ptr<RunState> st_;
  LowerFn lower_;
};

// ---------------------------------------------------------------------------
// The analysis job

long long at_least_one(const py::object& v) { return std::max<long long>(1, v.cast<long long>()); }

// The order is: make the output folder, list recordings, drop those with tables if asked, load the
// model, index the recordings, run, retry once on failure, then the closing pass. Returns 0, or 1
// when the engine failed and recordings were left without tables.
int analyse(const py::object& args) {
  py::module_ lib = engine::bind();

  auto st = std::make_shared<RunState>();
  st->out_dir = host::to_native(args.attr("output"));
  host::guarded([&] {
    // The output folder is made before listing, so it exists even when nothing is analysed.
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

  // Any existing path at the table's name counts as a table, whatever it holds.
  auto has_table = [&](const std::string& p) { return platform::exists(result_name_native(st->out_dir, p)); };

  if (py::bool_(args.attr("skip_existing_results"))) {
    std::vector<std::string> todo;
    for (const std::string& p : files)
      if (!has_table(p)) todo.push_back(p);
    if (todo.size() < files.size())
      host::print_line("Skipping " + std::to_string(files.size() - todo.size()) + " already analysed");
    files = std::move(todo);
  }
  // With nothing left, the job ends with 0 before the model is loaded.
  if (files.empty()) return 0;

  std::string mem = memory_line();
  if (!mem.empty()) host::print_line(mem);
  host::print_line(kLoadingLine);
  py::object model = engine::load_acoustic(lib);

  st->files = std::move(files);
  const std::vector<std::string>& listed = st->files;
  std::string cwd = host::guarded([] { return platform::cwd(); });
  LowerFn lower = host::host_lower();
  st->by_input.reserve(listed.size());
  st->by_name.reserve(listed.size());
  // Indexes are built from the final list, so the handler's indices point into st->files.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    st->by_input[paths::absolute(listed[i], cwd, kNativeFlavor)] = i;
    st->by_name[tarnvale::lower(paths::name(listed[i], kNativeFlavor), lower)] = i;
  }
  // Set after the model has loaded, so the first "Finished" gap does not include loading.
  st->last = wall_clock();

  // The handler holds the RunState through a shared_ptr, so the state lives as long as the engine
  // keeps the callable.
  py::object on_file = py::cpp_function([handler = FileHandler(st)](py::object res) mutable { handler(res); },
                                        py::name("on_file"), "res"_a);

  // The worker count given here is replaced for each run. Batch size and threads below 1 become 1,
  // e.g. -b 0 runs with batch size 1.
  engine::RunSettings settings{args.attr("min_conf"), args.attr("overlap"),     args.attr("fmin"),
                               args.attr("fmax"),     args.attr("audio_speed"), 1,
                               at_least_one(args.attr("batch_size"))};
  long long workers = at_least_one(args.attr("threads"));

  // Indices into st->files of the recordings of one engine run.
  auto run = [&](const std::vector<std::size_t>& todo, long long n_workers) {
    py::list texts(todo.size());
    for (std::size_t i = 0; i < todo.size(); ++i) texts[i] = host::to_str(st->files[todo[i]]);
    engine::RunSettings s = settings;
    s.workers = n_workers;
    return engine::predict_files(model, texts, s, on_file);
  };
  // Only Exception subclasses count as engine failures; KeyboardInterrupt and SystemExit pass
  // through.
  auto engine_failure = [](py::error_already_set& e) { return e.matches(PyExc_Exception); };

  std::vector<std::size_t> current(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) current[i] = i;

  py::object result;
  try {
    result = run(current, workers);
  } catch (py::error_already_set& err) {
    if (!engine_failure(err)) throw;
    py::object first_error = err.value();
    explain(first_error);
    // After a failure, only recordings that still lack a table are run again.
    std::vector<std::size_t> rest;
    for (std::size_t i : current)
      if (!has_table(st->files[i])) rest.push_back(i);
    // If every recording got its table before the failure, the job still ends with 0.
    if (rest.empty()) return 0;
    // A run that already used one worker is not retried.
    if (workers == 1) return 1;
    host::print_line("Retrying " + std::to_string(rest.size()) + " file(s) with 1 worker");
    st->last = wall_clock();
    try {
      result = run(rest, 1);
    } catch (py::error_already_set& err2) {
      if (!engine_failure(err2)) throw;
      py::object second_error = err2.value();
      explain(second_error);
      return 1;
    }
    // From here the closing pass covers only the retried recordings.
    current = std::move(rest);
  }

  // Closing pass: report unreadable recordings, give every other recording
  // without a table a header-only one.
  std::unordered_set<std::string> bad;
  // Unread files are compared both as absolute paths and as listed, since the engine may report
  // either form.
  if (std::optional<py::list> unread = engine::unprocessed_files(result))
    for (py::handle f : *unread) bad.insert(host::to_text_bytes(py::str(f)));
  for (std::size_t i : current) {
    const std::string& p = st->files[i];
    if (!bad.empty() && (bad.count(paths::absolute(p, cwd, kNativeFlavor)) || bad.count(p))) {
      host::print_line("Could not read " + p);
      continue;
    }
    std::string rp = result_name_native(st->out_dir, p);
    // A recording the engine never reported gets a table with no rows and a "0.00 seconds" line.
    if (!platform::exists(rp)) {
      write_rows_native(rp, py::list());
      host::print_line("Finished " + p + " in 0.00 seconds");
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Species tools

// Writes text lines through a temporary sibling and one-step replace.
void write_text_lines(const std::string& target, const std::vector<std::string>& lines) {
  // The rows go to the sibling target + ".tmp", and commit puts that file in place of the target.
  host::guarded([&] {
    csv::AtomicWriter out(target, target + ".tmp");
    for (const std::string& line : lines) {
      out.buffer() += line;
      out.buffer() += kTextNewline;
      out.maybe_flush();
    }
    out.commit();
    return 0;
  });
}

std::string utf8_text(py::handle v) {
  // str() is applied first, so any value is written as its text.
  py::str s(v);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<std::size_t>(n));
}

// Predicts the location list first and writes the file afterwards. A week of -1 is passed as None.
// The printed count is the number of rows predicted.
int species_list(const py::object& args) {
  py::module_ lib = engine::bind();
  py::object geo = engine::load_geo(lib);
  py::object week = args.attr("week");
  if (!week.is_none() && week.equal(py::int_(-1))) week = py::none();
  py::object res = engine::predict_location(geo, args.attr("lat"), args.attr("lon"), week, args.attr("sf_thresh"));
  py::object df = engine::to_dataframe(res);
  std::vector<std::string> lines;
  for (py::handle name : df[py::str("species_name")]) lines.push_back(utf8_text(name));
  std::string target = host::to_native(args.attr("species_list"));
  write_text_lines(target, lines);
  host::print_line(std::to_string(py::len(df)) + " species");
  return 0;
}

int taxonomy(const py::object& args) {
  py::module_ lib = engine::bind();
  py::object acoustic = engine::load_acoustic(lib);
  py::object geo = engine::load_geo(lib);

  py::set known;
  for (py::handle label : engine::species_labels(geo)) known.add(split_label(py::reinterpret_borrow<py::object>(label))[0]);

  py::dict klass;
  py::object pathlib = py::module_::import("pathlib");
  py::object folder = pathlib.attr("Path")(engine::model_path(acoustic)).attr("parent").attr("parent");
  py::object raw = py::none();
  if (py::bool_(folder.attr("is_dir")())) {
    for (py::handle p : folder.attr("glob")("labels_raw-*.csv")) {
      raw = py::reinterpret_borrow<py::object>(p);
      break;
    }
  }
  if (!raw.is_none()) {
    py::object io = py::module_::import("io");
    // utf-8-sig drops a leading byte-order mark so the first header name reads as "sci_name";
    // newline="" lets the csv reader handle line ends itself.
    py::object f = io.attr("open")(raw, "r", "encoding"_a = "utf-8-sig", "newline"_a = "");
    try {
      // A row shorter than the header yields empty texts for its missing
      // fields, so its class is "".
      py::object reader = py::module_::import("csv").attr("DictReader")(f, "delimiter"_a = ";", "restval"_a = "");
      for (py::handle row : reader) {
        // A file whose header has no sci_name column raises KeyError here.
        py::object sci = row[py::str("sci_name")];
        py::object cls = row.attr("get")("class", "");
        klass[sci] = cls.is_none() ? py::str("") : cls;
      }
    } catch (...) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
  }

  std::vector<std::string> lines;
  for (py::handle label : engine::species_labels(acoustic)) {
    py::tuple split = split_label(py::reinterpret_borrow<py::object>(label));
    py::object latin = split[0];
    // A scientific name missing from the raw labels gets an empty class.
    py::object cls = klass.attr("get")(latin, "");
    std::string line = utf8_text(latin) + "~" + utf8_text(split[1]) + "~" + utf8_text(cls) + "~" +
                       (known.contains(latin) ? "1" : "0");
    lines.push_back(std::move(line));
  }
  write_text_lines(host::to_native(args.attr("taxonomy")), lines);
  return 0;
}

// ---------------------------------------------------------------------------
// Cancel handler

[[noreturn]] void stop(py::object, py::object) {
  // Kills every descendant process and then waits up to kStopWait for them. A psutil.Error for one
  // child skips that child. Any other Exception stops the killing and skips the wait.
  try {
    py::object psutil = py::module_::import("psutil");
    py::list kids = psutil.attr("Process")().attr("children")("recursive"_a = true);
    py::object no_such = psutil.attr("Error");
    bool waited = true;
    for (py::handle kid : kids) {
      try {
        kid.attr("kill")();
      } catch (py::error_already_set& e) {
        if (e.matches(no_such)) continue;
        if (!e.matches(PyExc_Exception)) throw;
        waited = false;
        break;
      }
    }
    if (waited) psutil.attr("wait_procs")(kids, "timeout"_a = kStopWait);
  } catch (py::error_already_set& e) {
    // Cancelling always ends the same way, whatever failed on the way.
  }
  try {
    host::print_line(py::str("Cancelled"));
  } catch (py::error_already_set&) {
  }
  // _Exit ends the process at once, with no exit handlers, no destructors and no stdio flush.
  std::_Exit(kCancelled);
}

// ---------------------------------------------------------------------------
// Command line

py::object build_parser() {
  py::object argparse = py::module_::import("argparse");
  py::object builtins = py::module_::import("builtins");
  py::object as_float = builtins.attr("float");
  py::object as_int = builtins.attr("int");
  py::object p = argparse.attr("ArgumentParser")("description"_a = kDescription);
  // INPUT is optional so the species list and taxonomy jobs run without it; main_entry checks it
  // for analysis.
  p.attr("add_argument")("input", "nargs"_a = "?");
  p.attr("add_argument")("-o", "--output");
  p.attr("add_argument")("--min_conf", "type"_a = as_float, "default"_a = 0.1);
  p.attr("add_argument")("--overlap", "type"_a = as_float, "default"_a = 0.0);
  p.attr("add_argument")("--fmin", "type"_a = as_int, "default"_a = 0);
  p.attr("add_argument")("--fmax", "type"_a = as_int, "default"_a = 15000);
  p.attr("add_argument")("--audio_speed", "type"_a = as_float, "default"_a = 1.0);
  p.attr("add_argument")("-t", "--threads", "type"_a = as_int, "default"_a = 4);
  p.attr("add_argument")("-b", "--batch_size", "type"_a = as_int, "default"_a = 1);
  p.attr("add_argument")("--skip_existing_results", "action"_a = "store_true");
  p.attr("add_argument")("--species_list");
  p.attr("add_argument")("--lat", "type"_a = as_float);
  p.attr("add_argument")("--lon", "type"_a = as_float);
  // -1 means the whole year; species_list passes it to the model as None.
  p.attr("add_argument")("--week", "type"_a = as_int, "default"_a = -1);
  p.attr("add_argument")("--sf_thresh", "type"_a = as_float, "default"_a = 0.03);
  p.attr("add_argument")("--taxonomy");
  p.attr("add_argument")("--file_list");
  return p;
}

// Reconfiguring to UTF-8 with "replace" lets names the console encoding lacks print without
// raising. Streams without reconfigure are skipped, and AttributeError or ValueError from the call
// are ignored.
void prepare_console() {
  py::object sys = py::module_::import("sys");
  for (const char* name : {"stdout", "stderr"}) {
    py::object stream = sys.attr(name);
    if (stream.is_none() || !py::hasattr(stream, "reconfigure")) continue;
    try {
      stream.attr("reconfigure")("encoding"_a = "utf-8", "errors"_a = "replace");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_ValueError)) throw;
    }
  }
}

// parse_args runs before the signal handlers are set, so its own errors end the program first.
// Jobs take precedence in this order: taxonomy, then species list, then analysis.
int main_entry() {
  py::object parser = build_parser();
  py::object args = parser.attr("parse_args")();

  prepare_console();

  py::object signal = py::module_::import("signal");
  // SIGTERM and SIGINT both go to stop, which kills child processes and exits with kCancelled.
  py::object handler = py::cpp_function(&stop, py::name("stop"), "_sig"_a, "_frame"_a);
  signal.attr("signal")(signal.attr("SIGTERM"), handler);
  signal.attr("signal")(signal.attr("SIGINT"), handler);

  if (is_nonempty_text(args.attr("taxonomy"))) return taxonomy(args);
  if (is_nonempty_text(args.attr("species_list"))) {
    // parser.error prints usage and ends the process, so species_list always has both coordinates.
    if (args.attr("lat").is_none() || args.attr("lon").is_none())
      parser.attr("error")("--species_list needs --lat and --lon");
    return species_list(args);
  }
  if (!(is_nonempty_text(args.attr("input")) || is_nonempty_text(args.attr("file_list"))) ||
      !is_nonempty_text(args.attr("output")))
    parser.attr("error")("INPUT and -o are required");
  double overlap = args.attr("overlap").cast<double>();
  // The overlap must be from 0 up to but not including 3: 2.9 passes, 3.0 does not. NaN fails both
  // comparisons and is refused.
  if (!(overlap >= 0.0 && overlap < 3.0)) parser.attr("error")("overlap must be 0-2.9 s (V3.0 uses 3 s windows)");
  return analyse(args);
}

// Needed because run_entry ends with _Exit, which flushes nothing.
void flush_streams() {
  py::object sys = py::module_::import("sys");
  for (const char* name : {"stdout", "stderr"}) {
    py::object stream = sys.attr(name);
    if (!stream.is_none()) stream.attr("flush")();
  }
}

// A KeyboardInterrupt becomes "Cancelled" and status 130. Any other error propagates out of run,
// and the streams are flushed only on the paths that reach _Exit.
void run_entry() {
  int status = 0;
  try {
    status = main_entry();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    host::print_line(py::str("Cancelled"));
    status = kCancelled;
  }
  flush_streams();
  std::_Exit(status);
}

}  // namespace
}  // namespace tarnvale::bn3

PYBIND11_MODULE(bn3, m) {
  using namespace tarnvale;
  using namespace tarnvale::bn3;
  m.doc() = "BirdNET V3.0 runner: analysis of recordings, location species lists and taxonomy export.";

  py::list audio_ext;
  for (const std::string& s : paths::audio_suffixes()) audio_ext.append(py::str(s));
  m.attr("AUDIO_EXT") = py::module_::import("builtins").attr("frozenset")(audio_ext);
  // Column names in the same order as the fields write_detections writes.
  m.attr("HEADER") = py::list(py::make_tuple("Start (s)", "End (s)", "Scientific name", "Common name", "Confidence",
                                             "File", "model"));
  m.attr("MODEL_TAG") = py::str(csv::kModelTag.data(), csv::kModelTag.size());
  py::object re = py::module_::import("re");
  // Compiled once at import; library_log looks it up through failure_mark on each call.
  m.attr("FAILURE_MARK") = re.attr("compile")(py::str(kFailurePattern.data(), kFailurePattern.size()),
                                               re.attr("IGNORECASE"));

  m.def("collect_audio", [](py::object inp) { return native_list(collect_audio_native(inp)); }, "inp"_a,
        "Recordings under a folder (recursive, ordered), or the single file named.");
  m.def("read_file_list", [](py::object path) { return native_list(read_file_list_native(path)); }, "path"_a,
        "Recordings named in a UTF-8 file list, one per line; missing entries are reported and skipped.");
  m.def("result_name",
        [](py::object out_dir, py::object audio) {
          return host::to_str(result_name_native(host::to_native(out_dir), host::to_native(audio)));
        },
        "out_dir"_a, "audio"_a, "Path of the result table for a recording.");
  m.def("split_label", &split_label, "label"_a, "Scientific and common name of a species label.");
  m.def("write_rows", [](py::object path, py::object rows) { write_rows_native(host::to_native(path), rows); },
        "path"_a, "rows"_a, "Writes a result table atomically (temporary file, then one-step replace).");
  m.def("memory_line", [] { return host::to_str(memory_line()); }, "The memory report line, or ''.");
  // `keep` defaults to the excerpt size that explain uses.
  m.def("library_log", &library_log, "err"_a, "keep"_a = static_cast<long long>(logscan::kKeep),
        "Excerpt of the engine's own log named in an engine error.");
  m.def("analyse", &analyse, "args"_a, "The analysis job.");
  m.def("species_list", &species_list, "args"_a, "The location species list job.");
  m.def("taxonomy", &taxonomy, "args"_a, "The taxonomy export job.");
  m.def("main", &main_entry, "Parses the command line and runs one job; returns its status.");
  // Never returns: run_entry ends the process with the job's status.
  m.def("run", &run_entry, "Runs the program and ends the process with its status.");
}
