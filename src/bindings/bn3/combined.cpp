// --combined_table: its place checked before an analysis starts (never a
// recording, the file list, a result table, a folder of the run's tables or
// another file, and a place that can be written), and one table of the whole season, rebuilt at the end of
// an analysis from the result table of every listed recording, through the
// core's combiner (streamed, taken whole or not at all per table).
#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"

#include <optional>
#include <unordered_set>
#include <string>
#include <vector>

#include "bindings/host.hpp"
#include "bindings/shared_names.hpp"
#include "core/tables/combine.hpp"
#include "core/tables/raven.hpp"
#include "core/time/header.hpp"
#include "core/paths/ospath.hpp"
#include "core/paths/paths.hpp"
#include "core/os/place.hpp"
#include "core/os/platform.hpp"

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

// What `target` is of the listed entries ("a listed recording", "the
// result table of REC", with --raven_tables "the selection table of REC"),
// empty when none.
std::string listed_entry_at(const std::string& target, const RunState& naming, const std::vector<std::string>& listed,
                            const std::string& cwd) {
  for (const std::string& rec : listed) {
    if (combine::same_entry(target, rec, cwd)) return "a listed recording";
    const std::string table = result_name_native(naming, rec);
    if (combine::same_entry(target, table, cwd)) return "the result table of " + rec;
    if (naming.raven && combine::same_entry(target, raven::table_name(table), cwd))
      return "the selection table of " + rec;
  }
  return {};
}

// `target` spelled from the output folder when, its existing folders
// resolved through their links, it lies in it (through a link to the
// output folder, or another spelling of its letters where the file system
// folds them); else as it is.
std::string in_output_terms(const std::string& target, const std::string& out_dir, const std::string& cwd) {
  const std::string t = paths::normpath(platform::resolved(target, cwd), kNativeFlavor);
  const std::string o = paths::normpath(platform::resolved(out_dir, cwd), kNativeFlavor);
  if (t.size() < o.size()) return target;
  const std::string_view head = std::string_view(t).substr(0, o.size());
  const bool folds = head != o && platform::folds_case(o);
  if (head != o && !(folds && host::host_lower()(head) == host::host_lower()(o))) return target;
  if (t.size() == o.size()) return out_dir;
  if (!paths::is_sep(t[o.size()], kNativeFlavor)) return target;
  return paths::join(out_dir, std::string_view(t).substr(o.size() + 1), kNativeFlavor);
}

// What `target` is of the folders the run puts its tables into when it does
// not exist yet (the run makes it before the combined table is written):
// the output folder, or a folder above a table (above the output folder or,
// with --keep_folders, a sub-folder of it); empty when none.
std::string table_folder_at(const std::string& target_text, const RunState& naming,
                            const std::vector<std::string>& listed, const std::string& cwd) {
  const std::string target = in_output_terms(target_text, naming.out_dir, cwd);
  const LowerFn lower = host::host_lower();
  auto key = [&](std::string_view p) {
    return shared_names::same_file_key(paths::normpath(paths::absolute(p, cwd, kNativeFlavor), kNativeFlavor),
                                       lower);
  };
  const std::string folder = key(target);
  if (folder == key(naming.out_dir)) return "the output folder";
  const std::string below = folder.empty() || paths::is_sep(folder.back(), kNativeFlavor)
                                ? folder
                                : folder + (kNativeFlavor == Flavor::Windows ? '\\' : '/');
  for (const std::string& rec : listed)
    if (key(result_name_native(naming, rec)).starts_with(below)) return "a folder the result tables go into";
  return {};
}

std::string unfit_message(const combine::Fitness& f, const std::string& target) {
  switch (f.why) {
    case combine::Unfit::kFolder:
      return "--combined_table is a folder: " + target;
    case combine::Unfit::kNotCombined:
      return "--combined_table is a file that is not a combined table: " + target;
    case combine::Unfit::kUnwritable:
      return "--combined_table cannot be written: " + target + " (" + platform::reason_text(f.code) + ")";
    case combine::Unfit::kNone:
      break;
  }
  return {};
}

// The entries of `gone` whose tables no listed recording and no earlier
// entry of `gone` names: each table is taken once.
std::vector<std::string_view> gone_once(const RunState& naming, const TextList& listed,
                                        const std::vector<std::string>& gone) {
  std::vector<std::string_view> out;
  if (gone.empty()) return out;
  const LowerFn lower = host::host_lower();
  const std::string cwd = host::guarded([] { return platform::cwd(); });
  auto key = [&](std::string_view rec) {
    return shared_names::same_file_key(
        paths::normpath(paths::absolute(result_name_native(naming, rec), cwd, kNativeFlavor), kNativeFlavor), lower);
  };
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < listed.size(); ++i) seen.insert(key(listed[i]));
  for (const std::string& entry : gone)
    if (seen.insert(key(entry)).second) out.push_back(entry);
  return out;
}

