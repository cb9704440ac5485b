// Path texts in both flavours: stem/suffix rules, pure text forms, parts and
// joining, normalisation, result names. Invariants only; no crash anywhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/ospath.hpp"
#include "core/paths/paths.hpp"
#include "fuzz_util.hpp"

using namespace tarnvale;
using namespace tarnvale::paths;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Flavor f = (data[0] & 1) ? Flavor::Windows : Flavor::Posix;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  // A second text after the first NUL, for the two-argument operations.
  std::string_view other;
  if (const std::size_t z = in.find('\0'); z != std::string_view::npos) {
    other = in.substr(z + 1);
    in = in.substr(0, z);
    other = other.substr(0, other.find('\0'));  // path texts hold no NUL
  }

  // Suffix and stem of a name.
  const std::string_view nm = name(in, f);
  const std::string_view suf = suffix(nm), st = stem(nm);
  FUZZ_CHECK(std::string(st) + std::string(suf) == nm);
  if (!suf.empty()) {
    FUZZ_CHECK(suf[0] == '.' && suf.find('.', 1) == std::string_view::npos && suf.size() > 1);
    FUZZ_CHECK(!st.empty());
  }
  (void)is_audio_name(nm);

  // Pure text: idempotent; parts survive it; parts joined back give it.
  const std::string pt = pure_text(in, f);
  FUZZ_CHECK(!pt.empty());
  // (Windows: a UNC drive with an empty share, "\\\\srv\\", reads back as
  // a rooted name "\\srv", exactly as in the host; not a fixed point there.)
  const auto unc_empty_share = [f](const std::string& t) {
    if (f != Flavor::Windows || t.size() <= 2 || t[0] != '\\' || t[1] != '\\') return false;
    const std::size_t k = t.find('\\', 2);
    return k != std::string::npos && (k + 1 == t.size() || t[k + 1] == '\\');
  };
  // (Windows: a first component that looks like a drive after a leading
  // ".", as in ".\\C:x" or "./D:/x", reads back as a drive, as in the host.)
  const std::string first = pt.substr(0, pt.find('\\'));
  const bool drive_like_first = f == Flavor::Windows && first.size() >= 2 && first[1] == ':' &&
                                !(in.size() >= 2 && in[1] == ':');
  // (Windows UNC and device drives in general: the host's second reading
  // may split them differently, e.g. "\\\\?\\UNC\\s$\\\\x".)
  const bool empty_share = unc_empty_share(pt) || drive_like_first ||
                           (f == Flavor::Windows && pt.rfind("\\\\", 0) == 0);
  const std::vector<std::string> ps = parts(in, f);
  if (!empty_share) {
    FUZZ_CHECK(pure_text(pt, f) == pt);
    FUZZ_CHECK(parts(pt, f) == ps);
  }
  std::string key, ref_key;
  append_parts_key(key, in, f);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    FUZZ_CHECK(!ps[i].empty());
    if (i) ref_key += '\0';
    ref_key += ps[i];
  }
  FUZZ_CHECK(key == ref_key);
  // (Windows: a later component with ':' second, such as "a\\D:x", reads as
  // a drive when joined again and replaces what came before, as in the host.)
  bool drive_like = false;
  for (std::size_t i = 1; i < ps.size(); ++i)
    drive_like = drive_like || (f == Flavor::Windows && ps[i].size() >= 2 && ps[i][1] == ':');
  // (Windows UNC and device drives may hold "." or empty pieces that a
  // second reading turns into other drives, as in the host: not checked.)
  const bool unc = f == Flavor::Windows && pt.rfind("\\\\", 0) == 0;
  if (!ps.empty() && !drive_like && !drive_like_first && !unc) {
    std::string joined = ps[0];
    for (std::size_t i = 1; i < ps.size(); ++i) joined = join(joined, ps[i], f);
    FUZZ_CHECK(joined == pt);
  } else if (ps.empty()) {
    FUZZ_CHECK(pt == ".");
  }
  // Joining: an absolute child replaces the folder; the result is a pure text.
  const std::string j = join(in, other, f);
  // (Windows: a name holding ':', as in ".\\D:.\\x" joined onto ".", can
  // read back as a drive once the "." around it is dropped, as in the host:
  // such joins are not checked.)
  const bool colon_late = f == Flavor::Windows && j.find(':') != std::string::npos;
  if (!unc_empty_share(j) && !drive_like_first && !colon_late && !(f == Flavor::Windows && j.rfind("\\\\", 0) == 0))
    FUZZ_CHECK(pure_text(j, f) == j);
  if (is_absolute(other, f)) FUZZ_CHECK(j == pure_text(other, f));

  // Normalisation: idempotent.
  const std::string np = normpath(in, f);
  // (Windows: a drive that appears only once "." is dropped, as in "./D:x",
  // is read as a drive the second time, as in the host.)
  const bool np_drive_late = f == Flavor::Windows && np.size() >= 2 && np[1] == ':' && !(in.size() >= 2 && in[1] == ':');
  if (!np_drive_late) FUZZ_CHECK(normpath(np, f) == np);
  (void)basename(in, f);
  (void)os_join(in, other, f);
  (void)dot_stem(basename(in, f));

  // Result and temporary names.
  // (Checked through a second reading of the text, so not for UNC and
  // device folders, whose text may read back as a longer drive.)
  if (!nm.empty() && !(f == Flavor::Windows && pure_text(other, f).rfind("\\\\", 0) == 0)) {
    const std::string rn = result_name(other, in, f);
    const std::string_view rbase = name(rn, f);
    FUZZ_CHECK(rbase.size() >= kResultSuffix.size() &&
               rbase.substr(rbase.size() - kResultSuffix.size()) == kResultSuffix);
    (void)temp_sibling(rn, f);
  }
  (void)absolute(in, other.empty() ? std::string_view(f == Flavor::Windows ? "C:\\w" : "/w") : other, f);
  return 0;
}
