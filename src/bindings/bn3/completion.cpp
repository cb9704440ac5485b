// What happens when the engine finishes a recording: the per-file completion
// handler turns the detection table into result rows, writes the recording's
// table atomically and prints its "Finished" line.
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

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/csv.hpp"
#include "core/fmt.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarnvale::bn3 {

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

// A detection table as the handler reads it. A table of up to kWholeRows rows
// is taken from the host in one call, as a 2-D array of objects, so that a
// typical recording costs one host call instead of one per column; a larger
// table is read column by column, numeric columns from their float64 buffers
// (boxing every value of a large table would cost more than it saves).
constexpr py::ssize_t kWholeRows = 512;

// IEEE half precision to double (the library may keep confidences in it).
double half_to_double(std::uint16_t h) {
  const int sign = (h >> 15) ? -1 : 1;
  const int exp = (h >> 10) & 0x1F;
  const int frac = h & 0x3FF;
  if (exp == 0) return sign * std::ldexp(static_cast<double>(frac), -24);
  if (exp == 31)
    return frac ? std::numeric_limits<double>::quiet_NaN() : sign * std::numeric_limits<double>::infinity();
  return sign * std::ldexp(static_cast<double>(frac | 0x400), exp - 25);
}

// One number of a structured array's field, in the machine's byte order.
double read_number(const char* p, char kind, int size) {
  auto load = [p](auto v) {
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (kind == 'f') {
    if (size == 8) return load(double{});
    if (size == 4) return load(float{});
    return half_to_double(load(std::uint16_t{}));
  }
  if (kind == 'i') {
    if (size == 8) return static_cast<double>(load(std::int64_t{}));
    if (size == 4) return load(std::int32_t{});
    if (size == 2) return load(std::int16_t{});
    return load(std::int8_t{});
  }
  if (size == 8) return static_cast<double>(load(std::uint64_t{}));
  if (size == 4) return load(std::uint32_t{});
  if (size == 2) return load(std::uint16_t{});
  return load(std::uint8_t{});
}

// One column of the detection table: a float64 buffer (numeric column of a
// large table), or the values as objects (formatted by the host where they
// are not plain numbers, so results and errors stay those of format()).
struct Column {
  py::object owner;
  std::vector<double> num;
  const char* objects = nullptr;  // PyObject* items, `stride` bytes apart
  py::ssize_t stride = 0;
  bool numeric = false;

  static Column of_objects(py::object owner, const char* first, py::ssize_t stride) {
    Column c;
    c.owner = std::move(owner);
    c.objects = first;
    c.stride = stride;
    return c;
  }

  static Column take(const py::object& df, const char* name, py::ssize_t rows, bool as_objects) {
    py::object series = df[py::str(name)];
    std::string kind = as_objects ? std::string() : std::string(py::str(series.attr("dtype").attr("kind")));
    if (kind == "f" || kind == "i" || kind == "u") {
      Column c;
      py::object arr = series.attr("to_numpy")("dtype"_a = "float64");
      py::buffer_info info = py::buffer(arr).request();
      const char* data = static_cast<const char*>(info.ptr);
      py::ssize_t step = info.strides.empty() ? sizeof(double) : info.strides[0];
      c.num.resize(static_cast<std::size_t>(rows));
      for (py::ssize_t i = 0; i < rows; ++i)
        c.num[static_cast<std::size_t>(i)] = *reinterpret_cast<const double*>(data + i * step);
      c.numeric = true;
      c.owner = series;
      return c;
    }
    py::list items = series.attr("tolist")();
    const char* first = reinterpret_cast<const char*>(PySequence_Fast_ITEMS(items.ptr()));
    return of_objects(std::move(items), first, static_cast<py::ssize_t>(sizeof(PyObject*)));
  }

  // A numeric field of a structured array: `kind` and `size` as the array's
  // dtype gives them (checked by RecordLayout), values `stride` bytes apart.
  static Column of_field(py::object owner, const char* first, py::ssize_t stride, py::ssize_t rows, char kind,
                         int size) {
    Column c;
    c.num.resize(static_cast<std::size_t>(rows));
    for (py::ssize_t i = 0; i < rows; ++i)
      c.num[static_cast<std::size_t>(i)] = read_number(first + i * stride, kind, size);
    c.numeric = true;
    c.owner = std::move(owner);
    return c;
  }

  // Copied out rather than dereferenced in place: a packed record may hold
  // the pointer at any offset.
  py::handle obj(std::size_t i) const {
    PyObject* item;
    std::memcpy(&item, objects + static_cast<py::ssize_t>(i) * stride, sizeof item);
    return item;
  }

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
    return py::float_(py::reinterpret_borrow<py::object>(obj(i))).cast<double>();
  }
};

