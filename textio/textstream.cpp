#include "textio/textstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "os/calls.h"

namespace textio {

namespace {
constexpr char kCtrlZ = 26;
constexpr size_t kPage = 4096;
// How many steps ahead of the reads a stream that drops behind them learns
// which pages are cached: far enough that its own readahead has not come.
constexpr int kDropAhead = 3;
constexpr size_t kStepPages = static_cast<size_t>(kWritebackStep) / kPage;
enum class Mode { Read, Write };
int64_t PageStart(int64_t offset) { return offset - offset % static_cast<int64_t>(kPage); }
// The steps of a drop-behind lie at whole multiples of kWritebackStep in the
// file: the page cache holds a file in folios of up to megabytes, aligned to
// their size, and one that a step's edge cuts through stays whole.
int64_t StepStart(int64_t offset) { return offset - offset % kWritebackStep; }
}  // namespace

struct TextStream {
  int fd = -1;
  Mode mode = Mode::Read;
  bool owned = true;       // false: the console, whose descriptor is not ours
  bool registered = true;  // in the list CloseAllStreams walks
  size_t capacity = kStreamBufferSize;
  std::unique_ptr<char[]> buf;
  // Reading: buf[pos, len) holds raw bytes not yet delivered, and `base` is
  // the file offset of buf[0]. Writing: buf[0, len) holds stored bytes not
  // yet written, and `base` counts the stored bytes written before them.
  size_t pos = 0;
  size_t len = 0;
  int64_t base = 0;
  bool eof = false;       // a read returned 0 since the last seek
  bool failed = false;    // a write failed: the stream writes nothing more
  bool counting = false;  // a counting sink: bytes are counted, never written
  // Writing with writeback as it goes: every this many bytes (0: never)...
  int64_t writebackStep = 0;
  // ...from here on, the stored bytes not yet handed to the disk...
  int64_t writebackFrom = 0;
  // ...and those handed to it but still in the page cache.
  int64_t droppedTo = 0;
  // Reading with drop-behind: from `dropFrom`, in steps of kWritebackStep,
  // which pages of the next kDropAhead steps were in the page cache before
  // the reads came near them (a ring from `dropHead`; `known` of them told).
  bool dropBehind = false;
  int64_t dropFrom = 0;
  std::unique_ptr<unsigned char[]> resident;
  int dropHead = 0;
  int known = 0;
  // Reading: where the last seek went, and how the last piece's line end is
  // stored; `lfAtOrigin`: that piece is an LF found right at the seek point.
  int64_t origin = 0;
  LineEnd lastEnd = LineEnd::None;
  bool lfAtOrigin = false;
};

namespace {

std::vector<TextStream*> gOpenStreams;

void Register(TextStream* stream) { gOpenStreams.push_back(stream); }

void Unregister(TextStream* stream) {
  gOpenStreams.erase(std::remove(gOpenStreams.begin(), gOpenStreams.end(), stream),
                     gOpenStreams.end());
}

Stream Adopt(int fd, Mode mode) {
  // Memory that runs out here fails the caller as it fails everything else,
  // but the descriptor is closed first, not leaked.
  Stream stream;
  try {
    stream.reset(new TextStream);
    stream->capacity = mode == Mode::Write ? kWriteBufferSize : kStreamBufferSize;
    stream->buf.reset(new char[stream->capacity]);
    Register(stream.get());
  } catch (const std::bad_alloc&) {
    os::SysClose(fd);
    throw;
  }
  stream->fd = fd;
  stream->mode = mode;
  return stream;
}

ssize_t WriteOnce(const TextStream& stream, const char* data, size_t n) {
  if (stream.counting) return static_cast<ssize_t>(n);
  if (!stream.owned) return os::SysTable().write(stream.fd, data, n);
  return os::SysWrite(stream.fd, data, n);
}

// sync_file_range, going on after interruptions; a failure leaves the
// stream failed.
bool SyncRange(TextStream& stream, int64_t from, int64_t to, unsigned int how) {
  for (;;) {
    if (os::SysSyncFileRange(stream.fd, from, to - from, how) == 0) return true;
    if (errno != EINTR) {
      stream.failed = true;
      return false;
    }
  }
}

// Asks the system to start writing to the disk the whole pages written since
// the last time, and returns at once unless the disk is far behind; then
// waits for the pages handed over the time before to be on the disk, and
// drops them from the page cache: the copy holds no more of the cache than
// two steps, and the disk is never more than a step behind. A failure of
// the writeback leaves the stream failed; one of the advice loses nothing.
bool StartWriteback(TextStream& stream) {
  const int64_t to = PageStart(stream.base);
  if (!SyncRange(stream, stream.writebackFrom, to, SYNC_FILE_RANGE_WRITE)) return false;
  const int64_t before = stream.writebackFrom;
  stream.writebackFrom = to;
  if (before <= stream.droppedTo) return true;
  constexpr unsigned int kOnTheDisk =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (!SyncRange(stream, stream.droppedTo, before, kOnTheDisk)) return false;
  os::SysFadvise(stream.fd, stream.droppedTo, before - stream.droppedTo, POSIX_FADV_DONTNEED);
  stream.droppedTo = before;
  return true;
}

// Writes `n` bytes to the file, going on after short writes and
// interruptions; a failure leaves the stream failed.
bool WriteAll(TextStream& stream, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = WriteOnce(stream, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      stream.failed = true;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  stream.base += static_cast<int64_t>(n);
  if (stream.writebackStep > 0 && stream.base - stream.writebackFrom >= stream.writebackStep) {
    return StartWriteback(stream);
  }
  return true;
}

// Writes out the buffer.
bool WriteBuffer(TextStream& stream) {
  if (!WriteAll(stream, stream.buf.get(), stream.len)) return false;
  stream.len = 0;
  return true;
}

// Adds bytes in their stored form to the write buffer.
bool Store(TextStream& stream, const char* data, size_t n) {
  while (n > 0) {
    if (stream.failed) return false;
    if (stream.len == stream.capacity && !WriteBuffer(stream)) return false;
    const size_t room = std::min(n, stream.capacity - stream.len);
    std::memcpy(stream.buf.get() + stream.len, data, room);
    stream.len += room;
    data += room;
    n -= room;
  }
  return !stream.failed;
}

// Writes bytes in their stored form straight from `data` when there are many
// of them (after what the buffer holds), through the buffer otherwise.
bool StoreRun(TextStream& stream, const char* data, size_t n) {
  if (n < stream.capacity / 4) return Store(stream, data, n);
  return !stream.failed && WriteBuffer(stream) && WriteAll(stream, data, n);
}

// Stores delivered text: every LF as CR LF.
bool StoreText(TextStream& stream, const char* text, size_t n) {
  while (n > 0) {
    const char* lf = static_cast<const char*>(std::memchr(text, '\n', n));
    if (lf == nullptr) return Store(stream, text, n);
    const size_t before = static_cast<size_t>(lf - text);
    if (!Store(stream, text, before) || !Store(stream, "\r\n", 2)) return false;
    text += before + 1;
    n -= before + 1;
  }
  return !stream.failed;
}

// Of the step `ahead` steps past dropFrom: which pages are cached now; where
// that cannot be told, every page counts as cached, and none is dropped.
void LearnCached(TextStream& stream, int ahead) {
  unsigned char* pages = stream.resident.get() +
                         static_cast<size_t>((stream.dropHead + ahead) % kDropAhead) * kStepPages;
  if (os::SysResidency(stream.fd, stream.dropFrom + ahead * kWritebackStep,
                       static_cast<size_t>(kWritebackStep), pages) != 0) {
    std::memset(pages, 1, kStepPages);
  }
}

// Drops from the page cache the pages of every step read through that were
// not cached before the reads came near them; learns of the steps ahead.
void DropBehind(TextStream& stream) {
  const int64_t readTo = stream.base + static_cast<int64_t>(stream.len);
  while (stream.known > 0 && readTo >= stream.dropFrom + kWritebackStep) {
    const unsigned char* pages =
        stream.resident.get() + static_cast<size_t>(stream.dropHead) * kStepPages;
    for (size_t first = 0; first < kStepPages;) {
      if (pages[first] != 0) {
        ++first;
        continue;
      }
      size_t end = first;
      while (end < kStepPages && pages[end] == 0) ++end;
      // Advice only: a page it keeps is not lost.
      os::SysFadvise(stream.fd, stream.dropFrom + static_cast<int64_t>(first * kPage),
                     static_cast<off_t>((end - first) * kPage), POSIX_FADV_DONTNEED);
      first = end;
    }
    stream.dropFrom += kWritebackStep;
    stream.dropHead = (stream.dropHead + 1) % kDropAhead;
    --stream.known;
  }
  while (stream.known < kDropAhead) LearnCached(stream, stream.known++);
}

// A seek: the drop begins again from where the reads go on.
void RestartDropBehind(TextStream& stream) {
  if (!stream.dropBehind) return;
  stream.dropFrom = StepStart(stream.base);
  stream.dropHead = 0;
  stream.known = 0;
}

// Reads more raw bytes behind the undelivered ones. False on a read error.
bool Fill(TextStream& stream) {
  if (stream.dropBehind) DropBehind(stream);
  if (stream.pos > 0) {
    const size_t keep = stream.len - stream.pos;
    std::memmove(stream.buf.get(), stream.buf.get() + stream.pos, keep);
    stream.base += static_cast<int64_t>(stream.pos);
    stream.len = keep;
    stream.pos = 0;
  }
  // Reads end on a page boundary of the file where they can, so the next
  // ones start on one.
  size_t want = stream.capacity - stream.len;
  const size_t past =
      static_cast<size_t>(stream.base + static_cast<int64_t>(stream.capacity)) % kPage;
  if (want > past) want -= past;
  for (;;) {
    const ssize_t n = os::SysRead(stream.fd, stream.buf.get() + stream.len, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) stream.eof = true;
    stream.len += static_cast<size_t>(n);
    return true;
  }
}

// Makes at least two raw bytes available, or all that are left before the
// end of the file: a CR or a Ctrl-Z can only be judged by what follows it.
bool Lookahead(TextStream& stream) {
  while (!stream.eof && stream.len - stream.pos < 2) {
    if (!Fill(stream)) return false;
  }
  return true;
}

// Raw bytes from `pos` on that can be judged now: all but the last one
// while the end of the file is not yet known.
size_t Judgeable(const TextStream& stream) {
  const size_t avail = stream.len - stream.pos;
  return stream.eof ? avail : avail - 1;
}

// The first LF in [from, end) that no CR comes right before, or null; an LF
// at `start`, where the block begins, counts as bare (a CR LF pair is never
// split between blocks). Sixteen bytes at a time where the processor allows:
// this scan is most of the work of copying a large file.
const char* FindBareLf(const char* start, const char* from, const char* end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; end - from >= 16; from += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const unsigned lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
    if (lfs == 0) continue;
    const unsigned crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, cr)));
    const unsigned crBefore = (crs << 1) | (from > start && from[-1] == '\r' ? 1u : 0u);
    const unsigned bare = lfs & ~crBefore;
    if (bare != 0) return from + __builtin_ctz(bare);
  }
