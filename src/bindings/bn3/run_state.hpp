// State of one analysis job shared by the job and its completion handler:
// the recording list with each recording's stamp as listed and the further
// entries of a file list that name a recording again, the two lookups
// of a reported path (read-only once built), the timing cell, which
// recordings the engine found unreadable, what became of each recording,
// each recording's length and the status line on a terminal.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/keyindex.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"
#include "core/tables/raven.hpp"
#include "core/time/start_time.hpp"

namespace tarnvale::bn3 {

// A list of texts held as one block: each text costs its bytes and one
// offset, not a string object plus a heap block of its own.
class TextList {
 public:
  TextList() = default;
  explicit TextList(const std::vector<std::string>& items) {
    std::size_t total = 0;
    for (const std::string& s : items) total += s.size();
    text_.reserve(total);
    ends_.reserve(items.size());
    for (const std::string& s : items) {
      text_ += s;
      ends_.push_back(text_.size());
    }
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// How the job names result tables (result_name_native): the plain
// <output>/<stem> rule, or with the recording's sub-folder kept.
struct TableNaming {
  bool keep_folders = false;
  std::string root;  // folder INPUT the sub-folders are relative to; empty for a file list
  std::string cwd;   // working folder, for file-list paths that leave it
};

// What this run made of one listed recording. Only kWritten and
// kUnreadable count as done; recordings that --skip_existing_results left
// out are not in the run's list at all.
enum class Outcome : unsigned char {
  kPending,      // not finished by this run (so far)
  kWritten,      // this run wrote its table (or, for one the engine never
                 // reported, the closing pass found one in place)
  kUnreadable,   // reported "Could not read" (by the closing pass)
  kWriteFailed,  // its table could not be written; the reason was printed
  kChanged,      // it changed between the listing and its completion: no table
};

class Progress;

// --week_by_date: the species each recording keeps, those of its own week.
struct WeekFilter {
  static constexpr int kWeeks = 48;
  // Per recording: its week (1-48); 0 where it has no start time (it takes
  // the run's --week, or all year).
  std::vector<std::uint8_t> week;
  // Per week (0: the run's own), the species' labels, sorted.
  std::vector<std::string> species[kWeeks + 1];
  // True when recording i keeps a detection of `label`.
  bool keeps(std::size_t i, std::string_view label) const;
};

// Entries of a file list that name a recording listed before them, under a
// path that asks for a table of another name (with --keep_folders a
// relative and an absolute path of one recording do). The recording is
// analysed once; each of these entries gets its table from the same result.
class FurtherEntries {
 public:
  // `recording`: the position of the recording in the run's list.
  void add(std::size_t recording, std::string entry) { items_.emplace_back(recording, std::move(entry)); }
  // Puts the entries in the order of their recordings (each recording's in
  // list order); once all were added.
  void seal();
  bool empty() const { return items_.empty(); }
  // The entries of one recording, in list order (none for most).
  std::vector<std::string_view> of(std::size_t recording) const;
  // Every entry, by recording.
  std::vector<std::string_view> all() const;
  // The run's list was reduced to the recordings where kept[i]: the entries
  // of the others go, the positions follow the reduced list.
  void keep_only(const std::vector<char>& kept);

 private:
  std::vector<std::pair<std::size_t, std::string>> items_;
};

struct RunState {
  std::string out_dir;
  TableNaming naming;
  // --raven_tables: each result table has a selection table beside it,
  // whose selections span this band.
  std::optional<raven::Band> raven;
  FurtherEntries further;  // by position in `files`
  TextList files;  // recordings of the run, as listed (native text)
  // Per recording: size and modification time as the listing saw them
  // (unknown where they could not be told, or empty: none taken).
  std::vector<platform::FileStamp> stamps;
  double last = 0.0;
  // Per recording: the engine reported it unreadable during the current run
  // (its completion call said so); set by the handler, read after predict.
  std::vector<char> unreadable;
  // Per recording, set by the handler (and the closing pass).
  std::vector<Outcome> outcome;
  std::mutex serial;  // completion calls are handled one at a time
  // Per recording: its length in seconds as read before the run (negative:
  // unknown).
  std::vector<double> seconds;
  // Per recording: its sample rate in Hz as read with its length (0:
  // unknown); its selections' band reaches no higher than half of it.
  std::vector<double> rates;
  // Per recording: its start in calendar time, read with its length when
  // `read_starts` (the combined table and --week_by_date need them).
  bool read_starts = false;
  std::vector<start_time::Start> starts;
  // --week_by_date; null otherwise.
  std::shared_ptr<const WeekFilter> weeks;
  // The status line on a terminal; null without one.
  std::shared_ptr<Progress> progress;

  // The outcome of recording i; an entry listed twice for the same place
  // takes that of the entry the handler finds for it (the later one).
  Outcome settled(std::size_t i) const;
  // True when recording i is not what the listing saw: its stamp now is
  // known and differs (one metadata query).
  bool changed_since_listing(std::size_t i) const;

  // Builds both lookups from `files` (the later of two equal keys wins).
  // cwd: the working folder that relative recordings are made absolute on.
  void index_recordings(std::string cwd, LowerFn lower);

  // Key of recording i in each lookup: its text made absolute, and its file
  // name lower-cased.
  std::string input_key(std::size_t i) const;
  std::string name_key(std::size_t i) const;

  // The recording whose input_key / name_key equals key. The lookups hold
  // hashes and positions only; a candidate is confirmed on its full key.
  std::optional<std::size_t> find_input(std::string_view key) const;
  std::optional<std::size_t> find_name(std::string_view key) const;
  // The recording a path reported by the engine names: by its text, or by
  // the text made absolute on the working folder (an engine may report the
  // same place relative, or spelled with "." parts and doubled separators).
  std::optional<std::size_t> find_reported(std::string_view text) const;

  const LowerFn& lower() const { return lower_; }

 private:
  std::string cwd_;
  LowerFn lower_;
  keyindex::KeyIndex by_input_;
  keyindex::KeyIndex by_name_;
};

// The recordings given to one engine run, as the engine takes them: an
// iterable of path texts, each made when the engine reaches it. The list
// then exists once as native text beside the engine's own copy, instead of
// also as one host text object per recording for the length of the run.
struct EngineInputs {
  std::shared_ptr<const RunState> state;
  std::shared_ptr<const std::vector<std::size_t>> subset;  // null: every recording
  std::shared_ptr<const std::vector<char>> skip;          // indexed like state->files
  std::size_t count = 0;                                  // recordings given

  // Number of positions to walk (the subset's, or every recording's).
  std::size_t span() const { return subset ? subset->size() : state->files.size(); }
  std::size_t at(std::size_t pos) const { return subset ? (*subset)[pos] : pos; }
};

// Every listed recording of an analysis (those --skip_existing_results drops
// included), in list order, and what the combined table takes from it: the
// table of a recording skipped as already analysed, or written by this run.
// A recording without a result of its own in this season (unreadable, its
// table not written, changed, not reached) contributes nothing, whatever an
// earlier run left under its name.
struct Season {
  TextList files;
  std::vector<char> skipped;               // indexed like files
  std::vector<std::size_t> run_to_season;  // position in files of each recording the run was given
  std::shared_ptr<const RunState> st;      // the job: its table naming and each recording's outcome
  std::vector<std::string> gone;           // entries of the file list no longer there: their tables count

  // Per listed recording: 1 when the combined table takes its table.
  std::vector<char> contributions() const;
};


}  // namespace tarnvale::bn3
