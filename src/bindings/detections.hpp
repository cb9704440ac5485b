// Reading the engine's detection tables: the library's structured records,
// read in place through the buffer NumPy exports, where their layout is one
// the handler reads exactly as the host would, else the table's data frame
// (one host call for a small table, column by column for a large one). The
// completion handler takes the five columns it needs through Frame.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/fmt.hpp"

namespace tarnvale::detections {

namespace py = pybind11;
using namespace pybind11::literals;

// A detection table as the handler reads it. A table of up to kWholeRows rows
// is taken from the host in one call, as a 2-D array of objects, so that a
// typical recording costs one host call instead of one per column; a larger
// table is read column by column, numeric columns from their float64 buffers
// (boxing every value of a large table would cost more than it saves).
constexpr py::ssize_t kWholeRows = 512;

// IEEE half precision to double (the library may keep confidences in it).
double half_to_double(std::uint16_t h);
// One number of a structured array's field, in the machine's byte order.
double read_number(const char* p, char kind, int size);
// df.to_numpy(dtype=object), called without building an argument tuple and
// keyword dictionary for each table.
py::object to_object_array(const py::object& df);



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
      std::optional<Field> field = plain_field(all, kNames[f]);
      if (!field || !readable(f, *field)) return std::nullopt;
      layout.fields[f] = *field;
    }
    return layout;
  }

  // The field `name` of a dtype's fields, when it is a plain one (a single
  // value in the machine's byte order).
  static std::optional<Field> plain_field(const py::object& all, const char* name) {
    // A mapping proxy of name -> (field type, offset[, title]).
    py::object entry = py::reinterpret_steal<py::object>(PyMapping_GetItemString(all.ptr(), name));
    if (!entry) {
      PyErr_Clear();
      return std::nullopt;
    }
    PyObject* item = entry.ptr();
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) < 2) return std::nullopt;
    py::handle type = PyTuple_GET_ITEM(item, 0);
    if (!py::bool_(type.attr("isnative")) || py::len(type.attr("shape")) != 0) return std::nullopt;
    Field field;
    field.offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(item, 1));
    if (field.offset < 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    field.kind = std::string(py::str(type.attr("kind"))).front();
    field.size = py::int_(type.attr("itemsize")).cast<int>();
    return field;
  }

  // Whether the handler reads column `f` held in `field` exactly as the
  // host would: the species as objects, the input as objects or text, the
  // numbers as the floats and integers read_number takes.
  static bool readable(int f, const Field& field) {
    if (f == kSpecies) return field.kind == 'O';
    if (f == kInput) return field.kind == 'O' || (field.kind == 'U' && field.size % 4 == 0);
    switch (field.kind) {
      case 'f':
        return field.size == 2 || field.size == 4 || field.size == 8;
      case 'i':
      case 'u':
        return field.size == 1 || field.size == 2 || field.size == 4 || field.size == 8;
      default:
        return false;
    }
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

}  // namespace tarnvale::detections
