// What happens when the engine finishes a recording: the per-file completion
// handler turns the detection table into result rows, writes the recording's
// table atomically (and those of the entries that list the recording again
// under another table name) and prints its "Finished" line. A table the file
// system will not take, and a recording that changed since it was listed,
// cost that recording alone: a line, no table, and its outcome in the run's
// state.
#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/detections.hpp"
#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/tables/csv.hpp"
#include "core/text/fmt.hpp"
#include "core/paths/ospath.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"
#include "core/tables/raven.hpp"
#include "core/text/text.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarnvale::bn3 {

using detections::Column;
using detections::Frame;
using detections::RecordLayout;

namespace {

// Time spent in each step of the handler, summed over its calls, kept only
// by a build with TARNVALE_HANDLER_STEPS defined (for the benchmarks); in
// any other build the laps compile to nothing.
enum Step { kResult, kRead, kLookup, kOpen, kFormat, kWriteRename, kPrint, kSteps };

#ifdef TARNVALE_HANDLER_STEPS
constexpr const char* kStepNames[kSteps] = {"result", "read", "lookup", "open", "format", "write+rename", "print"};
double step_seconds[kSteps];

class StepClock {
 public:
  void lap(Step s) {
    auto now = std::chrono::steady_clock::now();
    step_seconds[s] += std::chrono::duration<double>(now - t_).count();
    t_ = now;
  }

