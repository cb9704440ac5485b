// The job's shared state: the two lookups, built over the recording list (by
// absolute path and by name) and asked for a path the engine reports (as
// given, then made absolute), what became of each recording, and the
// further entries of a recording listed more than once; and the engine's
// view of a run's recordings (EngineInputs, iterated by the engine).
#include "bindings/bn3/run_state.hpp"

#include <algorithm>

#include "bindings/bn3/bn3.hpp"
#include "bindings/host.hpp"

namespace tarnvale::bn3 {

// Stable, so the entries of one recording keep the order they were added in; of() searches this
// order and so needs seal() first.
void FurtherEntries::seal() {
  std::stable_sort(items_.begin(), items_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::vector<std::string_view> FurtherEntries::of(std::size_t recording) const {
  std::vector<std::string_view> out;
  if (items_.empty()) return out;
  // Binary search for the first entry of `recording`; the loop then collects the run of entries
  // that share it.
  auto it = std::lower_bound(items_.begin(), items_.end(), recording,
                             [](const auto& item, std::size_t r) { return item.first < r; });
  for (; it != items_.end() && it->first == recording; ++it) out.push_back(it->second);
  return out;
}

std::vector<std::string_view> FurtherEntries::all() const {
  std::vector<std::string_view> out;
  out.reserve(items_.size());
  for (const auto& item : items_) out.push_back(item.second);
  return out;
}

// kept must hold a flag for every recording any entry names. Each kept recording's new position is
// the count of kept ones before it. With kept = {1, 0, 1}, recording 2 becomes 1 and the entries
// of recording 1 are dropped. Filtering keeps the sorted order.
void FurtherEntries::keep_only(const std::vector<char>& kept) {
  if (items_.empty()) return;
  std::vector<std::size_t> position(kept.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) position[i] = kept[i] ? next++ : 0;
  std::vector<std::pair<std::size_t, std::string>> left;
  for (auto& [recording, entry] : items_)
    if (kept[recording]) left.emplace_back(position[recording], std::move(entry));
  items_ = std::move(left);
}

// Both lookups are replaced rather than added to, so a second call does not mix old positions in.
// The key functions let a lookup rebuild a stored position's key and compare it in full.
void RunState::index_recordings(std::string cwd, LowerFn lower) {
  cwd_ = std::move(cwd);
  lower_ = std::move(lower);
  by_input_ = keyindex::KeyIndex();
  by_name_ = keyindex::KeyIndex();
  by_input_.reserve(files.size());
  by_name_.reserve(files.size());
  auto input_of = [this](std::size_t i) { return input_key(i); };
  auto name_of = [this](std::size_t i) { return name_key(i); };
  for (std::size_t i = 0; i < files.size(); ++i) {
    by_input_.insert(input_key(i), i, input_of);
    by_name_.insert(name_key(i), i, name_of);
  }
}

std::string RunState::input_key(std::size_t i) const { return paths::absolute(files[i], cwd_, kNativeFlavor); }

std::string RunState::name_key(std::size_t i) const {
  return tarnvale::lower(paths::name(files[i], kNativeFlavor), lower_);
}

std::optional<std::size_t> RunState::find_input(std::string_view key) const {
  return by_input_.find(key, [this](std::size_t i) { return input_key(i); });
}

std::optional<std::size_t> RunState::find_name(std::string_view key) const {
  return by_name_.find(key, [this](std::size_t i) { return name_key(i); });
}

// The text as given is tried first. A second lookup is made only when the absolute spelling
// differs, since an equal spelling would find nothing new.
std::optional<std::size_t> RunState::find_reported(std::string_view text) const {
  if (auto i = find_input(text)) return i;
  std::string spelled = paths::absolute(text, cwd_, kNativeFlavor);
  if (spelled != text) return find_input(spelled);
  return std::nullopt;
}

// A pending entry takes the outcome of the recording its own key finds, which is another entry
// only when two share one absolute path.
Outcome RunState::settled(std::size_t i) const {
  if (outcome[i] != Outcome::kPending) return outcome[i];
  const std::optional<std::size_t> same = find_input(input_key(i));
  return same && *same != i ? outcome[*same] : Outcome::kPending;
}

bool RunState::changed_since_listing(std::size_t i) const {
  // Without a stamp from the listing, or with one unknown now, the recording counts as unchanged.
  if (i >= stamps.size() || !stamps[i].known()) return false;
  const platform::FileStamp now = platform::file_stamp(std::string(files[i]));
  return now.known() && now != stamps[i];
}

namespace {

// Holds its own EngineInputs, so its shared pointers keep the run state and skip flags alive while
// the engine iterates.
struct EngineInputsIterator {
  EngineInputs inputs;
  std::size_t pos = 0;
};

}  // namespace

void register_engine_inputs(py::module_& m) {
  py::class_<EngineInputs>(m, "_EngineInputs", "The recordings of one engine run, each path text made on demand.")
      .def("__len__", [](const EngineInputs& v) { return v.count; })
      .def("__iter__", [](const EngineInputs& v) { return EngineInputsIterator{v, 0}; });
  py::class_<EngineInputsIterator>(m, "_EngineInputsIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](EngineInputsIterator& it) -> py::str {
        const EngineInputs& v = it.inputs;
        // Positions whose recording is flagged in skip are passed over. The position advances
        // before the check, so the next call resumes after it.
        while (it.pos < v.span()) {
          const std::size_t i = v.at(it.pos++);
          if (!(*v.skip)[i]) return host::to_str(v.state->files[i]);
        }
        throw py::stop_iteration();
      });
}

std::vector<char> Season::contributions() const {
  std::vector<char> out = skipped;
  // Outcomes are used only when sized like run_to_season. Otherwise only recordings skipped as
  // already analysed contribute.
  if (st && st->outcome.size() == run_to_season.size())
    for (std::size_t r = 0; r < run_to_season.size(); ++r)
      if (st->settled(r) == Outcome::kWritten) out[run_to_season[r]] = 1;
  return out;
}

}  // namespace tarnvale::bn3