// The combined table at `target` (its folder made where missing) from the
// tables of the listed recordings that contribute. Throws platform::OsError
// when the system will not take it.
combine::Totals combine_into(const std::string& target, const std::string& folder, const RunState& naming,
                             const TextList& listed, const std::function<bool(std::size_t)>& contributes,
                             const StartFn& start_of, const std::vector<std::string>& gone, std::size_t* missing) {
  if (!folder.empty()) platform::make_dirs(folder);
  combine::Combiner c(target);
  UnfinishedFile unfinished(c.temp());
  std::string table;
  const std::vector<std::string_view> moved = gone_once(naming, listed, gone);
  const std::size_t count = listed.size() + moved.size();
  for (std::size_t i = 0; i < count; ++i) {
    // A cancel is honoured between tables (a slow share may take a while
    // for each).
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (i < listed.size() && !contributes(i)) continue;
    const std::string_view rec = i < listed.size() ? listed[i] : moved[i - listed.size()];
    table = result_name_native(naming, rec);
    // A recording moved away tells its start by its name alone.
    const start_time::Start start = i < listed.size() ? start_of(i) : start_time::recording_start(std::string(rec));
    switch (c.add(rec, table, start)) {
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
}

}  // namespace

void check_combined_table(const py::object& path_arg, const RunState& naming, const std::vector<std::string>& listed,
                          const py::object& file_list) {
  const std::string target = host::to_native(path_arg);
  const std::string cwd = host::guarded([] { return platform::cwd(); });
  const std::string what = listed_entry_at(target, naming, listed, cwd);
  if (!what.empty()) usage_exit("--combined_table is " + what + ": " + target);
  if (is_nonempty_text(file_list) && combine::same_entry(target, host::to_native(file_list), cwd))
    usage_exit("--combined_table is the file list: " + target);
  const std::string refusal = unfit_message(combine::check_target(target), target);
  if (!refusal.empty()) usage_exit(refusal);
  const std::string folder = table_folder_at(target, naming, listed, cwd);
  if (!folder.empty()) usage_exit("--combined_table is " + folder + ": " + target);
}

bool write_combined_table(const py::object& path_arg, const RunState& naming, const TextList& listed,
                          const std::function<bool(std::size_t)>& contributes, const StartFn& start_of,
                          const std::vector<std::string>& gone,
                          std::size_t* missing_out) {
  std::size_t missing = 0;
  const std::string target = host::to_native(path_arg);
  const std::string_view name = paths::name(target, kNativeFlavor);
  const std::string folder = target.substr(0, target.size() - name.size());
  std::optional<int> refused;  // the system's reason, when it would not take the table
  combine::Totals totals = host::guarded([&] {
    try {
      return combine_into(target, folder, naming, listed, contributes, start_of, gone, &missing);
    } catch (const platform::OsError& e) {
      refused = e.code;
      return combine::Totals{};
    }
  });
  if (refused) {
    // The season's tables are all in place; only the combined table is not.
    error_line("--combined_table could not be written: " + target + " (" + platform::reason_text(*refused) + ")");
    return false;
  }
  host::print_line("Combined " + std::to_string(totals.tables) + " tables (" + std::to_string(totals.rows) +
                   " rows) into " + target);
  if (missing > 0)
    host::print_line(std::to_string(missing) + " of " + std::to_string(listed.size() + gone.size()) +
                     " listed recordings have no result table yet and add no rows");
  if (missing_out) *missing_out = missing;
  return true;
}

// ---- --combined_table hook -------------------------------------------------
// Once the analysis has ended, completed or failed (a cancel ends the process
// before this), the combined table is rebuilt from the tables of every listed
// recording that has a result in this season (see Season).
int analyse(const py::object& args) {
  const double started = wall_clock();
  const bool combined = is_nonempty_text(args.attr("combined_table"));
  Season season;
  RunSummary summary;
  int status = analyse_recordings(args, combined ? &season : nullptr, summary);
  // A run that listed no recording leaves a combined table already there as
  // it was (an empty folder where the season's drive was not mounted).
  const bool listed = !season.files.empty();
  if (combined && (listed || platform::kind_of_noexcept(host::to_native(args.attr("combined_table"))) ==
                                 platform::Kind::kNone)) {
    const std::vector<char> takes = season.contributions();
    if (!write_combined_table(args.attr("combined_table"), *season.st, season.files,
                              [&](std::size_t i) { return takes[i] != 0; },
                              [&](std::size_t i) { return listed_start(season.run_to_season, season.st.get(), i,
                                                                       season.files[i]); },
                              season.gone))
      status = 1;
  }
  // The run's last line, after the combined table's.
  print_closing_line(summary, started);
  return status;
}
// ---- end of the --combined_table hook ---------------------------------------


}  // namespace tarnvale::bn3