#endif
  for (; from < end; ++from) {
    if (*from == '\n' && !(from > start && from[-1] == '\r')) return from;
  }
  return nullptr;
}

bool IsFinalCtrlZ(const TextStream& stream, size_t at) {
  return stream.eof && at + 1 == stream.len && stream.buf[at] == kCtrlZ;
}

}  // namespace

void StreamCloser::operator()(TextStream* stream) const {
  if (stream == nullptr) return;
  Close(*stream);
  delete stream;
}

Stream OpenForReading(std::string_view path) {
  const int fd = os::SysOpen(HostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return Adopt(fd, Mode::Read);
}

Stream OpenForWriting(std::string_view path) {
  const int fd =
      os::SysOpen(HostPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return Adopt(fd, Mode::Write);
}

std::string HostPath(std::string_view path) {
  std::string host(path);
  std::replace(host.begin(), host.end(), '\\', '/');
  return host;
}

Stream AdoptForAppending(int fd) {
  Stream stream = Adopt(fd, Mode::Write);
  off_t size = os::SysLseek(fd, 0, SEEK_END);
  char last = 0;
  ssize_t n = -1;
  if (size > 0 && os::SysLseek(fd, size - 1, SEEK_SET) == size - 1) {
    do {
      n = os::SysRead(fd, &last, 1);
    } while (n < 0 && errno == EINTR);
  }
  if (n == 1 && last == kCtrlZ) {
    int cut;
    do {
      cut = os::SysFtruncate(fd, size - 1);
    } while (cut != 0 && errno == EINTR);
    if (cut == 0) --size;
  }
  stream->base = size > 0 ? size : 0;
  return stream;
}

Stream AdoptDescriptor(int fd, bool forWriting) {
  return Adopt(fd, forWriting ? Mode::Write : Mode::Read);
}

Stream AdoptCopyOf(int fd, bool forWriting) {
  const int own = fd >= 0 ? os::SysFcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  return own >= 0 ? AdoptDescriptor(own, forWriting) : nullptr;
}

Stream WrapOutputDescriptor(int fd) {
  Stream stream(new TextStream);
  // The console takes a few lines at a time, flushed after each message.
  stream->capacity = 4096;
  stream->buf.reset(new char[stream->capacity]);
  stream->fd = fd;
  stream->mode = Mode::Write;
  stream->owned = false;
  stream->registered = false;
  return stream;
}

Stream OpenCountingSink() {
  Stream stream(new TextStream);
  stream->capacity = kWriteBufferSize;
  stream->buf.reset(new char[stream->capacity]);
  stream->mode = Mode::Write;
  stream->owned = false;
  stream->registered = false;
  stream->counting = true;
  return stream;
}

long ReadPiece(TextStream& stream, char* buf, size_t cells) {
  const size_t max = cells - 1;
  size_t n = 0;
  stream.lastEnd = LineEnd::None;
  stream.lfAtOrigin = false;
  while (n < max) {
    if (!Lookahead(stream)) return -1;
    if (stream.len == stream.pos) break;  // end of the file
    const char* p = stream.buf.get() + stream.pos;
    const size_t k = std::min(Judgeable(stream), max - n);
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', k));
    if (lf != nullptr) {
      size_t before = static_cast<size_t>(lf - p);
      // A CR right before the LF was never judged alone: the pair is whole
      // here, unless it straddles the point the stream was moved to.
      stream.lastEnd = before > 0 && p[before - 1] == '\r' ? LineEnd::CrLf : LineEnd::Lf;
      stream.lfAtOrigin =
          before == 0 && stream.base + static_cast<int64_t>(stream.pos) == stream.origin;
      stream.pos += before + 1;
      if (before > 0 && p[before - 1] == '\r') --before;
      std::memcpy(buf + n, p, before);
      n += before;
      buf[n++] = '\n';
      break;
    }
    // A CR judged last pairs with an LF right behind it: one character.
    if (p[k - 1] == '\r' && stream.pos + k < stream.len && p[k] == '\n') {
      std::memcpy(buf + n, p, k - 1);
      n += k - 1;
      buf[n++] = '\n';
      stream.pos += k + 1;
      stream.lastEnd = LineEnd::CrLf;
      break;
    }
    size_t take = k;
    if (IsFinalCtrlZ(stream, stream.pos + k - 1)) --take;
    std::memcpy(buf + n, p, take);
    n += take;
    stream.pos += k;
  }
  buf[n] = '\0';
  return static_cast<long>(n);
}

bool LastLineEnd(TextStream& stream, LineEnd& end) {
  end = stream.lastEnd;
  if (!stream.lfAtOrigin || stream.origin == 0) return true;
  // The byte before the seek point, read by itself; the descriptor then goes
  // back to where the buffered reading left it.
  char before = 0;
  const off_t resume = static_cast<off_t>(stream.base + static_cast<int64_t>(stream.len));
  if (os::SysLseek(stream.fd, stream.origin - 1, SEEK_SET) != stream.origin - 1) return false;
  ssize_t n;
  do {
    n = os::SysRead(stream.fd, &before, 1);
  } while (n < 0 && errno == EINTR);
  if (os::SysLseek(stream.fd, resume, SEEK_SET) != resume || n != 1) return false;
  if (before == '\r') end = LineEnd::CrLf;
  return true;
}

Remaining Peek(TextStream& stream) {
  if (!Lookahead(stream)) return Remaining::ReadError;
  if (stream.len == stream.pos || IsFinalCtrlZ(stream, stream.pos)) {
    return Remaining::Nothing;
  }
  return Remaining::Something;
}

int64_t SeekToEnd(TextStream& stream) {
  if (stream.mode != Mode::Read) return -1;
  const off_t end = os::SysLseek(stream.fd, 0, SEEK_END);
  if (end < 0) return -1;
  stream.base = stream.origin = end;
  stream.pos = stream.len = 0;
  stream.eof = false;
  RestartDropBehind(stream);
  return end;
}

int64_t StoredSize(const TextStream& stream) {
  struct stat st {};
  if (os::SysFstat(stream.fd, &st) != 0) return -1;
  return st.st_size;
}

bool SeekTo(TextStream& stream, int64_t offset) {
  if (stream.mode != Mode::Read) return false;
  if (os::SysLseek(stream.fd, offset, SEEK_SET) != offset) return false;
  stream.base = stream.origin = offset;
  stream.pos = stream.len = 0;
  stream.eof = false;
  RestartDropBehind(stream);
  return true;
}

int64_t Position(const TextStream& stream) {
  return stream.base + static_cast<int64_t>(stream.mode == Mode::Read ? stream.pos : stream.len);
}

namespace {
// Open for writing: a file, or a counting sink, which has none.
bool Writable(const TextStream& stream) {
  return (stream.fd >= 0 || stream.counting) && stream.mode == Mode::Write;
}
}  // namespace

bool Write(TextStream& stream, std::string_view text) {
  return Writable(stream) && StoreText(stream, text.data(), text.size());
}

bool WriteStored(TextStream& stream, std::string_view bytes) {
  return Writable(stream) && Store(stream, bytes.data(), bytes.size());
}

bool Flush(TextStream& stream) {
  if (stream.counting) return WriteBuffer(stream);
  if (stream.mode != Mode::Write || stream.fd < 0) return stream.fd >= 0;
  if (stream.failed) return false;
  return stream.len == 0 || WriteBuffer(stream);
}

bool Close(TextStream& stream) {
  if (stream.fd < 0) return true;
  bool ok = stream.mode == Mode::Write ? Flush(stream) : true;
  if (stream.owned) {
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried; the error still means the data may not be stored.
    if (os::SysClose(stream.fd) != 0) ok = false;
  }
  stream.fd = -1;
  if (stream.registered) Unregister(&stream);
  return ok && !stream.failed;
}

bool IsOpen(const TextStream& stream) { return stream.fd >= 0; }

int Descriptor(const TextStream& stream) { return stream.fd; }

bool Sync(TextStream& stream) {
  if (!Flush(stream)) return false;
  for (;;) {
    if (os::SysFsync(stream.fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void StartWritebackAsWritten(TextStream& stream) {
  stream.writebackStep = kWritebackStep;
  stream.writebackFrom = PageStart(stream.base);
  stream.droppedTo = stream.writebackFrom;
}

void DropBehindAsRead(TextStream& stream) {
  if (stream.mode != Mode::Read || stream.dropBehind) return;
  // Without memory for it, nothing is dropped.
  stream.resident.reset(new (std::nothrow) unsigned char[kDropAhead * kStepPages]);
  stream.dropBehind = stream.resident != nullptr;
  stream.dropFrom = StepStart(stream.base + static_cast<int64_t>(stream.len));
  stream.dropHead = 0;
  stream.known = 0;
}

CopyResult CopyRest(TextStream& from, TextStream& to, const std::function<bool()>& stop,
                    CopyMode mode) {
  for (;;) {
    if (stop && stop()) return CopyResult::Stopped;
    if (!Lookahead(from)) return CopyResult::ReadFailed;
    if (from.len == from.pos) return CopyResult::Done;
    const char* p = from.buf.get() + from.pos;
    size_t k = Judgeable(from);
    // Keep a CR LF pair together in one block.
    if (p[k - 1] == '\r' && from.pos + k < from.len && p[k] == '\n') ++k;
    from.pos += k;
    if (IsFinalCtrlZ(from, from.pos - 1)) --k;
    if (mode == CopyMode::AsStored) {
      if (!StoreRun(to, p, k)) return CopyResult::WriteFailed;
      continue;
    }
    // Reading turns CR LF into LF and writing turns every LF into CR LF, so
    // a copy stores the raw bytes again, with a CR put in front of each bare
    // LF. The runs between those pass through unchanged, in one write where
    // they are long.
    const char* run = p;
    const char* end = p + k;
    for (const char* lf = p; (lf = FindBareLf(p, lf, end)) != nullptr; ++lf) {
      if (!StoreRun(to, run, static_cast<size_t>(lf - run)) || !Store(to, "\r", 1)) {
        return CopyResult::WriteFailed;
      }
      run = lf;
    }
    if (!StoreRun(to, run, static_cast<size_t>(end - run))) return CopyResult::WriteFailed;
  }
}

int CloseAllStreams() {
  int closed = 0;
  while (!gOpenStreams.empty()) {
    Close(*gOpenStreams.back());
    ++closed;
  }
  return closed;
}

size_t OpenStreamCount() { return gOpenStreams.size(); }

}  // namespace textio
