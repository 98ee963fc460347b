/*
 * Runs text streams over real files in a temporary directory and compares what they deliver, store
 * and count with literal expectations or with the plain rules as test helpers compute them. Most
 * tests write raw bytes, open a stream on them, read or copy, and then check the pieces, the
 * stored position and the resulting file. Failures and odd system behaviour come from the
 * process-wide call table in os, which tests arm or replace just before the step under test. That
 * table and the register of open streams outlive a single test, so the fixture resets both after
 * each one.
 */
#include "textio/textstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "os/calls.h"
#include "tests/testutil.h"

namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

using testutil::Delivered;

// Reads to the end of the stream. A read error also ends the loop, but fails the expectation that
// the last result was 0, so callers get the pieces read so far plus a recorded failure.
std::vector<std::string> Pieces(textio::TextStream& stream, size_t cells = 1024) {
  std::vector<std::string> pieces;
  std::vector<char> buf(cells);
  for (;;) {
    const long n = textio::ReadPiece(stream, buf.data(), cells);
    if (n <= 0) {
      EXPECT_EQ(n, 0);
      return pieces;
    }
    EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
    // The length is passed along because a piece may hold NUL bytes of the file, at which a plain
    // C string would end.
    pieces.emplace_back(buf.data(), static_cast<size_t>(n));
  }
}

class TextStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The call table is restored first, so that a failure still armed or a replaced call cannot
    // affect the closes that follow.
    os::ResetSys();
    textio::CloseAllStreams();
  }
  // Each call rewrites the same file "f". A test that needs different content while an earlier
  // stream is still reading must use another name, as the "rest" and "copy" files do.
  textio::Stream OpenWith(const std::string& raw) {
    WriteFile(dir / "f", raw);
    textio::Stream stream = textio::OpenForReading(dir / "f");
    EXPECT_TRUE(stream);
    return stream;
  }
  TempDir dir;
};

struct ReadCase {
  const char* name;
  std::string raw;
  // Counts the terminating zero: 5 cells hold at most 4 characters.
  size_t cells;
  std::vector<std::string> pieces;
};

