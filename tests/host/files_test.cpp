// Text files the DOS way: any case of the name, CR dropped, Ctrl-Z ends, long lines in pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/pc.h"
#include "temp_dir.h"

namespace {

// Reads small files back through pc_fopen and pc_fgets and checks how text is cut into lines, how
// names are found and how the end is reported. Each test writes its files through a temp_dir and
// opens them by bare name while that object is alive. read_lines gathers the pieces just as
// pc_fgets delivers them, so a long line shows up as several entries; a file that does not open
// fails the test and gives an empty list.
std::vector<std::string> read_lines(const char* name, int size = 256) {
  std::vector<std::string> lines;
  pc_file* f = pc_fopen(name);
  EXPECT_NE(f, nullptr) << name;
  if (f == nullptr) return lines;
  std::vector<char> buf(static_cast<size_t>(size) + 8, '#');
  while (char* line = pc_fgets(buf.data(), size, f)) {
    EXPECT_EQ(line, buf.data());
    // The size counts the closing zero, so a buffer of 256 holds at most 255 characters.
    EXPECT_LE(std::strlen(line), static_cast<size_t>(size - 1));
    lines.emplace_back(line);
  }
  pc_fclose(f);
  return lines;
}

struct text_case {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

class TextFile : public ::testing::TestWithParam<text_case> {};

TEST_P(TextFile, ReadsLines) {
  temp_dir dir;
  dir.write("MODEM.CFG", GetParam().bytes);
  EXPECT_EQ(read_lines("modem.cfg"), GetParam().lines);
}

// With the default size of 256, 300 x's come as 255 and then 45 with the line feed. 255 y's fill
// the buffer, so their line feed arrives alone. A dropped CR takes no room: 254 z's and the line
// feed make exactly 255. The split literal keeps the e after \x1a from being read as another hex
// digit.
const text_case text_cases[] = {
    {"UnixLines", "a\nb\n", {"a\n", "b\n"}},
    {"DosLinesLoseTheirCr", "COM 2\r\nBAUD 9600\r\n", {"COM 2\n", "BAUD 9600\n"}},
    {"LoneCrDropped", "ab\rcd\n", {"abcd\n"}},
    {"LastLineWithoutLineFeed", "x\ny", {"x\n", "y"}},
    {"CtrlZEndsTheFile", "one\n\x1atwo\n", {"one\n"}},
    {"CtrlZInsideALine",
     "on\x1a"
     "e\ntwo\n",
     {"on"}},
    {"Empty", "", {}},
    {"OnlyCtrlZ", "\x1a", {}},
    {"EmptyLines", "\n\r\n\n", {"\n", "\n", "\n"}},
    {"LongLineInPieces",
     std::string(300, 'x') + "\nend\n",
     {std::string(255, 'x'), std::string(45, 'x') + "\n", "end\n"}},
    {"ExactlyFull", std::string(255, 'y') + "\n", {std::string(255, 'y'), "\n"}},
    {"CrDoesNotUseRoom", std::string(254, 'z') + "\r\n", {std::string(254, 'z') + "\n"}},
};

INSTANTIATE_TEST_SUITE_P(Files, TextFile, ::testing::ValuesIn(text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextFileName, FoundWhateverItsCaseOnDisk) {
  for (const char* on_disk : {"MODEM.CFG", "modem.cfg", "Modem.Cfg", "mOdEm.CfG"}) {
    // A new directory for each spelling, so that just one candidate exists at a time.
    temp_dir dir;
    dir.write(on_disk, "X\n");
    for (const char* asked : {"modem.cfg", "MODEM.CFG", "Modem.cfg"}) {
      EXPECT_EQ(read_lines(asked), std::vector<std::string>{"X\n"}) << on_disk << " " << asked;
    }
  }
}

// Needs a file system that tells case apart, or the second write would replace the first file.
TEST(TextFileName, ExactSpellingWinsOverOtherCases) {
  temp_dir dir;
  dir.write("MODEM.CFG", "upper\n");
  dir.write("modem.cfg", "lower\n");
  EXPECT_EQ(read_lines("modem.cfg"), std::vector<std::string>{"lower\n"});
  EXPECT_EQ(read_lines("MODEM.CFG"), std::vector<std::string>{"upper\n"});
}

TEST(TextFileName, MissingOrNotAFile) {
  temp_dir dir;
  EXPECT_EQ(pc_fopen("modem.cfg"), nullptr);
  // A directory that matches the name must not be opened as a file.
  std::filesystem::create_directory(dir.path() / "MODEM.CFG");
  EXPECT_EQ(pc_fopen("modem.cfg"), nullptr);
  dir.write("other.cfg", "x");
  // A name that is only the beginning of an existing one does not match.
  EXPECT_EQ(pc_fopen("modem.cf"), nullptr);
  EXPECT_EQ(pc_fopen(""), nullptr);
}

TEST(TextFileName, OnlyTheCurrentDirectory) {
  temp_dir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  dir.write("sub/MODEM.CFG", "x\n");
  EXPECT_EQ(pc_fopen("sub/modem.cfg"), nullptr);
  EXPECT_EQ(pc_fopen("modem.cfg"), nullptr);
}

TEST(TextFile, TinyBufferReadsNothing) {
  temp_dir dir;
  dir.write("A.TXT", "abc\n");
  pc_file* f = pc_fopen("a.txt");
  ASSERT_NE(f, nullptr);
  char buf[2] = {'#', '#'};
  EXPECT_EQ(pc_fgets(buf, 1, f), nullptr);  // no room for a character: no endless empty reads
  // The refused read consumed nothing: the first character is still there.
  EXPECT_EQ(pc_fgets(buf, 2, f), buf);
  EXPECT_STREQ(buf, "a");
  pc_fclose(f);
}

TEST(TextFile, ReadingAfterTheEndStaysAtTheEnd) {
  temp_dir dir;
  dir.write("A.TXT",
            "a\x1a"
            "b\n");
  pc_file* f = pc_fopen("A.TXT");
  ASSERT_NE(f, nullptr);
  char buf[16];
  EXPECT_NE(pc_fgets(buf, sizeof buf, f), nullptr);
  // The bytes after Ctrl-Z must not turn up on a later call, so the end has to be remembered.
  EXPECT_EQ(pc_fgets(buf, sizeof buf, f), nullptr);
  EXPECT_EQ(pc_fgets(buf, sizeof buf, f), nullptr);
  pc_fclose(f);
}

}  // namespace
