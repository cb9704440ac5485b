// --combined_table: one table of the whole season, rebuilt at the end of an
// analysis from the result table of every listed recording, through the
// core's combiner (streamed, taken whole or not at all per table).
#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"

#include "bindings/host.hpp"
#include "core/combine.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"

namespace py = pybind11;

namespace tarnvale::bn3 {

namespace {

// Removes the combined table's temporary file when the run is cancelled
// while it is being written (the cancel ends the process at once).
struct UnfinishedFile {
  explicit UnfinishedFile(const std::string& path) { set_unfinished_file(&path); }
  ~UnfinishedFile() { set_unfinished_file(nullptr); }
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
};

}  // namespace

void write_combined_table(const py::object& path_arg, const RunState& naming, const TextList& listed,
                          const std::function<bool(std::size_t)>& contributes, std::size_t* missing) {
  const std::string target = host::to_native(path_arg);
  const std::string_view name = paths::name(target, kNativeFlavor);
  const std::string folder = target.substr(0, target.size() - name.size());
  combine::Totals totals = host::guarded([&] {
    if (!folder.empty()) platform::make_dirs(folder);
    combine::Combiner c(target);
    UnfinishedFile unfinished(c.temp());
    std::string table;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      // A cancel is honoured between tables (a slow share may take a while
      // for each).
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (!contributes(i)) continue;
      table = result_name_native(naming, listed[i]);
      switch (c.add(listed[i], table)) {
        case combine::Added::kCombined:
          break;
        case combine::Added::kMissing:
          if (missing) ++*missing;
          break;
        case combine::Added::kIncomplete:
          host::print_line("Not combined, not a complete result table: " + table);
          break;
        case combine::Added::kUnreadable:
          host::print_line("Not combined, could not read " + table);
          break;
      }
    }
    c.commit();
    return combine::Totals{c.tables(), c.rows()};
  });
  host::print_line("Combined " + std::to_string(totals.tables) + " tables (" + std::to_string(totals.rows) +
                   " rows) into " + target);
}

}  // namespace tarnvale::bn3
