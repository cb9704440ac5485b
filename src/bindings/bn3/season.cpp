// The two steps a season split over many runs (contrib/slurm) needs from the
// runner itself, so that it lists and combines exactly as an analysis does:
// listing the recordings an analysis would take (--list_only), and the
// season's combined table from the tables in place, analysing nothing
// (--update_combined).
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"
#include "bindings/host.hpp"
#include "bindings/shared_names.hpp"
#include "core/paths/ospath.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"
#include "core/time/header.hpp"

namespace py = pybind11;

namespace tarnvale::bn3 {

namespace {

// --list_only's status when recordings would share a table.
constexpr int kSharedTables = 3;

// The recordings an analysis with these options would take, as listed (for
// a file list, `ids` tells which entries name one file).
std::vector<std::string> listed_recordings(const py::object& args, std::vector<std::optional<platform::FileId>>& ids,
                                           std::vector<std::string>* gone = nullptr) {
  std::vector<platform::FileStamp> stamps;
  if (is_nonempty_text(args.attr("file_list"))) return read_file_list_run(args.attr("file_list"), stamps, ids, gone);
  return collect_audio_run(args.attr("input"), stamps);
}

// Each recording once, at its first entry: a later entry that names the
// same place (the same line again, a relative and an absolute path of it)
// is dropped, as an analysis analyses such a recording once for its one
// table; one line names each recording listed again. `ids`, where not
// empty, is indexed like `files` and kept so.
void list_each_once(std::vector<std::string>& files, std::vector<std::optional<platform::FileId>>& ids) {
  const std::string cwd = host::guarded([] { return platform::cwd(); });
  const LowerFn lower = host::host_lower();
  std::unordered_map<std::string, std::size_t> seen;  // place -> position in the kept list
  std::vector<std::pair<std::size_t, std::string>> again;  // (entries dropped, all its entries)
  std::vector<std::size_t> again_at;                       // position -> index in `again`, or npos
  std::size_t kept = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string place =
        shared_names::same_file_key(paths::normpath(paths::absolute(files[i], cwd, kNativeFlavor), kNativeFlavor), lower);
    auto [it, fresh] = seen.emplace(std::move(place), kept);
    if (fresh) {
      again_at.push_back(std::string::npos);
      if (kept != i) {
        if (!ids.empty()) ids[kept] = ids[i];
        files[kept] = std::move(files[i]);
      }
      ++kept;
      continue;
    }
    std::size_t& g = again_at[it->second];
    if (g == std::string::npos) {
      g = again.size();
      again.emplace_back(0, files[it->second]);
    }
    ++again[g].first;
    again[g].second += " | " + files[i];
  }
  files.resize(kept);
  if (!ids.empty()) ids.resize(kept);
  for (const auto& [count, entries] : again)
    host::print_line(std::to_string(count + 1) + " entries of the list name one recording, analysed once for 1 table(s): " +
                     entries);
}

// Console lines go to standard error while it lives (standard output
// carries the list).
class LinesToStderr {
 public:
  LinesToStderr() : sys_(py::module_::import("sys")), stdout_(sys_.attr("stdout")) {
    sys_.attr("stdout") = sys_.attr("stderr");
  }
  ~LinesToStderr() { sys_.attr("stdout") = stdout_; }
  LinesToStderr(const LinesToStderr&) = delete;
  LinesToStderr& operator=(const LinesToStderr&) = delete;

 private:
  py::module_ sys_;
  py::object stdout_;
};

}  // namespace

int list_recordings(const py::object& args) {
  std::vector<std::string> files;
  {
    LinesToStderr lines;
    std::vector<std::optional<platform::FileId>> ids;
    files = listed_recordings(args, ids);
    const std::string cwd = host::guarded([] { return platform::cwd(); });
    for (std::string& f : files) f = paths::absolute(f, cwd, kNativeFlavor);
    list_each_once(files, ids);
    // Named as a run over a list of these absolute paths names them.
    RunState st;
    st.out_dir = host::to_native(args.attr("output"));
    set_table_naming(st, args);
    st.naming.root.clear();
    // The combined table the season will be given, refused now rather than
    // after the season.
    if (is_nonempty_text(args.attr("combined_table")))
      check_combined_table(args.attr("combined_table"), st, files, args.attr("file_list"));
    const std::vector<std::string> shared = shared_table_lines(st, files, ids);
    for (const std::string& line : shared) host::print_line(line);
    if (!shared.empty()) return kSharedTables;
  }
  std::string out;
  for (const std::string& f : files) {
    out += f;
    out += '\0';
  }
  py::object stdout_ = py::module_::import("sys").attr("stdout");
  stdout_.attr("flush")();
  stdout_.attr("buffer").attr("write")(py::bytes(out));
  stdout_.attr("buffer").attr("flush")();
  return 0;
}

int combine_tables(const py::object& args) {
  RunState st;
  st.out_dir = host::to_native(args.attr("output"));
  set_table_naming(st, args);
  std::vector<std::optional<platform::FileId>> ids;
  std::vector<std::string> gone;  // listed, no longer there: their tables still count
  std::vector<std::string> files = listed_recordings(args, ids, &gone);
  list_each_once(files, ids);
  check_combined_table(args.attr("combined_table"), st, files, args.attr("file_list"));
  const TextList listed(files);
  std::vector<std::string>().swap(files);
  std::size_t missing = 0;
  const StartFn start_of = [&](std::size_t i) { return start_time::recording_start(std::string(listed[i])); };
  if (!write_combined_table(args.attr("combined_table"), st, listed, [](std::size_t) { return true; }, start_of, gone,
                            &missing))
    return 1;
  // A season with recordings that have no table is not complete: the
  // scheduler shows the combine job failed.
  return missing == 0 ? 0 : 1;
}

}  // namespace tarnvale::bn3
