// The runner options a season split over a job array (contrib/slurm) hands
// to every task, checked once when the array is submitted (--task_check,
// not in the help) rather than failing every task: the options the recipe
// sets itself, or that would make a task do other work than analysing its
// share, are refused in one line; the rest are checked as an analysis
// checks them (the species list read). What passes is printed back for the
// tasks, each item ended by a NUL byte, as the runner's own option names
// (an option with its value as one item, "--lat=-33.5"), a path value made
// absolute against the current folder, so that a task started elsewhere
// reads the same file.
#include <string>
#include <utility>

#include "bindings/bn3/bn3.hpp"
#include "bindings/host.hpp"
#include "core/os/platform.hpp"
#include "core/paths/paths.hpp"

namespace py = pybind11;

namespace tarnvale::bn3 {

namespace {

// Options a task never takes, with the line that says why.
const std::pair<const char*, const char*> kNotForTasks[] = {
    {"input", "an INPUT is not a task option: each task analyses its share (give FOLDER or --file_list to "
              "submit.sh, before --)"},
    {"file_list", "--file_list is not a task option: each task analyses its share (give it to submit.sh, "
                  "before --)"},
    {"output", "-o is not a task option: every task writes into submit.sh's -o OUTPUT"},
    {"combined_table", "--combined_table is not a task option (each task would rewrite it with its own share): "
                       "give it to submit.sh before --"},
    {"list_only", "--list_only is not a task option: submit.sh lists the season itself"},
    {"update_combined", "--update_combined is not a task option: submit.sh --combined_table asks for it"},
    {"taxonomy", "--taxonomy is not a task option: each task analyses its share"},
    {"species_list", "--species_list is not a task option: each task analyses its share"},
    {"task_check", ""},
};

// Options whose value is a file the task reads.
constexpr const char* kPathOptions[] = {"slist"};

bool given(const py::object& value) { return !value.is_none() && py::bool_(value); }

bool is_path_option(const std::string& dest) {
  for (const char* name : kPathOptions)
    if (dest == name) return true;
  return false;
}

// The options that differ from their defaults, as the task gets them.
std::string task_options(const py::object& parser, const py::object& args) {
  const std::string cwd = host::guarded([] { return platform::cwd(); });
  std::string out;
  for (py::handle action : parser.attr("_actions")) {
    py::list flags = action.attr("option_strings");
    const std::string dest = py::str(action.attr("dest"));
    if (flags.empty() || dest == "help" || dest == "task_check") continue;
    py::object value = args.attr(dest.c_str());
    if (value.equal(action.attr("default"))) continue;
    out += host::to_native(flags[flags.size() - 1]);
    if (!py::int_(0).equal(action.attr("nargs"))) {  // one item, whatever the value begins with
      std::string text = host::to_native(py::str(value));
      if (is_path_option(dest)) text = paths::absolute(text, cwd, kNativeFlavor);
      out += '=' + text;
    }
    out += '\0';
  }
  return out;
}

}  // namespace

int check_task_options(const py::object& parser, const py::object& args) {
  for (const auto& [dest, line] : kNotForTasks)
    if (*line && given(args.attr(dest))) usage_exit(line);
  check_run_options(parser, args);
  SpeciesFilter filter(args);  // reads --slist as the task will
  py::object stdout_ = py::module_::import("sys").attr("stdout");
  stdout_.attr("flush")();
  stdout_.attr("buffer").attr("write")(py::bytes(task_options(parser, args)));
  stdout_.attr("buffer").attr("flush")();
  return 0;
}

}  // namespace tarnvale::bn3
