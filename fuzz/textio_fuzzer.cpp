// Arbitrary file bytes and a sequence of seeks, piece reads and copies,
// checked against the CR LF / Ctrl-Z rules written the plain way.
//
// Input: two bytes of length L, L bytes of file, then operations, each one
// byte of kind followed by its argument bytes.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/work_dir.h"
#include "tests/text_model.h"
#include "textio/textstream.h"

namespace {

std::string gDir;

// The plain reader: delivers one character from `pos` on; false at the end.
bool DeliverOne(const std::string& raw, size_t& pos, char& c) {
  if (pos >= raw.size()) return false;
  if (raw[pos] == '\r' && pos + 1 < raw.size() && raw[pos + 1] == '\n') {
    c = '\n';
    pos += 2;
    return true;
  }
  if (raw[pos] == 26 && pos + 1 == raw.size()) {
    ++pos;
    return false;
  }
  c = raw[pos++];
  return true;
}

std::string ModelPiece(const std::string& raw, size_t& pos, size_t cells) {
  std::string piece;
  char c;
  while (piece.size() + 1 < cells) {
    size_t next = pos;
    if (!DeliverOne(raw, next, c)) {
      pos = next;
      break;
    }
    pos = next;
    piece += c;
    if (c == '\n') break;
  }
  return piece;
}

void WriteRaw(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
    abort();
  }
}

std::string ReadRaw(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = MakeFuzzDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t length = std::min<size_t>(size - 2, data[0] | (data[1] << 8));
  const std::string raw(reinterpret_cast<const char*>(data + 2), length);
  const uint8_t* op = data + 2 + length;
  const uint8_t* end = data + size;
  const std::string path = gDir + "/f";
  WriteRaw(path, raw);
  textio::Stream stream = textio::OpenForReading(path);
  if (!stream) abort();
  if (textio::SeekToEnd(*stream) != static_cast<int64_t>(raw.size())) abort();
  if (!textio::SeekTo(*stream, 0)) abort();
  size_t pos = 0;
  int copies = 0;
  std::vector<char> buf(1100);
  while (op < end) {
    const uint8_t kind = *op++ % 4;
    if (kind == 0 && end - op >= 2) {  // seek anywhere, inside a CR LF pair too
      pos = (op[0] | (op[1] << 8)) % (raw.size() + 1);
      op += 2;
      if (!textio::SeekTo(*stream, static_cast<int64_t>(pos))) abort();
    } else if (kind == 1 && op < end) {  // a piece of 1 to 1099 characters
      const size_t cells = 2 + (*op++ * 7) % 1099;
      const std::string expected = ModelPiece(raw, pos, cells);
      const long n = textio::ReadPiece(*stream, buf.data(), cells);
      if (n < 0 || std::string(buf.data(), static_cast<size_t>(n)) != expected) abort();
      if (buf[static_cast<size_t>(n)] != '\0') abort();
      if (textio::Position(*stream) != static_cast<int64_t>(pos)) abort();
    } else if (kind == 2) {  // is anything left?
      size_t probe = pos;
      char c;
      const bool more = DeliverOne(raw, probe, c);
      const textio::Remaining left = textio::Peek(*stream);
      if (left != (more ? textio::Remaining::Something : textio::Remaining::Nothing)) abort();
    } else if (kind == 3 && copies++ < 2) {  // copy the rest (files are slow: twice at most)
      std::string rest;
      char c;
      while (DeliverOne(raw, pos, c)) rest += c;
      textio::Stream copy = textio::OpenForWriting(gDir + "/copy");
      if (!copy || textio::CopyRest(*stream, *copy) != textio::CopyResult::Done) abort();
      const int64_t written = textio::Position(*copy);
      if (!textio::Close(*copy)) abort();
      const std::string stored = testutil::Stored(rest);
      if (ReadRaw(gDir + "/copy") != stored) abort();
      if (written != static_cast<int64_t>(stored.size())) abort();
      pos = raw.size();
      if (!textio::SeekTo(*stream, static_cast<int64_t>(pos))) abort();
    }
  }
  return 0;
}