 private:
  std::chrono::steady_clock::time_point t_ = std::chrono::steady_clock::now();
};
#else
struct StepClock {
  void lap(Step) {}
};
#endif

std::string_view final_component_any(std::string_view p) {
  std::size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

// The native text of a host str: its UTF-8 form, kept by the str itself,
// where it has one; the file-system encoding's bytes otherwise (a text
// holding lone surrogates).
class NativeText {
 public:
  explicit NativeText(py::handle s) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) {
      view_ = std::string_view(p, static_cast<std::size_t>(n));
    } else {
      PyErr_Clear();
      own_ = host::to_text_bytes(s);
      view_ = own_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  std::string own_;
  std::string_view view_;
};

// The recording a reported input (text or path) stands for: by its place,
// else by its file name lower-cased (either separator ends a folder name).
std::optional<std::size_t> find_recording(const RunState& st, py::handle reported) {
  py::str as_text(py::reinterpret_borrow<py::object>(reported));
  NativeText text(as_text);
  if (auto i = st.find_reported(text.view())) return i;
  return st.find_name(tarnvale::lower(final_component_any(text.view()), st.lower()));
}

// Scientific and common name of a species label, as views of its UTF-8
// text: the part before the first "_" and the part after it, or the whole
// label for both when nothing follows. False when the label is not text or
// has no UTF-8 form (the host's own split then gives the answer or the error).
bool split_label_utf8(py::handle label, std::string_view& latin, std::string_view& common) {
  if (!PyUnicode_CheckExact(label.ptr())) return false;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(label.ptr(), &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  std::string_view all(p, static_cast<std::size_t>(n));
  std::size_t cut = all.find('_');
  latin = all.substr(0, cut);
  common = cut == std::string_view::npos || cut + 1 == all.size() ? latin : all.substr(cut + 1);
  return true;
}

class FileHandler {
 public:
  explicit FileHandler(std::shared_ptr<RunState> st) : st_(std::move(st)) {}

  void operator()(const py::object& res) {
    // Serialise completion calls even if an engine delivers them from several
    // threads: wait for the lock without holding the host's lock.
    std::unique_lock<std::mutex> lock(st_->serial, std::try_to_lock);
    if (!lock.owns_lock()) {
      py::gil_scoped_release release;
      lock.lock();
    }
    host::guarded([&] {
      handle(res);
      return 0;
    });
  }

 private:
  // The engine's table of one finished recording, read in place, and the
  // time it was handed over.
  struct Reading {
    py::object records;  // the library's structured records, or None
    py::object df;       // the data frame, where no records are read
    std::optional<Frame> frame;
    double now = 0.0;
  };

  void handle(const py::object& res) {
    StepClock steps;
    Reading r;
    read_result(res, r);
    steps.lap(kResult);
    const py::ssize_t rows = r.frame->rows();
    steps.lap(kRead);
    std::optional<std::size_t> src = match(res, *r.frame);
    if (!src) return;
    if (left_to_closing_pass(res, *src, rows)) {
      if (st_->unreadable[*src]) note_finished(*st_, *src, r.now);
      return;
    }
    const std::string_view recording = st_->files[*src];
    std::string target = result_name_native(*st_, recording);
    steps.lap(kLookup);
    // A recording still being copied in (or rewritten) was analysed as far
    // as it was then: its table would look complete and never be redone.
    if (st_->changed_since_listing(*src)) {
      std::unique_lock<std::recursive_mutex> last_word = hold_last_word();
      st_->outcome[*src] = Outcome::kChanged;
      host::print_line(changed_line(recording));
      st_->last = r.now;
      note_finished(*st_, *src, r.now);
      return;
    }
    std::unique_lock<std::recursive_mutex> last_word;
    std::optional<std::size_t> unscored = write_table(*r.frame, static_cast<std::size_t>(rows), *src, target,
                                                      recording, last_word, steps);
    if (unscored && !write_further_tables(*r.frame, static_cast<std::size_t>(rows), *src, last_word, steps))
      unscored.reset();
    if (!unscored) {
      st_->last = r.now;
      note_finished(*st_, *src, r.now);
      return;
    }
    st_->outcome[*src] = Outcome::kWritten;
    print_finished(recording, *unscored, r.now);
    note_finished(*st_, *src, r.now);
    steps.lap(kPrint);
  }

  // The library's structured records where it offers them (the same table
  // as its data frame, without building one), else the data frame.
  void read_result(const py::object& res, Reading& r) {
    r.records = engine::detection_records(res);
    const RecordLayout* layout = r.records.is_none() ? nullptr : layout_for(r.records);
    r.df = layout ? py::object() : engine::to_dataframe(res);
    r.now = wall_clock();
    if (layout)
      r.frame.emplace(r.records, *layout);
    else
      r.frame.emplace(r.df, py::len(r.df));
  }

  // The recording of the run a result belongs to: by its first row's input,
  // else by the first of its inputs that names one.
  std::optional<std::size_t> match(const py::object& res, const Frame& frame) const {
    if (frame.rows() > 0)
      if (std::optional<std::size_t> src = find_recording(*st_, frame.first_input())) return src;
    // Iterated, never tested for truth: the library hands a NumPy array.
    py::object inputs = engine::result_inputs(res);
    if (!inputs.is_none())
      for (py::handle item : inputs)
        if (std::optional<std::size_t> src = find_recording(*st_, item)) return src;
    return std::nullopt;
  }

  // A recording the engine could not read still gets a completion call,
  // with no rows: it gets no table and no "Finished" line, the closing pass
  // reports it. An engine that does not say whether the recording was read
  // leaves an empty result undecided: its header-only table waits for the
  // closing pass, which knows the unreadable ones.
  bool left_to_closing_pass(const py::object& res, std::size_t src, py::ssize_t rows) {
    std::optional<py::list> unread = engine::unprocessed_files(res);
    if (unread && py::len(*unread) > 0) {
      st_->unreadable[src] = 1;
      return true;
    }
    return !unread && rows == 0;
  }

  // Writes the table of recording `src` as `entry` of the list names it;
  // returns the number of its unscored windows, or nothing when the table
  // could not be written (reported). `last_word` holds the right to print
  // once the table is in place.
  std::optional<std::size_t> write_table(const Frame& frame, std::size_t rows, std::size_t src,
                                         const std::string& target, std::string_view recording,
                                         std::unique_lock<std::recursive_mutex>& last_word, StepClock& steps) {
    std::size_t unscored = 0;
    bool selections_placed = false;
    try {
      csv::TableWriter table(target);
      Output out{table, std::nullopt, paths::name(recording, kNativeFlavor), {}};
      if (st_->raven) {
        out.selections.emplace(raven::table_name(target),
                               raven::within_recording(*st_->raven, src < st_->rates.size() ? st_->rates[src] : 0.0));
        out.begin_path = paths::normpath(st_->input_key(src), kNativeFlavor);
      }
      steps.lap(kOpen);
      if (rows > 0) unscored = write_detections(frame, rows, src, out);
      steps.lap(kFormat);
      // From here to the last line, a cancel waits for this recording; once
      // "Cancelled" is printed, this call never gets here.
      last_word = hold_last_word();
      // A selection table a person saved is kept aside; one of an earlier
      // analysis never stays beside a result table without selections.
      clear_selection_place(*st_, target);
      // The selection table first: a result table in place means its
      // selection table is in place too.
      if (out.selections) {
        out.selections->commit();
        selections_placed = true;
      }
      table.commit();
      steps.lap(kWriteRename);
    } catch (const platform::OsError& e) {
      // Not the engine's failure: the engine carries on with the others. The
      // writer has removed its temporary file unless it holds the complete
      // table that could not be moved onto a name the system takes. A
      // selection table without its new result table goes again, so the
      // pair is never taken for one analysis.
      if (selections_placed) platform::remove_file(raven::table_name(target));
      if (!last_word.owns_lock()) last_word = hold_last_word();
      st_->outcome[src] = Outcome::kWriteFailed;
      host::print_line(write_failed_line(e.path.empty() ? target : e.path, recording, e.code));
      return std::nullopt;
    }
    return unscored;
  }

  // Where a recording's rows go: its result table and, with --raven_tables,
  // its selection table, which names the recording by its full path.
  struct Output {
    csv::TableWriter& table;
    std::optional<raven::TableWriter> selections;
    std::string_view file_name;
    std::string begin_path;
  };
  // The tables of the entries that list the recording again under another
  // table name, from the same result; false when one could not be written.
  bool write_further_tables(const Frame& frame, std::size_t rows, std::size_t src,
                            std::unique_lock<std::recursive_mutex>& last_word, StepClock& steps) {
    if (st_->further.empty()) return true;
    for (const FurtherTable& t : further_tables(*st_, src))
      if (!write_table(frame, rows, src, t.table, t.entry, last_word, steps)) return false;
    return true;
  }

  void print_finished(std::string_view recording, std::size_t unscored, double now) {
    if (unscored > 0)
      host::print_line(std::string(paths::name(recording, kNativeFlavor)) + ": " + std::to_string(unscored) +
                       " window(s) of digital silence, not scored");
    host::print_line("Finished " + std::string(recording) + " in " + fmt::fixed(now - st_->last, 2) + " seconds");
    st_->last = now;
  }

  // Appends the detection rows to the table; returns the number of distinct
  // start times of unscored (digital silence) windows.
  std::size_t write_detections(const Frame& frame, std::size_t rows, std::size_t src, Output& out) {
    Column conf = frame.column("confidence");
    Column start = frame.column("start_time");
    std::vector<char> silent(rows);
    bool any_scored = false;
    std::vector<double> silent_starts;
    std::size_t silent_nan_starts = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      silent[i] = conf.is_nan(i);
      if (silent[i]) {
        double k = start.key(i);
        if (std::isnan(k))
          ++silent_nan_starts;  // every NaN is its own set member
        else
          silent_starts.push_back(k);
      } else {
        any_scored = true;
      }
    }
    if (any_scored) {
      const Columns cols{start, frame.column("end_time"), conf, frame.column("species_name", true)};
      const bool by_week = st_->weeks != nullptr;  // --week_by_date
      for (std::size_t i = 0; i < rows; ++i)
        if (!silent[i] && (!by_week || week_keeps(*st_, src, cols.labels.obj(i)))) append_row(cols, i, out);
    }
    std::sort(silent_starts.begin(), silent_starts.end());
    auto last = std::unique(silent_starts.begin(), silent_starts.end());
    return static_cast<std::size_t>(last - silent_starts.begin()) + silent_nan_starts;
  }

  struct Columns {
    const Column& start;
    Column end;
    const Column& conf;
    Column labels;
  };

  // One detection as a row of the result table and, where there is one, a
  // selection with the engine's own times and the same confidence text.
  static void append_row(const Columns& c, std::size_t i, Output& dest) {
    std::string_view latin, common;
    py::tuple split;  // keeps the host's parts alive where it split the label
    if (!split_label_utf8(c.labels.obj(i), latin, common)) {
      split = split_label(py::reinterpret_borrow<py::object>(c.labels.obj(i)));
      latin = utf8_view(split[0]);
      common = utf8_view(split[1]);
    }
    std::string& out = dest.table.buffer();
    c.start.append_fixed(out, i, 1);
    out += ',';
    c.end.append_fixed(out, i, 1);
    out += ',';
    csv::append_field(out, latin);
    out += ',';
    csv::append_field(out, common);
    out += ',';
    const std::size_t conf_start = out.size();
    c.conf.append_fixed(out, i, 4);
    const std::size_t conf_end = out.size();
    out += ',';
    csv::append_field(out, dest.file_name);
    out += ',';
    out += csv::kModelTag;
    out += "\r\n";
    if (dest.selections) {
      const std::string_view text(out);
      dest.selections->add({0, c.start.key(i), c.end.key(i), common, latin,
                            text.substr(conf_start, conf_end - conf_start), dest.begin_path});
    }
    dest.table.maybe_flush();  // a failed write throws platform::OsError
  }

  static std::string_view utf8_view(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return {p, static_cast<std::size_t>(n)};
  }

  // The layout of a structured array's records, kept for the dtype last
  // seen (the library gives every table of a run the same one); null when
  // the handler does not read such records itself.
  const RecordLayout* layout_for(const py::object& records) {
    if (!PyObject_CheckBuffer(records.ptr())) return nullptr;
    py::object dtype = py::getattr(records, "dtype", py::none());
    if (dtype.is_none()) return nullptr;
    if (!layout_dtype_ || !layout_dtype_.equal(dtype)) {
      layout_ = RecordLayout::of(dtype);
      layout_dtype_ = dtype;
    }
    return layout_ ? &*layout_ : nullptr;
  }

  std::shared_ptr<RunState> st_;
  py::object layout_dtype_;
  std::optional<RecordLayout> layout_;
};

}  // namespace

std::string changed_line(std::string_view recording) {
  return "Changed during the analysis, no table written: " + std::string(recording);
}

std::string write_failed_line(std::string_view table, std::string_view recording, int code) {
  return "Could not write " + std::string(table) + " for " + std::string(recording) + ": " +
         platform::reason_text(code);
}

#ifdef TARNVALE_HANDLER_STEPS
py::dict handler_steps() {
  py::dict d;
  for (int i = 0; i < kSteps; ++i) {
    d[kStepNames[i]] = step_seconds[i];
    step_seconds[i] = 0.0;
  }
  return d;
}
#endif

py::object make_completion_handler(std::shared_ptr<RunState> st) {
  return py::cpp_function([handler = FileHandler(std::move(st))](py::object res) mutable { handler(res); },
                          py::name("on_file"), "res"_a);
}

}  // namespace tarnvale::bn3
