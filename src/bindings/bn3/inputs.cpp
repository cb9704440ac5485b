// Recording lists (folder walk, file lists) and result tables as the runner
// sees them: the host-facing side of the core's discovery and table writer.
#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"

#include "bindings/host.hpp"
#include "core/csv.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/table_names.hpp"
#include "core/text.hpp"
#include "core/walk.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarnvale::bn3 {

py::list native_list(const std::vector<std::string>& items) {
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = host::to_str(items[i]);
  return out;
}

namespace {

// Lets the host run its signal handlers between folders, so a cancel
// request is honoured during a long walk of a slow share.
void run_signal_handlers() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

std::vector<std::string> collect_audio_native(const py::object& inp) {
  std::string root = host::to_native(inp);
  return host::guarded([&] { return walk::collect_audio(root, host::host_lower(), run_signal_handlers); });
}

py::list collect_audio_list(const py::object& inp) {
  std::string root = host::to_native(inp);
  py::list out;
  // Each path becomes a host text as soon as its place is known, while the
  // walk's threads are still listing later folders.
  host::guarded([&] {
    walk::collect_audio_to(root, host::host_lower(), run_signal_handlers, {}, [&out](std::string&& p) {
      py::str s = host::to_str(p);
      if (PyList_Append(out.ptr(), s.ptr()) != 0) throw py::error_already_set();
    });
  });
  return out;
}

namespace {

// The recording an entry names, when it names an existing file (the entry,
// or the path inside the double quotes "Copy as path" writes around it).
// Empty when it names none.
std::string listed_file(const std::string& entry, platform::FileStamp& stamp) {
  for (std::string_view candidate : text::entry_candidates(entry, kNativeFlavor != Flavor::Windows)) {
    std::string path(candidate);
    if (host::guarded([&] { return platform::kind_and_stamp(path, stamp); }) == platform::Kind::kFile) return path;
  }
  return {};
}

std::vector<std::string> resolve_entries(std::vector<std::string>& entries,
                                         std::vector<platform::FileStamp>* stamps) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  if (stamps) stamps->reserve(entries.size());
  platform::FileStamp stamp;
  for (std::string& entry : entries) {
    std::string found = listed_file(entry, stamp);
    if (!found.empty()) {
      // Most entries are already in their pure form: moved, not copied, so a
      // long list is held once.
      std::string pure = paths::pure_text(found, kNativeFlavor);
      out.push_back(pure == found ? std::move(found) : std::move(pure));
      if (stamps) stamps->push_back(stamp);
    } else {
      host::print_line("Not found, skipped: " + entry);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> read_file_list_native(const py::object& list_path) {
  std::vector<std::string> entries = host::file_list_entries(host::to_native(list_path));
  return resolve_entries(entries, nullptr);
}

std::vector<std::string> read_file_list_run(const py::object& list_path, std::vector<platform::FileStamp>& stamps) {
  const std::string path = host::to_native(list_path);
  std::vector<std::string> entries;
  {
    const std::string bytes = host::guarded([&] { return platform::read_file(path); });
    try {
      entries = text::file_list_entries(bytes);
    } catch (const text::ListDecodeError& e) {
      usage_exit("the file list " + path + " is not " + e.encoding_name() + " text (line " +
                 std::to_string(e.line) + "); save it as UTF-8 or UTF-16");
    }
  }
  return resolve_entries(entries, &stamps);
}

std::vector<std::string> collect_audio_run(const py::object& inp, std::vector<platform::FileStamp>& stamps) {
  std::string root = host::to_native(inp);
  std::vector<std::string> out;
  host::guarded([&] {
    walk::collect_audio_stamped(root, host::host_lower(), run_signal_handlers, {},
                                [&](std::string&& p, const platform::FileStamp& stamp) {
                                  out.push_back(std::move(p));
                                  stamps.push_back(stamp);
                                });
  });
  return out;
}

std::string result_name_native(const RunState& st, std::string_view audio) {
  if (st.naming.keep_folders)
    return table_names::kept_result_name(st.out_dir, st.naming.root, audio, st.naming.cwd, kNativeFlavor);
  return paths::result_name(st.out_dir, audio, kNativeFlavor);
}

namespace {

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

}  // namespace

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

py::tuple split_label(const py::object& label) {
  if (!PyUnicode_Check(label.ptr()))
    throw py::type_error(std::string("species label must be text, not ") + Py_TYPE(label.ptr())->tp_name);
  py::str s = py::reinterpret_borrow<py::str>(label);
  py::tuple parts = s.attr("partition")("_");
  py::object latin = parts[0];
  py::object rest = parts[2];
  return py::make_tuple(latin, py::len(rest) ? rest : latin);
}

}  // namespace tarnvale::bn3
