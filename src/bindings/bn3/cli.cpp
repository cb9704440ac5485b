// The command line and dispatch: parsing, validation, console set-up, the
// signal (and console close) handlers, one job, and the process exit status.
#include "bindings/bn3/bn3.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/os/durable.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarnvale::bn3 {

constexpr std::string_view kDescription = "BirdNET V3.0 for Tarnvale";

namespace {

// The terminal width argparse's help formatter asks shutil for: COLUMNS when
// it holds a positive integer, else the width of the terminal behind the
// original standard output, else 80. Read here, the help and usage texts are
// laid out exactly as before without importing shutil (and the compression
// modules it brings), a tenth of the start-up of `-h`.
py::object terminal_columns() {
  py::object os = py::module_::import("os");
  py::object zero = py::int_(0);
  py::object text = os.attr("environ").attr("get")("COLUMNS");
  if (!text.is_none()) {
    try {
      py::object columns = py::module_::import("builtins").attr("int")(text);
      if (columns > zero) return columns;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  try {
    py::object stdout_ = py::module_::import("sys").attr("__stdout__");
    py::object columns = os.attr("get_terminal_size")(stdout_.attr("fileno")()).attr("columns");
    if (columns > zero) return columns;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
  }
  return py::int_(80);
}

// argparse's help formatter wraps each text with textwrap, whose import is a
// twentieth of the start-up of `-h`. A text that fits its width (all of the
// runner's, at any ordinary width) is one line however it is wrapped, so it
// is laid out here: whitespace runs as one space, the ends stripped, as
// argparse does first. Any other goes to textwrap as argparse would.
std::string one_spaced(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::size_t code_points(const std::string& utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void lay_out_short_texts(py::object& formatter) {
  formatter.attr("_split_lines") = py::cpp_function([](py::str text, std::size_t width) -> py::object {
    const std::string line = one_spaced(host::to_text_bytes(text));
    if (!line.empty() && code_points(line) <= width) {
      py::list lines;
      lines.append(host::to_str(line));
      return lines;
    }
    return py::module_::import("textwrap").attr("wrap")(host::to_str(line), width);
  });
  formatter.attr("_fill_text") = py::cpp_function([](py::str text, std::size_t width, py::str indent) -> py::object {
    const std::string line = one_spaced(host::to_text_bytes(text));
    const std::string lead = host::to_text_bytes(indent);
    if (!line.empty() && code_points(lead) + code_points(line) <= width) return host::to_str(lead + line);
    return py::module_::import("textwrap").attr("fill")(host::to_str(line), width, "initial_indent"_a = indent,
                                                         "subsequent_indent"_a = indent);
  });
}

py::object build_parser() {
  py::object argparse = py::module_::import("argparse");
  py::object builtins = py::module_::import("builtins");
  py::object as_float = builtins.attr("float");
  py::object as_int = builtins.attr("int");
  // argparse makes a formatter for every option and text; each gets the
  // width argparse would choose itself at that moment.
  py::object help_formatter = argparse.attr("HelpFormatter");
  py::object formatter = py::cpp_function(
      [help_formatter](py::object prog) {
        py::object f = help_formatter(prog, "width"_a = terminal_columns() - py::int_(2));
        lay_out_short_texts(f);
        return f;
      },
      py::name("formatter"), "prog"_a);
  py::object p = argparse.attr("ArgumentParser")("description"_a = kDescription, "formatter_class"_a = formatter);
  p.attr("add_argument")("input", "nargs"_a = "?");
  p.attr("add_argument")("-o", "--output");
  p.attr("add_argument")("--min_conf", "type"_a = as_float, "default"_a = 0.1);
  p.attr("add_argument")("--overlap", "type"_a = as_float, "default"_a = 0.0);
  p.attr("add_argument")("--fmin", "type"_a = as_int, "default"_a = 0);
  p.attr("add_argument")("--fmax", "type"_a = as_int, "default"_a = 15000);
  p.attr("add_argument")("--audio_speed", "type"_a = as_float, "default"_a = 1.0);
  p.attr("add_argument")("-t", "--threads", "type"_a = as_int, "default"_a = 4);
  p.attr("add_argument")("-b", "--batch_size", "type"_a = as_int, "default"_a = 1);
  p.attr("add_argument")("--skip_existing_results", "action"_a = "store_true");
  p.attr("add_argument")("--species_list");
  p.attr("add_argument")("--lat", "type"_a = as_float);
  p.attr("add_argument")("--lon", "type"_a = as_float);
  p.attr("add_argument")("--week", "type"_a = as_int, "default"_a = -1);
  p.attr("add_argument")("--sf_thresh", "type"_a = as_float, "default"_a = 0.03);
  p.attr("add_argument")("--taxonomy");
  p.attr("add_argument")("--file_list");
  p.attr("add_argument")("--keep_folders", "action"_a = "store_true");
  p.attr("add_argument")("--combined_table");
  p.attr("add_argument")("--filter_by_location", "action"_a = "store_true");
  p.attr("add_argument")("--slist");
  p.attr("add_argument")("--sensitivity", "type"_a = as_float, "default"_a = 1.0);
  p.attr("add_argument")("--raven_tables", "action"_a = "store_true");
  p.attr("add_argument")("--week_by_date", "action"_a = "store_true");
  p.attr("add_argument")("--list_times", "action"_a = "store_true");
  // Steps of a season split over many runs (contrib/slurm), not in the help.
  py::object suppress = argparse.attr("SUPPRESS");
  p.attr("add_argument")("--list_only", "action"_a = "store_true", "help"_a = suppress);
  p.attr("add_argument")("--update_combined", "action"_a = "store_true", "help"_a = suppress);
  p.attr("add_argument")("--task_check", "action"_a = "store_true", "help"_a = suppress);
  return p;
}

void prepare_console() {
  py::object sys = py::module_::import("sys");
  for (const char* name : {"stdout", "stderr"}) {
    py::object stream = sys.attr(name);
    if (stream.is_none() || !py::hasattr(stream, "reconfigure")) continue;
    try {
      stream.attr("reconfigure")("encoding"_a = "utf-8", "errors"_a = "replace");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_ValueError)) throw;
    }
  }
}

// Termination, interrupt and a closed terminal or session (POSIX), a closed
// console window or log-off (Windows): all cancel the same way.
void install_cancel_handlers() {
  py::object signal = py::module_::import("signal");
  py::object handler = py::cpp_function(&stop, py::name("stop"), "_sig"_a, "_frame"_a);
  signal.attr("signal")(signal.attr("SIGTERM"), handler);
  signal.attr("signal")(signal.attr("SIGINT"), handler);
  if (py::hasattr(signal, "SIGHUP")) signal.attr("signal")(signal.attr("SIGHUP"), handler);
  lifetime::on_console_close(&console_closed);
}

// A mistyped INPUT or an unplugged drive is not an empty season. Only
// absence counts; any other failure of the test is met by the walk.
void check_input_exists(const py::object& args) {
  if (is_nonempty_text(args.attr("file_list"))) return;
  const std::string input = host::to_native(args.attr("input"));
  platform::Kind kind = platform::Kind::kFile;
  try {
    kind = platform::kind_of(paths::pure_text(input, kNativeFlavor));
  } catch (const platform::OsError&) {
  }
  if (kind == platform::Kind::kNone) usage_exit("INPUT does not exist: " + input);
}

// The options of an analysis, checked before anything is read or written.
void check_analysis_options(const py::object& parser, const py::object& args) {
  if (!(is_nonempty_text(args.attr("input")) || is_nonempty_text(args.attr("file_list"))) ||
      !is_nonempty_text(args.attr("output")))
    parser.attr("error")("INPUT and -o are required");
  check_run_options(parser, args);
  check_input_exists(args);
}

}  // namespace

void check_run_options(const py::object& parser, const py::object& args) {
  double overlap = args.attr("overlap").cast<double>();
  if (!(overlap >= 0.0 && overlap < 3.0)) parser.attr("error")("overlap must be 0-2.9 s (V3.0 uses 3 s windows)");
  check_filter_options(parser, args);
}

namespace {

// Exactly one job: the taxonomy, else the species list, else the analysis.
int dispatch(const py::object& parser, const py::object& args) {
  if (py::bool_(args.attr("task_check"))) return check_task_options(parser, args);
  if (is_nonempty_text(args.attr("combined_table")) &&
      (is_nonempty_text(args.attr("taxonomy")) || is_nonempty_text(args.attr("species_list"))))
    parser.attr("error")("--combined_table cannot be used with --species_list or --taxonomy");
  if (is_nonempty_text(args.attr("taxonomy"))) return taxonomy(args);
  if (is_nonempty_text(args.attr("species_list"))) {
    if (args.attr("lat").is_none() || args.attr("lon").is_none())
      parser.attr("error")("--species_list needs --lat and --lon");
    return species_list(args);
  }
  if (py::bool_(args.attr("list_times"))) {
    if (!(is_nonempty_text(args.attr("input")) || is_nonempty_text(args.attr("file_list"))))
      parser.attr("error")("--list_times needs INPUT or --file_list");
    check_input_exists(args);
    return list_times(args);
  }
  check_analysis_options(parser, args);
  if (py::bool_(args.attr("list_only"))) return list_recordings(args);
  if (py::bool_(args.attr("update_combined"))) {
    if (!is_nonempty_text(args.attr("combined_table")))
      parser.attr("error")("--update_combined needs --combined_table");
    return combine_tables(args);
  }
  return analyse(args);
}

}  // namespace

int main_entry() {
  py::object parser = build_parser();
  py::object args = parser.attr("parse_args")();
  prepare_console();
  install_cancel_handlers();
  host::on_output_closed(&output_closed);
  try {
    return dispatch(parser, args);
  } catch (const engine::ModelUnavailable& e) {
    error_line(e.what());
    return 1;
  }
}

void usage_exit(std::string_view message, int status) {
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")();
  py::str line = host::to_str(std::string(message));
  parser.attr("exit")(status, py::str("{}: error: {}\n").format(parser.attr("prog"), line));
  throw std::logic_error("argparse's exit returned");  // it raises SystemExit
}

void error_line(const std::string& message) {
  py::object sys = py::module_::import("sys");
  py::object err = sys.attr("stderr");
  if (err.is_none()) return;
  py::object prog = py::module_::import("os").attr("path").attr("basename")(sys.attr("argv")[py::int_(0)]);
  err.attr("write")(py::str("{}: error: {}\n").format(prog, host::to_str(message)));
  err.attr("flush")();
}

namespace {

void flush_streams() {
  py::object sys = py::module_::import("sys");
  for (const char* name : {"stdout", "stderr"}) {
    py::object stream = sys.attr(name);
    if (!stream.is_none()) stream.attr("flush")();
  }
}

}  // namespace

// Before the tracker is ended with the process tree: nothing of the runner's
// (a finalizer, a thread of the engine's still winding down) tells it
// anything more, since telling an ended tracker starts a new one that never
// saw the names it is told to forget and prints a KeyError traceback for each.
void forget_resource_tracker() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("multiprocessing.resource_tracker")) return;
  py::object tracker = modules["multiprocessing.resource_tracker"];
  for (const char* name : {"register", "unregister", "ensure_running"})
    py::setattr(tracker, name, py::cpp_function([](py::args) {}));
}