TEST_F(TextStreamTest, ReadsPiecesByTheLineEndRules) {
  // Kept as a string of its own because a hex escape takes in every hex digit after it: written
  // inside one literal, Ctrl-Z followed by "b" would be read as a single escape.
  const std::string z(1, '\x1a');
  // Built by count, since a string made from a literal would stop at the NUL and come out empty.
  const std::string nul(1, '\0');
  const std::vector<ReadCase> cases = {
      {"crlf lines", "ab\r\ncd\r\n", 1024, {"ab\n", "cd\n"}},
      {"bare lf", "ab\ncd\n", 1024, {"ab\n", "cd\n"}},
      {"mixed, last line open", "a\r\nb\nc", 1024, {"a\n", "b\n", "c"}},
      {"lone cr stays", "a\rb\r\n", 1024, {"a\rb\n"}},
      {"cr cr lf", "a\r\r\n", 1024, {"a\r\n"}},
      {"cr at the end", "a\r", 1024, {"a\r"}},
      {"final ctrl-z", "a\r\n" + z, 1024, {"a\n"}},
      {"cr then final ctrl-z", "a\r" + z, 1024, {"a\r"}},
      {"ctrl-z inside", "a" + z + "b\n" + z + z, 1024, {"a" + z + "b\n", z}},
      {"only ctrl-z", z, 1024, {}},
      {"empty file", "", 1024, {}},
      {"nul bytes pass", "a" + nul + "b\n", 1024, {"a" + nul + "b\n"}},
      {"empty lines", "\r\n\n\r\n", 1024, {"\n", "\n", "\n"}},
      {"limit before the line end", "abcd\r\n", 5, {"abcd", "\n"}},
      {"cr lf is one character", "abc\r\n", 5, {"abc\n"}},
      {"limit inside a line", "abcdefghij\n", 5, {"abcd", "efgh", "ij\n"}},
      {"lone cr at the limit", "abcd\rx\n", 5, {"abcd", "\rx\n"}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    textio::Stream stream = OpenWith(c.raw);
    EXPECT_EQ(Pieces(*stream, c.cells), c.pieces);
  }
}

TEST_F(TextStreamTest, LineOf1023CharactersIsTwoPieces) {
  const std::string line(1023, 'x');
  // At 1024 cells a piece holds 1023 characters. The x line fills one completely and leaves its
  // line end to a piece of its own; the 1022 y's and their LF make exactly 1023 and stay together.
  textio::Stream stream = OpenWith(line + "\r\n" + std::string(1022, 'y') + "\r\n");
  EXPECT_EQ(Pieces(*stream), (std::vector<std::string>{line, "\n", std::string(1022, 'y') + "\n"}));
}

TEST_F(TextStreamTest, SeeksAndPositionsCountStoredBytes) {
  const std::string z(1, '\x1a');
  textio::Stream stream = OpenWith("ab\r\ncd\r\n" + z);
  // Eight bytes of text and line ends plus the Ctrl-Z, which is never delivered but still counts
  // as a stored byte.
  EXPECT_EQ(textio::SeekToEnd(*stream), 9);
  char buf[1024];
  struct Landing {
    int64_t at;
    std::string piece;
    int64_t after;
  };
  // Offsets in the file: a 0, b 1, CR 2, LF 3, c 4, d 5, CR 6, LF 7, Ctrl-Z 8. A piece that starts
  // at 1 delivers two characters but passes three bytes, so the position after it is 4.
  const std::vector<Landing> landings = {
      {0, "ab\n", 4},                // the first character of a line
      {1, "b\n", 4},  {2, "\n", 4},  // on the CR: an empty line
      {3, "\n", 4},                  // between the CR and the LF: the same
      {5, "d\n", 8},
  };
  for (const Landing& l : landings) {
    SCOPED_TRACE(l.at);
    ASSERT_TRUE(textio::SeekTo(*stream, l.at));
    EXPECT_EQ(textio::Position(*stream), l.at);
    const long n = textio::ReadPiece(*stream, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), l.piece);
    EXPECT_EQ(textio::Position(*stream), l.after);
  }
  ASSERT_TRUE(textio::SeekTo(*stream, 8));
  EXPECT_EQ(textio::Peek(*stream), textio::Remaining::Nothing);  // only the Ctrl-Z
  EXPECT_EQ(textio::ReadPiece(*stream, buf, sizeof buf), 0);
  // The position moves past the Ctrl-Z although the read delivered nothing.
  EXPECT_EQ(textio::Position(*stream), 9);
  ASSERT_TRUE(textio::SeekTo(*stream, 7));
  EXPECT_EQ(textio::Peek(*stream), textio::Remaining::Something);
}

