// The result tables of one analysis job as a whole: how they are named
// (--keep_folders), which recordings of the list would share one, the
// sub-folders they go into, whether a table is complete, and the selection
// table beside each (--raven_tables), written before its result table.
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"
#include "bindings/host.hpp"
#include "core/csv.hpp"
#include "core/durable.hpp"
#include "core/ospath.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/raven.hpp"
#include "core/table_names.hpp"

namespace py = pybind11;

namespace tarnvale::bn3 {

void set_table_naming(RunState& st, const py::object& args) {
  st.raven.reset();
  if (py::bool_(py::getattr(args, "raven_tables", py::bool_(false))))
    st.raven = raven::band_of(args.attr("fmin").cast<long long>(), args.attr("fmax").cast<long long>(),
                              args.attr("audio_speed").cast<double>());
  st.naming = TableNaming{};
  st.naming.keep_folders = py::bool_(py::getattr(args, "keep_folders", py::bool_(false)));
  if (!st.naming.keep_folders) return;
  py::object file_list = args.attr("file_list");
  if (!is_nonempty_text(file_list)) st.naming.root = host::to_native(args.attr("input"));
  st.naming.cwd = host::guarded([] { return platform::cwd(); });
}

namespace {

// Names that one file system takes as the same file: on Windows letter case
// does not count.
std::string same_file_key(std::string text, const LowerFn& lower) {
  if constexpr (kNativeFlavor == Flavor::Windows) return tarnvale::lower(text, lower);
  return text;
}

}  // namespace

void report_shared_tables(const RunState& st, const std::vector<std::string>& files) {
  if (files.size() < 2) return;
  const LowerFn lower = host::host_lower();
  const std::string cwd = host::guarded([] { return platform::cwd(); });
  auto key = [&](std::size_t i) { return same_file_key(result_name_native(st, files[i]), lower); };
  auto identity = [&](std::size_t i) {
    return same_file_key(paths::normpath(paths::absolute(files[i], cwd, kNativeFlavor), kNativeFlavor), lower);
  };
  for (const std::vector<std::size_t>& group : table_names::shared_groups(files.size(), key, identity)) {
    std::string line = std::to_string(group.size()) + " recordings share the result table " +
                       result_name_native(st, files[group.front()]) + " (the last one written replaces the others";
    if (!st.naming.keep_folders) line += "; --keep_folders keeps them apart";
    line += "):";
    const char* sep = " ";
    for (std::size_t i : group) {
      line += sep;
      line += files[i];
      sep = " | ";
    }
    host::print_line(line);
  }
}

void make_table_folders(const RunState& st, const std::vector<std::string>& files) {
  if (!st.naming.keep_folders) return;
  std::unordered_set<std::string> made;
  std::string last;
  host::guarded([&] {
    for (const std::string& p : files) {
      std::string folder = durable::parent_of(result_name_native(st, p));
      if (folder == last) continue;
      last = folder;
      if (made.insert(folder).second) durable::make_folders(folder);
    }
    return 0;
  });
}

bool has_complete_table(const RunState& st, std::string_view audio) {
  const std::string table = result_name_native(st, audio);
  return csv::table_complete(table) && (!st.raven || raven::table_complete(raven::table_name(table)));
}

void write_header_only_tables(const RunState& st, const std::string& table) {
  if (st.raven) {
    raven::TableWriter selections(raven::table_name(table), *st.raven);
    selections.commit();
  }
  csv::TableWriter empty(table);
  empty.commit();
}

}  // namespace tarnvale::bn3