// The engine keeps queues whose named semaphores are released by the host's
// multiprocessing finalizers at a normal exit. The process ends at once, so
// run the finalizers that a normal exit runs first (those with an exit
// priority): the semaphores are released, and the host's resource tracker
// has nothing left to clean up or warn about. Without multiprocessing in use
// there is nothing to do.
//
// A queue the engine let go is collected on whichever thread allocates next,
// often the queue's own feeder thread, which then unlinks its semaphores and
// tells the tracker after: ending the process between the two leaves the
// tracker warning of names that are gone. So collection stops first, and the
// feeder threads, told to end by the finalizers, get a moment to finish what
// they were doing (a feeder stuck on a pipe nobody reads is not waited for).
//
// After a cancel the tracker has been ended with the rest of the process
// tree: the finalizers then unlink the names without telling it, since
// telling it would start a new tracker that knows none of them and prints a
// traceback for each.
void release_process_resources(bool tracker_ended) {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("multiprocessing.util")) return;
  py::module_::import("gc").attr("disable")();
  py::object util = modules["multiprocessing.util"];
  if (tracker_ended) forget_resource_tracker();
  if (py::hasattr(util, "_run_finalizers")) util.attr("_run_finalizers")(0);

  constexpr auto kFeederWait = std::chrono::seconds(1);
  const auto deadline = std::chrono::steady_clock::now() + kFeederWait;
  py::object threading = py::module_::import("threading");
  for (py::handle thread : threading.attr("enumerate")()) {
    if (py::str(thread.attr("name")).cast<std::string>() != "QueueFeederThread") continue;
    const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0) break;
    thread.attr("join")(left.count());
  }
}

void run_entry() {
  int status = 0;
  try {
    status = main_entry();
    // The names of the files written last become durable before the exit.
    host::guarded([] {
      durable::sync_all();
      return 0;
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    host::print_line(py::str("Cancelled"));
    status = kCancelled;
  }
  release_process_resources(false);
  flush_streams();
  std::_Exit(status);
}

}  // namespace tarnvale::bn3