// Files larger than the buffer, with every special byte placed around the
// block boundaries, read piece by piece and copied in bulk: both must give
// what the plain rules give.
TEST_F(TextStreamTest, LargeFilesReadAndCopyLikeThePlainRules) {
  // The fixed seed gives the same noise on every run, so a failing case can be repeated.
  std::mt19937 random(7);
  const char alphabet[] = {'a', 'b', '\r', '\n', '\x1a', '\0', ' '};
  std::vector<std::string> raws;
  // The CR LF pair sits at boundary - 1 and boundary. The three values make it end the first
  // block, straddle the two blocks (CR last in one, LF first in the next), and open the second
  // block.
  for (size_t boundary :
       {textio::kStreamBufferSize - 1, textio::kStreamBufferSize, textio::kStreamBufferSize + 1}) {
    std::string raw(textio::kStreamBufferSize * 2 + 100, 'q');
    raw[boundary - 1] = '\r';
    raw[boundary] = '\n';
    // A lone CR, followed by an ordinary character, which has to survive.
    raw[boundary + 40] = '\r';
    raw.back() = '\x1a';
    raws.push_back(raw);
  }
  std::string noise(textio::kStreamBufferSize * 3, 'x');
  for (char& c : noise) c = alphabet[random() % sizeof alphabet];
  // The noise fills exactly three buffers, so the CR or Ctrl-Z appended in the next two cases is
  // alone in a fourth block, and what it means can be settled only once the end of the file is
  // seen there.
  raws.push_back(noise);
  raws.push_back(noise + "\r");
  raws.push_back(noise + "\x1a");

  for (size_t i = 0; i < raws.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& raw = raws[i];
    std::string joined;
    {
      textio::Stream stream = OpenWith(raw);
      for (const std::string& piece : Pieces(*stream)) {
        ASSERT_LE(piece.size(), 1023u);
        joined += piece;
      }
      // Holds for the files ending in Ctrl-Z too: the undelivered byte counts as passed.
      EXPECT_EQ(textio::Position(*stream), static_cast<int64_t>(raw.size()));
    }
    EXPECT_EQ(joined, Delivered(raw));

    textio::Stream source = OpenWith(raw);
    textio::Stream copy = textio::OpenForWriting(dir / "copy");
    ASSERT_TRUE(copy);
    ASSERT_EQ(textio::CopyRest(*source, *copy), textio::CopyResult::Done);
    // Taken before the close, so it must already include bytes that are still buffered.
    const int64_t written = textio::Position(*copy);
    ASSERT_TRUE(textio::Close(*copy));
    const std::string expected = testutil::Stored(Delivered(raw));
    EXPECT_EQ(ReadFile(dir / "copy"), expected);
    EXPECT_EQ(written, static_cast<int64_t>(expected.size()));

    // A counting sink comes to the same size and writes nothing anywhere.
    textio::Stream again = OpenWith(raw);
    textio::Stream sink = textio::OpenCountingSink();
    // Taken after the real copy was closed, so any difference later on could come only from the
    // sink.
    const long writes = os::CallCount(os::Call::Write);
    ASSERT_TRUE(textio::Write(*sink, "notice\n"));
    ASSERT_EQ(textio::CopyRest(*again, *sink), textio::CopyResult::Done);
    EXPECT_TRUE(textio::Close(*sink));
    // "notice\n" is 7 characters and counts as 8 stored bytes, its LF being stored as CR LF.
    EXPECT_EQ(textio::Position(*sink), static_cast<int64_t>(8 + expected.size()));
    EXPECT_EQ(os::CallCount(os::Call::Write), writes);

    // As stored: the same bytes, but for a final Ctrl-Z.
    textio::Stream asStored = OpenWith(raw);
    textio::Stream exact = textio::OpenForWriting(dir / "exact");
    // The null pointer becomes an empty function, so the copy has nothing to ask before its
    // blocks.
    ASSERT_EQ(textio::CopyRest(*asStored, *exact, nullptr, textio::CopyMode::AsStored),
              textio::CopyResult::Done);
    const int64_t stored = textio::Position(*exact);
    ASSERT_TRUE(textio::Close(*exact));
    // Decided by the last byte rather than by the case, because the random noise may itself end in
    // Ctrl-Z. Just one is removed, even when several stand at the end.
    const std::string bytes = raw.back() == '\x1a' ? raw.substr(0, raw.size() - 1) : raw;
    EXPECT_TRUE(ReadFile(dir / "exact") == bytes);  // (megabytes: no diff printed)
    EXPECT_EQ(stored, static_cast<int64_t>(bytes.size()));
  }
}

