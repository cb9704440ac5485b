// Glue to the host interpreter: text and path conversion with its file-system
// encoding, console lines (written above the status line where one is
// shown), its lower-casing, file lists read with its decoding errors, and
// core failures raised as its exceptions.
#include "bindings/host.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/os/platform.hpp"
#include "core/text/progress.hpp"
#include "core/text/text.hpp"

namespace tarnvale::host {

namespace {
// Error handler that maps the host's file-system texts to bytes and back.
#ifdef _WIN32
constexpr const char* kFsErrors = "surrogatepass";
#else
constexpr const char* kFsErrors = "surrogateescape";
#endif
}  // namespace

py::str to_str(std::string_view native) {
  PyObject* s = PyUnicode_DecodeUTF8(native.data(), static_cast<Py_ssize_t>(native.size()), kFsErrors);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string to_text_bytes(py::handle str) {
  PyObject* b = PyUnicode_AsEncodedString(str.ptr(), "utf-8", kFsErrors);
  if (!b) throw py::error_already_set();
  py::bytes keep = py::reinterpret_steal<py::bytes>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
}

std::string to_native(py::handle obj) {
  PyObject* out = nullptr;
  if (!PyUnicode_FSConverter(obj.ptr(), &out)) throw py::error_already_set();
  py::bytes b = py::reinterpret_steal<py::bytes>(out);
  char* data = nullptr;
  Py_ssize_t len = 0;
  PyBytes_AsStringAndSize(b.ptr(), &data, &len);
  return std::string(data, static_cast<std::size_t>(len));
}

namespace {

progress::StatusLine* status = nullptr;
void (*output_closed_handler)() = nullptr;

py::str concat(py::handle a, py::handle b) {
  PyObject* joined = PyUnicode_Concat(a.ptr(), b.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

// True when the pending error says that standard output's reader is gone:
// a broken pipe (on Windows a closed pipe can also show as EINVAL).
bool output_gone() {
  if (PyErr_ExceptionMatches(PyExc_BrokenPipeError)) return true;
#ifdef _WIN32
  if (PyErr_ExceptionMatches(PyExc_OSError)) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    bool einval = false;
    if (value) {
      py::object code = py::getattr(py::handle(value), "errno", py::none());
      einval = !code.is_none() && code.equal(py::int_(22));
    }
    PyErr_Restore(type, value, trace);
    return einval;
  }
#endif
  return false;
}

[[noreturn]] void output_failed() {
  if (output_closed_handler && output_gone()) {
    PyErr_Clear();
    output_closed_handler();  // returns only while another thread ends the process
    PyErr_SetString(PyExc_BrokenPipeError, "standard output was closed");
  }
  throw py::error_already_set();
}

// Writes the text to sys.stdout (unless there is none) and flushes.
void write_out(py::handle text) {
  // Names looked up once; sys.stdout itself on every line (it may be replaced).
  static PyObject* const write = PyUnicode_InternFromString("write");
  static PyObject* const flush = PyUnicode_InternFromString("flush");
  if (!write || !flush) throw py::error_already_set();
  PyObject* stdout_now = PySys_GetObject("stdout");  // borrowed; null when missing, no error set
  py::object out = stdout_now ? py::reinterpret_borrow<py::object>(stdout_now)
                              : py::module_::import("sys").attr("stdout");
  if (out.is_none()) return;
  py::object r = py::reinterpret_steal<py::object>(PyObject_CallMethodOneArg(out.ptr(), write, text.ptr()));
  if (!r) output_failed();
  r = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(out.ptr(), flush));
  if (!r) output_failed();
}

}  // namespace

void on_output_closed(void (*handler)()) { output_closed_handler = handler; }

void print_line(py::handle text) {
  static PyObject* const newline = PyUnicode_InternFromString("\n");
  if (!newline) throw py::error_already_set();
  py::str line = concat(py::str(text), newline);
  if (status && status->showing())
    line = concat(concat(to_str(status->before_line()), line), to_str(status->after_line()));
  write_out(line);
}

void write_raw(std::string_view native_text) {
  if (!native_text.empty()) write_out(to_str(native_text));
}

void set_status_line(progress::StatusLine* s) { status = s; }

progress::StatusLine* status_line() { return status; }

void print_line(std::string_view native_text) { print_line(to_str(native_text)); }

LowerFn host_lower() {
  // The text may be a whole sort key, its components joined by NUL, so it
  // must not go through the file-system conversion (which refuses NUL).
  // str.lower of the joined key equals lowering each component: NUL is
  // neither cased nor case-ignorable, so a final-sigma context stops at it
  // as at the end of a component. Bytes that are not UTF-8 come in as the
  // host's escape code points U+DC80..U+DCFF and go out encoded as those
  // code points, so the bytewise order of the result is the host's code
  // point order of the lowered texts.
  return [](std::string_view s) -> std::string {
    py::gil_scoped_acquire gil;
    py::object low = to_str(s).attr("lower")();
    PyObject* b = PyUnicode_AsEncodedString(low.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    py::bytes keep = py::reinterpret_steal<py::bytes>(b);
    return std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
  };
}

[[noreturn]] void rethrow_as_host() {
  try {
    throw;
  } catch (const platform::OsError& e) {
#ifdef _WIN32
    // Windows error codes: let the host pick the class and the message.
    py::object p1 = to_str(e.path);
    py::object p2 = e.path2.empty() ? py::object(py::none()) : py::object(to_str(e.path2));
    PyErr_SetExcFromWindowsErrWithFilenameObjects(PyExc_OSError, e.code, p1.ptr(),
                                                  e.path2.empty() ? nullptr : p2.ptr());
    throw py::error_already_set();
#else
    py::object os_error = py::module_::import("builtins").attr("OSError");
    py::object err;
    py::object msg = py::str(std::strerror(e.code));
    if (e.path2.empty())
      err = os_error(e.code, msg, to_str(e.path));
    else
      err = os_error(e.code, msg, to_str(e.path), py::none(), to_str(e.path2));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
#endif
  } catch (const text::DecodeError& e) {
    throw py::value_error(e.what());
  } catch (const std::bad_alloc&) {
    throw;
  }
}

std::vector<std::string> file_list_entries(const std::string& native_path) {
  const std::string bytes = guarded([&] { return platform::read_file(native_path); });
  try {
    return text::file_list_entries(bytes);
  } catch (const text::ListDecodeError& e) {
    PyObject* exc = PyUnicodeDecodeError_Create(e.codec.c_str(), bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                                static_cast<Py_ssize_t>(e.start), static_cast<Py_ssize_t>(e.end),
                                                e.reason.c_str());
    if (!exc) throw py::error_already_set();
    PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
    Py_DECREF(exc);
    py::error_already_set err;
    add_note(err, "while reading the file list " + std::string(py::str(to_str(native_path))));
    throw err;
  }
}

std::vector<std::string> run_list_entries(const std::string& path, ListFail fail) {
  std::string bytes;
  try {
    bytes = platform::read_file(path);
  } catch (const platform::OsError& e) {
    fail("cannot read the file list " + path + ": " + platform::reason_text(e.code), 1);
    throw std::logic_error("the list's failure returned");
  }
  // No path holds a NUL: a list with one is text of another kind, most
  // often UTF-16 saved without its byte-order mark.
  if (const std::optional<std::size_t> line = text::nul_line(bytes)) {
    fail("the file list " + path + " is not UTF-8 text (line " + std::to_string(*line) +
             " holds a NUL byte); save it as UTF-8, or as UTF-16 with its byte-order mark",
         2);
    throw std::logic_error("the list's failure returned");
  }
  try {
    return text::file_list_entries(bytes);
  } catch (const text::ListDecodeError& e) {
    fail("the file list " + path + " is not " + e.encoding_name() + " text (line " + std::to_string(e.line) +
             "); save it as UTF-8 or UTF-16",
         2);
    throw std::logic_error("the list's failure returned");
  }
}

void add_note(py::error_already_set& err, const std::string& note) {
  py::object value = err.value();
  if (py::hasattr(value, "add_note")) value.attr("add_note")(to_str(note));
}

}  // namespace tarnvale::host