// df.to_numpy(dtype=object), called without building an argument tuple
// and keyword dictionary for each table.
py::object to_object_array(const py::object& df) {
  static PyObject* const method = PyUnicode_InternFromString("to_numpy");
  static PyObject* const kwnames = Py_BuildValue("(s)", "dtype");
  if (!method || !kwnames) throw py::error_already_set();
  PyObject* args[] = {df.ptr(), reinterpret_cast<PyObject*>(&PyBaseObject_Type)};
  PyObject* out = PyObject_VectorcallMethod(method, args, 1, kwnames);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

// Where the handler's five columns lie in the records of the library's
// structured array (one fixed-size record per detection). Only a layout the
// handler reads exactly as the host would is taken: every column present as
// a plain field in the machine's byte order, numbers as integers or floats,
// the species as objects, the input as objects or fixed-width text.
struct RecordLayout {
  struct Field {
    py::ssize_t offset = 0;
    char kind = 0;
    int size = 0;
  };
  enum { kInput, kStart, kEnd, kSpecies, kConfidence, kFields };
  static constexpr const char* kNames[kFields] = {"input", "start_time", "end_time", "species_name", "confidence"};
  Field fields[kFields];

  static std::optional<RecordLayout> of(const py::handle& dtype) {
    py::object all = dtype.attr("fields");
    if (all.is_none()) return std::nullopt;
    RecordLayout layout;
    for (int f = 0; f < kFields; ++f) {
      // A mapping proxy of name -> (field type, offset[, title]).
      py::object entry = py::reinterpret_steal<py::object>(PyMapping_GetItemString(all.ptr(), kNames[f]));
      if (!entry) {
        PyErr_Clear();
        return std::nullopt;
      }
      PyObject* item = entry.ptr();
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) < 2) return std::nullopt;
      py::handle type = PyTuple_GET_ITEM(item, 0);
      if (!py::bool_(type.attr("isnative")) || py::len(type.attr("shape")) != 0) return std::nullopt;
      Field& field = layout.fields[f];
      field.offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(item, 1));
      if (field.offset < 0) {
        PyErr_Clear();
        return std::nullopt;
      }
      field.kind = std::string(py::str(type.attr("kind"))).front();
      field.size = py::int_(type.attr("itemsize")).cast<int>();
      const bool number = (field.kind == 'f' && (field.size == 2 || field.size == 4 || field.size == 8)) ||
                          ((field.kind == 'i' || field.kind == 'u') &&
                           (field.size == 1 || field.size == 2 || field.size == 4 || field.size == 8));
      const bool ok = f == kSpecies ? field.kind == 'O'
                      : f == kInput ? field.kind == 'O' || (field.kind == 'U' && field.size % 4 == 0)
                                    : number;
      if (!ok) return std::nullopt;
    }
    return layout;
  }
};

// The columns of one detection table, by name.
class Frame {
 public:
  // The library's structured array, read in place through the buffer the
  // array exports (layout checked by the caller).
  Frame(py::object records, const RecordLayout& layout) : rows_(0), layout_(&layout) {
    Py_buffer view;
    if (PyObject_GetBuffer(records.ptr(), &view, PyBUF_STRIDES) != 0) throw py::error_already_set();
    const bool flat = view.ndim == 1;
    rows_ = flat ? view.shape[0] : 0;
    base_ = static_cast<const char*>(view.buf);
    row_step_ = flat ? view.strides[0] : 0;
    PyBuffer_Release(&view);  // the array itself stays alive in records_
    if (!flat) throw std::runtime_error("detection records are not a flat array");
    records_ = std::move(records);
  }