TEST_F(TextStreamTest, TellsHowTheLastPiecesLineEndIsStored) {
  using textio::LineEnd;
  struct Case {
    const char* name;
    std::string raw;
    // In stored bytes, so it can point between a CR and its LF.
    int64_t at;  // where the stream is moved to
    std::string piece;
    LineEnd end;
  };
  const std::vector<Case> cases = {
      {"cr lf", "ab\r\ncd\n", 0, "ab\n", LineEnd::CrLf},
      {"bare lf", "ab\ncd\r\n", 0, "ab\n", LineEnd::Lf},
      {"on the cr of a pair", "ab\r\ncd\n", 2, "\n", LineEnd::CrLf},
      // The CR lies before the seek point: the byte before tells.
      {"on the lf of a pair", "ab\r\ncd\n", 3, "\n", LineEnd::CrLf},
      {"on a bare lf", "ab\ncd\r\n", 2, "\n", LineEnd::Lf},
      {"on an lf after a lone cr's pair", "\r\r\n", 2, "\n", LineEnd::CrLf},
      {"on the first byte, an lf", "\nab\r\n", 0, "\n", LineEnd::Lf},
      {"a cr before the seek point, a bare lf further on", "\rab\ncd", 1, "ab\n", LineEnd::Lf},
      {"no line end before the end", "ab\r\ncd", 4, "cd", LineEnd::None},
      {"lone cr is no line end", "ab\rcd", 0, "ab\rcd", LineEnd::None},
      {"cr cr lf", "a\r\r\nb", 0, "a\r\n", LineEnd::CrLf},
      {"a line of 1023 characters", std::string(1023, 'x') + "\r\n", 0, std::string(1023, 'x'),
       LineEnd::None},
      {"its line end alone", std::string(1023, 'x') + "\n", 1023, "\n", LineEnd::Lf},
      {"a pair at the piece's limit", std::string(1022, 'x') + "\r\n", 0,
       std::string(1022, 'x') + "\n", LineEnd::CrLf},
  };
  char buf[1024];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    textio::Stream stream = OpenWith(c.raw);
    ASSERT_TRUE(textio::SeekTo(*stream, c.at));
    const long n = textio::ReadPiece(*stream, buf, sizeof buf);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.piece);
    LineEnd end = LineEnd::None;
    ASSERT_TRUE(textio::LastLineEnd(*stream, end));
    EXPECT_EQ(end, c.end);
    // Reading goes on where it was, whatever was looked at.
    const size_t after = static_cast<size_t>(textio::Position(*stream));
    // Positions count stored bytes, so they index the raw string directly: after the LF at offset
    // 3 of "ab\r\ncd\n" the position is 4 and the rest is "cd\n". A fresh stream over that rest
    // must deliver what the first one still has, which shows that looking at the byte before did
    // not move it.
    WriteFile(dir / "rest", c.raw.substr(after));
    textio::Stream rest = textio::OpenForReading(dir / "rest");
    EXPECT_EQ(Pieces(*stream), Pieces(*rest));
  }
  // Each piece tells of its own line end only.
  textio::Stream stream = OpenWith("ab\r\ncd");
  // The first piece is the LF alone, whose CR has to be looked up behind the seek point; the
  // second, "cd", has no line end and must not inherit that answer.
  ASSERT_TRUE(textio::SeekTo(*stream, 3));
  std::vector<LineEnd> ends;
  while (textio::ReadPiece(*stream, buf, sizeof buf) > 0) {
    ASSERT_TRUE(textio::LastLineEnd(*stream, ends.emplace_back()));
  }
  EXPECT_EQ(ends, (std::vector<LineEnd>{LineEnd::CrLf, LineEnd::None}));
}

TEST_F(TextStreamTest, CopyStartsWhereReadingStopped) {
  textio::Stream source = OpenWith("skip me\r\nkeep\nme\r\n");
  char buf[1024];
  // Seven letters and blanks plus one LF: 8 characters from 9 stored bytes. This small file fits
  // in the read buffer, so the copy has to take up what is buffered there rather than start from
  // the descriptor's offset.
  ASSERT_EQ(textio::ReadPiece(*source, buf, sizeof buf), 8);
  textio::Stream copy = textio::OpenForWriting(dir / "copy");
  ASSERT_EQ(textio::CopyRest(*source, *copy), textio::CopyResult::Done);
  ASSERT_TRUE(textio::Close(*copy));
  EXPECT_EQ(ReadFile(dir / "copy"), "keep\r\nme\r\n");
}

