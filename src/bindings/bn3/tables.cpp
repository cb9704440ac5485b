// The result tables of one analysis job as a whole: how they are named
// (--keep_folders), which recordings of the list would share one, the
// sub-folders they go into, and whether a table is complete.
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"
#include "bindings/host.hpp"
#include "bindings/shared_names.hpp"
#include "core/csv.hpp"
#include "core/durable.hpp"
#include "core/ospath.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/table_names.hpp"

namespace py = pybind11;

namespace tarnvale::bn3 {

void set_table_naming(RunState& st, const py::object& args) {
  st.naming = TableNaming{};
  st.naming.keep_folders = py::bool_(py::getattr(args, "keep_folders", py::bool_(false)));
  if (!st.naming.keep_folders) return;
  py::object file_list = args.attr("file_list");
  if (!is_nonempty_text(file_list)) st.naming.root = host::to_native(args.attr("input"));
  st.naming.cwd = host::guarded([] { return platform::cwd(); });
}

std::size_t report_shared_tables(const RunState& st, const std::vector<std::string>& files) {
  std::string note = "the last one written replaces the others";
  if (!st.naming.keep_folders) note += "; --keep_folders keeps them apart";
  return shared_names::report(
      files, [&st](std::string_view audio) { return result_name_native(st, audio); }, "table", note);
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
  return csv::table_complete(result_name_native(st, audio));
}

}  // namespace tarnvale::bn3
