// The two steps a season split over many runs (contrib/slurm) needs from the
// runner itself, so that it lists and combines exactly as an analysis does:
// listing the recordings an analysis would take (--list_only), and the
// season's combined table from the tables in place, analysing nothing
// (--update_combined).
#include <optional>
#include <string>
#include <vector>

#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"
#include "bindings/host.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"

namespace py = pybind11;

namespace tarnvale::bn3 {

namespace {

// --list_only's status when recordings would share a table.
constexpr int kSharedTables = 3;

// The recordings an analysis with these options would take, as listed (for
// a file list, `ids` tells which entries name one file).
std::vector<std::string> listed_recordings(const py::object& args, std::vector<std::optional<platform::FileId>>& ids) {
  std::vector<platform::FileStamp> stamps;
  if (is_nonempty_text(args.attr("file_list"))) return read_file_list_run(args.attr("file_list"), stamps, ids);
  return collect_audio_run(args.attr("input"), stamps);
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
  std::vector<std::string> files = listed_recordings(args, ids);
  check_combined_table(args.attr("combined_table"), st, files, args.attr("file_list"));
  const TextList listed(files);
  std::vector<std::string>().swap(files);
  std::size_t missing = 0;
  if (!write_combined_table(args.attr("combined_table"), st, listed, [](std::size_t) { return true; }, &missing))
    return 1;
  if (missing > 0)
    host::print_line(std::to_string(missing) + " of " + std::to_string(listed.size()) +
                     " recordings have no result table yet and add no rows");
  return 0;
}

}  // namespace tarnvale::bn3
