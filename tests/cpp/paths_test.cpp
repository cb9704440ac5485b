// Path texts of both flavours, checked against values taken from the host's
// pure paths (and os.path for the stem before the last dot).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/paths/ospath.hpp"
#include "core/paths/paths.hpp"

namespace tarnvale::paths {
namespace {

// Labels the flavour in SCOPED_TRACE messages.
const char* flavor_name(Flavor f) { return f == Flavor::Windows ? "win" : "posix"; }

// One pure-path case: text is the expected pure_text, parts the expected components with any drive
// and root as the first one, name the last component or empty when there is none.
struct PureCase {
  Flavor f;
  const char* in;
  const char* text;
  std::vector<std::string> parts;
  const char* name;
};

// Unlike normpath, pure paths drop "." components but keep ".."; Posix keeps exactly two leading
// slashes and collapses three or more to one, Windows turns "/" into "\\", and a UNC drive and
// share form one first part ending in a separator. Only the first component can be a drive, so a
// leading ".\\" leaves "C:C:" a plain name.
const PureCase kPure[] = {
  {Flavor::Posix, "", ".", {}, ""},
  {Flavor::Posix, ".", ".", {}, ""},
  {Flavor::Posix, "a", "a", {"a"}, "a"},
  {Flavor::Posix, "a/b", "a/b", {"a", "b"}, "b"},
  {Flavor::Posix, "a//b/", "a/b", {"a", "b"}, "b"},
  {Flavor::Posix, "./a/./b/.", "a/b", {"a", "b"}, "b"},
  {Flavor::Posix, "/", "/", {"/"}, ""},
  {Flavor::Posix, "//", "//", {"//"}, ""},
  {Flavor::Posix, "///", "/", {"/"}, ""},
  {Flavor::Posix, "//a/b", "//a/b", {"//", "a", "b"}, "b"},
  {Flavor::Posix, "///a", "/a", {"/", "a"}, "a"},
  {Flavor::Posix, "/..", "/..", {"/", ".."}, ".."},
  {Flavor::Posix, "a/../b", "a/../b", {"a", "..", "b"}, "b"},
  {Flavor::Posix, "..", "..", {".."}, ".."},
  {Flavor::Posix, "a\\b", "a\\b", {"a\\b"}, "a\\b"},
  {Flavor::Posix, "rec.wav/", "rec.wav", {"rec.wav"}, "rec.wav"},
  {Flavor::Windows, "", ".", {}, ""},
  {Flavor::Windows, "a/b", "a\\b", {"a", "b"}, "b"},
  {Flavor::Windows, "a\\\\b\\", "a\\b", {"a", "b"}, "b"},
  {Flavor::Windows, "C:", "C:", {"C:"}, ""},
  {Flavor::Windows, "c:a", "c:a", {"c:", "a"}, "a"},
  {Flavor::Windows, "C:\\", "C:\\", {"C:\\"}, ""},
  {Flavor::Windows, "C:/x/./y/..", "C:\\x\\y\\..", {"C:\\", "x", "y", ".."}, ".."},
  {Flavor::Windows, "\\x", "\\x", {"\\", "x"}, "x"},
  {Flavor::Windows, "/x", "\\x", {"\\", "x"}, "x"},
  {Flavor::Windows, "\\\\srv\\share", "\\\\srv\\share\\", {"\\\\srv\\share\\"}, ""},
  {Flavor::Windows, "\\\\srv\\share\\d\\f.wav", "\\\\srv\\share\\d\\f.wav", {"\\\\srv\\share\\", "d", "f.wav"}, "f.wav"},
  {Flavor::Windows, "//srv/share/d", "\\\\srv\\share\\d", {"\\\\srv\\share\\", "d"}, "d"},
  {Flavor::Windows, "\\\\srv", "\\srv", {"\\", "srv"}, "srv"},
  // A UNC drive with an empty share: its own text reads back as "\\srv".
  {Flavor::Windows, "\\\\srv/", "\\\\srv\\\\", {"\\\\srv\\\\"}, ""},
  // A later component that looks like a drive stays a plain component.
  {Flavor::Windows, "a/D:r", "a\\D:r", {"a", "D:r"}, "D:r"},
  {Flavor::Windows, ".\\C:C:", "C:C:", {"C:C:"}, "C:C:"},
  {Flavor::Windows, "C:C:", "C:C:", {"C:", "C:"}, "C:"},
  {Flavor::Windows, "\\\\\\x", "\\x", {"\\", "x"}, "x"},
  {Flavor::Windows, "\\\\?\\C:\\x", "\\\\?\\C:\\x", {"\\\\?\\C:\\", "x"}, "x"},
  {Flavor::Windows, "\\\\?\\UNC\\srv\\sh\\x", "\\\\?\\UNC\\srv\\sh\\x", {"\\\\?\\UNC\\srv\\sh\\", "x"}, "x"},
  {Flavor::Windows, "1:x", "1:x", {"1:x"}, "1:x"},
  {Flavor::Windows, "a:b:c", "a:b:c", {"a:", "b:c"}, "b:c"},
  {Flavor::Windows, "..\\..\\a", "..\\..\\a", {"..", "..", "a"}, "a"},
};

// Each input is checked by all three functions, which must agree on where the drive and root end.
TEST(PurePath, TextPartsAndName) {
  for (const auto& c : kPure) {
    SCOPED_TRACE(std::string(flavor_name(c.f)) + " [" + c.in + "]");
    EXPECT_EQ(pure_text(c.in, c.f), c.text);
    EXPECT_EQ(parts(c.in, c.f), c.parts);
    EXPECT_EQ(name(c.in, c.f), c.name);
  }
}

// Each case is checked by the three functions and by append_parts_key, built the same way as in
// PartsKeyJoinsComponentsWithNul.
TEST(PurePath, TwoSeparatorsAfterTheServerMakeNoShare) {
  // A share is never reached through two separators in a row: a root and
  // names, with or without the extended-length prefix before them.
  const PureCase cases[] = {
    {Flavor::Windows, "\\\\srv\\\\share\\x", "\\srv\\share\\x", {"\\", "srv", "share", "x"}, "x"},
    {Flavor::Windows, "\\\\?\\UNC\\srv\\\\sh", "\\\\?\\UNC\\srv\\sh", {"\\\\?\\UNC\\", "srv", "sh"}, "sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pure_text(c.in, c.f), c.text);
    EXPECT_EQ(parts(c.in, c.f), c.parts);
    EXPECT_EQ(name(c.in, c.f), c.name);
    // The expected key is the parts joined with a NUL byte between each pair and none at the end.
    std::string key, want;
    append_parts_key(key, c.in, c.f);
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (i) want += '\0';
      want += c.parts[i];
    }
    EXPECT_EQ(key, want);
  }
}

// Key text already in the string must stay: append_parts_key adds after "prefix:" and never
// replaces it; a path with no parts adds nothing.
TEST(PurePath, PartsKeyJoinsComponentsWithNul) {
  for (const auto& c : kPure) {
    SCOPED_TRACE(std::string(flavor_name(c.f)) + " [" + c.in + "]");
    std::string expect;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (i) expect += '\0';
      expect += c.parts[i];
    }
    std::string key = "prefix:";
    append_parts_key(key, c.in, c.f);
    EXPECT_EQ(key, "prefix:" + expect);
  }
}

struct JoinCase {
  Flavor f;
  const char* dir;
  const char* child;
  const char* want;
};

// An absolute child replaces the folder; on Windows a child on another drive replaces it too,
// while the same drive in other case keeps the folder and its drive's case ("c:b" under "C:\\a"
// gives "C:\\a\\b"). A rooted child keeps only the drive. No ".." is resolved, and Posix "a"
// joined with "" stays "a", unlike os_join's "a/".
const JoinCase kJoin[] = {
  {Flavor::Posix, "a", "b", "a/b"},
  {Flavor::Posix, "a", "/b", "/b"},
  {Flavor::Posix, "/", "b", "/b"},
  {Flavor::Posix, "", "b", "b"},
  {Flavor::Posix, "a/", "../b", "a/../b"},
  {Flavor::Posix, "//x", "y", "//x/y"},
  {Flavor::Posix, "a", "", "a"},
  {Flavor::Windows, "C:\\a", "b", "C:\\a\\b"},
  {Flavor::Windows, "C:\\a", "\\b", "C:\\b"},
  {Flavor::Windows, "C:\\a", "D:b", "D:b"},
  {Flavor::Windows, "C:\\a", "c:b", "C:\\a\\b"},
  {Flavor::Windows, "C:\\a", "D:\\b", "D:\\b"},
  {Flavor::Windows, "C:", "b", "C:b"},
  {Flavor::Windows, "\\\\s\\h", "x", "\\\\s\\h\\x"},
  {Flavor::Windows, "a", "C:", "C:"},
  {Flavor::Windows, "a", "/b", "\\b"},
  {Flavor::Windows, "C:\\x", "\\\\s\\h\\y", "\\\\s\\h\\y"},
};

TEST(PurePath, Join) {
  for (const auto& c : kJoin) {
    SCOPED_TRACE(std::string(flavor_name(c.f)) + " [" + c.dir + "] / [" + c.child + "]");
    EXPECT_EQ(join(c.dir, c.child, c.f), c.want);
  }
}

// is_abs is the expected is_absolute result; want is absolute() of the input against cwd.
struct AbsCase {
  Flavor f;
  const char* in;
  const char* cwd;
  const char* want;
  bool is_abs;
};

// On Windows a rooted path without a drive is not absolute and takes the working folder's drive,
// while "D:a" on another drive than the working folder's comes back unchanged; an empty Posix path
// gives the working folder.
const AbsCase kAbs[] = {
  {Flavor::Posix, "a/b", "/home/u", "/home/u/a/b", false},
  {Flavor::Posix, "/x", "/home/u", "/x", true},
  {Flavor::Posix, "", "/home/u", "/home/u", false},
  {Flavor::Posix, "../a", "/h", "/h/../a", false},
  {Flavor::Windows, "a", "C:\\w", "C:\\w\\a", false},
  {Flavor::Windows, "\\a", "C:\\w", "C:\\a", false},
  {Flavor::Windows, "D:a", "C:\\w", "D:a", false},
  {Flavor::Windows, "C:\\a", "D:\\w", "C:\\a", true},
  {Flavor::Windows, "a", "\\\\s\\h", "\\\\s\\h\\a", false},
};

TEST(PurePath, AbsoluteAgainstWorkingFolder) {
  for (const auto& c : kAbs) {
    SCOPED_TRACE(std::string(flavor_name(c.f)) + " [" + c.in + "] in [" + c.cwd + "]");
    EXPECT_EQ(is_absolute(c.in, c.f), c.is_abs);
    EXPECT_EQ(absolute(c.in, c.cwd, c.f), c.want);
  }
}

struct NameCase {
  const char* name;
  const char* suffix;
  const char* stem;
  const char* dot_stem;
  bool audio;
};

// The stems differ only for names starting or ending in a dot: ".wav" has stem ".wav" but dot_stem
// "", "a." has stem "a." but dot_stem "a". A name starting with "._" is never audio, whatever its
// suffix, while "x._dawn.wav" is.
const NameCase kNames[] = {
    {"dawn.WAV", ".WAV", "dawn", "dawn", true},
    {"dawn.chorus.flac", ".flac", "dawn.chorus", "dawn.chorus", true},
    {".wav", "", ".wav", "", false},
    {"a.", "", "a.", "a", false},
    {"noext", "", "noext", "noext", false},
    {"..", "", "..", ".", false},
    {"", "", "", "", false},
    {"._dawn.wav", ".wav", "._dawn", "._dawn", false},
    {"x._dawn.wav", ".wav", "x._dawn", "x._dawn", true},
    {"_.Mp3", ".Mp3", "_", "_", true},
    {"b.Flac", ".Flac", "b", "b", true},
    {"a.AIFF", ".AIFF", "a", "a", true},
    {"a.aif", ".aif", "a", "a", true},
    {"a.ogg", ".ogg", "a", "a", true},
    {"a.opus", ".opus", "a", "a", true},
    {"a.wave", ".wave", "a", "a", false},
    {"a.wav.txt", ".txt", "a.wav", "a.wav", false},
    {"a.wa", ".wa", "a", "a", false},
    {"x.y.", "", "x.y.", "x.y", false},
};

TEST(FileName, SuffixStemAndAudioTest) {
  for (const auto& c : kNames) {
    SCOPED_TRACE(std::string("[") + c.name + "]");
    EXPECT_EQ(suffix(c.name), c.suffix);
    EXPECT_EQ(stem(c.name), c.stem);
    EXPECT_EQ(dot_stem(c.name), c.dot_stem);
    EXPECT_EQ(is_audio_name(c.name), c.audio);
  }
}

// The set is listed in lower case and sorted; membership ignores case but needs the exact suffix
// with its leading dot.
TEST(FileName, AudioSuffixSet) {
  EXPECT_EQ(audio_suffixes(),
            (std::vector<std::string>{".aif", ".aiff", ".flac", ".mp3", ".ogg", ".opus", ".wav"}));
  for (const char* s : {".WAV", ".Opus", ".aIf"}) EXPECT_TRUE(is_audio_suffix(s)) << s;
  for (const char* s : {"", ".", "wav", ".wa", ".m4a", ".wav ", ".mp33"}) EXPECT_FALSE(is_audio_suffix(s)) << s;
}

struct ResultCase {
  Flavor f;
  const char* out;
  const char* audio;
  const char* result;
  const char* temp;
};

// The table name is the recording's stem plus ".BirdNET.results.csv" joined to the output folder,
// so "a." gives "a..BirdNET" and "dir/" gives "dir". On Windows "b:c.BirdNET.results.csv" reads as
// a drive-relative child, which replaces "out" by the join rules above.
const ResultCase kResult[] = {
  {Flavor::Posix, "out", "rec/dawn.WAV", "out/dawn.BirdNET.results.csv", "out/dawn.BirdNET.results.tmp"},
  {Flavor::Posix, "out/", "a/dawn.chorus.flac", "out/dawn.chorus.BirdNET.results.csv", "out/dawn.chorus.BirdNET.results.tmp"},
  {Flavor::Posix, "", "x.wav", "x.BirdNET.results.csv", "x.BirdNET.results.tmp"},
  {Flavor::Posix, "out", ".wav", "out/.wav.BirdNET.results.csv", "out/.wav.BirdNET.results.tmp"},
  {Flavor::Posix, "out", "noext", "out/noext.BirdNET.results.csv", "out/noext.BirdNET.results.tmp"},
  {Flavor::Posix, "/", "a.", "/a..BirdNET.results.csv", "/a..BirdNET.results.tmp"},
  {Flavor::Posix, "o", "dir/", "o/dir.BirdNET.results.csv", "o/dir.BirdNET.results.tmp"},
  {Flavor::Windows, "C:\\out", "D:\\rec\\dawn.wav", "C:\\out\\dawn.BirdNET.results.csv", "C:\\out\\dawn.BirdNET.results.tmp"},
  {Flavor::Windows, "C:", "x.mp3", "C:x.BirdNET.results.csv", "C:x.BirdNET.results.tmp"},
  {Flavor::Windows, "out", "a\\b:c.wav", "b:c.BirdNET.results.csv", "b:c.BirdNET.results.tmp"},
  {Flavor::Windows, "\\\\s\\h", "a/.hidden", "\\\\s\\h\\.hidden.BirdNET.results.csv", "\\\\s\\h\\.hidden.BirdNET.results.tmp"},
};

TEST(ResultName, TableAndTemporarySibling) {
  for (const auto& c : kResult) {
    SCOPED_TRACE(std::string(flavor_name(c.f)) + " [" + c.out + "] [" + c.audio + "]");
    const std::string r = result_name(c.out, c.audio, c.f);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(temp_sibling(r, c.f), c.temp);
  }
}

// A name with no suffix gets ".tmp" appended, otherwise only the last suffix is replaced; the
// result is normalized ("out//a.b.c" gives "out/a.b.tmp"). ".csv" counts as having no suffix, and
// a path with no name at all throws.
TEST(ResultName, TemporarySiblingRules) {
  EXPECT_EQ(temp_sibling("out/x", Flavor::Posix), "out/x.tmp");
  EXPECT_EQ(temp_sibling("out//a.b.c", Flavor::Posix), "out/a.b.tmp");
  EXPECT_EQ(temp_sibling("C:/o/.csv", Flavor::Windows), "C:\\o\\.csv.tmp");
  EXPECT_THROW(temp_sibling("/", Flavor::Posix), std::invalid_argument);
  EXPECT_THROW(temp_sibling("C:\\", Flavor::Windows), std::invalid_argument);
}

// ASCII text is lowered here without calling the callback; any non-ASCII byte sends the whole
// string to it in one call, and with no callback only the ASCII letters are lowered, the other
// bytes left as they are. 0x7f still counts as ASCII, 0x80 does not.
TEST(Lower, AsciiHereOthersThroughCallback) {
  int calls = 0;
  const LowerFn cb = [&](std::string_view s) {
    ++calls;
    return "<" + std::string(s) + ">";
  };
  EXPECT_EQ(lower("MiXeD/Path-01.WAV", cb), "mixed/path-01.wav");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(lower("\xc3\x89T\xc3\x89", cb), "<\xc3\x89T\xc3\x89>");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lower("\xc3\x89T", nullptr), "\xc3\x89t");
  EXPECT_TRUE(is_ascii("abc\x7f"));
  EXPECT_FALSE(is_ascii("ab\x80"));
}

// Posix separates only on '/', Windows on both slashes; a colon is never a separator.
TEST(Separator, PerFlavor) {
  EXPECT_TRUE(is_sep('/', Flavor::Posix));
  EXPECT_FALSE(is_sep('\\', Flavor::Posix));
  EXPECT_TRUE(is_sep('\\', Flavor::Windows));
  EXPECT_TRUE(is_sep('/', Flavor::Windows));
  EXPECT_FALSE(is_sep(':', Flavor::Windows));
}

}  // namespace
}  // namespace tarnvale::paths
