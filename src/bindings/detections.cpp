// The out-of-line parts of the detection-table reading: numbers of the
// structured records' field types (half precision included) and a data
// frame as one object array.
#include "bindings/detections.hpp"

#include <cmath>
#include <limits>

namespace tarnvale::detections {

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

}  // namespace tarnvale::detections
