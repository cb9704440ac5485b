// An existing combined table recognised as a spreadsheet may save it.
#include <gtest/gtest.h>

#include <string>

#include "core/tables/combined_header.hpp"

namespace tarnvale::combine {
namespace {

// The combined header with Path but without the two time columns, and with no line end; the cases
// add ends, marks and quotes around it.
const std::string kPlain = "Start (s),End (s),Scientific name,Common name,Confidence,File,model,Path";

struct Case {
  const char* name;
  std::string head;
  Existing want;
};

class Recognise : public ::testing::TestWithParam<Case> {};

TEST_P(Recognise, AsSaved) {
  const Case& c = GetParam();
  // The second argument is the size of the whole file, against which the text read from its start
  // is judged.
  EXPECT_EQ(recognise(c.head, c.head.size()), c.want) << c.name;
}

// Accepted are CRLF or LF ends, a leading byte-order mark, quoted fields, and a header with no
// line end when it is the whole file; a result table lacks the last five bytes, the comma and
// Path, and a stray quote opens a field never closed.
INSTANTIATE_TEST_SUITE_P(
    Saved, Recognise,
    ::testing::Values(
        Case{"as written", kPlain + "\r\n1,2,a,b,0.5,f,m,p\r\n", Existing::kCombined},
        Case{"LF ends", kPlain + "\n", Existing::kCombined},
        Case{"byte-order mark", "\xEF\xBB\xBF" + kPlain + "\r\n", Existing::kCombined},
        Case{"header only, no line end", kPlain, Existing::kCombined},
        Case{"every field quoted",
             "\xEF\xBB\xBF\"Start (s)\",\"End (s)\",\"Scientific name\",\"Common name\",\"Confidence\",\"File\","
             "\"model\",\"Path\"\n",
             Existing::kCombined},
        Case{"empty file", "", Existing::kNoTableYet},
        Case{"a column added", kPlain + ",Verified\r\n", Existing::kOther},
        Case{"a result table", kPlain.substr(0, kPlain.size() - 5) + "\r\n", Existing::kOther},
        Case{"a stray quote", "\"Start (s)" + kPlain.substr(9) + "\r\n", Existing::kOther},
        Case{"semicolons", "Start (s);End (s)\r\n", Existing::kOther},
        Case{"a recording", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), Existing::kOther}),
    [](const ::testing::TestParamInfo<Case>& i) {
      // gtest test names may hold only letters, digits and underscores, so every other character
      // of the label becomes an underscore.
      std::string n = i.param.name;
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(Recognise, AHeaderLongerThanWhatWasReadIsNotTaken) {
  // Only the first bytes of a long file are read: a line not ended within
  // them is no header.
  EXPECT_EQ(recognise(kPlain.substr(0, 20), 1000), Existing::kOther);
}

}  // namespace
}  // namespace tarnvale::combine