  // A data frame (any table the host indexes by column name).
  Frame(py::object df, py::ssize_t rows) : df_(std::move(df)), rows_(rows) {
    if (rows_ < 1 || rows_ > kWholeRows) return;
    whole_ = to_object_array(df_);
    py::buffer_info info = py::buffer(whole_).request();
    if (info.ndim != 2 || info.shape[0] != rows_ || info.itemsize != static_cast<py::ssize_t>(sizeof(PyObject*))) {
      whole_ = py::object();
      return;
    }
    base_ = static_cast<const char*>(info.ptr);
    row_step_ = info.strides[0];
    col_step_ = info.strides[1];
    names_ = df_.attr("columns").attr("tolist")();
  }

  py::ssize_t rows() const { return rows_; }

  // as_objects: the values themselves, whatever the column's type.
  Column column(const char* name, bool as_objects = false) const {
    if (layout_) {
      for (int f = 0; f < RecordLayout::kFields; ++f) {
        if (std::string_view(RecordLayout::kNames[f]) != name) continue;
        const RecordLayout::Field& field = layout_->fields[f];
        if (field.kind == 'O') return Column::of_objects(records_, base_ + field.offset, row_step_);
        if (field.kind != 'U' && !as_objects)
          return Column::of_field(records_, base_ + field.offset, row_step_, rows_, field.kind, field.size);
        break;
      }
      // Any other view of a field (text, or numbers wanted as objects): the
      // values as the host gives them.
      py::list items = records_[py::str(name)].attr("tolist")();
      return Column::of_objects(std::move(items), reinterpret_cast<const char*>(PySequence_Fast_ITEMS(items.ptr())),
                                static_cast<py::ssize_t>(sizeof(PyObject*)));
    }
    if (whole_) {
      if (std::optional<py::ssize_t> j = position(name))
        return Column::of_objects(whole_, base_ + *j * col_step_, row_step_);
    }
    // A missing name raises the host's KeyError, as indexing the table does.
    return Column::take(df_, name, rows_, as_objects);
  }

