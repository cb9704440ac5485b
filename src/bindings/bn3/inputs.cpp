// Recording lists (folder walk, file lists) and result tables as the runner
// sees them: the host-facing side of the core's discovery and table writer.
#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"
#include "bindings/engine.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "bindings/host.hpp"
#include "core/tables/csv.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"
#include "core/tables/table_names.hpp"
#include "core/text/text.hpp"
#include "core/walk/walk.hpp"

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
std::string listed_file(const std::string& entry, platform::FileStamp& stamp, std::optional<platform::FileId>* id) {
  for (std::string_view candidate : text::entry_candidates(entry, kNativeFlavor != Flavor::Windows)) {
    std::string path(candidate);
    if (host::guarded([&] { return platform::kind_and_stamp(path, stamp, id); }) == platform::Kind::kFile)
      return path;
  }
  return {};
}

// The path an entry that names no file stands for: the path inside its
// double quotes when it is wrapped so, else the entry.
std::string listed_path(const std::string& entry) {
  const std::string_view inner = text::unquoted(entry);
  return paths::pure_text(inner.empty() ? std::string_view(entry) : inner, kNativeFlavor);
}

// What a list's entries name, with each recording's stamp and identity (a
// run's list only).
struct Resolved {
  std::vector<std::string> files;
  std::vector<platform::FileStamp> stamps;
  std::vector<std::optional<platform::FileId>> ids;
  std::vector<std::string> gone;  // the entries that name no file, as listed
};

// Appends the recording an entry names; false when it names none.
bool resolve_entry(const std::string& entry, Resolved& out, bool run) {
  platform::FileStamp stamp;
  std::optional<platform::FileId> id;
  std::string found = listed_file(entry, stamp, run ? &id : nullptr);
  if (found.empty()) return false;
  // Most entries are already in their pure form: moved, not copied, so a
  // long list is held once.
  std::string pure = paths::pure_text(found, kNativeFlavor);
  out.files.push_back(pure == found ? std::move(found) : std::move(pure));
  if (run) {
    out.stamps.push_back(stamp);
    out.ids.push_back(id);
  }
  return true;
}

// The recordings of a list, "Not found, skipped" printed for each entry that
// names none. With `list` (the path of a run's list), those lines wait for
// the first entry that is found: a list none of whose entries exists (a
// drive that is not plugged in) is no empty season, and ends the run as a
// usage error of one line before anything is written.
Resolved resolve_entries(const std::vector<std::string>& entries, const std::string* list) {
  Resolved out;
  out.files.reserve(entries.size());
  if (list) {
    out.stamps.reserve(entries.size());
    out.ids.reserve(entries.size());
  }
  std::vector<std::size_t> held;  // missing entries before the first one found
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (resolve_entry(entries[i], out, list != nullptr)) {
      for (std::size_t m : held) host::print_line("Not found, skipped: " + entries[m]);
      held.clear();
    } else if (list && out.files.empty()) {
      held.push_back(i);
      out.gone.push_back(listed_path(entries[i]));
    } else {
      host::print_line("Not found, skipped: " + entries[i]);
      if (list) out.gone.push_back(listed_path(entries[i]));
    }
  }
  if (!held.empty())
    usage_exit("the file list " + *list + " names no recording that exists (" + std::to_string(held.size()) +
               " entries; the first: " + entries[held.front()] + ")");
  return out;
}

// The entries of a run's file list: a list that cannot be read, or is not
// text, ends the run with one line.
std::vector<std::string> run_list_entries(const std::string& path) {
  return host::run_list_entries(path, [](std::string_view message, int status) { usage_exit(message, status); });
}

}  // namespace

std::vector<std::string> read_file_list_native(const py::object& list_path) {
  std::vector<std::string> entries = host::file_list_entries(host::to_native(list_path));
  return resolve_entries(entries, nullptr).files;
}

std::vector<std::string> read_file_list_run(const py::object& list_path, std::vector<platform::FileStamp>& stamps,
                                            std::vector<std::optional<platform::FileId>>& ids,
                                            std::vector<std::string>* gone) {
  const std::string path = host::to_native(list_path);
  Resolved found = resolve_entries(run_list_entries(path), &path);
  stamps = std::move(found.stamps);
  ids = std::move(found.ids);
  if (gone) *gone = std::move(found.gone);
  return std::move(found.files);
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

std::string unread_suffix_line(const TextList& files, const engine::InputCheck& check) {
  std::vector<std::pair<std::string, std::size_t>> counts;  // suffix as the library compares it, recordings
  std::size_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (check.reads_suffix(files[i])) continue;
    const std::string suffix = engine::InputCheck::library_suffix(files[i]);
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == suffix; });
    if (it == counts.end()) counts.emplace_back(suffix, 0), it = counts.end() - 1;
    ++it->second;
    ++total;
  }
  if (total == 0) return {};
  std::string names;
  bool aif = false;
  for (auto& [suffix, n] : counts) {
    aif = aif || suffix == ".AIF";
    std::string shown = suffix.empty() ? "(none)" : suffix;
    for (char& c : shown)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    names += (names.empty() ? "" : ", ") + shown + " " + std::to_string(n);
  }
  return std::to_string(total) + (total == 1 ? " recording" : " recordings") +
         " will be reported \"Could not read\": the BirdNET library does not read the suffix " +
         (counts.size() == 1 ? names.substr(0, names.rfind(' ')) : "of each (" + names + ")") +
         (aif ? "; rename AIFF recordings to .aiff" : "");
}

}  // namespace tarnvale::bn3