TEST_F(TextStreamTest, WritingStoresEveryLfAsCrLf) {
  textio::Stream out = textio::OpenForWriting(dir / "w");
  ASSERT_TRUE(out);
  const std::string big(textio::kStreamBufferSize + 10, 'b');
  ASSERT_TRUE(textio::Write(*out, "a\nb\rc\n\n"));
  ASSERT_TRUE(textio::Write(*out, big));
  // The first text has 7 characters, three of them LF, which makes 10 stored bytes; the lone CR
  // gains nothing.
  EXPECT_EQ(textio::Position(*out), static_cast<int64_t>(10 + big.size()));
  ASSERT_TRUE(textio::Close(*out));
  EXPECT_FALSE(textio::IsOpen(*out));
  EXPECT_EQ(ReadFile(dir / "w"), "a\r\nb\rc\r\n\r\n" + big);
}

TEST_F(TextStreamTest, LookingBehindTheSeekPointCanFail) {
  struct Case {
    const char* name;
    os::Call call;
    long nth;
  };
  // The look behind moves back, reads one byte and moves forward again; each case fails one of
  // these three calls.
  const std::vector<Case> cases = {
      {"the move to the byte before", os::Call::Lseek, 1},
      {"the read of it", os::Call::Read, 1},
      {"the move back", os::Call::Lseek, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    textio::Stream stream = OpenWith("ab\r\ncd\r\n");
    ASSERT_TRUE(textio::SeekTo(*stream, 3));
    char buf[16];
    ASSERT_EQ(textio::ReadPiece(*stream, buf, sizeof buf), 1);
    // Armed after the seek and the read, whose own calls therefore do not use up the count.
    os::FailNthCall(c.call, c.nth, EIO);
    textio::LineEnd end;
    EXPECT_FALSE(textio::LastLineEnd(*stream, end));
    os::ResetSys();
  }
}

TEST_F(TextStreamTest, WritingAsStoredKeepsEveryByte) {
  textio::Stream out = textio::OpenForWriting(dir / "w");
  ASSERT_TRUE(out);
  ASSERT_TRUE(textio::Write(*out, "a\n"));
  ASSERT_TRUE(textio::WriteStored(*out, "b\nc\r\nd\r"));
  // "a\n" stored as text takes 3 bytes; the 7 bytes written as stored add no CR.
  EXPECT_EQ(textio::Position(*out), 10);
  ASSERT_TRUE(textio::Close(*out));
  EXPECT_EQ(ReadFile(dir / "w"), "a\r\nb\nc\r\nd\r");
  EXPECT_FALSE(textio::WriteStored(*out, "closed"));
}

TEST_F(TextStreamTest, OpenForWritingEmptiesAnExistingFile) {
  WriteFile(dir / "w", "old content");
  textio::Stream out = textio::OpenForWriting(dir / "w");
  ASSERT_TRUE(out);
  ASSERT_TRUE(textio::Close(*out));
  EXPECT_EQ(ReadFile(dir / "w"), "");
}

TEST_F(TextStreamTest, FailuresAreReportedNotSwallowed) {
  char buf[1024];
  {
    textio::Stream in = OpenWith("abc\n");
    os::FailNthCall(os::Call::Read, 1, EIO);
    EXPECT_EQ(textio::ReadPiece(*in, buf, sizeof buf), -1);
  }
  {
    textio::Stream in = OpenWith("abc\n");
    textio::Stream out = textio::OpenForWriting(dir / "w");
    os::FailNthCall(os::Call::Read, 1, EIO);
    EXPECT_EQ(textio::CopyRest(*in, *out), textio::CopyResult::ReadFailed);
  }
  {
    // A write that fails leaves the stream failed: later writes, the flush
    // and the close all say so.
    textio::Stream out = textio::OpenForWriting(dir / "w");
    // Exactly 16 write buffers of 64 KiB. The test relies on the short write after it having to
    // reach the file instead of just being buffered, as that is where the planned failure waits.
    ASSERT_TRUE(textio::Write(*out, std::string(textio::kStreamBufferSize, 'x')));
    os::FailNthCall(os::Call::Write, 1, ENOSPC);
    EXPECT_FALSE(textio::Write(*out, "more"));
    // Just one write call was set to fail, so this result comes from the stream remembering the
    // failure.
    EXPECT_FALSE(textio::Write(*out, "and more"));
    EXPECT_FALSE(textio::Close(*out));
  }
  {
    textio::Stream out = textio::OpenForWriting(dir / "w");
    // Two characters stay in the buffer, so this succeeds and the full disk shows only at the
    // flush.
    ASSERT_TRUE(textio::Write(*out, "x\n"));
    os::FailNthCall(os::Call::Write, 1, ENOSPC);
    EXPECT_FALSE(textio::Flush(*out));
  }
  {
    textio::Stream out = textio::OpenForWriting(dir / "w");
    os::FailNthCall(os::Call::Close, 1, EIO);
    EXPECT_FALSE(textio::Close(*out));
    // A failed close still leaves the stream closed, so freeing it does not close the descriptor a
    // second time.
    EXPECT_FALSE(textio::IsOpen(*out));
  }
  // Cleared so that the value checked below must come from this open.
  errno = 0;
  EXPECT_FALSE(textio::OpenForReading(dir / "missing"));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(TextStreamTest, ShortWritesAreContinued) {
  // Stores at most 3 bytes a call, which write is allowed to do. The 14 stored bytes then need at
  // least five calls, and any remainder not carried on would be missing from the file.
  os::SysTable().write = [](int fd, const void* data, size_t n) {
    return ::write(fd, data, n > 3 ? 3 : n);
  };
  textio::Stream out = textio::OpenForWriting(dir / "w");
  ASSERT_TRUE(textio::Write(*out, "hello\nworld\n"));
  ASSERT_TRUE(textio::Close(*out));
  EXPECT_EQ(ReadFile(dir / "w"), "hello\r\nworld\r\n");
}

TEST_F(TextStreamTest, CloseAllStreamsClosesWhatIsStillOpen) {
  WriteFile(dir / "f", "x\n");
  textio::Stream a = textio::OpenForReading(dir / "f");
  // Opened for reading as well as appending, because the adoption looks at the file's last byte.
  textio::Stream b = textio::AdoptForAppending(
      open((dir / "g").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  textio::Stream c = textio::OpenForWriting(dir / "h");
  ASSERT_TRUE(textio::Write(*b, "kept\n"));
  ASSERT_TRUE(textio::Close(*c));
  EXPECT_EQ(textio::OpenStreamCount(), 2u);
  EXPECT_EQ(textio::CloseAllStreams(), 2);
  EXPECT_EQ(textio::OpenStreamCount(), 0u);
  // The test still owns the stream objects; only what they had open is closed, so they can be
  // asked and later freed as usual.
  EXPECT_FALSE(textio::IsOpen(*a));
  EXPECT_FALSE(textio::IsOpen(*b));
  EXPECT_EQ(ReadFile(dir / "g"), "kept\r\n");  // flushed by the close
  EXPECT_FALSE(textio::Write(*b, "late\n"));
}

}  // namespace

namespace {

// The final Ctrl-Z of a file opened for appending goes, also when a signal
// interrupts its read or its truncation.
TEST_F(TextStreamTest, AnInterruptedLookAtTheFinalCtrlZIsMadeAgain) {
  for (const os::Call call : {os::Call::Read, os::Call::Ftruncate}) {
    SCOPED_TRACE(os::CallName(call));
    WriteFile(dir / "g", "line\r\n\x1a");
    os::FailNthCall(call, 1, EINTR);
    textio::Stream out =
        textio::AdoptForAppending(open((dir / "g").c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    // One interrupted call and one repeat, counted before any text is written.
    EXPECT_EQ(os::CallCount(call), 2);
    ASSERT_TRUE(textio::Write(*out, "next\n"));
    ASSERT_TRUE(textio::Close(*out));
    EXPECT_EQ(ReadFile(dir / "g"), "line\r\nnext\r\n");
    os::ResetSys();
  }
}

}  // namespace

namespace {

struct Advice {
  off_t offset, length;
  // Lets the recorded list be compared with the expected one as whole vectors.
  friend bool operator==(const Advice&, const Advice&) = default;
};
// At namespace scope because the fadvise replacement captures nothing; emptied at the start of
// each round.
std::vector<Advice> gDropped;

// A read that drops behind it, in steps at whole multiples of
// kWritebackStep in the file: of every step read through, the pages that
// were not cached when the reads came near them, and only those; a step not
// read through stays, and so does everything where the page cache cannot be
// looked at.
TEST_F(TextStreamTest, ReadsDropBehindThemWhatTheyBroughtIntoTheCache) {
  const int64_t step = textio::kWritebackStep;
  // With 8 MiB steps and 1 MiB read blocks this is 26 MiB: three whole steps and 2 MiB of a
  // fourth.
  const std::string raw(static_cast<size_t>(3 * step) + 2 * textio::kStreamBufferSize, 'x');
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "the page cache told" : "the page cache not told");
    os::ResetSys();
    gDropped.clear();
    // Cached before: the first 16 pages of every step, and the second step whole.
    os::SysTable().residency = [](int, off_t offset, size_t length, unsigned char* resident) {
      EXPECT_EQ(offset % textio::kWritebackStep, 0);
      // One byte of the answer for each 4096-byte page.
      for (size_t i = 0; i < length / 4096; ++i) {
        resident[i] = i < 16 || offset == textio::kWritebackStep;
      }
      return 0;
    };
    // Only the first question is refused, so the first step stays cached while later steps are
    // still looked at and dropped.
    if (!told) os::FailNthCall(os::Call::Residency, 1, EPERM);
    // Records the request instead of passing it on, so the result does not depend on the machine's
    // real page cache.
    os::SysTable().fadvise = [](int, off_t offset, off_t length, int how) {
      EXPECT_EQ(how, POSIX_FADV_DONTNEED);
      gDropped.push_back({offset, length});
      return 0;
    };
    textio::Stream in = OpenWith(raw);
    char piece[8];
    // Eight cells give 7 characters, which the copy no longer sees; hence the 7 subtracted from
    // the sink's position.
    ASSERT_EQ(textio::ReadPiece(*in, piece, sizeof piece), 7);
    // From the step of the first page not yet read: the one the stream is in.
    textio::DropBehindAsRead(*in);
    const textio::Stream sink = textio::OpenCountingSink();
    ASSERT_EQ(textio::CopyRest(*in, *sink), textio::CopyResult::Done);
    EXPECT_EQ(textio::Position(*sink), static_cast<int64_t>(raw.size()) - 7);
    const off_t cachedHead = off_t{16} * 4096;  // the pages of each step cached before
    // 16 pages are 65536 bytes, leaving 8323072 of each 8388608-byte step. The third step is thus
    // dropped from 16842752 on, and the second, cached whole beforehand, not at all.
    const off_t rest = static_cast<off_t>(step) - cachedHead;
    // The fourth step is not read through; the first is not told, where told is false.
    const std::vector<Advice> dropped =
        told ? std::vector<Advice>{{cachedHead, rest}, {2 * step + cachedHead, rest}}
             : std::vector<Advice>{{2 * step + cachedHead, rest}};
    EXPECT_EQ(gDropped, dropped);
  }
}

}  // namespace