  // The `input` value of the first row.
  py::object first_input() const {
    if (layout_) {
      const RecordLayout::Field& field = layout_->fields[RecordLayout::kInput];
      const char* at = base_ + field.offset;
      if (field.kind == 'O') {
        PyObject* item;
        std::memcpy(&item, at, sizeof item);
        return py::reinterpret_borrow<py::object>(item);
      }
      // Fixed-width text: UCS-4 code points, padded with NULs.
      std::vector<Py_UCS4> units(static_cast<std::size_t>(field.size / 4));
      std::memcpy(units.data(), at, units.size() * sizeof(Py_UCS4));
      while (!units.empty() && units.back() == 0) units.pop_back();
      PyObject* text =
          PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, units.data(), static_cast<Py_ssize_t>(units.size()));
      if (!text) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(text);
    }
    if (whole_) return py::reinterpret_borrow<py::object>(column("input").obj(0));
    return df_[py::str("input")].attr("iloc")[py::int_(0)];
  }

 private:
  // Position of the one column called name; none when there is no such
  // column or more than one (the table's own indexing then decides).
  std::optional<py::ssize_t> position(const char* name) const {
    std::optional<py::ssize_t> at;
    py::ssize_t n = PyList_GET_SIZE(names_.ptr());
    for (py::ssize_t j = 0; j < n; ++j) {
      PyObject* label = PyList_GET_ITEM(names_.ptr(), j);
      bool same;
      if (PyUnicode_CheckExact(label)) {
        same = PyUnicode_CompareWithASCIIString(label, name) == 0;
      } else {
        py::str key(name);
        int eq = PyObject_RichCompareBool(label, key.ptr(), Py_EQ);
        if (eq < 0) PyErr_Clear();
        same = eq == 1;
      }
      if (!same) continue;
      if (at) return std::nullopt;
      at = j;
    }
    return at;
  }

  py::object df_;
  py::ssize_t rows_;
  const RecordLayout* layout_ = nullptr;  // set when reading structured records
  py::object records_;
  py::object whole_;
  py::list names_;
  const char* base_ = nullptr;
  py::ssize_t row_step_ = 0;
  py::ssize_t col_step_ = 0;
};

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
  void handle(const py::object& res) {
    StepClock steps;
    // The library's structured records where it offers them (the same table
    // as its data frame, without building one), else the data frame.
    py::object records = engine::detection_records(res);
    const RecordLayout* layout = records.is_none() ? nullptr : layout_for(records);
    py::object df = layout ? py::object() : engine::to_dataframe(res);
    double now = wall_clock();
    steps.lap(kResult);
    std::optional<Frame> read;
    if (layout)
      read.emplace(records, *layout);
    else
      read.emplace(df, py::len(df));
    const Frame& frame = *read;
    const py::ssize_t rows = frame.rows();
    steps.lap(kRead);
    std::optional<std::size_t> src;
    if (rows > 0) src = find_recording(*st_, frame.first_input());
    if (!src) {
      // Iterated, never tested for truth: the library hands a NumPy array.
      py::object inputs = engine::result_inputs(res);
      if (!inputs.is_none()) {
        for (py::handle item : inputs) {
          src = find_recording(*st_, item);
          if (src) break;
        }
      }
    }
    if (!src) return;
    // A recording the engine could not read still gets a completion call,
    // with no rows: it gets no table and no "Finished" line, the closing pass
    // reports it. An engine that does not say whether the recording was read
    // leaves an empty result undecided: its header-only table waits for the
    // closing pass, which knows the unreadable ones.
    std::optional<py::list> unread = engine::unprocessed_files(res);
    if (unread && py::len(*unread) > 0) {
      st_->unreadable[*src] = 1;
      return;
    }
    if (!unread && rows == 0) return;
    const std::string_view recording = st_->files[*src];
    std::string_view file_name = paths::name(recording, kNativeFlavor);
    std::string target = result_name_native(st_->out_dir, recording);
    steps.lap(kLookup);
    std::size_t unscored = 0;
    std::unique_lock<std::recursive_mutex> last_word;
    {
      csv::TableWriter table(target);
      steps.lap(kOpen);
      if (rows > 0) unscored = write_detections(frame, static_cast<std::size_t>(rows), file_name, table);
      steps.lap(kFormat);
      // From here to the last line, a cancel waits for this recording; once
      // "Cancelled" is printed, this call never gets here.
      last_word = hold_last_word();
      host::guarded([&] {
        table.commit();
        return 0;
      });
      steps.lap(kWriteRename);
    }
    if (unscored > 0)
      host::print_line(std::string(file_name) + ": " + std::to_string(unscored) +
                       " window(s) of digital silence, not scored");
    host::print_line("Finished " + std::string(recording) + " in " + fmt::fixed(now - st_->last, 2) + " seconds");
    st_->last = now;
    steps.lap(kPrint);
  }

  // Appends the detection rows to the table; returns the number of distinct
  // start times of unscored (digital silence) windows.
  std::size_t write_detections(const Frame& frame, std::size_t rows, std::string_view file_name,
                               csv::TableWriter& table) {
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
      Column end = frame.column("end_time");
      Column labels = frame.column("species_name", true);
      std::string row;
      for (std::size_t i = 0; i < rows; ++i) {
        if (silent[i]) continue;
        std::string_view latin, common;
        py::tuple split;  // keeps the host's parts alive where it split the label
        if (!split_label_utf8(labels.obj(i), latin, common)) {
          split = split_label(py::reinterpret_borrow<py::object>(labels.obj(i)));
          latin = utf8_view(split[0]);
          common = utf8_view(split[1]);
        }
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
        out += "\r\n";
        host::guarded([&] {
          table.maybe_flush();
          return 0;
        });
      }
    }
    std::sort(silent_starts.begin(), silent_starts.end());
    auto last = std::unique(silent_starts.begin(), silent_starts.end());
    return static_cast<std::size_t>(last - silent_starts.begin()) + silent_nan_starts;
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
