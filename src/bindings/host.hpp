// Shared glue between the native core and the host interpreter: text and
// path conversion, console lines, and the translation of core failures into
// the host's exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/paths/paths.hpp"

namespace tarnvale::progress {
class StatusLine;
}

namespace tarnvale::host {

namespace py = pybind11;

// A native path or message text as a host str (POSIX: UTF-8 with
// surrogateescape, as os.fsdecode does; Windows: UTF-8).
py::str to_str(std::string_view native);
// A host str as native text bytes (like to_native, but any str: no NUL check).
std::string to_text_bytes(py::handle str);
// A host str, bytes or path-like object as native path text (os.fsencode).
std::string to_native(py::handle obj);

// Writes one line (the text and "\n") to sys.stdout and flushes at once.
void print_line(py::handle text);
void print_line(std::string_view native_text);
// Writes the text as it stands (no line end) to sys.stdout and flushes.
void write_raw(std::string_view native_text);

// The status line kept below the console lines on a terminal (null: none).
// While one is shown, print_line writes each line in its place and draws
// it again below, in one write.
void set_status_line(progress::StatusLine* status);
progress::StatusLine* status_line();
// What print_line does when standard output is gone (its reader closed the
// pipe): call `handler`, which ends the process. Without one, the host's
// error propagates.
void on_output_closed(void (*handler)());

// The host's str.lower for non-ASCII texts, as a core callback. The result
// is a comparison key (UTF-8, undecodable bytes as their escape code
// points), not a path: its bytewise order is the code point order.
LowerFn host_lower();

// Converts core exceptions (platform::OsError, text::DecodeError) into the
// host's OSError / UnicodeDecodeError. Call inside a catch block.
[[noreturn]] void rethrow_as_host();

// Runs f and turns core failures into host exceptions.
template <class F>
decltype(auto) guarded(F&& f) {
  try {
    return f();
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (...) {
    rethrow_as_host();
  }
}

// The trimmed, non-blank entries of a file list (UTF-8, or UTF-16 with its
// byte-order mark; native texts). A missing or unreadable file raises the
// host's OSError; content that is not valid text raises UnicodeDecodeError
// over the file's bytes, noting the file.
std::vector<std::string> file_list_entries(const std::string& native_path);

// The entries of a run's file list. A list that cannot be read (missing, a
// folder, access denied) calls `fail` with one line naming it and the
// system's reason, and status 1; one that is not text (a NUL byte: most often
// UTF-16 saved without its byte-order mark; invalid UTF-8 or UTF-16), with
// one line naming its first bad line, and status 2. `fail` must not return.
using ListFail = void (*)(std::string_view message, int status);
std::vector<std::string> run_list_entries(const std::string& native_path, ListFail fail);

// Adds a note (PEP 678) to the exception currently being raised.
void add_note(py::error_already_set& err, const std::string& note);

}  // namespace tarnvale::host
